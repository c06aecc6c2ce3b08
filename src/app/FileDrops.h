#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

class QMimeData;
class QWidget;

// The local files and folders a drag carries (its file URLs), in the drag's order.
QStringList DroppedFiles(const QMimeData* mime);

// Takes a drag of local files over any control of a window away from the control and hands the
// drop to the window as a TDropFilesEvent, so files are queued wherever they are dropped and no
// control takes their names as text. Drags without local
// files (text, web links) reach the controls as before. Watches the whole application, since the
// drag events go to whichever control lies under the pointer.
class TFileDropRouter : public QObject
{
    Q_OBJECT
public:
    explicit TFileDropRouter(QWidget* window);
    ~TFileDropRouter() override;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    QPointer<QWidget> m_window;
};
