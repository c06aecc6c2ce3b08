#include "IniFile.h"

#include "text/Cp932.h"
#include "text/IntConv.h"
#include "text/TextFile.h"
#include "text/Unicode.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace {

enum class Encoding
{
    Cp932,
    Utf8
};

// How the file holds its text: CP932 bytes, UTF-8 after a byte-order mark, UTF-8 without one,
// or UTF-16 (either byte order) after its mark (read as UTF-8 and written back as found).
enum class Container
{
    Cp932,
    Utf8,
    Utf8NoBom,
    Utf16Le,
    Utf16Be
};

constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

// A file without a mark written by an editor that saves UTF-8: valid UTF-8 with text beyond
// ASCII that CP932 cannot read. (Short Japanese CP932 text is rarely valid UTF-8, and text that is
// both stays CP932, as it always was read.)
bool LooksLikeUtf8WithoutMark(std::string_view bytes)
{
    return !IsAscii(bytes) && IsUtf8(bytes) && !Cp932ToUtf8(bytes);
}

bool IsBlank(char c)
{
    // CR too: a stray CR before CR LF is not part of a value. Ctrl-Z ends files of old editors.
    return c == ' ' || c == '\t' || c == '\r' || c == '\x1A';
}

std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Length of the character that starts at `i`: 2 for a CP932 double-byte character, else 1.
// UTF-8 needs no such care: none of its multi-byte sequences holds an ASCII byte.
std::size_t CharLength(std::string_view s, std::size_t i, Encoding encoding)
{
    if (encoding == Encoding::Cp932 && i + 1 < s.size() &&
        IsCp932LeadByte(static_cast<unsigned char>(s[i])) &&
        IsCp932TrailByte(static_cast<unsigned char>(s[i + 1])))
        return 2;
    return 1;
}

char FoldAscii(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The name with its single-byte ASCII letters in upper case; two names match when these agree.
std::string FoldedName(std::string_view name, Encoding encoding)
{
    std::string folded(name);
    for (std::size_t i = 0; i < folded.size();) {
        const std::size_t n = CharLength(name, i, encoding);
        if (n == 1)
            folded[i] = FoldAscii(folded[i]);
        i += n;
    }
    return folded;
}

bool NamesMatch(std::string_view a, std::string_view b, Encoding encoding)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size();) {
        const std::size_t n = CharLength(a, i, encoding);
        if (n == 2) {
            if (a[i] != b[i] || a[i + 1] != b[i + 1])
                return false;
        } else if (FoldAscii(a[i]) != FoldAscii(b[i])) {
            return false;
        }
        i += n;
    }
    return true;
}

struct Line
{
    enum Kind
    {
        Other,
        Section,
        Key
    };
    std::size_t begin = 0;
    std::size_t contentEnd = 0; // before the CR LF or LF
    std::size_t next = 0;       // after it; equal to contentEnd on a last line without one
    Kind kind = Other;
    std::size_t nameBegin = 0, nameEnd = 0;   // section or key name, blanks trimmed
    std::size_t valueBegin = 0, valueEnd = 0; // key value, blanks trimmed, quotes kept

    bool HasBreak() const { return next != contentEnd; }
};

// The text of one INI file and the lines it makes.
class IniText
{
public:
    // The text of a file's bytes, whatever its container. A file whose lines end with a lone CR
    // (old Mac editors) is read with LF in their place and written back with CR.
    static IniText FromFile(std::string bytes)
    {
        const std::string_view view(bytes);
        if (view.starts_with(kUtf16LeBom) || view.starts_with(kUtf16BeBom)) {
            const bool little = view.starts_with(kUtf16LeBom);
            std::string_view units = view.substr(kUtf16LeBom.size());
            std::string tail; // an odd last byte, kept as it is
            if (units.size() % 2 != 0) {
                tail = units.substr(units.size() - 1);
                units.remove_suffix(1);
            }
            std::string text = Utf16LeToUtf8(little ? std::string(units) : SwapByteOrder16(units));
            const bool crOnly = CrOnly(text);
            return IniText(crOnly ? Replaced(std::move(text), '\r', '\n') : std::move(text),
                           little ? Container::Utf16Le : Container::Utf16Be, std::move(tail),
                           crOnly);
        }
        Container container = Container::Cp932;
        if (view.starts_with(kUtf8Bom))
            container = Container::Utf8;
        else if (LooksLikeUtf8WithoutMark(view))
            container = Container::Utf8NoBom;
        const bool crOnly = CrOnly(bytes);
        return IniText(crOnly ? Replaced(std::move(bytes), '\r', '\n') : std::move(bytes),
                       container, {}, crOnly);
    }

