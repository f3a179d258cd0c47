#include "dkim/qmDkimCanonicalizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "dkim/qmDkimUtils.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm {

namespace {

constexpr size_t kBodyChunk = 64 * 1024;

// TAB and blank: the characters that relaxed canonicalization reduces to
// one blank and trims. A bare CR or LF inside a line, or any other control
// character, is text and stays.
constexpr std::array<uint8_t, 256> kReducibleBlank = [] {
  std::array<uint8_t, 256> table{};
  table['\t'] = table[' '] = 1;
  return table;
}();

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && kReducibleBlank[static_cast<unsigned char>(text.front())]) {
    text.remove_prefix(1);
  }
  while (!text.empty() && kReducibleBlank[static_cast<unsigned char>(text.back())]) {
    text.remove_suffix(1);
  }
  return text;
}

// One character of a blank reduction: a blank that starts a run is written
// as a blank, the others of the run are written over.
inline void ReduceOne(char c, char*& out, uint32_t& previousBlank) {
  const uint32_t blank = kReducibleBlank[static_cast<unsigned char>(c)];
  *out = blank ? ' ' : c;
  out += (blank & previousBlank) ^ 1;
  previousBlank = blank;
}

// A run of blanks becomes one blank, written where the run starts; a run at
// the end is taken back. Sixteen characters at a time are copied up to the
// first one that needs work (a control character, or a blank after a
// blank), which goes by hand: mail text is mostly words and single blanks.
// dest needs room for text.size() + 1 characters.
size_t WriteReducedBlanks(std::string_view text, char* dest) {
  const char* in = text.data();
  const char* const end = in + text.size();
  char* out = dest;
  uint32_t previousBlank = 0;
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  while (end - in >= 16) {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const auto blanks = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chars, blank)));
    const auto controls = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(chars, lastControl), chars)));
    const uint32_t work = controls | (blanks & ((blanks << 1) | previousBlank));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
    if (work == 0) {
      in += 16;
      out += 16;
      previousBlank = blanks >> 15;
      continue;
    }
    const int clean = std::countr_zero(work);
    if (clean > 0) previousBlank = (blanks >> (clean - 1)) & 1;
    in += clean;
    out += clean;
    ReduceOne(*in++, out, previousBlank);
  }
#endif
  while (in < end) ReduceOne(*in++, out, previousBlank);
  if (previousBlank) --out;
  return static_cast<size_t>(out - dest);
}

// The field's first line without its name and colon.
std::string_view FirstLineValue(const TqmHeaderFieldList& list, int fieldIndex) {
  const std::string_view first = (*list.Source())[list.GetFieldStart(fieldIndex)];
  return first.substr(std::min(first.size(), list.GetFieldName(fieldIndex).size() + 1));
}

}  // namespace

std::string TqmDkimCanonicalizer::CanonicalizeBodyLine(std::string_view line) const {
  std::string result(line.size() + 1, '\0');
  result.resize(WriteBodyLine(line, result.data()));
  return result;
}

std::string TqmDkimCanonicalizer::CanonicalizeBody(const TqmStrings& lines) const {
  std::string result;
  WriteBody(lines, BodyStart(lines), -1, [&result](std::string_view piece) { result += piece; });
  return result;
}

std::string TqmDkimCanonicalizer::CanonicalizeHeaders(const TqmStrings& lines,
                                                      const TqmStrings& names) const {
  TqmDkimHeaderFieldList list;
  list.ParseReadOnly(lines);
  std::string result;
  for (const std::string& name : names) {
    const int index = list.GetNextFieldIndex(name);
    if (index >= 0) result += CanonicalizeField(list, index);
  }
  return result;
}

std::string TqmDkimCanonicalizer::CanonicalizeHeader(const TqmStrings& lines,
                                                     std::string_view name) const {
  return CanonicalizeHeaders(lines, TqmStrings{std::string(name)});
}

std::string TqmDkimCanonicalizer::CanonicalizeField(const TqmHeaderFieldList& list,
                                                    int fieldIndex) const {
  return CanonicalizeHeaderName(list.GetFieldName(fieldIndex)) + ":" +
         CanonicalizeHeaderValue(list, fieldIndex);
}

size_t TqmDkimCanonicalizer::BodyStart(const TqmStrings& lines) {
  const auto end = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.empty(); });
  const auto headerEnd = static_cast<size_t>(end - lines.begin());
  return headerEnd > 0 ? headerEnd + 1 : 0;
}

