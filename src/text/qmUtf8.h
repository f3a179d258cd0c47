#pragma once

// The one UTF-8 module: strict decoding (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), encoding, validation and the
// conversions to code points and UTF-16. Bad sequences read as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// One character read from UTF-8.
struct TqmUtf8Char {
  char32_t CodePoint;  // U+FFFD for a bad sequence
  size_t Length;       // bytes used; for a bad sequence, its longest valid prefix (>= 1)
  bool Valid;
  bool Truncated;  // a valid prefix cut off by the end of the text
};

// The character at text[index]; index must be below text.size().
TqmUtf8Char DecodeUtf8(std::string_view text, size_t index);
void AppendUtf8(std::string& out, char32_t codePoint);
bool IsValidUtf8(std::string_view text);
// A byte that continues a character rather than starting one.
constexpr bool IsUtf8ContinuationByte(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
// Appends text to out with each bad sequence replaced by U+FFFD. With
// keepTruncatedTail, a character cut off by the end is left unread; returns
// how many bytes were read.
size_t SanitizeUtf8(std::string_view text, std::string& out, bool keepTruncatedTail);

std::u32string Utf8ToCodePoints(std::string_view text);
// UTF-16 with surrogate pairs; a lone surrogate becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace qm