    // The same container holding other text.
    IniText WithBytes(std::string bytes) const
    {
        return IniText(std::move(bytes), m_container, m_tail, m_crOnly);
    }

    // What the file holds.
    std::string FileBytes() const
    {
        std::string text = m_crOnly ? Replaced(m_bytes, '\n', '\r') : m_bytes;
        if (m_container == Container::Utf16Le)
            return std::string(kUtf16LeBom) + Utf8ToUtf16Le(text) + m_tail;
        if (m_container == Container::Utf16Be)
            return std::string(kUtf16BeBom) + SwapByteOrder16(Utf8ToUtf16Le(text)) + m_tail;
        return text;
    }

    const std::string& Bytes() const { return m_bytes; }
    Encoding GetEncoding() const { return m_encoding; }
    std::string_view Name(const Line& line) const { return Range(line.nameBegin, line.nameEnd); }
    std::string_view RawValue(const Line& line) const
    {
        return Range(line.valueBegin, line.valueEnd);
    }

    // The section header lines in file order. The scan jumps from "[" to "[" and parses only
    // lines that start with one, so finding a section in a long file costs little.
    const std::vector<Line>& Headers() const
    {
        if (!m_headers) {
            std::vector<Line> headers;
            const char* data = m_bytes.data();
            const std::size_t size = m_bytes.size();
            for (std::size_t from = m_bodyStart; from < size;) {
                const void* found = std::memchr(data + from, '[', size - from);
                if (!found)
                    break;
                const auto bracket =
                    static_cast<std::size_t>(static_cast<const char*>(found) - data);
                std::size_t begin = bracket;
                while (begin > m_bodyStart && IsBlank(data[begin - 1]))
                    --begin;
                if (begin > m_bodyStart && data[begin - 1] != '\n') {
                    from = bracket + 1; // inside a line: a value, or a CP932 second byte
                    continue;
                }
                const Line line = Parse(begin);
                if (line.kind == Line::Section)
                    headers.push_back(line);
                from = line.next;
            }
            m_headers = std::move(headers);
        }
        return *m_headers;
    }

    // The indexes of the headers of the sections of that name (in the text's encoding).
    const std::vector<std::size_t>& SectionsNamed(std::string_view name) const
    {
        // One operation asks for the same section key after key.
        if (!m_lastSections || m_lastSectionName != name) {
            std::vector<std::size_t> found;
            const std::vector<Line>& headers = Headers();
            for (std::size_t h = 0; h < headers.size(); ++h) {
                if (NamesMatch(Name(headers[h]), name, m_encoding))
                    found.push_back(h);
            }
            m_lastSectionName = name;
            m_lastSections = std::move(found);
        }
        return *m_lastSections;
    }

    // Where the lines of the section of header `h` end: at the next header, or the file's end.
    std::size_t SectionEnd(std::size_t h) const
    {
        const std::vector<Line>& headers = Headers();
        return h + 1 < headers.size() ? headers[h + 1].begin : m_bytes.size();
    }

    // Calls visit(line) for each line from `begin` to `end` until it returns false.
    template <typename Visit>
    void ForEachLine(std::size_t begin, std::size_t end, Visit visit) const
    {
        for (std::size_t pos = begin; pos < end;) {
            const Line line = Parse(pos);
            pos = line.next;
            if (!visit(line))
                return;
        }
    }

    // Calls visit(line) for each line of the file until it returns false.
    template <typename Visit> void ForEachLine(Visit visit) const
    {
        ForEachLine(m_bodyStart, m_bytes.size(), visit);
    }

    // The line break that new lines get: the file's first, or CR LF in a file without one.
    std::string_view LineBreak() const
    {
        const std::size_t lf = m_bytes.find('\n', m_bodyStart);
        if (lf != std::string::npos && (lf == m_bodyStart || m_bytes[lf - 1] != '\r'))
            return "\n";
        return "\r\n";
    }

