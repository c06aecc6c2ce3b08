// The queue's count and the remote directory mapping of its current file, and the choice of the
// local top directory the mapping starts from.

#include "MainUnit.h"
#include "queue/RemoteDirectory.h"

#include <QFileInfo>

void TMainForm::cbUploadFileChange()
{
    TUploadQueue& queue = UploadQueue();
    lbWaitNum->setText(QString::number(queue.Count()));
    if (queue.Count() > 0 && queue.SelectedIndex() < 0)
        queue.Select(0);
    edUploadDir->setText(MapRemoteDirectory(NativePathStyle(), cbUploadFile->currentText(),
                                            edLocalHomeDir->text(), edHostHomeDir->text()));
}

void TMainForm::RefBtnClick()
{
    const QString folder = BrowseForFolder(QStringLiteral("ローカルの初期ディレクトリの選択："));
    if (!folder.isEmpty())
        edLocalHomeDir->setText(folder);
    cbUploadFileChange();
}

QString TMainForm::BrowseForFolder(const QString& title)
{
    // The browser starts in the local top directory when there is one.
    const QString current = edLocalHomeDir->text();
    return m_services->BrowseForFolder(
        this, title, !current.isEmpty() && QFileInfo(current).isDir() ? current : QString());
}
