#include "dkim/qmDkimCanonicalizer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "dkim/qmDkimUtils.h"

namespace qm {

namespace {

constexpr size_t kBodyChunk = 64 * 1024;

// TAB, LF, CR and blank: the characters that relaxed canonicalization
// reduces to one blank.
constexpr std::array<bool, 256> kReducibleBlank = [] {
  std::array<bool, 256> table{};
  table['\t'] = table['\n'] = table['\r'] = table[' '] = true;
  return table;
}();

bool IsReducibleBlank(char c) { return kReducibleBlank[static_cast<unsigned char>(c)]; }

// A run of blanks becomes one blank when more text follows it and goes when
// it ends the text.
void AppendReducedBlanks(std::string_view text, std::string& out) {
  const size_t mark = out.size();
  out.resize(mark + text.size());
  char* dest = out.data() + mark;
  bool pendingBlank = false;
  for (char c : text) {
    if (IsReducibleBlank(c)) {
      pendingBlank = true;
    } else {
      if (pendingBlank) *dest++ = ' ';
      pendingBlank = false;
      *dest++ = c;
    }
  }
  out.resize(static_cast<size_t>(dest - out.data()));
}

// The field's first line without its name and colon.
std::string_view FirstLineValue(const TqmHeaderFieldList& list, int fieldIndex) {
  const std::string_view first = (*list.Source())[list.GetFieldStart(fieldIndex)];
  return first.substr(std::min(first.size(), list.GetFieldName(fieldIndex).size() + 1));
}

}  // namespace

std::string TqmDkimCanonicalizer::CanonicalizeBodyLine(std::string_view line) const {
  std::string result;
  AppendBodyLine(line, result);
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
  if (limit == 0) return;

  std::string chunk;
  chunk.reserve(kBodyChunk + 1024);
  size_t heldEmptyLines = 0;
  bool anyLine = false;
  for (size_t i = bodyStart; i < lines.size(); ++i) {
    const size_t mark = chunk.size();
    AppendBodyLine(lines[i], chunk);
    const size_t length = chunk.size() - mark;
    if (length == 0) {
      ++heldEmptyLines;  // written only if a non-empty line follows
      continue;
    }
    if (heldEmptyLines > 0) {
      const size_t breaks = 2 * heldEmptyLines;
      chunk.resize(chunk.size() + breaks);
      std::memmove(chunk.data() + mark + breaks, chunk.data() + mark, length);
      for (size_t k = 0; k < breaks; k += 2) {
        chunk[mark + k] = '\r';
        chunk[mark + k + 1] = '\n';
      }
      heldEmptyLines = 0;
    }
    chunk += "\r\n";
    anyLine = true;
    if (chunk.size() >= kBodyChunk) {
      if (!emit(chunk)) return;
      chunk.clear();
    }
  }
  emit(anyLine ? std::string_view(chunk) : EmptyBody());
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

void TqmDkimSimpleCanonicalizer::AppendBodyLine(std::string_view line, std::string& out) const {
  out.append(line);
}

std::string TqmDkimRelaxedCanonicalizer::CanonicalizeHeaderValue(const TqmHeaderFieldList& list,
                                                                 int fieldIndex) const {
  if (list.GetFieldStart(fieldIndex) < 0) return {};
  const TqmStrings& lines = *list.Source();
  std::string unfolded(FirstLineValue(list, fieldIndex));
  const int end = list.GetFieldEnd(fieldIndex);
  for (int i = list.GetFieldStart(fieldIndex) + 1; i <= end; ++i) unfolded += lines[i];
  std::string joined(TrimView(unfolded));
  for (size_t at = joined.find("\r\n"); at != std::string::npos; at = joined.find("\r\n", at)) {
    joined.erase(at, 2);
  }
  std::string result;
  AppendReducedBlanks(joined, result);
  result += "\r\n";
  return result;
}

std::string TqmDkimRelaxedCanonicalizer::CanonicalizeHeaderName(std::string_view name) const {
  return LowerCase(TrimView(name));
}

void TqmDkimRelaxedCanonicalizer::AppendBodyLine(std::string_view line, std::string& out) const {
  AppendReducedBlanks(line, out);
}

}  // namespace qm
