/*
 * Provides ASCII text helpers for mail headers: case mapping, case-blind comparison, trimming,
 * searching, splitting by delimiter characters or outside quoted sections, word access and
 * quoting. The three word functions share one scanner, ForEachWord, which stops as soon as its
 * callback returns false. SameText underlies SameTextAt, RTextPos and IndexOfText, so these ignore
 * ASCII case only, while PosFrom matches case exactly.
 */
#include "text/qmStringUtils.h"

#include <algorithm>


namespace qm {

namespace {
// Every code of 32 or below is trimmed, so NUL, control characters and blank all go.
bool IsTrimmed(char c) noexcept { return static_cast<unsigned char>(c) <= 32; }

// Control characters that SplitText drops: 1..8 and 10..31 (TAB and blank stay).
bool IsDroppedControl(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  // NUL is not in this range, so it stays in the piece.
  return u >= 1 && u <= 31 && u != 9;
}

bool IsIn(char c, std::string_view set) noexcept { return set.find(c) != std::string_view::npos; }

bool SameTextAt(std::string_view text, size_t pos, std::string_view sub) noexcept {
  // Near the end of text the substring is shorter than sub, so SameText fails on the size check.
  return SameText(text.substr(pos, sub.size()), sub);
}
}  // namespace

char AsciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string LowerCase(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), AsciiLower);
  return result;
}

std::string UpperCase(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  return result;
}

bool SameText(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

std::string_view TrimView(std::string_view text) noexcept {
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

std::string Trim(std::string_view text) { return std::string(TrimView(text)); }

std::string TrimLeft(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  return std::string(text);
}

std::string TrimRight(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  return std::string(text);
}

size_t PosFrom(std::string_view sub, std::string_view text, size_t start) {
  if (sub.empty() || start >= text.size()) return npos;
  return text.find(sub, start);
}

size_t RTextPos(std::string_view sub, std::string_view text, size_t start) {
  if (sub.empty() || sub.size() > text.size()) return npos;
  // The scan tries each start from min(start, size - sub size) down to 0. For text "abcab" and sub
  // "AB", i runs 3, 2, 1, 0 and the scan returns 3.
  for (size_t i = std::min(start, text.size() - sub.size()) + 1; i-- > 0;) {
    if (SameTextAt(text, i, sub)) return i;
  }
  return npos;
}

TqmStrings SplitText(std::string_view text, std::string_view delimiters) {
  TqmStrings pieces;
  std::string piece;
  for (char c : text) {
    // A delimiter always ends a piece, even an empty one: "a,,b" gives "a", "", "b".
    if (IsIn(c, delimiters)) {
      pieces.push_back(std::move(piece));
      piece.clear();
    } else if (IsDroppedControl(c)) {
      // A dropped control character ends a non-empty piece but never adds an empty one: "a\x01b"
      // gives "a", "b".
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  // When the text ends in a delimiter, as "a," does, an empty last piece is added.
  if (!piece.empty() || (!text.empty() && IsIn(text.back(), delimiters))) {
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

TqmStrings SplitQuoted(std::string_view text, char delimiter, bool keepQuotes,
                       std::string_view openChars, std::string_view closeChars) {
  TqmStrings pieces;
  std::string piece;
  bool pieceHadQuote = false;
  int depth = 0;
  char open = 0;
  char close = 0;
  bool escaped = false;
  for (char c : text) {
    if (depth > 0) {
      // A backslash inside quotes or a comment takes the next character
      // literally (RFC 5322 quoted-pair): "say \"hi\"" is one section.
      if (escaped || c == '\\') {
        escaped = !escaped;
        piece += c;
        continue;
      }
      if (c == close) {
        --depth;
        // When the open and close characters are equal, depth drops straight to 0. Without
        // keepQuotes only the outermost close character is left out.
        if (depth > 0 || keepQuotes) piece += c;
      } else {
        // Parentheses nest, so "(a(b)c)" stays one section and keeps its inner pair.
        if (c == open && open != close) ++depth;
        piece += c;
      }
      continue;
    }
    if (c == delimiter) {
      pieces.push_back(std::move(piece));
      piece.clear();
      pieceHadQuote = false;
      continue;
    }
    const size_t quoteIndex = openChars.find(c);
    // An open character that has no close character at the same index is read as plain text.
    if (quoteIndex != npos && quoteIndex < closeChars.size()) {
      // Only a second section splits a piece: "\"a\"\"b\"" gives "a" and "b", but x"y" stays one
      // piece, "xy", without keepQuotes.
      if (pieceHadQuote && !piece.empty()) {
        pieces.push_back(std::move(piece));
        piece.clear();
      }
      open = c;
      close = closeChars[quoteIndex];
      depth = 1;
      pieceHadQuote = true;
      if (keepQuotes) piece += c;
      continue;
    }
    piece += c;
  }
  // An empty last piece is not added here. A section left unclosed runs to the end of the text
  // inside the last piece.
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

namespace {
// Calls visit(start, length) for each word until it returns false.
template <typename Visit>
void ForEachWord(std::string_view text, std::string_view delimiters, Visit visit) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = text.find_first_not_of(delimiters, i);
    if (start == npos) return;
    size_t end = text.find_first_of(delimiters, start);
    if (end == npos) end = text.size();
    if (!visit(start, end - start)) return;
    i = end;
  }
}
}  // namespace

size_t WordCount(std::string_view text, std::string_view delimiters) {
  size_t count = 0;
  ForEachWord(text, delimiters, [&](size_t, size_t) { return ++count, true; });
  return count;
}

size_t WordPosition(size_t n, std::string_view text, std::string_view delimiters) {
  size_t found = npos;
  ForEachWord(text, delimiters, [&](size_t start, size_t) {
    // n counts down past the earlier words, so n = 0 takes the first word. When there are too few
    // words, found stays npos.
    if (n-- > 0) return true;
    found = start;
    return false;
  });
  return found;
}

std::string ExtractWord(size_t n, std::string_view text, std::string_view delimiters) {
  std::string word;
  ForEachWord(text, delimiters, [&](size_t start, size_t length) {
    if (n-- > 0) return true;
    word = text.substr(start, length);
    return false;
  });
  return word;
}

std::string GetQuotedString(std::string_view text, char quote) {
  // "\"abc" is returned untouched because one of its ends already holds the quote.
  if (!text.empty() && (text.front() == quote || text.back() == quote)) return std::string(text);
  std::string result;
  result.reserve(text.size() + 2);
  result += quote;
  result += text;
  result += quote;
  return result;
}

std::string ExtractQuotedString(std::string_view text, char quote) {
  return ExtractQuotedString(text, quote, quote);
}

std::string ExtractQuotedString(std::string_view text, char open, char close) {
  // A text that is only one quote character is returned as it is.
  if (text.size() > 1 && text.front() == open && text.back() == close) {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

namespace {
template <typename Range>
int IndexOfTextIn(std::string_view text, const Range& values) {
  int index = 0;
  for (const auto& value : values) {
    if (SameText(text, value)) return index;
    ++index;
  }
  return -1;
}
}  // namespace

int IndexOfText(std::string_view text, std::initializer_list<std::string_view> values) {
  return IndexOfTextIn(text, values);
}

int IndexOfText(std::string_view text, const TqmStrings& values) {
  return IndexOfTextIn(text, values);
}

}  // namespace qm