    bool EndsWithoutBreak() const { return m_bytes.size() > m_bodyStart && m_bytes.back() != '\n'; }

    // The same lines in UTF-8 after a byte-order mark; a byte that is not valid CP932 stays as
    // it is, so the lines read as they did.
    IniText ToUtf8() const
    {
        if (m_encoding == Encoding::Utf8)
            return *this;
        std::string out(kUtf8Bom);
        out.reserve(m_bytes.size() + m_bytes.size() / 2);
        ForEachLine([&](const Line& line) {
            out += Utf8WithBytes(Cp932ToUtf8Keeping(Range(line.begin, line.contentEnd)));
            out += Range(line.contentEnd, line.next);
            return true;
        });
        return IniText(std::move(out), Container::Utf8, {}, m_crOnly);
    }

private:
    IniText(std::string bytes, Container container, std::string tail, bool crOnly)
        : m_bytes(std::move(bytes)), m_container(container), m_tail(std::move(tail)),
          m_crOnly(crOnly)
    {
        m_encoding = container == Container::Cp932 ? Encoding::Cp932 : Encoding::Utf8;
        m_bodyStart = container == Container::Utf8 ? kUtf8Bom.size() : 0;
    }

    // Line breaks that are all a lone CR.
    static bool CrOnly(std::string_view text)
    {
        return text.find('\n') == std::string_view::npos &&
               text.find('\r') != std::string_view::npos;
    }

    static std::string Replaced(std::string text, char from, char to)
    {
        for (char& c : text) {
            if (c == from)
                c = to;
        }
        return text;
    }

    std::string_view Range(std::size_t begin, std::size_t end) const
    {
        return std::string_view(m_bytes).substr(begin, end - begin);
    }

    Line Parse(std::size_t begin) const
    {
        Line line;
        line.begin = begin;
        const std::size_t lf = m_bytes.find('\n', begin);
        if (lf == std::string::npos) {
            line.contentEnd = line.next = m_bytes.size();
        } else {
            line.next = lf + 1;
            line.contentEnd = lf > begin && m_bytes[lf - 1] == '\r' ? lf - 1 : lf;
        }

        const std::string_view content = Range(begin, line.contentEnd);
        std::size_t start = 0;
        while (start < content.size() && IsBlank(content[start]))
            ++start;
        if (start == content.size())
            return line;

        const char first = content[start];
        if (first == '[') {
            // The name runs to the last "]" on the line, so a name may hold "]" itself.
            std::size_t close = std::string_view::npos;
            for (std::size_t i = start + 1; i < content.size();) {
                if (content[i] == ']')
                    close = i;
                i += CharLength(content, i, m_encoding);
            }
            if (close != std::string_view::npos) {
                line.kind = Line::Section;
                SetTrimmed(line.nameBegin, line.nameEnd, begin + start + 1, begin + close);
            }
            return line;
        }
        if (first == ';' || first == '#')
            return line;
        // "=" (0x3D) is never the second byte of a CP932 character.
        const std::size_t eq = content.find('=', start);
        if (eq == std::string_view::npos)
            return line;
        line.kind = Line::Key;
        SetTrimmed(line.nameBegin, line.nameEnd, begin + start, begin + eq);
        SetTrimmed(line.valueBegin, line.valueEnd, begin + eq + 1, line.contentEnd);
        return line;
    }

    void SetTrimmed(std::size_t& outBegin, std::size_t& outEnd, std::size_t begin,
                    std::size_t end) const
    {
        while (begin < end && IsBlank(m_bytes[begin]))
            ++begin;
        while (end > begin && IsBlank(m_bytes[end - 1]))
            --end;
        outBegin = begin;
        outEnd = end;
    }

    std::string m_bytes;
    Container m_container = Container::Cp932;
    std::string m_tail;
    bool m_crOnly = false;
    Encoding m_encoding = Encoding::Cp932;
    std::size_t m_bodyStart = 0;
    mutable std::optional<std::vector<Line>> m_headers;
    mutable std::string m_lastSectionName;
    mutable std::optional<std::vector<std::size_t>> m_lastSections;
};

