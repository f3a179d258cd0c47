#pragma once

// Text helpers of mail headers and protocols: ASCII case, trimming, finding,
// splitting into pieces and words, quoting. Positions are 0-based.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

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

}  // namespace qm
