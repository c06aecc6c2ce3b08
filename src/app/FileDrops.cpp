/*
 * Picks the local file paths out of a drag's MIME data and reroutes file drags from a window's
 * child controls to the window itself. The router filters every application event. For drag enter,
 * move and drop over a descendant of its window carrying local files, it accepts the action and
 * swallows the event. On the drop, it sends a TDropFilesEvent to the window synchronously.
 */
#include "app/FileDrops.h"

#include "app/Messages.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

QStringList DroppedFiles(const QMimeData* mime)
{
    QStringList paths;
    // Null data or data without URLs gives an empty list, which callers read as "not a file drag".
    if (!mime || !mime->hasUrls())
        return paths;
    for (const QUrl& url : mime->urls()) {
        // Non-file URLs are skipped, so a mixed drag yields only its local paths.
        if (url.isLocalFile())
            paths << url.toLocalFile();
    }
    return paths;
}

TFileDropRouter::TFileDropRouter(QWidget* window) : QObject(window), m_window(window)
{
    QCoreApplication::instance()->installEventFilter(this);
}

TFileDropRouter::~TFileDropRouter()
{
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

bool TFileDropRouter::eventFilter(QObject* watched, QEvent* e)
{
    const QEvent::Type type = e->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return false;
    // The window's own handlers take what reaches the window itself.
    auto* target = qobject_cast<QWidget*>(watched);
    // m_window is a QPointer, which goes null once the window is deleted. Targets in other windows
    // pass through untouched.
    if (!m_window || !target || target == m_window || target->window() != m_window)
        return false;
    // DragEnter and DragMove events derive from QDropEvent, so this cast holds for all three
    // types.
    auto* drag = static_cast<QDropEvent*>(e);
    const QStringList paths = DroppedFiles(drag->mimeData());
    if (paths.isEmpty())
        return false;
    // Accepting on enter and move is what lets the drop arrive. Returning true keeps the control
    // itself from seeing any of the three events.
    drag->acceptProposedAction();
    if (type == QEvent::Drop) {
        // Sent, not posted: the drop is queued before the drag ends, as on the window itself.
        TDropFilesEvent message(paths, drag->modifiers());
        QCoreApplication::sendEvent(m_window, &message);
    }
    return true;
}
