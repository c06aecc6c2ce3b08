#pragma once

// The numbers typed into the window's fields (port, proxy port, time-out), read as a Japanese
// user types them: full-width digits and signs, as an input method gives them, count as the
// ASCII ones. Pure functions, so that tables of cases can test them.

#include <QString>

#include <optional>

/// text with every full-width ASCII form (U+FF01 to U+FF5E) replaced by its ASCII character and
/// the ideographic space (U+3000) by a space: "２１７１" gives "2171".
QString HalfWidthText(const QString& text);

/// The integer in text by the program's integer rules (StrToInt: decimal, or hexadecimal after
/// "$" or "0x"), full-width forms read as ASCII and blanks at either end ignored; nullopt when
/// text holds no integer.
std::optional<int> FieldInteger(const QString& text);

/// The port in text: an integer from 1 to 65535 (see FieldInteger); nullopt otherwise.
std::optional<int> FieldPort(const QString& text);

/// The message refusing a field that should hold a port: "ポート番号 '２１７１x' は 1～65535 の
/// 整数ではありません", field being the field's name as the window labels it.
QString PortFieldError(const QString& field, const QString& text);

/// The message refusing a field that should hold an integer, naming the field.
QString IntegerFieldError(const QString& field, const QString& text);
