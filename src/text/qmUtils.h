#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/qmError.h"

namespace qm {

using TqmByteArray = std::vector<uint8_t>;
// A line list: lines without their terminators.
using TqmStrings = std::vector<std::string>;

// ASCII-only case mapping: header names, tags and charset names are ASCII.
char AsciiLower(char c) noexcept;
std::string LowerCase(std::string_view text);
std::string UpperCase(std::string_view text);
bool SameText(std::string_view a, std::string_view b) noexcept;

// Trimming drops characters of code 32 or below, as mail header rules do.
std::string_view TrimView(std::string_view text) noexcept;
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

// Positions are 0-based; "not found" is npos, as with std::string.
inline constexpr size_t npos = std::string_view::npos;

// Position of sub in text at or after start; npos when absent or sub is empty.
size_t PosFrom(std::string_view sub, std::string_view text, size_t start);
// Position of the last occurrence of sub (ignoring ASCII case) that begins at
// or before start (npos: anywhere); npos when absent.
size_t RTextPos(std::string_view sub, std::string_view text, size_t start = npos);

// Splits at every character of delimiters. Empty pieces between delimiters are
// kept, and a trailing delimiter adds an empty last piece. Control characters
// other than TAB are dropped and end the piece they follow.
TqmStrings SplitText(std::string_view text, std::string_view delimiters);
// Splits at delimiter outside quoted sections. A section opens at a character
// of openChars and closes at the character of closeChars at the same index;
// when the two differ (parentheses) nesting is counted. keepQuotes keeps the
// quote characters in the pieces. A quoted section that opens after an earlier
// one in the same piece starts a piece of its own. Inside a section a
// backslash and the character after it are kept as they are.
TqmStrings SplitQuoted(std::string_view text, char delimiter, bool keepQuotes,
                       std::string_view openChars = "\"", std::string_view closeChars = "\"");

// Words are maximal runs of characters outside delimiters. Word numbers are
// 0-based here; a missing word gives npos and an empty string.
size_t WordCount(std::string_view text, std::string_view delimiters);
size_t WordPosition(size_t n, std::string_view text, std::string_view delimiters);
std::string ExtractWord(size_t n, std::string_view text, std::string_view delimiters);

// An empty value becomes two quotes; a value whose first or last character is
// the quote stays as it is; any other value is put between quotes.
std::string GetQuotedString(std::string_view text, char quote = '"');
// Removes a surrounding pair only when text is longer than one character and
// starts with open and ends with close.
std::string ExtractQuotedString(std::string_view text, char quote = '"');
std::string ExtractQuotedString(std::string_view text, char open, char close);

// Index of the first element equal to text ignoring ASCII case; -1 when none.
int IndexOfText(std::string_view text, std::initializer_list<std::string_view> values);
int IndexOfText(std::string_view text, const TqmStrings& values);

// ---- Byte arrays ----------------------------------------------------------

// A read past the end of a buffer (a field cut short in a datagram).
class EqmRangeError : public EqmError {
 public:
  using EqmError::EqmError;
};

// The hex digits escapes and dumps write: upper case.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";
// Value of a hex digit of either case; -1 for any other character.
constexpr int HexDigitValue(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Upper-case two-digit hex per byte, separator between bytes.
std::string BytesToHex(std::span<const uint8_t> bytes, std::string_view separator = {});
std::string MemToHex(const void* data, size_t count);
TqmByteArray ReverseBytes(std::span<const uint8_t> bytes);
// Drops leading zero bytes; an array of zeros only is returned whole.
TqmByteArray TrimLeadingZeros(std::span<const uint8_t> bytes);
bool BytesEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

// Big-endian fields, as DNS and SOCKS write them. Put* grow the buffer when
// needed; Get* raise EqmRangeError when the field runs past the end. Both
// advance index past the field.
void PutWord(uint16_t value, TqmByteArray& buffer, size_t& index);
void PutDWord(uint32_t value, TqmByteArray& buffer, size_t& index);
uint16_t GetWord(std::span<const uint8_t> buffer, size_t& index);
uint32_t GetDWord(std::span<const uint8_t> buffer, size_t& index);
constexpr uint16_t MakeWord(uint8_t high, uint8_t low) noexcept {
  return static_cast<uint16_t>((high << 8) | low);
}

// ---- System errors --------------------------------------------------------

// errno of the last failed system call.
int GetLastErrorCode() noexcept;
// The system's message text for an errno value.
std::string GetSystemErrorText(int code);

}  // namespace qm
