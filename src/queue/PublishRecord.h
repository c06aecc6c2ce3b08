#pragma once

// The record of what was published to a site: for each file stored there, its path below the
// local top directory, size, modification time and SHA-256, as they were when it was stored. The
// record says what Lodrin sent, not what the server holds; a file it does not know is sent.
//
// One file per site, beside the settings file. Text, one entry a line:
//
//   LodrinPublished 1
//   site <host> <port> <user> <remote top>
//   <size> <mtime ns> <sha256 hex> <path below the local top>
//   ...
//   end <number of entries>
//
// Fields are separated by one blank; a byte below 0x21 or a backslash inside a field is written
// as \xHH. A file whose header, site or end line does not match, or with any line it cannot
// read, is damaged and reads as an empty record.

#include <array>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct stat;

using TSha256 = std::array<unsigned char, 32>;

// The site a record belongs to: what decides which file on which server a local path lands on.
struct TPublishSite
{
    std::string Host; // lower case
    int Port = 21;
    std::string User;
    std::string RemoteTop; // without a trailing "/" (except the root itself)

    bool operator==(const TPublishSite&) const = default;
};

struct TPublishedFile
{
    std::int64_t Size = 0;
    std::int64_t MtimeNs = 0;
    TSha256 Hash{};

    bool operator==(const TPublishedFile&) const = default;
};

// Size and modification time of a regular file (symbolic links followed).
struct TFileStamp
{
    std::int64_t Size = 0;
    std::int64_t MtimeNs = 0;
};

enum class TRecordState
{
    Loaded,  // the file was read whole
    Missing, // there is no record for the site yet
    Damaged  // something is there that is no record of this site: nothing is known
};

// What a scan finds for a file against the record.
enum class TFileChange
{
    Unchanged, // size and time as recorded
    Touched,   // same size and content, only the time differs
    Changed    // unknown, or different
};

// Lets the entries be looked up by a view of a longer path, without a copy per file.
struct TPathHash
{
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const
    {
        return std::hash<std::string_view>()(path);
    }
};

class TPublishRecord
{
public:
    // The entries, by path below the local top ("/"-separated bytes as the file system gives
    // them).
    std::unordered_map<std::string, TPublishedFile, TPathHash, std::equal_to<>> Files;

    /// Reads the record of site from path. Never raises: a missing, unreadable, damaged, truncated
    /// record, one of another version or of another site gives an empty record, and state says
    /// which.
    static TPublishRecord Load(const std::string& path, const TPublishSite& site,
                               TRecordState* state = nullptr);

    /// The record's text for site; entries are written sorted by path.
    std::string Format(const TPublishSite& site) const;

    /// Replaces the file at path atomically with the record (a temporary file renamed over it); a
    /// new file gets mode 0600. False with errno set when it could not be written; the old file is
    /// then left as it was.
    bool Save(const std::string& path, const TPublishSite& site) const;

    /// Drops the entries whose file, localTop + "/" + path, no longer is a regular file. Returns
    /// how many were dropped.
    std::size_t PruneMissing(const std::string& localTop);

    /// Compares the file at fullPath (entry key relativePath) with the record, using stamp as read
    /// by the caller; the content is hashed only when the size matches and the time does not.
    /// For Touched, the entry's time is brought up to the file's, so the next scan need not hash.
    TFileChange Compare(std::string_view relativePath, const std::string& fullPath,
                        const TFileStamp& stamp);
};

/// The record as its file reads, for a scan that looks every file of a site up once. Loading
/// checks every line as TPublishRecord::Load does (and is damaged, or missing, exactly when that
/// is), but makes no entry: the lines are indexed by a hash of their path, and an entry's fields
/// are read when it is looked up. For a site of many files this costs a fraction of the map.
class TPublishRecordView
{
public:
    /// As TPublishRecord::Load.
    static TPublishRecordView Load(const std::string& path, const TPublishSite& site,
                                   TRecordState* state = nullptr);

    std::size_t Size() const { return m_count; }

    /// The entry for relativePath; false when there is none.
    bool Find(std::string_view relativePath, TPublishedFile& file) const;

    /// As TPublishRecord::Compare, but for Touched the caller keeps the file's new time.
    TFileChange Compare(std::string_view relativePath, const std::string& fullPath,
                        const TFileStamp& stamp) const;

    /// Starts fetching from memory what a lookup of relativePath will read, and what the lookup
    /// of the path given a few calls earlier will read after that: for a scan that knows its
    /// next files.
    void Prefetch(std::string_view relativePath);

    /// The whole record, as TPublishRecord::Load of the same file gives it.
    TPublishRecord Record(const TPublishSite& site) const;

private:
    struct Slot
    {
        std::uint64_t Hash = 0;
        std::uint64_t Line = 0; // start of the entry's line + 1, with kEscaped; 0: empty
    };
    static constexpr std::uint64_t kEscaped = std::uint64_t(1) << 63; // the path has escapes

    bool Index(const TPublishSite& site);
    std::string_view PathField(std::uint64_t line) const;
    // The start of the entry's line, null when there is none.
    const char* Locate(std::string_view relativePath) const;

    std::string m_text;
    std::vector<Slot> m_slots; // open addressing; the size a power of two, at most half full
    std::size_t m_count = 0;
    std::array<std::uint64_t, 4> m_prefetched{}; // the hashes Prefetch was last given
    std::size_t m_prefetches = 0;
};

/// The record file's name for site: "Published-" and 16 hex digits of a hash of the site.
std::string PublishRecordFileName(const TPublishSite& site);

/// Reads the size and modification time of the regular file at path. False for anything else.
bool ReadFileStamp(const std::string& path, TFileStamp& stamp);

/// The size and modification time a status gives; false when it is no regular file's.
bool FileStampOf(const struct stat& st, TFileStamp& stamp);

/// The SHA-256 of the file's content. False when it cannot be read whole, or when stop was
/// requested before the end.
bool HashFileSha256(const std::string& path, TSha256& hash, std::stop_token stop = {});

/// The entry for the file at path: its stamp and hash read now. False when it cannot be read, or
/// when it changed while it was read.
bool ReadPublishedFile(const std::string& path, TPublishedFile& file, std::stop_token stop = {});

/// Reads the entry for a file (as ReadPublishedFile) on a thread of its own, so that hashing a big
/// file overlaps its upload instead of following it.
class TBackgroundEntry
{
public:
    /// Starts reading the file at path.
    explicit TBackgroundEntry(std::string path);
    /// Stops the reading at its next block and waits for the thread.
    ~TBackgroundEntry() = default;
    TBackgroundEntry(const TBackgroundEntry&) = delete;
    TBackgroundEntry& operator=(const TBackgroundEntry&) = delete;

    /// Waits until the entry is read; false when ReadPublishedFile would have given false.
    bool Take(TPublishedFile& file);

private:
    TPublishedFile m_file;
    bool m_read = false;
    std::jthread m_thread; // last: it starts once the members it writes exist
};

/// The path of file below top, both as the file system spells them ("/"-separated, top without a
/// trailing "/"); empty when file is not below top. The view is into file.
std::string_view PathBelowTopView(std::string_view file, std::string_view top);
inline std::string PathBelowTop(std::string_view file, std::string_view top)
{
    return std::string(PathBelowTopView(file, top));
}
