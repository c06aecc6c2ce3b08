#include "queue/PublishRecord.h"

#include "text/TextFile.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kHeader = "LodrinPublished 1";
constexpr char kHex[] = "0123456789abcdef";

void AppendEscaped(std::string& out, std::string_view field)
{
    for (const char c : field) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || c == '\\') {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool Unescape(std::string_view field, std::string& out)
{
    out.clear();
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (static_cast<unsigned char>(c) <= 0x20)
            return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (field.size() - i < 4 || field[i + 1] != 'x')
            return false;
        const int hi = HexValue(field[i + 2]);
        const int lo = HexValue(field[i + 3]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
    }
    return true;
}

std::string SiteLine(const TPublishSite& site)
{
    std::string line = "site ";
    AppendEscaped(line, site.Host);
    line += ' ';
    line += std::to_string(site.Port);
    line += ' ';
    AppendEscaped(line, site.User);
    line += ' ';
    AppendEscaped(line, site.RemoteTop);
    return line;
}

// Splits off the text up to the next blank; false when there is none.
bool NextField(std::string_view& rest, std::string_view& field)
{
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos)
        return false;
    field = rest.substr(0, blank);
    rest.remove_prefix(blank + 1);
    return true;
}

bool ParseInt(std::string_view text, std::int64_t& value)
{
    if (text.empty())
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool ParseHash(std::string_view text, TSha256& hash)
{
    if (text.size() != hash.size() * 2)
        return false;
    for (std::size_t i = 0; i < hash.size(); ++i) {
        const int hi = HexValue(text[2 * i]);
        const int lo = HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        hash[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

bool ParseEntries(std::string_view text, const TPublishSite& site, TPublishRecord& record)
{
    const auto nextLine = [&text](std::string_view& line) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return false; // every line, the last included, ends with a line break
        line = text.substr(0, end);
        text.remove_prefix(end + 1);
        return true;
    };
    // One entry a line: room for all of them at once, not a rehash at every doubling.
    record.Files.reserve(std::size_t(std::count(text.begin(), text.end(), '\n')));
    std::string_view line;
    if (!nextLine(line) || line != kHeader)
        return false;
    if (!nextLine(line) || line != SiteLine(site))
        return false;
    std::string path;
    while (nextLine(line)) {
        if (line.starts_with("end ")) {
            std::int64_t count = 0;
            return ParseInt(line.substr(4), count) && text.empty() &&
                   count == static_cast<std::int64_t>(record.Files.size());
        }
        std::string_view rest = line, size, mtime, hash;
        TPublishedFile file;
        if (!NextField(rest, size) || !NextField(rest, mtime) || !NextField(rest, hash) ||
            !ParseInt(size, file.Size) || file.Size < 0 || !ParseInt(mtime, file.MtimeNs) ||
            !ParseHash(hash, file.Hash) || rest.empty() || !Unescape(rest, path))
            return false;
        if (!record.Files.emplace(path, file).second)
            return false; // one path twice: not a file this program wrote
    }
    return false; // no end line: cut short
}

struct MdContextFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct FdCloser
{
    int Fd;
    ~FdCloser()
    {
        if (Fd >= 0)
            ::close(Fd);
    }
};

enum class TRead
{
    Read,
    Absent,
    Unreadable
};

// The whole regular file at path. Unlike the settings files', a record has no size limit: a
// site of a million files has a record of some 100 MB, and one that could not be read would
// mean sending the whole site every time.
TRead ReadWhole(const std::string& path, std::string& bytes)
{
    FdCloser fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (fd.Fd < 0)
        return errno == ENOENT ? TRead::Absent : TRead::Unreadable;
    struct stat st;
    if (::fstat(fd.Fd, &st) != 0 || !S_ISREG(st.st_mode))
        return TRead::Unreadable;
    bytes.clear();
    bytes.reserve(std::size_t(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.Fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return TRead::Unreadable;
        }
        if (n == 0)
            return TRead::Read;
        bytes.append(buffer, std::size_t(n));
    }
}

} // namespace

TPublishRecord TPublishRecord::Load(const std::string& path, const TPublishSite& site,
                                    TRecordState* state)
{
    TPublishRecord record;
    std::string bytes;
    const TRead read = ReadWhole(path, bytes);
    TRecordState result = TRecordState::Loaded;
    if (read == TRead::Absent) {
        result = TRecordState::Missing;
    } else if (read != TRead::Read || !ParseEntries(bytes, site, record)) {
        record.Files.clear();
        result = TRecordState::Damaged;
    }
    if (state)
        *state = result;
    return record;
}

std::string TPublishRecord::Format(const TPublishSite& site) const
{
    std::vector<const std::pair<const std::string, TPublishedFile>*> sorted;
    sorted.reserve(Files.size());
    for (const auto& entry : Files)
        sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });

    std::string text;
    text.reserve(64 + Files.size() * 120);
    text += kHeader;
    text += '\n';
    text += SiteLine(site);
    text += '\n';
    for (const auto* entry : sorted) {
        const TPublishedFile& file = entry->second;
        text += std::to_string(file.Size);
        text += ' ';
        text += std::to_string(file.MtimeNs);
        text += ' ';
        for (const unsigned char b : file.Hash) {
            text += kHex[b >> 4];
            text += kHex[b & 15];
        }
        text += ' ';
        AppendEscaped(text, entry->first);
        text += '\n';
    }
    text += "end ";
    text += std::to_string(Files.size());
    text += '\n';
    return text;
}

