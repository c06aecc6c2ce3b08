#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 and UTF-16 without iconv: the forms a settings file may hold beside CP932. A byte that is
// no valid UTF-8 gets the same stand-in as a byte outside CP932 (U+F780 + byte - 0x80, see
// Cp932ToUtf8Keeping), so that text read either way is written back byte for byte.

/// The bytes with each pair swapped (an odd last byte stays): UTF-16BE to UTF-16LE and back.
std::string SwapByteOrder16(std::string_view bytes);

/// Whether every byte is below 0x80.
bool IsAscii(std::string_view bytes);

/// The length (1 to 4) of the valid UTF-8 sequence that starts at s[i], or 0 when none does
/// (a stray continuation byte, an overlong lead 0xC0/0xC1, a lead above 0xF4, a cut-off
/// sequence). Requires i < s.size().
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

/// Whether the bytes are valid UTF-8 throughout by Utf8SequenceLength (empty is).
bool IsUtf8(std::string_view bytes);

/// Appends the code point as UTF-8 (1 to 4 bytes). A surrogate gets its three-byte form.
void AppendUtf8(std::string& out, char32_t c);

/// UTF-16LE code units as UTF-8; a surrogate pair becomes its character, a lone surrogate keeps
/// its three-byte form so that Utf8ToUtf16Le gives the same units back. An odd last byte is
/// dropped.
std::string Utf16LeToUtf8(std::string_view bytes);

/// UTF-8 as UTF-16LE code units (characters beyond U+FFFF as surrogate pairs; the three-byte
/// form of a surrogate as that unit). A byte that starts no sequence becomes U+FFFD.
std::string Utf8ToUtf16Le(std::string_view utf8);

/// UTF-8 bytes as text: valid sequences as they are, every other byte as its stand-in.
/// Never fails; Utf8WithBytes gives the bytes back.
std::string Utf8Keeping(std::string_view bytes);

/// Text as UTF-8 bytes with each stand-in back as its byte, as long as those bytes read back
/// (Utf8Keeping) as the same text; otherwise the text unchanged.
std::string Utf8WithBytes(std::string_view text);
