#pragma once

#include <QPoint>
#include <QRect>
#include <QString>

#include <optional>

// The New window button starts the program again; the new window opens cascaded from the old
// one, told where through this variable ("x,y") in the new process's environment.
inline constexpr char kWindowPositionVariable[] = "LODRIN_WINDOW_POSITION";

// Where a new window of size opens beside a window at old: 24 pixels right and down, or the
// available area's top left when that would leave the area.
QPoint CascadedPosition(QPoint old, QSize size, const QRect& available);

// Reads "x,y"; nothing for any other text.
std::optional<QPoint> ParseWindowPosition(const QString& text);
