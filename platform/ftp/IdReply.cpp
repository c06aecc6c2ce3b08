/*
 * Turns the text of an FTP control connection into replies, and the texts of certain replies and
 * listing lines into values. ReadReply cuts one whole reply, single or multi-line, from the front
 * of the received bytes and reports how many bytes it used, so the caller can drop them. Parse227,
 * Parse229 and Parse257 pull a passive address, an extended passive port or a quoted path out of a
 * reply's text. ParseFeat builds the feature list from a 211 reply, and ParseMlsdLine and
 * ParseListLine each turn one listing line into an entry. None of the functions keeps state
 * between calls.
 */
#include "IdReply.h"

#include "IdException.h"

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The reply code at the start of line, or 0 when the line does not start with one.
int codeOf(std::string_view line)
{
    // A code is three digits followed by a space, a dash or the line's end: "230 Logged in" gives
    // 230, while "2300" and "099 x" give 0.
    if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]))
        return 0;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-')
        return 0;
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    return code >= 100 && code <= 599 ? code : 0;
}

std::string textOf(std::string_view line)
{
    // Drops the code and its separator, so a bare "230" has empty text.
    return std::string(line.size() > 4 ? line.substr(4) : std::string_view());
}

} // namespace

std::string TIdReply::FormattedText() const
{
    std::string out;
    for (const std::string& line : Text) {
        out += line;
        out += "\r\n";
    }
    return out;
}

// Returns nullopt while the reply's last line has not fully arrived, and then leaves used
// untouched; the caller must keep data from the reply's first byte onward and call again once more
// bytes arrive.
std::optional<TIdReply> ReadReply(std::string_view data, std::size_t& used)
{
    TIdReply reply;
    bool multiLine = false;
    std::size_t pos = 0;
    for (;;) {
        std::size_t nl = data.find('\n', pos);
        if (nl == std::string_view::npos) {
            // A CR may still be waiting for its LF, hence the one byte of slack.
            if (data.size() - pos > IdMaxLineLength + 1)
                throw EIdReadLnMaxLineLengthExceeded();
            return std::nullopt;
        }
        std::string_view line = data.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Because pos counts from the reply's start, nl + 1 is the whole reply's length so far,
        // which bounds the entire reply and not just this line.
        if (line.size() > IdMaxLineLength || nl + 1 > IdMaxReplyLength)
            throw EIdReadLnMaxLineLengthExceeded();
        pos = nl + 1;

        if (reply.Code == 0) {
            reply.Code = codeOf(line);
            if (reply.Code == 0)
                throw EIdReplyRFCError("The server sent a reply without a reply code.");
            reply.Text.push_back(textOf(line));
            // A dash after the code opens a multi-line reply, which runs until a line of the same
            // code followed by a space or by nothing.
            multiLine = line.size() > 3 && line[3] == '-';
            if (!multiLine)
                break;
            continue;
        }
        int code = codeOf(line);
        if (code == reply.Code) {
            reply.Text.push_back(textOf(line));
            // A same-code line with a dash inside the reply is kept as text, and the loop goes on.
            if (line.size() == 3 || line[3] == ' ')
                break;
        } else {
            // Lines without the code are kept whole, leading spaces included.
            reply.Text.emplace_back(line);
        }
    }
    used = pos;
    return reply;
}