bool TPublishRecord::Save(const std::string& path, const TPublishSite& site) const
{
    return ReplaceFileBytes(path, Format(site), 0600);
}

std::size_t TPublishRecord::PruneMissing(const std::string& localTop)
{
    const std::size_t before = Files.size();
    std::string full = localTop + '/';
    const std::size_t base = full.size();
    std::erase_if(Files, [&](const auto& entry) {
        full.resize(base);
        full += entry.first;
        struct stat st;
        return ::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
    });
    return before - Files.size();
}

TFileChange TPublishRecord::Compare(std::string_view relativePath, const std::string& fullPath,
                                    const TFileStamp& stamp)
{
    const auto it = Files.find(relativePath);
    if (it == Files.end() || it->second.Size != stamp.Size)
        return TFileChange::Changed;
    if (it->second.MtimeNs == stamp.MtimeNs)
        return TFileChange::Unchanged;
    TSha256 hash;
    if (!HashFileSha256(fullPath, hash) || hash != it->second.Hash)
        return TFileChange::Changed;
    it->second.MtimeNs = stamp.MtimeNs;
    return TFileChange::Touched;
}

std::string PublishRecordFileName(const TPublishSite& site)
{
    TSha256 digest{};
    const std::string key = SiteLine(site);
    unsigned int length = 0;
    EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string name = "Published-";
    for (std::size_t i = 0; i < 8; ++i) {
        name += kHex[digest[i] >> 4];
        name += kHex[digest[i] & 15];
    }
    return name + ".txt";
}

bool FileStampOf(const struct stat& st, TFileStamp& stamp)
{
    if (!S_ISREG(st.st_mode))
        return false;
    stamp.Size = st.st_size;
    stamp.MtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool ReadFileStamp(const std::string& path, TFileStamp& stamp)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && FileStampOf(st, stamp);
}

bool HashFileSha256(const std::string& path, TSha256& hash, std::stop_token stop)
{
    FdCloser fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (fd.Fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd.Fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return false;
    std::vector<unsigned char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd.Fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        if (stop.stop_requested())
            return false;
        if (EVP_DigestUpdate(context.get(), buffer.data(), std::size_t(n)) != 1)
            return false;
    }
    unsigned int length = 0;
    return EVP_DigestFinal_ex(context.get(), hash.data(), &length) == 1 && length == hash.size();
}

bool ReadPublishedFile(const std::string& path, TPublishedFile& file, std::stop_token stop)
{
    TFileStamp stamp;
    if (!ReadFileStamp(path, stamp) || !HashFileSha256(path, file.Hash, stop))
        return false;
    // A file written while it was hashed has a newer time than the one taken before: the entry
    // would claim a content it never had.
    TFileStamp after;
    if (!ReadFileStamp(path, after) || after.Size != stamp.Size || after.MtimeNs != stamp.MtimeNs)
        return false;
    file.Size = stamp.Size;
    file.MtimeNs = stamp.MtimeNs;
    return true;
}

TBackgroundEntry::TBackgroundEntry(std::string path)
    : m_thread([this, path = std::move(path)](std::stop_token stop) {
          m_read = ReadPublishedFile(path, m_file, stop);
      })
{}

bool TBackgroundEntry::Take(TPublishedFile& file)
{
    if (m_thread.joinable())
        m_thread.join();
    file = m_file;
    return m_read;
}

std::string_view PathBelowTopView(std::string_view file, std::string_view top)
{
    while (top.size() > 1 && top.back() == '/')
        top.remove_suffix(1);
    if (top == "/")
        top = {};
    if (file.size() <= top.size() + 1 || !file.starts_with(top) || file[top.size()] != '/')
        return {};
    return file.substr(top.size() + 1);
}
