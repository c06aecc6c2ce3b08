#include "Cp932.h"

#include <cerrno>
#include <iconv.h>
#include <utility>

namespace {

// One iconv conversion descriptor, closed with its owner.
class IconvHandle
{
public:
    IconvHandle(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~IconvHandle()
    {
        if (Valid())
            iconv_close(m_cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    bool Valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Converts the input as far as it can. Returns true when all of it was converted; otherwise
    // `consumed` tells where the offending sequence starts and the output holds what came before.
    bool Convert(std::string_view in, std::string& out, std::size_t& consumed)
    {
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        char* inPtr = const_cast<char*>(in.data());
        std::size_t inLeft = in.size();
        std::size_t used = out.size();
        out.resize(used + in.size() * 3 + 16);
        bool ok = true;
        while (inLeft > 0) {
            char* outPtr = out.data() + used;
            std::size_t outLeft = out.size() - used;
            std::size_t rc = iconv(m_cd, &inPtr, &inLeft, &outPtr, &outLeft);
            used = out.size() - outLeft;
            if (rc != static_cast<std::size_t>(-1))
                break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            ok = false; // EILSEQ or EINVAL: an invalid or cut-off sequence
            break;
        }
        out.resize(used);
        consumed = in.size() - inLeft;
        return ok;
    }

private:
    iconv_t m_cd;
};

IconvHandle& Decoder()
{
    thread_local IconvHandle handle("UTF-8", "CP932");
    return handle;
}

IconvHandle& Encoder()
{
    thread_local IconvHandle handle("CP932", "UTF-8");
    return handle;
}

std::optional<std::string> ConvertAll(IconvHandle& handle, std::string_view in)
{
    if (!handle.Valid())
        return std::nullopt;
    std::string out;
    std::size_t consumed = 0;
    if (!handle.Convert(in, out, consumed))
        return std::nullopt;
    return out;
}

} // namespace

std::optional<std::string> Cp932ToUtf8(std::string_view cp932)
{
    return ConvertAll(Decoder(), cp932);
}

namespace {

// The stand-in of a byte 0x80 to 0xFF: U+F780 to U+F7FF, three bytes in UTF-8 (EF 9E 80 to EF 9F
// BF). glibc's CP932 has no code for these private-use characters.
bool IsStandIn(std::string_view s, std::size_t i)
{
    return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xEF &&
           (static_cast<unsigned char>(s[i + 1]) == 0x9E ||
            static_cast<unsigned char>(s[i + 1]) == 0x9F) &&
           (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
}

char StandInByte(std::string_view s, std::size_t i)
{
    return static_cast<char>(0x80 + ((static_cast<unsigned char>(s[i + 1]) - 0x9E) << 6) +
                             (static_cast<unsigned char>(s[i + 2]) & 0x3F));
}

void AppendStandIn(std::string& out, unsigned char byte)
{
    out += '\xEF';
    out += static_cast<char>(0x9E + ((byte - 0x80) >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3F));
}

std::optional<std::string> Utf8ToCp932Plain(std::string_view utf8);

} // namespace

std::optional<std::string> Utf8ToCp932(std::string_view utf8)
{
    std::size_t i = 0;
    while (i < utf8.size() && !IsStandIn(utf8, i))
        ++i;
    if (i == utf8.size())
        return Utf8ToCp932Plain(utf8);
    // Text with stand-ins: the pieces between them are converted as usual, and the whole must
    // read back as the pieces did (a stand-in lead byte must not join the next character).
    std::string out, back;
    std::size_t start = 0;
    for (i = 0; i <= utf8.size();) {
        const bool end = i == utf8.size();
        if (!end && !IsStandIn(utf8, i)) {
            ++i;
            continue;
        }
        if (i > start) {
            std::optional<std::string> piece = Utf8ToCp932Plain(utf8.substr(start, i - start));
            if (!piece)
                return std::nullopt;
            back += Cp932ToUtf8Keeping(*piece);
            out += *piece;
        }
        if (end)
            break;
        out += StandInByte(utf8, i);
        back.append(utf8.substr(i, 3));
        i += 3;
        start = i;
    }
    if (Cp932ToUtf8Keeping(out) != back)
        return std::nullopt;
    return out;
}

namespace {

std::optional<std::string> Utf8ToCp932Plain(std::string_view utf8)
{
    std::optional<std::string> encoded = ConvertAll(Encoder(), utf8);
    if (!encoded)
        return std::nullopt;
    // glibc also encodes some characters it cannot give back: it turns U+00A5 into 0x5C (a
    // backslash on return, a different path) and drops tag characters. Only the variants that
    // come back as the same character in its Microsoft form are accepted.
    const std::optional<std::string> back = Cp932ToUtf8(*encoded);
    if (back && *back == utf8)
        return encoded;
    static constexpr std::pair<std::string_view, std::string_view> variants[] = {
        {"\u301C", "\uFF5E"}, {"\u2212", "\uFF0D"}, {"\u2016", "\u2225"}, {"\u2014", "\u2015"},
        {"\u00A2", "\uFFE0"}, {"\u00A3", "\uFFE1"}, {"\u00AC", "\uFFE2"},
    };
    std::string expected(utf8);
    for (const auto& [from, to] : variants) {
        for (std::size_t i = 0; (i = expected.find(from, i)) != std::string::npos; i += to.size())
            expected.replace(i, from.size(), to);
    }
    if (back && *back == expected)
        return encoded;
    return std::nullopt;
}

} // namespace

namespace {

// Decodes cp932, handing each byte that does not start a valid character to badByte, which
// appends what stands for it.
template <class F> std::string Cp932ToUtf8Replacing(std::string_view cp932, F badByte)
{
    std::string out;
    IconvHandle& handle = Decoder();
    while (!cp932.empty()) {
        std::size_t consumed = 0;
        if (handle.Valid() && handle.Convert(cp932, out, consumed))
            break;
        if (!handle.Valid())
            consumed = 0;
        badByte(out, static_cast<unsigned char>(cp932[consumed]));
        cp932.remove_prefix(consumed + 1);
    }
    return out;
}

} // namespace

std::string Cp932ToUtf8Lossy(std::string_view cp932)
{
    return Cp932ToUtf8Replacing(cp932, [](std::string& out, unsigned char) {
        out += "\xEF\xBF\xBD"; // U+FFFD
    });
}

std::string Cp932ToUtf8Keeping(std::string_view cp932)
{
    return Cp932ToUtf8Replacing(cp932, [](std::string& out, unsigned char byte) {
        if (byte >= 0x80)
            AppendStandIn(out, byte);
        else
            out += static_cast<char>(byte); // not reached: every byte below 0x80 is CP932
    });
}
