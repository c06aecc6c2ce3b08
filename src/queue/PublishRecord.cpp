/*
 * Reads, writes and queries the per-site record text laid out in the header. Both readers go
 * through ReadRecordText. TPublishRecord::Load parses every entry into a map through ParseEntries.
 * TPublishRecordView::Load keeps the file's bytes, and Index builds an open-addressing table from
 * path hash to line offset, whose fields Locate, Find and Compare read only on lookup. Format
 * writes the entries sorted and escaped, so Load reads back what Save wrote. Both Compare methods
 * share CompareWithEntry, which hashes content with HashFileSha256 only when sizes match and times
 * differ.
 */
#include "queue/PublishRecord.h"

#include "text/TextFile.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first line every record must equal exactly; ReadRecordText rejects any other text, another
// version number included.
constexpr std::string_view kHeader = "LodrinPublished 1";
constexpr char kHex[] = "0123456789abcdef";

// Copies field, writing each byte at or below 0x20 and each backslash as \xHH in lower-case
// digits, so a field never holds the blank separator or a line break. Example: "a b" becomes
// "a\x20b"; bytes above 0x7f pass unchanged.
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

// Built at compile time: each byte's hex digit value, -1 for anything else; upper and lower case
// are both accepted.
constexpr std::array<signed char, 256> kHexValues = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int c = '0'; c <= '9'; ++c)
        values[std::size_t(c)] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        values[std::size_t(c)] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c)
        values[std::size_t(c)] = static_cast<signed char>(c - 'A' + 10);
    return values;
}();

int HexValue(char c)
{
    return kHexValues[static_cast<unsigned char>(c)];
}

// Undoes AppendEscaped into out. False for a raw byte at or below 0x20, or for a backslash not
// followed by "x" and two hex digits. An escape of any byte is decoded, not only of those
// AppendEscaped escapes.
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
        // An escape needs four bytes from i: backslash, x, two digits; "\x4" at the end of the
        // field fails here.
        if (field.size() - i < 4 || field[i + 1] != 'x')
            return false;
        const int hi = HexValue(field[i + 2]);
        const int lo = HexValue(field[i + 3]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        // Together with the loop's ++i this steps past the x and both digits.
        i += 3;
    }
    return true;
}

// Written as each record's second line and compared as text when reading, so a record loads only
// for a site whose escaped fields and port give the same line. It is also the key hashed for the
// file name.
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

// The whole text must be one decimal number: from_chars takes a leading minus but no plus or
// blank, and reports overflow as an error.
bool ParseInt(std::string_view text, std::int64_t& value)
{
    if (text.empty())
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Exactly two digits per byte, 64 in all, or false.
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

// A path field as written: no byte below 0x21, every backslash the start of "\xHH". Sets escaped
// when there is one.
bool CheckPathField(std::string_view field, bool& escaped)
{
    escaped = false;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (static_cast<unsigned char>(c) <= 0x20)
            return false;
        if (c != '\\')
            continue;
        if (field.size() - i < 4 || field[i + 1] != 'x' || HexValue(field[i + 2]) < 0 ||
            HexValue(field[i + 3]) < 0)
            return false;
        escaped = true;
        i += 3;
    }
    return true;
}

// The fields of one entry's line, checked but for the path.
struct EntryLine
{
    TPublishedFile File;
    std::string_view Path; // as written, escapes and all
};

// Whether text is a hash as written, without reading it: a loop the compiler makes wide.
bool IsHashText(std::string_view text)
{
    if (text.size() != 2 * sizeof(TSha256))
        return false;
    bool hex = true;
    for (std::size_t i = 0; i < 2 * sizeof(TSha256); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // unsigned(b - '0') < 10 accepts digits; b | 0x20 folds upper case onto lower, so 'F'
        // (0x46) becomes 'f' before the a-f test. & and | take the place of && and || so no case
        // ends the loop early.
        hex &= (unsigned(b - '0') < 10u) | (unsigned((b | 0x20) - 'a') < 6u);
    }
    return hex;
}

