// Files entering and leaving the upload queue outside a run.

#include "MainUnit.h"
#include "queue/ChangedOnly.h"
#include "queue/DirectoryWalk.h"
#include "queue/RemoteDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalBlocker>

namespace {

// Regular files only: a directory is walked or skipped, and a FIFO or device is no page.
bool IsExistingFile(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

bool IsExistingDirectory(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

// Why a path given on the command line or by a second start cannot be queued; empty when it
// can (a regular file the program may read, or a folder).
QString UnqueueableText(const QString& path)
{
    if (!QDir::isAbsolutePath(path))
        return QStringLiteral("%1 はファイルとして見つからないため、キューに入れませんでした。")
            .arg(path);
    const QFileInfo info(path);
    if (info.isDir())
        return {};
    if (!info.exists() && !info.isSymLink()) {
        // A name that is not UTF-8 reaches the window with stand-ins for its bytes.
        if (path.contains(QChar::ReplacementCharacter))
            return QStringLiteral("%1 はファイル名を UTF-8 として読めないため、キューに入れません"
                                  "でした。")
                .arg(path);
        return QStringLiteral("%1 は存在しないため、キューに入れませんでした。").arg(path);
    }
    if (!info.isFile())
        return QStringLiteral("%1 は通常のファイルではないため、キューに入れませんでした。")
            .arg(path);
    if (!info.isReadable())
        return QStringLiteral("%1 は読み取れないため、キューに入れませんでした。").arg(path);
    return {};
}

} // namespace

bool TMainForm::QueueArgumentPath(const QString& path)
{
    const QString refusal = UnqueueableText(path);
    if (!refusal.isEmpty()) {
        AddLog(refusal);
        return false;
    }
    if (QFileInfo(path).isDir()) {
        const int before = UploadQueue().Count();
        AddDirectoryTree(path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/'));
        return UploadQueue().Count() != before;
    }
    TUploadQueue& queue = UploadQueue();
    if (queue.Contains(path))
        return false;
    queue.Append(path);
    return true;
}

void TMainForm::QueueCommandLineFiles()
{
    TUploadQueue& queue = UploadQueue();
    const QString workingDirectory = QDir::currentPath();
    for (const QString& argument : m_start.Arguments) {
        // What cannot be normalised comes back as given; a relative text left over that way
        // is no path of this start's.
        QueueArgumentPath(NormalizeArgument(argument, workingDirectory));
        if (queue.Count() > 0 && queue.SelectedIndex() < 0)
            queue.Select(0);
    }
}

bool TMainForm::WMCopyData(const QByteArray& data)
{
    const qsizetype end = data.indexOf('\0');
    const QString path = QFile::decodeName(end < 0 ? data : data.left(end));
    // The sender makes its arguments absolute; a relative text would be taken against this
    // process's working directory and name some other file.
    if (QueueArgumentPath(path))
        cbUploadFileChange();
    ProfileSearchStep();
    if (isMinimized())
        showNormal();
    ApplicationIdle();
    return true;
}

void TMainForm::WMDropFiles(const QStringList& paths, Qt::KeyboardModifiers modifiers)
{
    TUploadQueue& queue = UploadQueue();
    {
        struct TEverythingScope
        {
            bool& Flag;
            ~TEverythingScope() { Flag = false; }
        } everything{m_queueEverything};
        m_queueEverything = modifiers.testFlag(Qt::ShiftModifier);
        TUploadQueue::Batch batch(queue);
        for (const QString& path : paths) {
            const QFileInfo info(path);
            if (info.isDir()) {
                AddDirectoryTree(path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/'));
            } else if (info.isFile() && !queue.Contains(path)) {
                queue.Append(path);
            }
        }
    }
    cbUploadFileChange();
    ProfileSearchStep();
}

void TMainForm::AddDirectoryTree(const QString& directory)
{
    TUploadQueue& queue = UploadQueue();
    // One insertion into the box for the whole tree: item by item, a big folder takes minutes.
    TUploadQueue::Batch batch(queue);
    // A file as it was last stored on the site stays out; files named one by one never pass here.
    TChangedOnlyScan changed = BeginChangedOnlyScan();
    WalkDirectoryTreeBytes(
        QFile::encodeName(directory).toStdString(), changed.Active,
        [&queue, &changed](const std::string& path, const TWalkStatus* status) {
            const bool unchanged = changed.Unchanged(path, status);
            // Most files of a site dropped again stay out: they cost no text conversion.
            if (unchanged && queue.Count() == 0) {
                ++changed.LeftOut;
                return;
            }
            const QString file =
                QFile::decodeName(QByteArray::fromRawData(path.data(), qsizetype(path.size())));
            if (queue.Contains(file))
                return;
            if (unchanged)
                ++changed.LeftOut;
            else
                queue.Append(file);
        },
        [this, &queue, mapped = -1]() mutable {
            // What the mapping shows changes only with the queue: a directory that queued
            // nothing leaves it as it was.
            if (queue.Count() == mapped)
                return;
            mapped = queue.Count();
            cbUploadFileChange();
        },
        changed.Active ? std::function<void(const std::string&)>(
                             [&changed](const std::string& path) { changed.Ahead(path); })
                       : nullptr);
    EndChangedOnlyScan(changed);
}

void TMainForm::refUpLoadFileBtnClick()
{
    const QString current = cbUploadFile->currentText();
    const QString localTop = edLocalHomeDir->text();
    if (IsExistingFile(current))
        OpenDialog1.FileName = current;
    else if (IsExistingDirectory(localTop))
        OpenDialog1.InitialDir = localTop;

    if (m_services->ExecuteOpenDialog(this, OpenDialog1)) {
        TUploadQueue& queue = UploadQueue();
        {
            TUploadQueue::Batch batch(queue);
            for (const QString& file : std::as_const(OpenDialog1.Files)) {
                if (!queue.Contains(file))
                    queue.Append(file);
            }
        }
        cbUploadFileChange();
    }
    ProfileSearchStep();
}

void TMainForm::ClearBtnClick()
{
    TUploadQueue& queue = UploadQueue();
    const int selected = queue.SelectedIndex();
    if (selected >= 0)
        queue.RemoveAt(selected);
    if (queue.Count() > 0) {
        queue.Select(0);
    } else {
        const QSignalBlocker blocker(cbUploadFile);
        cbUploadFile->setEditText(QString());
    }
    cbUploadFileChange();
}
