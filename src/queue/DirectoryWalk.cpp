#include "queue/DirectoryWalk.h"

#include <QByteArray>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct DirCloser
{
    void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct FdCloser
{
    int Fd;
    ~FdCloser()
    {
        if (Fd >= 0)
            ::close(Fd);
    }
};

using FileCallback = std::function<void(const std::string&, const TWalkStatus*)>;
using AheadCallback = std::function<void(const std::string&)>;

struct DirectoryId
{
    dev_t device;
    ino_t inode;
    bool operator==(const DirectoryId&) const = default;
};

// A file as listed, with its status once read.
struct File
{
    std::string name;
    bool needsStatus = false;
    bool hasStatus = false;
    TWalkStatus status;
};

struct Directory
{
    std::string path; // ends with "/"
    std::vector<File> files;
    // Taken by the thread that reads the files' statuses; ready once they are read.
    std::atomic<bool> claimed{false};
    std::atomic<bool> ready{false};
};

// One report of the walk: a file of a directory, or the end of a directory's walk.
struct Report
{
    Directory* directory; // null: the end of a directory's walk
    std::size_t file;
};

void ReadStatus(const struct stat& st, TWalkStatus& status)
{
    status.Regular = S_ISREG(st.st_mode);
    status.Size = st.st_size;
    status.MtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void ReadStatusesOf(Directory& directory)
{
    FdCloser fd{::open(directory.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd.Fd >= 0) {
        for (File& file : directory.files) {
            if (!file.needsStatus)
                continue;
            struct stat st;
            file.hasStatus = fstatat(fd.Fd, file.name.c_str(), &st, 0) == 0;
            if (file.hasStatus)
                ReadStatus(st, file.status);
        }
    }
    directory.ready.store(true, std::memory_order_release);
    directory.ready.notify_all();
}

// How many reports ahead of a file its path goes to the caller's look-ahead: far enough for a
// fetch from memory to arrive, near enough for it to stay in the cache.
constexpr std::size_t kAhead = 8;

// Threads start once this many status calls wait: for fewer, starting one costs more.
constexpr std::size_t kStatusCallsPerThread = 2000;

// The walk: the listing, depth first, fixes the order of the reports. A status call costs a few
// times what a directory entry does, and files are most of a site, so with statuses asked for
// the listed directories go to helper threads (one fewer than the cores) while the listing goes
// on; once it ends, this thread sends the reports in order and, while a directory it reaches is
// not ready, reads the statuses of the last directories no helper has taken yet.
class TreeWalker
{
public:
    explicit TreeWalker(bool withStatus) : m_withStatus(withStatus) {}

    ~TreeWalker()
    {
        EndListing(); // the helpers finish what they took and end
    }

    // path ends with "/" on entry; it is extended for each subdirectory and restored before
    // return.
    void List(std::string& path)
    {
        ListEntries(path);
        m_reports.push_back(Report{nullptr, 0});
    }

    void EndListing()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_listed = true;
        }
        m_wake.notify_all();
    }

    void Send(const FileCallback& onFile, const std::function<void()>& onDirectoryDone,
              const AheadCallback& onAhead)
    {
        EndListing();
        std::size_t back = m_pending.size(); // the helpers take from the front
        std::string path, aheadPath;
        for (std::size_t at = 0; at < m_reports.size(); ++at) {
            const Report& report = m_reports[at];
            if (onAhead && at + kAhead < m_reports.size() && m_reports[at + kAhead].directory) {
                const Report& next = m_reports[at + kAhead];
                aheadPath = next.directory->path;
                aheadPath += next.directory->files[next.file].name;
                onAhead(aheadPath);
            }
            if (!report.directory) {
                if (onDirectoryDone)
                    onDirectoryDone();
                continue;
            }
            Directory& directory = *report.directory;
            while (!directory.ready.load(std::memory_order_acquire)) {
                if (!directory.claimed.exchange(true)) {
                    ReadStatusesOf(directory);
                    break;
                }
                while (back > 0 && m_pending[back - 1]->claimed.load())
                    --back;
                if (back > 0 && !m_pending[back - 1]->claimed.exchange(true)) {
                    ReadStatusesOf(*m_pending[back - 1]);
                    continue;
                }
                if (back == 0)
                    directory.ready.wait(false, std::memory_order_acquire);
            }
            if (!onFile)
                continue;
            const File& file = directory.files[report.file];
            path = directory.path;
            path += file.name;
            onFile(path, m_withStatus && file.hasStatus ? &file.status : nullptr);
        }
    }

private:
    void ListEntries(std::string& path)
    {
        // The subdirectories, each with how many files were listed before it.
        std::vector<std::pair<std::size_t, std::string>> subdirectories;
        Directory* directory = nullptr;
        {
            DirHandle dir(opendir(path.c_str()));
            if (!dir)
                return;
            struct stat self;
            if (fstat(dirfd(dir.get()), &self) != 0)
                return;
            const DirectoryId id{self.st_dev, self.st_ino};
            for (const DirectoryId& open : m_onPath) {
                if (open == id)
                    return; // a link back to a directory being walked
            }
            m_onPath.push_back(id);
            directory = &m_directories.emplace_back();
            directory->path = path;
            std::size_t calls = 0;
            // The whole listing is read before descending, so only one directory is open at a
            // time however deep the tree goes.
            while (const dirent* e = readdir(dir.get())) {
                const char* name = e->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                bool isDirectory = e->d_type == DT_DIR;
                File file;
                if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
                    // Only the status tells what a link or an untyped entry is.
                    struct stat st;
                    file.hasStatus = fstatat(dirfd(dir.get()), name, &st, 0) == 0;
                    isDirectory = file.hasStatus && S_ISDIR(st.st_mode);
                    if (file.hasStatus)
                        ReadStatus(st, file.status);
                } else {
                    file.needsStatus = m_withStatus && !isDirectory;
                    calls += file.needsStatus;
                }
                if (isDirectory) {
                    subdirectories.emplace_back(directory->files.size(), name);
                } else {
                    file.name = name;
                    directory->files.push_back(std::move(file));
                }
            }
            Hand(*directory, calls);
        }

        std::size_t next = 0;
        const std::size_t base = path.size();
        for (const auto& [filesBefore, name] : subdirectories) {
            for (; next < filesBefore; ++next)
                m_reports.push_back(Report{directory, next});
            path.append(name);
            path.push_back('/');
            List(path);
            path.resize(base);
        }
        for (; next < directory->files.size(); ++next)
            m_reports.push_back(Report{directory, next});
        m_onPath.pop_back();
    }

    // A listed directory's statuses, to be read by a helper or, at the latest, when its files'
    // turn to be reported comes.
    void Hand(Directory& directory, std::size_t calls)
    {
        if (calls == 0) {
            directory.claimed.store(true);
            directory.ready.store(true, std::memory_order_release);
            return;
        }
        {
            const std::lock_guard lock(m_mutex);
            m_pending.push_back(&directory);
        }
        m_waiting += calls;
        if (m_helpers.empty() && !m_noHelpers && m_waiting >= kStatusCallsPerThread)
            StartHelpers();
        else if (!m_helpers.empty())
            m_wake.notify_one();
    }

    void StartHelpers()
    {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        try {
            for (unsigned i = 1; i < cores; ++i)
                m_helpers.emplace_back([this] { Help(); });
        } catch (const std::system_error&) {
            // Fewer threads: the ones there are, this one included, do all the work.
        }
        m_noHelpers = m_helpers.empty();
    }

    void Help()
    {
        for (;;) {
            Directory* directory = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_next < m_pending.size() || m_listed; });
                if (m_next == m_pending.size())
                    return;
                directory = m_pending[m_next++];
            }
            if (!directory->claimed.exchange(true))
                ReadStatusesOf(*directory);
        }
    }

    const bool m_withStatus;
    std::deque<Directory> m_directories; // in the order they were listed; never moved
    std::vector<Report> m_reports;
    std::vector<DirectoryId> m_onPath;
    std::size_t m_waiting = 0; // status calls handed over so far
    bool m_noHelpers = false;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Directory*> m_pending; // directories with statuses to read, in listing order
    std::size_t m_next = 0;            // the helpers' next in m_pending
    bool m_listed = false;
    std::vector<std::jthread> m_helpers; // last: joined first
};

} // namespace

void WalkDirectoryTree(const QString& dir, const std::function<void(const QString& file)>& onFile,
                       const std::function<void()>& onDirectoryDone)
{
    FileCallback bytes;
    if (onFile) {
        bytes = [&onFile](const std::string& path, const TWalkStatus*) {
            onFile(QFile::decodeName(QByteArray::fromRawData(path.data(), path.size())));
        };
    }
    WalkDirectoryTreeBytes(QFile::encodeName(dir).toStdString(), false, bytes, onDirectoryDone);
}

void WalkDirectoryTreeBytes(const std::string& dir, bool withStat, const FileCallback& onFile,
                            const std::function<void()>& onDirectoryDone,
                            const AheadCallback& onAhead)
{
    std::string path = dir;
    if (!path.empty() && path.back() != '/')
        path.push_back('/');
    TreeWalker walker(withStat);
    walker.List(path);
    walker.Send(onFile, onDirectoryDone, onAhead);
}
