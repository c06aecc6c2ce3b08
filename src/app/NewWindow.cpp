// The New window button: a second instance, cascaded from this window.

#include "app/NewWindow.h"
#include "MainUnit.h"

#include <QScreen>

QPoint CascadedPosition(QPoint old, QSize size, const QRect& available)
{
    const QPoint next = old + QPoint(24, 24);
    if (!available.contains(QRect(next, size)))
        return available.topLeft();
    return next;
}

std::optional<QPoint> ParseWindowPosition(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 2)
        return std::nullopt;
    bool xOk = false, yOk = false;
    const int x = parts[0].toInt(&xOk), y = parts[1].toInt(&yOk);
    if (!xOk || !yOk)
        return std::nullopt;
    return QPoint(x, y);
}

void TMainForm::NewWindowBtnClick()
{
    // Without a hint the new window opens where the settings put this one, exactly over it.
    const QScreen* here = screen();
    const QPoint at = CascadedPosition(frameGeometry().topLeft(), frameGeometry().size(),
                                       here ? here->availableGeometry() : frameGeometry());
    m_services->StartProgram(m_start.ExecutablePath,
                             {QStringLiteral("%1=%2,%3")
                                  .arg(QLatin1String(kWindowPositionVariable))
                                  .arg(at.x())
                                  .arg(at.y())});
}

void TMainForm::PlaceAsNewWindow()
{
    const std::optional<QPoint> at =
        ParseWindowPosition(qEnvironmentVariable(kWindowPositionVariable));
    // A window started from this one must not inherit the hint.
    qunsetenv(kWindowPositionVariable);
    if (at)
        move(*at);
}
