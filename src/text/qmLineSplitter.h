#pragma once

// The one line splitter. Texts reach us with different line ends: message
// files with LF or CR LF, MIME text with any of CR LF, CR or LF, encoded
// header items joined by CR LF. Each caller names its rule instead of
// writing its own loop.

#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/qmStringUtils.h"

namespace qm {

// What ends a line.
enum class TqmLineBreaks {
  lbCrOrLf,       // CR LF, a lone CR or a lone LF
  lbCrOrLfOrNul,  // as lbCrOrLf, and a NUL too (text read from a stream)
  lbLf,           // LF, and one CR right before it is dropped; a lone CR is text
  lbCrLf,         // CR LF only; a lone CR or LF is text
};

// A splitting rule: the breaks, and whether a break at the very end of the
// text adds an empty last line (and an empty text gives one empty line).
struct TqmLineRule {
  TqmLineBreaks Breaks;
  bool KeepEmptyLast;
};

// Lines of a text list or MIME text: "a\r\nb\n" gives a, b.
inline constexpr TqmLineRule lrTextLines{TqmLineBreaks::lbCrOrLf, false};
// Lines of a text read from a stream, where a NUL ends a line too.
inline constexpr TqmLineRule lrStreamText{TqmLineBreaks::lbCrOrLfOrNul, false};
// Lines of a message file on disk: LF or CR LF; a lone CR stays in the line.
inline constexpr TqmLineRule lrFileLines{TqmLineBreaks::lbLf, false};
// Lines of a message as a mail server sends it: CR LF only; a lone CR or LF
// is part of the line, as the sender wrote it.
inline constexpr TqmLineRule lrWireLines{TqmLineBreaks::lbCrLf, false};
// Pieces joined by CR LF: "a\r\n" gives a and an empty piece.
inline constexpr TqmLineRule lrCrLfPieces{TqmLineBreaks::lbCrLf, true};
// Lines of a field's text, every break counted: "a\r\n" gives a and an empty line.
inline constexpr TqmLineRule lrFieldLines{TqmLineBreaks::lbCrOrLf, true};

// Position of the next break in text at or after from, and its length (0
// when there is none: the position is then text.size()).
struct TqmLineBreak {
  size_t Pos;
  size_t Length;
};

inline TqmLineBreak FindLineBreak(std::string_view text, size_t from, TqmLineBreaks breaks) {
  const char* const begin = text.data();
  const size_t size = text.size();
  switch (breaks) {
    case TqmLineBreaks::lbLf: {
      const void* lf = from < size ? std::memchr(begin + from, '\n', size - from) : nullptr;
      if (lf == nullptr) return {size, 0};
      const auto pos = static_cast<size_t>(static_cast<const char*>(lf) - begin);
      if (pos > from && begin[pos - 1] == '\r') return {pos - 1, 2};
      return {pos, 1};
    }
    case TqmLineBreaks::lbCrLf: {
      const size_t pos = text.find("\r\n", from);
      return pos == std::string_view::npos ? TqmLineBreak{size, 0} : TqmLineBreak{pos, 2};
    }
    case TqmLineBreaks::lbCrOrLf:
    case TqmLineBreaks::lbCrOrLfOrNul: {
      const bool nul = breaks == TqmLineBreaks::lbCrOrLfOrNul;
      size_t i = from;
#if defined(__SSE2__)
      // Sixteen characters at a time up to the first that may end a line.
      const __m128i cr = _mm_set1_epi8('\r');
      const __m128i lf = _mm_set1_epi8('\n');
      const __m128i zero = _mm_setzero_si128();
      for (; i + 16 <= size; i += 16) {
        const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + i));
        __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(chars, cr), _mm_cmpeq_epi8(chars, lf));
        if (nul) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chars, zero));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) {
          i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
          break;
        }
      }
#endif
      for (; i < size; ++i) {
        const char c = begin[i];
        if (c == '\n' || (nul && c == '\0')) return {i, 1};
        if (c == '\r') return {i, i + 1 < size && begin[i + 1] == '\n' ? size_t{2} : size_t{1}};
      }
      return {size, 0};
    }
  }
  return {size, 0};
}

// Calls onLine(line) for each line of text that a break ends, in order;
// returns where the rest starts (the unended last line; text.size() when the
// text ends with a break).
template <class OnLine>
size_t ForEachLine(std::string_view text, TqmLineBreaks breaks, OnLine&& onLine) {
  size_t start = 0;
  for (;;) {
    const TqmLineBreak found = FindLineBreak(text, start, breaks);
    if (found.Length == 0) return start;
    onLine(text.substr(start, found.Pos - start));
    start = found.Pos + found.Length;
  }
}

// Appends the lines of text by rule.
inline void AppendLines(std::string_view text, TqmLineRule rule, TqmStrings& lines) {
  const size_t rest =
      ForEachLine(text, rule.Breaks, [&lines](std::string_view line) { lines.emplace_back(line); });
  if (rest < text.size() || rule.KeepEmptyLast) lines.emplace_back(text.substr(rest));
}

inline TqmStrings SplitLines(std::string_view text, TqmLineRule rule) {
  TqmStrings lines;
  AppendLines(text, rule, lines);
  return lines;
}

}  // namespace qm