// A line is "size mtime hash path": the path is all that follows the third blank and must not be
// empty. Size must not be negative; mtime may be. Without withHash the digits are only checked,
// and Find decodes them later.
bool ReadEntryLine(std::string_view line, EntryLine& entry, bool withHash)
{
    std::string_view rest = line, size, mtime, hash;
    if (!NextField(rest, size) || !NextField(rest, mtime) || !NextField(rest, hash) ||
        !ParseInt(size, entry.File.Size) || entry.File.Size < 0 ||
        !ParseInt(mtime, entry.File.MtimeNs) || rest.empty())
        return false;
    if (withHash ? !ParseHash(hash, entry.File.Hash) : !IsHashText(hash))
        return false;
    entry.Path = rest;
    return true;
}

// Reads a record of site as written, onEntry(line, entry) for each entry line in turn, where
// line is the offset of the line in text; onEntry checks the path and returns false when the
// record is damaged. False when text is no such record.
template <typename OnEntry>
bool ReadRecordText(std::string_view text, const TPublishSite& site, bool withHash,
                    OnEntry&& onEntry)
{
    // text is used up line by line; whole keeps the start so that each line's offset can be
    // computed.
    const std::string_view whole = text;
    const auto nextLine = [&text](std::string_view& line) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return false; // every line, the last included, ends with a line break
        line = text.substr(0, end);
        text.remove_prefix(end + 1);
        return true;
    };
    std::string_view line;
    if (!nextLine(line) || line != kHeader)
        return false;
    if (!nextLine(line) || line != SiteLine(site))
        return false;
    std::int64_t entries = 0;
    EntryLine entry;
    while (nextLine(line)) {
        // The end line must carry a number equal to the entry lines read and be the last line; any
        // text after it makes the record damaged.
        if (line.starts_with("end ")) {
            std::int64_t count = 0;
            return ParseInt(line.substr(4), count) && text.empty() && count == entries;
        }
        // The offset given to onEntry counts from the start of the whole text, header included.
        if (!ReadEntryLine(line, entry, withHash) ||
            !onEntry(std::size_t(line.data() - whole.data()), entry))
            return false;
        ++entries;
    }
    return false; // no end line: cut short
}

// Counts line breaks: each pass that finds one adds one, and a tail without a break is not
// counted. "a\nb" gives 1, "a\n" gives 1, empty text 0.
std::size_t CountLines(std::string_view text)
{
    std::size_t lines = 0;
    const char* const end = text.data() + text.size();
    for (const char* at = text.data(); at != end; ++lines) {
        at = static_cast<const char*>(std::memchr(at, '\n', std::size_t(end - at)));
        if (!at)
            break;
        ++at;
    }
    return lines;
}

bool ParseEntries(std::string_view text, const TPublishSite& site, TPublishRecord& record)
{
    // One entry a line: room for all of them at once, not a rehash at every doubling.
    record.Files.reserve(CountLines(text));
    std::string path;
    // path is one buffer reused for every entry; the line offset is not needed here.
    return ReadRecordText(text, site, true, [&](std::size_t, const EntryLine& entry) {
        // One path twice: not a file this program wrote.
        return Unescape(entry.Path, path) && record.Files.emplace(path, entry.File).second;
    });
}

struct MdContextFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct FdCloser
{
    // Negative when open failed, and then nothing is closed.
    int Fd;
    ~FdCloser()
    {
        if (Fd >= 0)
            ::close(Fd);
    }
};

// Only ENOENT counts as Absent; every other failure is Unreadable, which the loaders report as
// Damaged.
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
    // O_NONBLOCK keeps opening a FIFO at path from waiting for a writer before fstat rejects it as
    // not regular.
    FdCloser fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (fd.Fd < 0)
        return errno == ENOENT ? TRead::Absent : TRead::Unreadable;
    struct stat st;
    if (::fstat(fd.Fd, &st) != 0 || !S_ISREG(st.st_mode))
        return TRead::Unreadable;
    // Straight into the string, grown only for a file that grew since its status was read.
    bytes.clear();
    std::size_t filled = 0;
    for (;;) {
        // The first pass sizes the buffer to the larger of 64 KiB and st_size + 1: a 1 MB file
        // gets 1048577 bytes, so a file that did not grow ends on a read of 0 bytes without
        // another resize. Each later full buffer grows by 64 KiB.
        if (filled == bytes.size())
            bytes.resize(
                std::max<std::size_t>(bytes.size() + (1 << 16), std::size_t(st.st_size) + 1));
        const ssize_t n = ::read(fd.Fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return TRead::Unreadable;
        }
        if (n == 0) {
            // Trims the unused tail of the buffer.
            bytes.resize(filled);
            return TRead::Read;
        }
        filled += std::size_t(n);
    }
}

