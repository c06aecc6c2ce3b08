/*
 * Reads numbers typed into the window's fields. Full-width forms are folded to ASCII first, then
 * the integer rules of TryStrToInt apply, and the port range is checked on top.
 */
#include "transfer/NumberFields.h"

#include "text/IntConv.h"

QString HalfWidthText(const QString& text)
{
    QString out = text;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        // Worked example: '２' is U+FF12, and U+FF12 − 0xFEE0 = U+0032, the ASCII '2'.
        if (u >= 0xFF01 && u <= 0xFF5E)
            c = QChar(char16_t(u - 0xFEE0));
        else if (u == 0x3000)
            c = QLatin1Char(' ');
    }
    return out;
}

std::optional<int> FieldInteger(const QString& text)
{
    const QString plain = HalfWidthText(text).trimmed();
    // Anything beyond ASCII left over is no digit of ours; Latin-1 would turn it into one.
    for (const QChar c : plain) {
        if (c.unicode() > 0x7F)
            return std::nullopt;
    }
    const std::optional<std::int32_t> value = TryStrToInt(plain.toStdString());
    if (!value)
        return std::nullopt;
    return int(*value);
}

std::optional<int> FieldPort(const QString& text)
{
    const std::optional<int> value = FieldInteger(text);
    // Both ends are inclusive, so "0" and "65536" are refused while "1" and "65535" pass.
    if (!value || *value < 1 || *value > 65535)
        return std::nullopt;
    return value;
}

QString PortFieldError(const QString& field, const QString& text)
{
    return QStringLiteral("%1 '%2' は 1～65535 の整数ではありません").arg(field, text);
}

QString IntegerFieldError(const QString& field, const QString& text)
{
    return QStringLiteral("%1 '%2' は整数ではありません").arg(field, text);
}
