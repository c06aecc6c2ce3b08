// Storing one file: under a temporary name beside the live one, renamed over it only once the
// store was confirmed, so that a failed or cut store never leaves a visitor a broken page.

#include "MainUnit.h"

#include <QFile>
#include <QFileInfo>

namespace {

std::string LocalBytes(const QString& text)
{
    return QFile::encodeName(text).toStdString();
}

// The mode a server gives a new file where it does not say: the common umask 022.
constexpr int kUsualNewFileMode = 0644;

// A name the server takes for a file of its own beside name, or empty when it would be too long.
std::string TemporaryNameFor(const std::string& name)
{
    std::string temporary = "." + name + ".lodrin-part";
    return temporary.size() <= 255 ? temporary : std::string();
}

} // namespace

std::int64_t TMainForm::PublishFile(const QString& file, const QString& dir)
{
    // While this runs, Abort reaches the client at once: a stalled transfer reports no progress
    // that could carry it.
    struct TStoring
    {
        bool& Flag;
        explicit TStoring(bool& flag) : Flag(flag) { Flag = true; }
        ~TStoring() { Flag = false; }
    } storing{m_storing};
    const QFileInfo info(file);
    const std::string local = LocalBytes(file);
    const std::string name = LocalBytes(info.fileName());
    IdFTP1.SetTransferType(TransferTypeFor(file));
    if (!ckSafePublish->isChecked() || m_session.RenameOverRefused)
        return IdFTP1.Put(local, name);
    return PublishSafely(local, name, dir);
}

std::int64_t TMainForm::PublishSafely(const std::string& local, const std::string& name,
                                      const QString& dir)
{
    const std::string temporary = TemporaryNameFor(name);
    if (temporary.empty())
        return IdFTP1.Put(local, name);

    // One listing per directory and session: which names exist, and their modes.
    if (!m_session.Listings.contains(dir)) {
        QHash<QString, int> names;
        for (const TIdListEntry& entry : IdFTP1.List())
            if (entry.IsFile)
                names.insert(QString::fromStdString(entry.Name), entry.Mode);
        m_session.Listings.insert(dir, names);
    }
    QHash<QString, int>& names = m_session.Listings[dir];
    const QString liveName = QString::fromStdString(name);
    const bool live = names.contains(liveName);
    const int liveMode = names.value(liveName, -1);
    // A listing that does not tell the live file's mode (an MLSD without unix.mode) leaves
    // nothing to set the new file to: storing over the live file is what keeps its mode.
    if (live && liveMode < 0)
        return IdFTP1.Put(local, name);

    const auto removeTemporary = [&] {
        try {
            if (IdFTP1.Connected())
                IdFTP1.Delete(temporary);
        } catch (const std::exception&) {
            // Best effort: a leftover temporary file is replaced by the next store of the file.
        }
    };
    std::int64_t bytes = 0;
    try {
        bytes = IdFTP1.Put(local, temporary);
    } catch (...) {
        removeTemporary();
        throw;
    }

    // The live file's mode carries over (a CGI script stays executable).
    int newMode = kUsualNewFileMode;
    if (live && liveMode >= 0) {
        if (m_session.NewFileMode == -2) {
            m_session.NewFileMode = -1;
            if (IdFTP1.Features().Has("MLST"))
                try {
                    if (auto entry = IdFTP1.Mlst(temporary); entry && entry->Mode >= 0)
                        m_session.NewFileMode = entry->Mode;
                } catch (const EIdProtocolReplyError&) {
                }
        }
        newMode = m_session.NewFileMode;
        if (liveMode != newMode && !m_session.ChmodRefused) {
            try {
                IdFTP1.SiteChmod(liveMode, temporary);
                newMode = liveMode;
            } catch (const EIdProtocolReplyError&) {
                m_session.ChmodRefused = true;
                AddLog(QStringLiteral(
                    "サーバーがファイルの権限の変更 (SITE CHMOD) を受け付けないため、"
                    "権限を保つ必要のあるファイルは直接上書きします。"));
            }
        }
        if (liveMode != newMode) {
            // Storing over the live file keeps its mode on the server.
            removeTemporary();
            return IdFTP1.Put(local, name);
        }
    }

    try {
        IdFTP1.Rename(temporary, name);
    } catch (const EIdProtocolReplyError&) {
        // The server does not rename (over an existing file, or at all, as for vsftpd's
        // anonymous users): from now on files are stored under their own name, as without this
        // option.
        m_session.RenameOverRefused = true;
        AddLog(QStringLiteral("サーバーがファイル名の変更 (RNFR/RNTO) を受け付けないため、"
                              "このセッションではファイルを直接上書きします。"));
        removeTemporary();
        return IdFTP1.Put(local, name);
    }
    names.insert(liveName, live ? liveMode : (newMode >= 0 ? newMode : -1));
    return bytes;
}
