#pragma once

// The window's side of the record of what was published: which site the fields name, the scan
// that leaves unchanged files out of a folder taken in, and what an upload run records.

#include "queue/DirectoryWalk.h"
#include "queue/PublishRecord.h"

#include <QElapsedTimer>
#include <QString>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The records an upload run has loaded, by site, and what it learnt of the file being stored.
struct TPublishRun
{
    struct TSiteRecord
    {
        TPublishSite Site;
        std::string Path;     // the record file
        std::string LocalTop; // the local top the entries are below (for pruning)
        TPublishRecord Record;
        bool Dirty = false;
    };
    std::map<std::string, TSiteRecord> Sites; // by record file name
    QElapsedTimer SinceSave;
    // Off when the user does not use the record: stored files then only lose their entries, and
    // nothing is hashed.
    bool Recording = true;

    // The file whose data transfer began last, with its stamp then.
    QString Storing;
    TFileStamp StoringStamp;
    bool StoringStamped = false;
    // A big file's entry, read while it is sent.
    std::unique_ptr<TBackgroundEntry> StoringEntry;
};

// One folder's intake against the record of the site the fields name.
struct TChangedOnlyScan
{
    bool Active = false; // off: every file is queued
    std::string LocalTop;
    TPublishRecord* Record = nullptr; // the run's own copy; null: View
    TPublishRecordView View;
    // View while it is read, beside the walk; taken at the first file.
    std::future<TPublishRecordView> Loading;
    TPublishSite Site;
    std::string Path;
    int LeftOut = 0;
    bool Touched = false; // entries got a newer time: worth saving
    // For View: the entries whose content was found unchanged under a newer time, with that time.
    std::vector<std::pair<std::string, std::int64_t>> NewTimes;

    // Whether the file at path, with status (null: unknown), is as the record knows it.
    bool Unchanged(const std::string& path, const TWalkStatus* status);
    // The file at path is among the next to be asked about.
    void Ahead(const std::string& path);
};

// A count with a "," between groups of three digits: 1998 gives "1,998".
QString GroupedCount(long long count);
