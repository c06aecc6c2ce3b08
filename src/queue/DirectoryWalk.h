#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

/// What the walk reads of a file's status (symbolic links followed).
struct TWalkStatus
{
    bool Regular = false;
    std::int64_t Size = 0;
    std::int64_t MtimeNs = 0;
};

/// Walks the tree below dir depth first: reports every entry that is not a directory, in the
/// order the file system lists them (hidden files included, "." and ".." skipped), and walks a
/// subdirectory's whole tree before going on with the rest of its directory. Symbolic links are
/// followed; a link back to a directory on the current path is not entered again, so the walk
/// always ends. onDirectoryDone runs when each directory's walk ends, nested ones and dir
/// included, also for a directory that cannot be read (which adds nothing). Reported paths are
/// dir, a "/" unless dir ends with one, and the names as listed.
void WalkDirectoryTree(const QString& dir, const std::function<void(const QString& file)>& onFile,
                       const std::function<void()>& onDirectoryDone);

/// As WalkDirectoryTree, with the paths as the file system's bytes. With withStat, each file's
/// status is read (on several threads for a big tree) and handed over; null when it could not be
/// read. Without, status is always null. The reports come on the caller's thread once the whole
/// tree is listed. onAhead, when given, gets each file's path a few reports before onFile does,
/// in the same order, so that the caller can start fetching what it will look the file up in.
void WalkDirectoryTreeBytes(
    const std::string& dir, bool withStat,
    const std::function<void(const std::string& path, const TWalkStatus* status)>& onFile,
    const std::function<void()>& onDirectoryDone,
    const std::function<void(const std::string& path)>& onAhead = {});
