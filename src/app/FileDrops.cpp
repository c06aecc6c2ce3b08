#include "FileDrops.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <memory>

QStringList DroppedFiles(const QMimeData* mime)
{
    QStringList paths;
    if (!mime || !mime->hasUrls())
        return paths;
    for (const QUrl& url : mime->urls()) {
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
    if (!m_window || !target || target == m_window || target->window() != m_window)
        return false;
    auto* drag = static_cast<QDropEvent*>(e);
    if (DroppedFiles(drag->mimeData()).isEmpty())
        return false;

    // Replay the event on the window at the same spot, and answer the control's event with the
    // window's answer.
    const QPointF at = target->mapTo(m_window.data(), drag->position());
    if (type == QEvent::Drop) {
        QDropEvent forwarded(at, drag->possibleActions(), drag->mimeData(), drag->buttons(),
                             drag->modifiers());
        forwarded.setDropAction(drag->dropAction());
        QCoreApplication::sendEvent(m_window, &forwarded);
        drag->setDropAction(forwarded.dropAction());
        drag->setAccepted(forwarded.isAccepted());
        return true;
    }
    std::unique_ptr<QDragMoveEvent> forwarded;
    if (type == QEvent::DragEnter)
        forwarded =
            std::make_unique<QDragEnterEvent>(at.toPoint(), drag->possibleActions(),
                                              drag->mimeData(), drag->buttons(), drag->modifiers());
    else
        forwarded =
            std::make_unique<QDragMoveEvent>(at.toPoint(), drag->possibleActions(),
                                             drag->mimeData(), drag->buttons(), drag->modifiers());
    forwarded->setDropAction(drag->dropAction());
    forwarded->setAccepted(drag->isAccepted());
    QCoreApplication::sendEvent(m_window, forwarded.get());
    drag->setDropAction(forwarded->dropAction());
    drag->setAccepted(forwarded->isAccepted());
    return true;
}
