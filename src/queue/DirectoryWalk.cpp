#include "queue/DirectoryWalk.h"

#include <QByteArray>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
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
    std::uint32_t directory = 0;
    bool needsStatus = false;
    bool hasStatus = false;
    TWalkStatus status;
};

struct Directory
{
    std::string path;      // ends with "/"
    std::size_t first = 0; // its files: [first, last) of the walk's files
    std::size_t last = 0;
};

// One report of the walk: a file (by index), or the end of a directory's walk.
struct Report
{
    std::size_t file;
    bool done;
};

void ReadStatus(const struct stat& st, TWalkStatus& status)
{
    status.Regular = S_ISREG(st.st_mode);
    status.Size = st.st_size;
    status.MtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Below this many status calls one thread reads them all: starting threads costs more.
constexpr std::size_t kStatusCallsPerThread = 2000;

// The walk in three passes: the listing, depth first, which fixes the order of the reports; the
// status calls for the files, spread over the processor's cores by directory (a status call costs
// a few times what a directory entry does, and files are most of a site); then the reports, in
// order, on the caller's thread.
class TreeWalker
{
public:
    explicit TreeWalker(bool withStatus) : m_withStatus(withStatus) {}

    // path ends with "/" on entry; it is extended for each subdirectory and restored before
    // return.
    void List(std::string& path)
    {
        ListEntries(path);
        m_reports.push_back(Report{0, true});
    }

    void ReadStatuses()
    {
        std::size_t calls = 0;
        for (const File& file : m_files)
            calls += file.needsStatus;
        const std::size_t threads =
            std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                  std::max<std::size_t>(1, calls / kStatusCallsPerThread));
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            for (std::size_t d; (d = next.fetch_add(1)) < m_directories.size();)
                ReadStatusesOf(m_directories[d]);
        };
        std::vector<std::jthread> helpers;
        try {
            for (std::size_t i = 1; i < threads; ++i)
                helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads: the ones there are, this one included, do all the work.
        }
        work();
    }

    void Send(const FileCallback& onFile, const std::function<void()>& onDirectoryDone) const
    {
        std::string path;
        for (const Report& report : m_reports) {
            if (report.done) {
                if (onDirectoryDone)
                    onDirectoryDone();
                continue;
            }
            if (!onFile)
                continue;
            const File& file = m_files[report.file];
            path = m_directories[file.directory].path;
            path += file.name;
            onFile(path, m_withStatus && file.hasStatus ? &file.status : nullptr);
        }
    }

private:
    void ListEntries(std::string& path)
    {
        std::vector<std::pair<std::string, bool>> entries; // name, is a directory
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
            Directory directory{path, m_files.size(), m_files.size()};
            // The whole listing is read before descending, so only one directory is open at a
            // time however deep the tree goes.
            while (const dirent* e = readdir(dir.get())) {
                const char* name = e->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                bool isDirectory = e->d_type == DT_DIR;
                File file;
                file.name = name;
                file.directory = static_cast<std::uint32_t>(m_directories.size());
                if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
                    // Only the status tells what a link or an untyped entry is.
                    struct stat st;
                    file.hasStatus = fstatat(dirfd(dir.get()), name, &st, 0) == 0;
                    isDirectory = file.hasStatus && S_ISDIR(st.st_mode);
                    if (file.hasStatus)
                        ReadStatus(st, file.status);
                } else {
                    file.needsStatus = m_withStatus && !isDirectory;
                }
                if (!isDirectory)
                    m_files.push_back(std::move(file));
                entries.emplace_back(name, isDirectory);
            }
            directory.last = m_files.size();
            m_directories.push_back(std::move(directory));
        }

        std::size_t next = m_directories.back().first;
        const std::size_t base = path.size();
        for (const auto& [name, isDirectory] : entries) {
            if (!isDirectory) {
                m_reports.push_back(Report{next++, false});
                continue;
            }
            path.append(name);
            path.push_back('/');
            List(path);
            path.resize(base);
        }
        m_onPath.pop_back();
    }

    void ReadStatusesOf(Directory& directory)
    {
        if (directory.first == directory.last)
            return;
        FdCloser fd{::open(directory.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (fd.Fd < 0)
            return;
        for (std::size_t i = directory.first; i < directory.last; ++i) {
            File& file = m_files[i];
            if (!file.needsStatus)
                continue;
            struct stat st;
            file.hasStatus = fstatat(fd.Fd, file.name.c_str(), &st, 0) == 0;
            if (file.hasStatus)
                ReadStatus(st, file.status);
        }
    }

    const bool m_withStatus;
    std::vector<Directory> m_directories; // in the order they were listed
    std::vector<File> m_files;            // each directory's together
    std::vector<Report> m_reports;
    std::vector<DirectoryId> m_onPath;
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
                            const std::function<void()>& onDirectoryDone)
{
    std::string path = dir;
    if (!path.empty() && path.back() != '/')
        path.push_back('/');
    TreeWalker walker(withStat);
    walker.List(path);
    if (withStat)
        walker.ReadStatuses();
    walker.Send(onFile, onDirectoryDone);
}