// Index and Locate both hash through here, the unescaped path in each case, so a slot's hash
// matches a lookup's.
std::uint64_t PathHash(std::string_view path)
{
    return std::hash<std::string_view>()(path);
}

// A view of the path of an entry, escapes undone when there are some (into scratch).
std::string_view PlainPath(std::string_view field, bool escaped, std::string& scratch)
{
    if (!escaped)
        return field;
    Unescape(field, scratch);
    return scratch;
}

// The result of comparing a file with its entry (null: no entry).
TFileChange CompareWithEntry(const TPublishedFile* entry, const std::string& fullPath,
                             const TFileStamp& stamp)
{
    // A size mismatch decides without reading content, and equal size and time are taken as
    // unchanged without hashing. Otherwise the file is hashed, and it is Touched only when the
    // content matches.
    if (!entry || entry->Size != stamp.Size)
        return TFileChange::Changed;
    if (entry->MtimeNs == stamp.MtimeNs)
        return TFileChange::Unchanged;
    TSha256 hash;
    // A file that cannot be hashed counts as Changed.
    if (!HashFileSha256(fullPath, hash) || hash != entry->Hash)
        return TFileChange::Changed;
    return TFileChange::Touched;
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
        // ParseEntries may have inserted entries before it failed; they are dropped so a damaged
        // record reads as empty.
        record.Files.clear();
        result = TRecordState::Damaged;
    }
    if (state)
        *state = result;
    return record;
}

std::string TPublishRecord::Format(const TPublishSite& site) const
{
    // Pointers to the entries, sorted by key byte order, so the text does not depend on the map's
    // order.
    std::vector<const std::pair<const std::string, TPublishedFile>*> sorted;
    sorted.reserve(Files.size());
    for (const auto& entry : Files)
        sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });

    std::string text;
    // Reserves about 120 bytes per entry line, plus 64 for the header and site lines.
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
    // Mode 0600 for a new file.
    return ReplaceFileBytes(path, Format(site), 0600);
}

std::size_t TPublishRecord::PruneMissing(const std::string& localTop)
{
    const std::size_t before = Files.size();
    // One buffer for every entry; base is the length of localTop plus "/". Example: "/srv/site"
    // and "a/b.html" give "/srv/site/a/b.html". stat follows symbolic links.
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
    // Looks up the string_view through TPathHash and std::equal_to<>, without building a
    // std::string.
    const auto it = Files.find(relativePath);
    const TFileChange change =
        CompareWithEntry(it == Files.end() ? nullptr : &it->second, fullPath, stamp);
    // it is valid here: Touched comes only from a non-null entry.
    if (change == TFileChange::Touched)
        it->second.MtimeNs = stamp.MtimeNs;
    return change;
}

TPublishRecordView TPublishRecordView::Load(const std::string& path, const TPublishSite& site,
                                            TRecordState* state)
{
    TPublishRecordView view;
    const TRead read = ReadWhole(path, view.m_text);
    TRecordState result = TRecordState::Loaded;
    if (read == TRead::Absent) {
        result = TRecordState::Missing;
    } else if (read != TRead::Read || !view.Index(site)) {
        result = TRecordState::Damaged;
    }
    // Drops the text and slots, so a view that did not load is empty with m_count 0.
    if (result != TRecordState::Loaded)
        view = TPublishRecordView();
    if (state)
        *state = result;
    return view;
}