bool IsQuoted(std::string_view raw)
{
    return raw.size() >= 2 && ((raw.front() == '"' && raw.back() == '"') ||
                               (raw.front() == '\'' && raw.back() == '\''));
}

std::string_view Unquote(std::string_view raw)
{
    return IsQuoted(raw) ? raw.substr(1, raw.size() - 2) : raw;
}

// The value as it goes into the file, quoted when reading it back would otherwise lose blanks
// or quotes.
std::string Quote(std::string_view value)
{
    const bool quote =
        !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) || IsQuoted(value));
    return quote ? "\"" + std::string(value) + "\"" : std::string(value);
}

std::optional<std::string> Encode(std::string_view text, Encoding encoding)
{
    if (encoding == Encoding::Utf8)
        return Utf8WithBytes(text);
    return Utf8ToCp932(text);
}

std::string Decode(std::string_view bytes, Encoding encoding)
{
    if (encoding == Encoding::Utf8)
        return Utf8Keeping(bytes);
    return Cp932ToUtf8Keeping(bytes);
}

bool HoldsLineBreakOrNul(std::string_view s)
{
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsStorableSection(std::string_view name)
{
    return !name.empty() && !HoldsLineBreakOrNul(name);
}

bool IsStorableKey(std::string_view name)
{
    return !name.empty() && !HoldsLineBreakOrNul(name) &&
           name.find('=') == std::string_view::npos && name.front() != '[' && name.front() != ';' &&
           name.front() != '#';
}

IniText LoadForReading(const std::string& fileName)
{
    FileBytes file = ReadFileBytes(fileName);
    return IniText::FromFile(file.status == FileBytes::Read ? std::move(file.bytes)
                                                            : std::string());
}

// The raw value of the key: the first key line of that name in any section of that name.
std::optional<std::string_view> FindRawValue(const IniText& text, std::string_view section,
                                             std::string_view ident)
{
    const Encoding encoding = text.GetEncoding();
    const std::vector<Line>& headers = text.Headers();
    std::optional<std::string_view> found;
    for (const std::size_t h : text.SectionsNamed(section)) {
        if (found)
            break;
        text.ForEachLine(headers[h].next, text.SectionEnd(h), [&](const Line& line) {
            if (line.kind == Line::Key && NamesMatch(text.Name(line), ident, encoding)) {
                found = text.RawValue(line);
                return false;
            }
            return true;
        });
    }
    return found;
}

// The text with the key set to the value (both names and value in the text's encoding; `value`
// as it goes into the line, `plain` as it reads). A line that already reads as `plain` stays as
// it is, quotes and all: nullopt then, as nothing changes.
std::optional<IniText> SetValue(const IniText& text, std::string_view section,
                                std::string_view ident, std::string_view value,
                                std::string_view plain)
{
    const std::string& bytes = text.Bytes();
    const Encoding encoding = text.GetEncoding();
    const std::vector<Line>& headers = text.Headers();
    std::optional<Line> replace;
    std::optional<Line>
        anchor; // the last key line of the first section of that name, or its header
    for (std::size_t h = 0; h < headers.size() && !replace; ++h) {
        if (!NamesMatch(text.Name(headers[h]), section, encoding))
            continue;
        const bool first = !anchor;
        if (first)
            anchor = headers[h];
        text.ForEachLine(headers[h].next, text.SectionEnd(h), [&](const Line& line) {
            if (line.kind != Line::Key)
                return true;
            if (NamesMatch(text.Name(line), ident, encoding)) {
                replace = line;
                return false;
            }
            if (first)
                anchor = line;
            return true;
        });
    }

    const std::string_view eol = text.LineBreak();
    std::string out;
    out.reserve(bytes.size() + section.size() + ident.size() + value.size() + 8);
    if (replace) {
        if (Unquote(text.RawValue(*replace)) == plain)
            return std::nullopt;
        out.append(bytes, 0, replace->valueBegin);
        out += value;
        out.append(bytes, replace->valueEnd);
        return text.WithBytes(std::move(out));
    }
    const std::string keyLine = std::string(ident) + "=" + std::string(value);
    if (anchor) {
        if (anchor->HasBreak()) {
            out.append(bytes, 0, anchor->next);
            out += keyLine;
            out += eol;
            out.append(bytes, anchor->next);
        } else {
            // The anchor is the file's last line; the file goes on without a final break.
            out = bytes;
            out += eol;
            out += keyLine;
        }
        return text.WithBytes(std::move(out));
    }
    const std::string sectionLines = "[" + std::string(section) + "]" + std::string(eol) + keyLine;
    out = bytes;
    if (text.EndsWithoutBreak()) {
        out += eol;
        out += sectionLines;
    } else {
        out += sectionLines;
        out += eol;
    }
    return text.WithBytes(std::move(out));
}

// The text without the headers and keys of the sections of that name; nullopt when there is none.
std::optional<IniText> WithoutSection(const IniText& text, std::string_view section)
{
    const std::string& bytes = text.Bytes();
    const std::vector<Line>& headers = text.Headers();
    std::string out;
    std::size_t keptFrom = 0; // start of the bytes not yet copied
    bool erased = false;
    const auto drop = [&](const Line& line) {
        out.append(bytes, keptFrom, line.begin - keptFrom);
        keptFrom = line.next;
    };
    for (std::size_t h = 0; h < headers.size(); ++h) {
        if (!NamesMatch(text.Name(headers[h]), section, text.GetEncoding()))
            continue;
        erased = true;
        drop(headers[h]);
        text.ForEachLine(headers[h].next, text.SectionEnd(h), [&](const Line& line) {
            if (line.kind == Line::Key)
                drop(line);
            return true;
        });
    }
    if (!erased)
        return std::nullopt;
    out.append(bytes, keptFrom);
    return text.WithBytes(std::move(out));
}

// The text without the key lines of that name in the sections of that name; nullopt when there is
// none.
std::optional<IniText> WithoutKey(const IniText& text, std::string_view section,
                                  std::string_view ident)
{
    const std::string& bytes = text.Bytes();
    const std::vector<Line>& headers = text.Headers();
    std::string out;
    std::size_t keptFrom = 0;
    bool erased = false;
    for (const std::size_t h : text.SectionsNamed(section)) {
        text.ForEachLine(headers[h].next, text.SectionEnd(h), [&](const Line& line) {
            if (line.kind == Line::Key && NamesMatch(text.Name(line), ident, text.GetEncoding())) {
                out.append(bytes, keptFrom, line.begin - keptFrom);
                keptFrom = line.next;
                erased = true;
            }
            return true;
        });
    }
    if (!erased)
        return std::nullopt;
    out.append(bytes, keptFrom);
    return text.WithBytes(std::move(out));
}

EIniFileException WriteError(const std::string& fileName)
{
    return EIniFileException(fileName + " に書き込めません");
}

// Holds an exclusive lock on the file's directory, so that the read, change and replace of one
// operation are not interleaved with another window's.
class DirectoryLock
{
public:
    explicit DirectoryLock(const std::string& fileName)
    {
        const std::size_t slash = fileName.rfind('/');
        const std::string dir = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : fileName.substr(0, slash);
        m_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Best effort: some file systems do not lock directories, and a write goes on without.
        if (m_fd >= 0) {
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~DirectoryLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int m_fd = -1;
};

std::string DirectoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path names in the end: the path itself, or the target of its chain of symbolic links
// (relative targets taken against the link's directory); nullopt for a loop.
std::optional<std::string> FinalTarget(std::string path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st
        {
        };
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0)
            return path;
        target.resize(static_cast<std::size_t>(n));
        path = target.starts_with('/') ? target : DirectoryOf(path) + "/" + target;
    }
    return std::nullopt;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Removes the temporary copies ".<name>.<12 hex digits>" that an earlier save of the file left
// behind when it was killed before its rename. Runs under the directory lock that every save
// holds, so none of them belongs to a save in progress.
void RemoveStaleTemporaries(const std::string& path)
{
    const std::string dir = DirectoryOf(path);
    const std::string base = path.substr(path.rfind('/') + 1);
    const std::string prefix = "." + base + ".";
    const auto close = [](DIR* d) { ::closedir(d); };
    std::unique_ptr<DIR, decltype(close)> listing(::opendir(dir.c_str()), close);
    if (!listing)
        return;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + 12 || !name.starts_with(prefix))
            continue;
        bool hex = true;
        for (const char c : name.substr(prefix.size()))
            hex = hex && IsHexDigit(c);
        const std::string full = dir + "/" + std::string(name);
        struct stat st
        {
        };
        if (hex && ::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::unlink(full.c_str());
    }
}

} // namespace

