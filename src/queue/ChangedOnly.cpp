// Only what changed: the record of what was published to each site, kept by the upload run and
// read when a folder is taken in.

#include "queue/ChangedOnly.h"

#include "MainUnit.h"
#include "app/SettingsLocation.h"
#include "queue/RemoteDirectory.h"
#include "text/IntConv.h"
#include "transfer/TransferRules.h"

#include <QFile>

#include <system_error>

namespace {

// A run of many files writes what it has every so often, so that a crash costs little.
constexpr qint64 kSaveIntervalMs = 10000;

// From this size on a file is hashed on a thread of its own while it is sent: on a fast link the
// hash would otherwise add half as much again to the store; below it, a thread costs more than
// it saves.
constexpr std::int64_t kBackgroundHashBytes = 1 << 20;

std::string Bytes(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

TPublishSite MakeSite(const QString& host, int port, const QString& user, const QString& remoteTop)
{
    TPublishSite site;
    site.Host = host.trimmed().toLower().toStdString();
    site.Port = port;
    site.User = user.toStdString();
    site.RemoteTop = NormalizeRemoteDirectory(remoteTop.trimmed()).toStdString();
    return site;
}

std::string LocalTopBytes(const QString& localTop)
{
    std::string top = Bytes(localTop);
    while (top.size() > 1 && top.back() == '/')
        top.pop_back();
    return top;
}

} // namespace

QString GroupedCount(long long count)
{
    QString digits = QString::number(count < 0 ? -count : count);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return count < 0 ? QLatin1Char('-') + digits : digits;
}

bool TChangedOnlyScan::Unchanged(const std::string& path, const TWalkStatus* status)
{
    if (!Active || !status || !status->Regular)
        return false;
    const std::string_view relative = PathBelowTopView(path, LocalTop);
    if (relative.empty())
        return false;
    if (Loading.valid())
        View = Loading.get();
    const TFileStamp stamp{status->Size, status->MtimeNs};
    switch (Record ? Record->Compare(relative, path, stamp) : View.Compare(relative, path, stamp)) {
    case TFileChange::Unchanged:
        return true;
    case TFileChange::Touched:
        Touched = true;
        if (!Record)
            NewTimes.emplace_back(relative, stamp.MtimeNs);
        return true;
    case TFileChange::Changed:
        break;
    }
    return false;
}

void TChangedOnlyScan::Ahead(const std::string& path)
{
    // Only once the record is there: the walk does not wait for it.
    if (!Active || Record || Loading.valid())
        return;
    const std::string_view relative = PathBelowTopView(path, LocalTop);
    if (!relative.empty())
        View.Prefetch(relative);
}

TPublishSite TMainForm::PublishSiteOfFields() const
{
    return MakeSite(edHostName->text(), StrToIntDef(edPort->text().toStdString(), 21),
                    edUserId->text(), edHostHomeDir->text());
}

QString TMainForm::PublishRecordPath(const TPublishSite& site) const
{
    return SettingsFilePathFor(m_programDirectory,
                               QString::fromStdString(PublishRecordFileName(site)));
}

TChangedOnlyScan TMainForm::BeginChangedOnlyScan()
{
    TChangedOnlyScan scan;
    scan.LocalTop = LocalTopBytes(edLocalHomeDir->text());
    if (!ckChangedOnly->isChecked() || m_queueEverything || scan.LocalTop.empty() ||
        edHostName->text().trimmed().isEmpty())
        return scan;
    scan.Active = true;
    scan.Site = PublishSiteOfFields();
    const QString path = PublishRecordPath(scan.Site);
    scan.Path = Bytes(path);
    // During a run the run's own copy knows the files it stored and has not saved yet.
    if (m_publish) {
        const auto it = m_publish->Sites.find(PublishRecordFileName(scan.Site));
        if (it != m_publish->Sites.end() && it->second.Site == scan.Site) {
            scan.Record = &it->second.Record;
            return scan;
        }
    }
    // Read while the folder is walked: for a big site each takes about as long as the other.
    try {
        scan.Loading = std::async(std::launch::async, [path = scan.Path, site = scan.Site] {
            return TPublishRecordView::Load(path, site);
        });
    } catch (const std::system_error&) {
        scan.View = TPublishRecordView::Load(scan.Path, scan.Site); // no thread to be had
    }
    return scan;
}

void TMainForm::EndChangedOnlyScan(TChangedOnlyScan& scan)
{
    if (scan.Loading.valid())
        scan.Loading.wait();
    if (scan.LeftOut > 0)
        AddLog(
            QStringLiteral("変更のない %1 ファイルを除きました").arg(GroupedCount(scan.LeftOut)));
    if (!scan.Touched)
        return;
    if (scan.Record) {
        // The run writes its copy when it ends.
        for (auto& [name, site] : m_publish->Sites) {
            if (&site.Record == scan.Record)
                site.Dirty = true;
        }
        return;
    }
    // Only newer times of unchanged content: a record that cannot be written costs a hash next
    // time, nothing more.
    TPublishRecord record = scan.View.Record(scan.Site);
    for (const auto& [relative, mtimeNs] : scan.NewTimes) {
        const auto it = record.Files.find(relative);
        if (it != record.Files.end())
            it->second.MtimeNs = mtimeNs;
    }
    record.Save(scan.Path, scan.Site);
}

void TMainForm::BeginPublishRecord()
{
    m_publish = std::make_shared<TPublishRun>();
    m_publish->Recording = ckChangedOnly->isChecked();
    m_publish->SinceSave.start();
}

void TMainForm::NotePublishLogin()
{
    m_loginSite = std::make_shared<TPublishSite>(
        MakeSite(QString::fromStdString(IdFTP1.Host), IdFTP1.Port,
                 QString::fromStdString(IdFTP1.Username), QString()));
}

void TMainForm::NotePublishStoreBegins()
{
    if (!m_publish)
        return;
    TPublishRun& run = *m_publish;
    run.Storing = cbUploadFile->currentText();
    run.StoringEntry.reset();
    run.StoringStamped = ReadFileStamp(Bytes(run.Storing), run.StoringStamp);
    // From here until the server confirms the store, its copy may be neither the old file nor the
    // new one: the entry goes, and comes back only with a store that succeeded.
    const std::string relative =
        PathBelowTop(Bytes(run.Storing), LocalTopBytes(edLocalHomeDir->text()));
    if (relative.empty() || !m_loginSite)
        return;
    if (run.Recording && run.StoringStamped && run.StoringStamp.Size >= kBackgroundHashBytes)
        run.StoringEntry = std::make_unique<TBackgroundEntry>(Bytes(run.Storing));
    TPublishSite site = *m_loginSite;
    site.RemoteTop = NormalizeRemoteDirectory(edHostHomeDir->text().trimmed()).toStdString();
    const std::string name = PublishRecordFileName(site);
    auto it = m_publish->Sites.find(name);
    if (it == m_publish->Sites.end()) {
        // Nothing loaded yet: forget it in the file's copy when it is loaded.
        TPublishRun::TSiteRecord loaded;
        loaded.Site = site;
        loaded.Path = Bytes(PublishRecordPath(site));
        loaded.Record = TPublishRecord::Load(loaded.Path, site);
        loaded.LocalTop = LocalTopBytes(edLocalHomeDir->text());
        it = m_publish->Sites.emplace(name, std::move(loaded)).first;
    }
    if (it->second.Record.Files.erase(relative) > 0)
        it->second.Dirty = true;
}

void TMainForm::RecordPublished(const QString& file, const QString& remoteDir)
{
    if (!m_publish || !m_loginSite)
        return;
    TPublishRun& run = *m_publish;
    const bool stamped = run.StoringStamped && run.Storing == file;
    const std::unique_ptr<TBackgroundEntry> background = std::move(run.StoringEntry);
    run.Storing.clear();
    run.StoringStamped = false;
    if (!stamped || !run.Recording)
        return;
    // The entry is kept under the tops the file was mapped with; tops changed in the meantime
    // would file it under another remote path.
    const QString localTop = edLocalHomeDir->text();
    const QString remoteTop = edHostHomeDir->text();
    if (NormalizeRemoteDirectory(
            MapRemoteDirectory(NativePathStyle(), file, localTop, remoteTop)) != remoteDir)
        return;
    const std::string full = Bytes(file);
    const std::string relative = PathBelowTop(full, LocalTopBytes(localTop));
    if (relative.empty())
        return;
    TPublishSite site = *m_loginSite;
    site.RemoteTop = NormalizeRemoteDirectory(remoteTop.trimmed()).toStdString();
    const std::string name = PublishRecordFileName(site);
    auto it = run.Sites.find(name);
    if (it == run.Sites.end() || !(it->second.Site == site))
        return; // the store's beginning saw other tops
    // A file written while it was sent has another stamp now than at the beginning, and is left
    // to be sent again.
    TPublishedFile entry;
    TFileStamp now;
    const bool read = background ? background->Take(entry) && ReadFileStamp(full, now) &&
                                       now.Size == entry.Size && now.MtimeNs == entry.MtimeNs
                                 : ReadPublishedFile(full, entry);
    if (!read || entry.Size != run.StoringStamp.Size || entry.MtimeNs != run.StoringStamp.MtimeNs)
        return;
    it->second.Record.Files[relative] = entry;
    it->second.LocalTop = LocalTopBytes(localTop);
    it->second.Dirty = true;
    if (run.SinceSave.elapsed() >= kSaveIntervalMs) {
        for (auto& [key, record] : run.Sites) {
            if (record.Dirty && record.Record.Save(record.Path, record.Site))
                record.Dirty = false;
        }
        run.SinceSave.restart();
    }
}

void TMainForm::EndPublishRecord()
{
    const std::shared_ptr<TPublishRun> run = std::move(m_publish);
    if (!run)
        return;
    for (auto& [key, record] : run->Sites) {
        if (!record.Dirty)
            continue;
        // Files gone from the local site need no entry; dropping them keeps the record the size
        // of the site.
        record.Record.PruneMissing(record.LocalTop);
        if (!record.Record.Save(record.Path, record.Site)) {
            try {
                AddLog(QStringLiteral("送信記録を保存できませんでした: ") +
                       QFile::decodeName(QByteArray::fromStdString(record.Path)));
            } catch (...) {
                // Runs while a run ends; the record is only lost, which means files sent again.
            }
        }
    }
}