bool TPublishRecordView::Index(const TPublishSite& site)
{
    // The table is the smallest power of two that is at least 16 and at least twice the line
    // count, so it stays at most half full. Example: 1000 lines give 2048 slots.
    const std::size_t lines = CountLines(m_text);
    std::size_t size = 16;
    while (size < 2 * lines)
        size *= 2;
    m_slots.assign(size, Slot{});
    const std::size_t mask = size - 1;
    std::string scratch, other;
    m_count = 0;
    // Linear probing. A Line of 0 marks an empty slot, so offsets are stored plus one. Slots with
    // equal hashes are checked by comparing unescaped paths, and a different path keeps probing.
    const auto insert = [&](const Slot& slot) {
        std::size_t at = slot.Hash & mask;
        for (; m_slots[at].Line != 0; at = (at + 1) & mask) {
            if (m_slots[at].Hash != slot.Hash)
                continue;
            if (PlainPath(PathField(slot.Line), slot.Line & kEscaped, scratch) ==
                PlainPath(PathField(m_slots[at].Line), m_slots[at].Line & kEscaped, other))
                return false; // one path twice: not a file this program wrote
        }
        m_slots[at] = slot;
        ++m_count;
        return true;
    };
    // The slots are spread over a table too big for the caches: each line's is fetched ahead,
    // and filled a few lines later.
    constexpr std::size_t kAhead = 8;
    // A ring of the last kAhead slots: each entry's slot is prefetched now and inserted kAhead
    // entries later.
    std::array<Slot, kAhead> ahead;
    std::size_t read = 0;
    const bool sound =
        ReadRecordText(m_text, site, false, [&](std::size_t line, const EntryLine& entry) {
            bool escaped = false;
            if (!CheckPathField(entry.Path, escaped))
                return false;
            const std::uint64_t hash = PathHash(PlainPath(entry.Path, escaped, scratch));
            __builtin_prefetch(&m_slots[hash & mask]);
            // The ring place read % kAhead holds the slot from kAhead calls ago; it is inserted
            // before being overwritten. With kAhead 8, the ninth entry inserts the first entry's
            // slot from ahead[0], then stores its own there.
            Slot& slot = ahead[read++ % kAhead];
            if (read > kAhead && !insert(slot))
                return false;
            // Offset plus one, so it is never 0, with the top bit marking a path that holds
            // escapes.
            slot = Slot{hash, (line + 1) | (escaped ? kEscaped : 0)};
            return true;
        });
    if (!sound)
        return false;
    // Inserts, oldest first, the slots still waiting once the end line is read. Example: 20
    // entries leave entries 13 to 20 at i 12 to 19; 3 entries give i 0 to 2.
    for (std::size_t i = read > kAhead ? read - kAhead : 0; i < read; ++i) {
        if (!insert(ahead[i % kAhead]))
            return false;
    }
    return true;
}

std::string_view TPublishRecordView::PathField(std::uint64_t line) const
{
    // The line was read whole when it was indexed: three fields, the path, a line break.
    std::string_view rest = std::string_view(m_text).substr((line & ~kEscaped) - 1);
    rest = rest.substr(0, rest.find('\n'));
    for (int field = 0; field < 3; ++field)
        rest.remove_prefix(rest.find(' ') + 1);
    return rest;
}

const char* TPublishRecordView::Locate(std::string_view relativePath) const
{
    if (m_count == 0)
        return nullptr;
    const std::uint64_t hash = PathHash(relativePath);
    const std::size_t mask = m_slots.size() - 1;
    std::string scratch;
    // Probing stops at the first empty slot; since the table is at most half full, one is reached.
    for (std::size_t at = hash & mask; m_slots[at].Line != 0; at = (at + 1) & mask) {
        const Slot& slot = m_slots[at];
        if (slot.Hash != hash)
            continue;
        const char* const line = m_text.data() + (slot.Line & ~kEscaped) - 1;
        if (slot.Line & kEscaped) {
            if (PlainPath(PathField(slot.Line), true, scratch) == relativePath)
                return line;
            continue;
        }
        // Checked when indexed: size, time, the hash's 64 digits, then the path to the line's
        // end.
        const char* path = line;
        // Skips size and time by counting two blanks; then come 64 hash digits and one blank
        // before the path.
        for (int blanks = 0; blanks < 2; ++path)
            blanks += *path == ' ';
        path += 2 * sizeof(TSha256) + 1;
        // The byte after the path must be the line break, so "a" does not match the line of "ab".
        // The length test keeps memcmp and the read of that byte inside m_text.
        if (std::size_t(m_text.data() + m_text.size() - path) > relativePath.size() &&
            std::memcmp(path, relativePath.data(), relativePath.size()) == 0 &&
            path[relativePath.size()] == '\n')
            return line;
    }
    return nullptr;
}