// The file as one batch sees it: read once under the lock, changed in memory.
struct TIniFile::State
{
    // The lock is on the directory of the file the path finally names, so that writers through
    // a link and through the file's own path exclude each other.
    explicit State(const std::string& fileName) : lock(FinalTarget(fileName).value_or(fileName))
    {
        FileBytes file = ReadFileBytes(fileName);
        status = file.status;
        if (status == FileBytes::Read)
            text = IniText::FromFile(std::move(file.bytes));
    }

    DirectoryLock lock;
    bool secret = false;  // the file gets no group or other permissions at Commit
    bool changed = false; // a write changed the text since it was read or written
    FileBytes::Status status = FileBytes::Absent;
    IniText text = IniText::FromFile({});
};

TIniFile::TIniFile(std::string fileName) : m_fileName(std::move(fileName)) {}

TIniFile::~TIniFile() = default;

TIniFile::TBatch::TBatch(TIniFile& ini) : m_ini(ini)
{
    m_ini.m_batch = std::make_unique<State>(m_ini.m_fileName);
}

TIniFile::TBatch::~TBatch()
{
    m_ini.m_batch.reset();
}

void TIniFile::TBatch::MarkSecret()
{
    m_ini.m_batch->secret = true;
}

void TIniFile::TBatch::Commit()
{
    State& state = *m_ini.m_batch;
    const std::optional<std::string> target = FinalTarget(m_ini.m_fileName);
    if (!target)
        throw WriteError(m_ini.m_fileName);
    // A secret keeps group and others out, whether or not the bytes change.
    if (state.secret && state.status == FileBytes::Read) {
        struct stat st
        {
        };
        if (::stat(target->c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
            ::chmod(target->c_str(), st.st_mode & 07700) != 0)
            throw WriteError(m_ini.m_fileName);
    }
    if (!state.changed)
        return; // no change: a missing file stays missing, a protected one untouched
    if (state.status == FileBytes::Unreadable)
        throw WriteError(m_ini.m_fileName);
    // A link whose target lies on a drive not mounted stays a link: nothing is written.
    struct stat dir
    {
    };
    const std::string targetDir = DirectoryOf(*target);
    if (*target != m_ini.m_fileName &&
        (::stat(targetDir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))) {
        throw EIniFileException(m_ini.m_fileName + " に書き込めません（リンク先のフォルダ " +
                                targetDir + " がありません）");
    }
    RemoveStaleTemporaries(*target);
    if (!ReplaceFileBytes(*target, state.text.FileBytes(), 0600))
        throw WriteError(m_ini.m_fileName);
    state.status = FileBytes::Read;
    state.changed = false;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view ident,
                                 std::string_view defaultValue) const
{
    section = TrimBlanks(section);
    ident = TrimBlanks(ident);
    const auto read = [&](const IniText& text) {
        const std::optional<std::string> sectionBytes = Encode(section, text.GetEncoding());
        const std::optional<std::string> identBytes = Encode(ident, text.GetEncoding());
        if (!sectionBytes || !identBytes)
            return std::string(defaultValue);
        const std::optional<std::string_view> raw = FindRawValue(text, *sectionBytes, *identBytes);
        if (!raw)
            return std::string(defaultValue);
        return Decode(Unquote(*raw), text.GetEncoding());
    };
    if (m_batch)
        return read(m_batch->text);
    return read(LoadForReading(m_fileName));
}

int TIniFile::ReadInteger(std::string_view section, std::string_view ident, int defaultValue) const
{
    return StrToIntDef(ReadString(section, ident, ""), defaultValue);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view ident, bool defaultValue) const
{
    return ReadInteger(section, ident, defaultValue ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view section, std::string_view ident, std::string_view value)
{
    section = TrimBlanks(section);
    ident = TrimBlanks(ident);
    if (!IsStorableSection(section) || !IsStorableKey(ident) || HoldsLineBreakOrNul(value))
        throw WriteError(m_fileName);
    const std::string quoted = Quote(value);
    std::optional<TBatch> own;
    if (!m_batch)
        own.emplace(*this);
    State& state = *m_batch;
    if (state.status == FileBytes::Unreadable)
        throw WriteError(m_fileName);
    const IniText& text = state.text;
    std::optional<std::string> s = Encode(section, text.GetEncoding());
    std::optional<std::string> k = Encode(ident, text.GetEncoding());
    std::optional<std::string> v = Encode(quoted, text.GetEncoding());
    // Quoting adds one ASCII quote at each end, in either encoding.
    const auto plain = [&](const std::string& line) {
        return quoted.size() == value.size() ? line : line.substr(1, line.size() - 2);
    };
    if (s && k && v) {
        if (std::optional<IniText> changed = SetValue(text, *s, *k, *v, plain(*v))) {
            state.text = std::move(*changed);
            state.changed = true;
        }
    } else { // CP932 cannot hold it: the whole file becomes UTF-8.
        const std::string utf8 = Utf8WithBytes(quoted);
        IniText converted = text.ToUtf8();
        std::optional<IniText> changed =
            SetValue(converted, Utf8WithBytes(section), Utf8WithBytes(ident), utf8, plain(utf8));
        state.text = changed ? std::move(*changed) : std::move(converted);
        state.changed = true;
    }
    if (own)
        own->Commit();
}

void TIniFile::WriteInteger(std::string_view section, std::string_view ident, int value)
{
    WriteString(section, ident, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view ident, bool value)
{
    WriteString(section, ident, value ? "1" : "0");
}

std::vector<std::string> TIniFile::ReadSections() const
{
    const auto list = [](const IniText& text) {
        std::vector<std::string> names;
        std::unordered_set<std::string> seen;
        for (const Line& header : text.Headers()) {
            const std::string_view name = text.Name(header);
            if (!name.empty() && seen.insert(FoldedName(name, text.GetEncoding())).second)
                names.push_back(Decode(name, text.GetEncoding()));
        }
        return names;
    };
    if (m_batch)
        return list(m_batch->text);
    return list(LoadForReading(m_fileName));
}

void TIniFile::EraseSection(std::string_view section)
{
    section = TrimBlanks(section);
    if (!IsStorableSection(section))
        return;
    std::optional<TBatch> own;
    if (!m_batch)
        own.emplace(*this);
    State& state = *m_batch;
    if (state.status == FileBytes::Unreadable)
        throw WriteError(m_fileName);
    const std::optional<std::string> name = Encode(section, state.text.GetEncoding());
    if (!name)
        return;
    if (std::optional<IniText> text = WithoutSection(state.text, *name)) {
        state.text = std::move(*text);
        state.changed = true;
    }
    if (own)
        own->Commit();
}

bool TIniFile::SectionExists(std::string_view section) const
{
    section = TrimBlanks(section);
    const auto exists = [&](const IniText& text) {
        const std::optional<std::string> name = Encode(section, text.GetEncoding());
        return name && !text.SectionsNamed(*name).empty();
    };
    if (m_batch)
        return exists(m_batch->text);
    return exists(LoadForReading(m_fileName));
}

void TIniFile::DeleteKey(std::string_view section, std::string_view ident)
{
    section = TrimBlanks(section);
    ident = TrimBlanks(ident);
    std::optional<TBatch> own;
    if (!m_batch)
        own.emplace(*this);
    State& state = *m_batch;
    const std::optional<std::string> s = Encode(section, state.text.GetEncoding());
    const std::optional<std::string> k = Encode(ident, state.text.GetEncoding());
    if (!s || !k)
        return;
    if (std::optional<IniText> text = WithoutKey(state.text, *s, *k)) {
        if (state.status == FileBytes::Unreadable)
            throw WriteError(m_fileName);
        state.text = std::move(*text);
        state.changed = true;
    }
    if (own)
        own->Commit();
}

bool TIniFile::IsSectionName(std::string_view section)
{
    return IsStorableSection(section) && TrimBlanks(section).size() == section.size();
}