std::optional<TIdPassiveAddress> Parse227(std::string_view text)
{
    // Tries every point where a run of digits starts, looking for six numbers of 0 to 255 joined
    // by commas, with spaces allowed around them; "(192,168,1,2,19,137)" gives port 19*256+137 =
    // 5001. A failed try goes on at the next start.
    for (std::size_t start = 0; start < text.size(); ++start) {
        if (!isDigit(text[start]) || (start > 0 && isDigit(text[start - 1])))
            continue;
        int numbers[6];
        std::size_t pos = start;
        int count = 0;
        for (; count < 6; ++count) {
            if (count > 0) {
                while (pos < text.size() && text[pos] == ' ')
                    ++pos;
                if (pos >= text.size() || text[pos] != ',')
                    break;
                ++pos;
                while (pos < text.size() && text[pos] == ' ')
                    ++pos;
            }
            std::size_t digits = 0;
            int value = 0;
            // A fourth digit is read on purpose, so that "1234" is rejected instead of being taken
            // as 123.
            while (pos < text.size() && isDigit(text[pos]) && digits < 4) {
                value = value * 10 + (text[pos] - '0');
                ++pos;
                ++digits;
            }
            if (digits == 0 || digits > 3 || value > 255)
                break;
            numbers[count] = value;
        }
        if (count == 6 && (pos >= text.size() || !isDigit(text[pos]))) {
            TIdPassiveAddress result;
            for (int i = 0; i < 4; ++i)
                result.Address[i] = static_cast<std::uint8_t>(numbers[i]);
            result.Port = static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]);
            return result;
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> Parse229(std::string_view text)
{
    // Wants "(", then three copies of one printable non-digit delimiter, a port of 1 to 65535 with
    // at most five digits, the delimiter and ")": "(|||6446|)" gives 6446. If fewer than three
    // characters follow a "(", the search ends.
    for (std::size_t open = text.find('('); open != std::string_view::npos;
         open = text.find('(', open + 1)) {
        std::size_t pos = open + 1;
        if (pos + 3 > text.size())
            return std::nullopt;
        char delim = text[pos];
        if (delim < 33 || delim > 126 || isDigit(delim) || text[pos + 1] != delim ||
            text[pos + 2] != delim)
            continue;
        pos += 3;
        std::size_t digits = 0;
        long value = 0;
        while (pos < text.size() && isDigit(text[pos]) && digits < 6) {
            value = value * 10 + (text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 5 || value < 1 || value > 65535)
            continue;
        if (pos + 1 < text.size() && text[pos] == delim && text[pos + 1] == ')')
            return static_cast<std::uint16_t>(value);
    }
    return std::nullopt;
}

// The path runs from the first quote to the next lone quote, and a doubled quote stands for one
// quote: "/a""b" created gives /a"b. Without a closing quote the result is nullopt.
std::optional<std::string> Parse257(std::string_view text)
{
    std::size_t open = text.find('"');
    if (open == std::string_view::npos)
        return std::nullopt;
    std::string name;
    for (std::size_t pos = open + 1; pos < text.size(); ++pos) {
        if (text[pos] != '"') {
            name += text[pos];
            continue;
        }
        if (pos + 1 < text.size() && text[pos + 1] == '"') {
            name += '"';
            ++pos;
            continue;
        }
        return name;
    }
    return std::nullopt;
}

std::string FormatEprt6(std::string_view address, std::uint16_t port)
{
    // Cuts off the zone after "%": "fe80::1%eth0" with port 21 gives "|2|fe80::1|21|".
    address = address.substr(0, address.find('%'));
    return "|2|" + std::string(address) + "|" + std::to_string(port) + "|";
}

namespace {

std::string upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return out;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

std::string_view withoutLineEnd(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return line;
}

} // namespace

bool TIdFeatures::Has(std::string_view name) const
{
    // ParseFeat stores names in upper case, so the lookup ignores case.
    const std::string wanted = upper(name);
    for (const auto& item : Items)
        if (item.first == wanted)
            return true;
    return false;
}

TIdFeatures ParseFeat(const TIdReply& reply)
{
    TIdFeatures features;
    // Any reply other than 211 gives an empty feature list.
    if (reply.Code != 211)
        return features;
    // The first and last lines are the reply's own; each feature line starts with a space.
    for (std::size_t i = 1; i + 1 < reply.Text.size(); ++i) {
        std::string_view line = trimmed(reply.Text[i]);
        if (line.empty())
            continue;
        // The name runs up to the first space and is upper-cased, and the trimmed rest becomes the
        // parameters: "MLST type*;size*;" gives MLST with "type*;size*;", and "UTF8" gives no
        // parameters.
        const std::size_t space = line.find(' ');
        std::string name = upper(line.substr(0, space));
        std::string parameters(space == std::string_view::npos ? std::string_view()
                                                                : trimmed(line.substr(space + 1)));
        features.Items.emplace_back(std::move(name), std::move(parameters));
    }
    return features;
}

std::optional<TIdListEntry> ParseMlsdLine(std::string_view line)
{
    line = withoutLineEnd(line);
    // The facts run up to the first space; the name is everything after it, spaces kept.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 1 >= line.size())
        return std::nullopt;
    TIdListEntry entry;
    entry.Name = std::string(line.substr(space + 1));
    std::string_view facts = line.substr(0, space);
    bool typed = false;
    while (!facts.empty()) {
        const std::size_t end = facts.find(';');
        std::string_view fact = facts.substr(0, end);
        // A fact without "=" is skipped, which covers the empty piece after a trailing ";".
        facts.remove_prefix(end == std::string_view::npos ? facts.size() : end + 1);
        const std::size_t eq = fact.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string key = upper(fact.substr(0, eq));
        const std::string_view value = fact.substr(eq + 1);
        if (key == "TYPE") {
            typed = true;
            // Any type other than file, such as dir, cdir or pdir, leaves IsFile false.
            entry.IsFile = upper(value) == "FILE";
        } else if (key == "UNIX.MODE") {
            int mode = 0;
            // Up to six octal digits are accepted, and the result is masked to the permission and
            // special bits: "0755" gives 0755. A bad value leaves Mode as it was.
            bool ok = !value.empty() && value.size() <= 6;
            for (char c : value) {
                if (c < '0' || c > '7') {
                    ok = false;
                    break;
                }
                mode = mode * 8 + (c - '0');
            }
            if (ok)
                entry.Mode = mode & 07777;
        }
    }
    // A line without a type fact is rejected.
    if (!typed)
        return std::nullopt;
    return entry;
}

std::optional<TIdListEntry> ParseListLine(std::string_view line)
{
    line = withoutLineEnd(line);
    if (line.size() < 10)
        return std::nullopt;
    const char type = line[0];
    if (std::string_view("-dlbcps").find(type) == std::string_view::npos)
        return std::nullopt;
    int mode = 0;
    const std::string_view bits = line.substr(1, 9);
    static const char kLetters[] = "rwxrwxrwx";
    // Position i sets bit 8 - i. A lowercase s or t sets both the execute bit and the special bit,
    // while S or T sets the special bit only: "rwsr-xr-x" gives 04755.
    for (int i = 0; i < 9; ++i) {
        const char c = bits[std::size_t(i)];
        const bool exec = i % 3 == 2;
        if (c == kLetters[i] || (exec && (c == 's' || c == 't')))
            mode |= 1 << (8 - i);
        else if (c != '-' && !(exec && (c == 'S' || c == 'T')))
            return std::nullopt;
        if (exec && (c == 's' || c == 'S' || c == 't' || c == 'T'))
            mode |= i == 2 ? 04000 : i == 5 ? 02000 : 01000;
    }
    // Eight fields before the name: mode, links, owner, group, size and three of the date.
    std::size_t pos = 0;
    // Each pass skips one field and the spaces after it, so the name is everything after the
    // eighth field, and spaces inside it are kept.
    for (int field = 0; field < 8; ++field) {
        while (pos < line.size() && line[pos] != ' ')
            ++pos;
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        if (pos >= line.size())
            return std::nullopt;
    }
    std::string_view name = line.substr(pos);
    // The link's target after " -> " is dropped from the name.
    if (type == 'l') {
        const std::size_t arrow = name.find(" -> ");
        if (arrow != std::string_view::npos)
            name = name.substr(0, arrow);
    }
    if (name.empty())
        return std::nullopt;
    TIdListEntry entry;
    entry.Name = std::string(name);
    // Only "-" counts as a file; directories, links and devices do not.
    entry.IsFile = type == '-';
    entry.Mode = mode;
    return entry;
}