void TqmDkimCanonicalizer::WriteBody(const TqmStrings& lines, size_t bodyStart, int64_t limit,
                                     const TqmDkimBodySink& sink) const {
  int64_t remaining = limit;
  // Hands a piece on, cut at the limit; false once the limit is reached.
  auto emit = [&](std::string_view piece) {
    if (remaining < 0) {
      if (!piece.empty()) sink(piece);
      return true;
    }
    const auto count = static_cast<size_t>(std::min<int64_t>(remaining, piece.size()));
    if (count > 0) sink(piece.substr(0, count));
    remaining -= static_cast<int64_t>(count);
    return remaining > 0;
  };
  auto emitLineBreaks = [&](size_t count) {
    static constexpr std::string_view kBreaks =
        "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n";
    for (; count > 0; count -= std::min(count, kBreaks.size() / 2)) {
      if (!emit(kBreaks.substr(0, 2 * std::min(count, kBreaks.size() / 2)))) return false;
    }
    return true;
  };
  if (limit == 0) return;

  // Canonical lines are gathered in one buffer and handed on a chunk at a
  // time; empty lines are held back until a non-empty line follows, so the
  // ones at the end are never written.
  std::vector<char> buffer(2 * kBodyChunk);
  size_t used = 0;
  size_t heldEmptyLines = 0;
  bool anyLine = false;
  for (size_t i = bodyStart; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (used + line.size() + 3 > buffer.size()) {
      if (!emit({buffer.data(), used})) return;
      used = 0;
      if (line.size() + 3 > buffer.size()) buffer.resize(line.size() + 3);
    }
    const size_t length = WriteBodyLine(line, buffer.data() + used);
    if (length == 0) {
      ++heldEmptyLines;
      continue;
    }
    if (heldEmptyLines > 0) {
      const size_t breaks = 2 * heldEmptyLines;
      if (used + breaks + length + 2 <= buffer.size()) {
        std::memmove(buffer.data() + used + breaks, buffer.data() + used, length);
        for (size_t k = 0; k < breaks; k += 2) {
          buffer[used + k] = '\r';
          buffer[used + k + 1] = '\n';
        }
        used += breaks;
      } else {
        if (!emit({buffer.data(), used}) || !emitLineBreaks(heldEmptyLines)) return;
        std::memmove(buffer.data(), buffer.data() + used, length);
        used = 0;
      }
      heldEmptyLines = 0;
    }
    used += length;
    buffer[used++] = '\r';
    buffer[used++] = '\n';
    anyLine = true;
    if (used >= kBodyChunk) {
      if (!emit({buffer.data(), used})) return;
      used = 0;
    }
  }
  emit(anyLine ? std::string_view(buffer.data(), used) : EmptyBody());
}

std::string TqmDkimSimpleCanonicalizer::CanonicalizeHeaderValue(const TqmHeaderFieldList& list,
                                                                int fieldIndex) const {
  if (list.GetFieldStart(fieldIndex) < 0) return {};
  const TqmStrings& lines = *list.Source();
  std::string result(FirstLineValue(list, fieldIndex));
  result += "\r\n";
  const int end = list.GetFieldEnd(fieldIndex);
  for (int i = list.GetFieldStart(fieldIndex) + 1; i <= end; ++i) {
    result += lines[i];
    result += "\r\n";
  }
  return result;
}

std::string TqmDkimSimpleCanonicalizer::CanonicalizeHeaderName(std::string_view name) const {
  return std::string(name);
}

size_t TqmDkimSimpleCanonicalizer::WriteBodyLine(std::string_view line, char* dest) const {
  std::memcpy(dest, line.data(), line.size());
  return line.size();
}

std::string TqmDkimRelaxedCanonicalizer::CanonicalizeHeaderValue(const TqmHeaderFieldList& list,
                                                                 int fieldIndex) const {
  if (list.GetFieldStart(fieldIndex) < 0) return {};
  const TqmStrings& lines = *list.Source();
  std::string unfolded(FirstLineValue(list, fieldIndex));
  const int end = list.GetFieldEnd(fieldIndex);
  for (int i = list.GetFieldStart(fieldIndex) + 1; i <= end; ++i) unfolded += lines[i];
  std::string joined(TrimBlanks(unfolded));
  for (size_t at = joined.find("\r\n"); at != std::string::npos; at = joined.find("\r\n", at)) {
    joined.erase(at, 2);
  }
  std::string result(joined.size() + 1, '\0');
  result.resize(WriteReducedBlanks(joined, result.data()));
  result += "\r\n";
  return result;
}

std::string TqmDkimRelaxedCanonicalizer::CanonicalizeHeaderName(std::string_view name) const {
  return LowerCase(TrimView(name));
}

size_t TqmDkimRelaxedCanonicalizer::WriteBodyLine(std::string_view line, char* dest) const {
  return WriteReducedBlanks(line, dest);
}

}  // namespace qm