bool TPublishRecordView::Find(std::string_view relativePath, TPublishedFile& file) const
{
    const char* const line = Locate(relativePath);
    if (!line)
        return false;
    EntryLine entry;
    const std::string_view text(line, std::size_t(m_text.data() + m_text.size() - line));
    // Reads the line again, this time decoding the hash.
    if (!ReadEntryLine(text.substr(0, text.find('\n')), entry, true))
        return false; // not so: it was read before
    file = entry.File;
    return true;
}

TFileChange TPublishRecordView::Compare(std::string_view relativePath, const std::string& fullPath,
                                        const TFileStamp& stamp) const
{
    // Most files of a site dropped again match by size and time: their hash is not even read.
    const char* const line = Locate(relativePath);
    if (!line)
        return TFileChange::Changed;
    const char* const end = m_text.data() + m_text.size();
    std::int64_t size = 0, mtimeNs = 0;
    // The line starts with the size; one past its end starts the time. Index checked both, so
    // errors are not tested.
    const char* at = std::from_chars(line, end, size).ptr + 1;
    std::from_chars(at, end, mtimeNs);
    if (size != stamp.Size)
        return TFileChange::Changed;
    if (mtimeNs == stamp.MtimeNs)
        return TFileChange::Unchanged;
    TPublishedFile entry;
    // Find decodes the hash, then CompareWithEntry decides as TPublishRecord::Compare does.
    return CompareWithEntry(Find(relativePath, entry) ? &entry : nullptr, fullPath, stamp);
}

void TPublishRecordView::Prefetch(std::string_view relativePath)
{
    if (m_count == 0)
        return;
    const std::size_t mask = m_slots.size() - 1;
    const std::uint64_t hash = PathHash(relativePath);
    __builtin_prefetch(&m_slots[hash & mask]);
    // The slot fetched some calls ago has arrived by now: its line is the next to fetch.
    std::uint64_t& earlier = m_prefetched[m_prefetches++ % m_prefetched.size()];
    if (m_prefetches > m_prefetched.size()) {
        const std::uint64_t line = m_slots[earlier & mask].Line;
        if (line != 0) {
            const char* const text = m_text.data() + (line & ~kEscaped) - 1;
            __builtin_prefetch(text);
            // The hash digits follow size and time, so the path starts further on in the line.
            __builtin_prefetch(text + 64); // the path, past the hash
        }
    }
    earlier = hash;
}

TPublishRecord TPublishRecordView::Record(const TPublishSite& site) const
{
    TPublishRecord record;
    // Parses the whole text again into a map; an empty view gives an empty record without parsing.
    if (m_count > 0 && !ParseEntries(m_text, site, record))
        record.Files.clear();
    return record;
}

std::string PublishRecordFileName(const TPublishSite& site)
{
    TSha256 digest{};
    const std::string key = SiteLine(site);
    unsigned int length = 0;
    EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string name = "Published-";
    // The first 8 digest bytes give the 16 hex digits of the name.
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
    // Nanoseconds since the epoch: 1 s and 5 ns give 1000000005.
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
    // 256 KiB blocks; stop is tested after each read, so a stop takes effect within one block.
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
    // Stamps taken before and after hashing must agree in size and time.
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
    // After the first Take the thread is no longer joinable, so a second Take returns the same
    // results without waiting.
    if (m_thread.joinable())
        m_thread.join();
    file = m_file;
    return m_read;
}

std::string_view PathBelowTopView(std::string_view file, std::string_view top)
{
    // Trailing slashes are removed except from the root, which becomes empty, so "/a" below "/" is
    // "a". Example: "/srv/x/a.html" below "/srv/x/" is "a.html".
    while (top.size() > 1 && top.back() == '/')
        top.remove_suffix(1);
    if (top == "/")
        top = {};
    // file equal to top, or to top plus "/", gives empty, as does a file that merely starts with
    // top's text, like "/srvx" below "/srv".
    if (file.size() <= top.size() + 1 || !file.starts_with(top) || file[top.size()] != '/')
        return {};
    return file.substr(top.size() + 1);
}
