#include "dkim/qmDkimCanonicalizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "dkim/qmDkimUtils.h"
#include "text/qmStringUtils.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

namespace qm {

namespace {

constexpr size_t kBodyChunk = 2 * 1024;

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
  const std::string_view first = list.Line(list.GetFieldStart(fieldIndex));
  return first.substr(std::min(first.size(), list.GetFieldName(fieldIndex).size() + 1));
}

bool IsBlank(char c) { return kReducibleBlank[static_cast<unsigned char>(c)] != 0; }

}  // namespace

// Where the canonical body goes: pieces of the source long enough to be
// worth a call of their own go to the sink as they are; short pieces and
// rewritten text gather in one chunk buffer. Everything is cut at the limit.
class TqmDkimBodyOutput {
 public:
  TqmDkimBodyOutput(const TqmDkimBodySink& sink, int64_t limit)
      : sink_(sink), remaining_(limit), buffer_(kBodyChunk) {}

  // True once the limit is reached: nothing more is wanted.
  bool Full() const { return remaining_ == 0; }
  void Copy(std::string_view piece) {
    // An empty view may hold no pointer at all, which memcpy must not get.
    if (piece.empty()) return;
    if (piece.size() >= kDirectPiece) {
      Flush();
      Emit(piece);
      return;
    }
    if (used_ + piece.size() > buffer_.size()) Flush();
    std::memcpy(buffer_.data() + used_, piece.data(), piece.size());
    used_ += piece.size();
  }
  // Room for size characters, to be written in place and then committed.
  char* Reserve(size_t size) {
    if (used_ + size > buffer_.size()) {
      Flush();
      if (size > buffer_.size()) buffer_.resize(size);
    }
    return buffer_.data() + used_;
  }
  void Commit(size_t size) { used_ += size; }
  void Flush() {
    if (used_ > 0) Emit({buffer_.data(), used_});
    used_ = 0;
  }

 private:
  // Pieces shorter than this are copied: a hash call costs more than a copy.
  static constexpr size_t kDirectPiece = 512;

  void Emit(std::string_view piece) {
    if (remaining_ < 0) {
      sink_(piece);
      return;
    }
    const auto count = static_cast<size_t>(std::min<int64_t>(remaining_, piece.size()));
    if (count > 0) sink_(piece.substr(0, count));
    remaining_ -= static_cast<int64_t>(count);
  }

  const TqmDkimBodySink& sink_;
  int64_t remaining_;
  std::vector<char> buffer_;
  size_t used_ = 0;
};

namespace {

// The next place at or after p where relaxed canonicalization changes the
// text: a TAB, or a blank followed by a blank, a TAB or a CR. Such a place
// starts a run of blanks (the scan starts outside one). end if none.
const char* NextRelaxedChange(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i cr = _mm_set1_epi8('\r');
  // 17 bytes readable: the character after each of the 16 is looked at too.
  while (end - p > 16) {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i nextBlankOrCr =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, blank), _mm_cmpeq_epi8(next, tab)),
                     _mm_cmpeq_epi8(next, cr));
    const __m128i change = _mm_or_si128(_mm_cmpeq_epi8(chars, tab),
                                        _mm_and_si128(_mm_cmpeq_epi8(chars, blank), nextBlankOrCr));
    const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(change));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    if (*p == '\t') return p;
    if (*p == ' ' && p + 1 < end && (p[1] == ' ' || p[1] == '\t' || p[1] == '\r')) return p;
  }
  return end;
}

// One run of blanks at p, whose first blank nothing was written for yet:
// one blank, or nothing when a CR LF follows the run. Returns the run's end.
const char* WriteRelaxedRun(const char* p, const char* end, TqmDkimBodyOutput& out) {
  const char* run = p;
  while (run < end && IsBlank(*run)) ++run;
  if (!(end - run >= 2 && run[0] == '\r' && run[1] == '\n')) out.Copy(" ");
  return run;
}

#if defined(__x86_64__) || defined(__i386__)
// For an 8-bit keep mask, the indexes of its set bits packed to the front:
// a shuffle that moves the kept bytes of eight together.
constexpr std::array<uint64_t, 256> kPackShuffles = [] {
  std::array<uint64_t, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    uint64_t shuffle = 0;
    int kept = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (mask & (1u << bit)) shuffle |= uint64_t{bit} << (8 * kept++);
    }
    table[mask] = shuffle;
  }
  return table;
}();

// Relaxed text from p on, sixteen characters a step, while the steps find
// something to change: a run of blanks keeps its first blank (a TAB becomes
// a blank) and a run before a CR LF goes whole, found within a window of 32
// characters. Stops after a stretch without changes, outside a run, or
// where a run may reach beyond the window (the caller handles that one).
// Returns where it stopped.
__attribute__((target("ssse3,popcnt"))) const char* WriteRelaxedSteps(const char* p,
                                                                      const char* end,
                                                                      TqmDkimBodyOutput& out) {
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  constexpr int kUnchangedSteps = 16;
  // Output goes to a span of the chunk buffer taken at once: the loop keeps
  // its place in a register instead of in the buffer's bookkeeping.
  constexpr size_t kSpan = 1024;
  char* const spanStart = out.Reserve(kSpan);
  char* dest = spanStart;
  char* const spanEnd = spanStart + kSpan - 16;
  uint32_t previousBlank = 0;
  int unchangedSteps = 0;
  auto movemask = [](__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); };
  while (end - p >= 33 && dest <= spanEnd) {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ahead = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i tabs = _mm_cmpeq_epi8(chars, tab);
    const uint32_t tabMask = movemask(tabs);
    const uint32_t blanks =
        tabMask | movemask(_mm_cmpeq_epi8(chars, blank)) |
        (movemask(_mm_or_si128(_mm_cmpeq_epi8(ahead, blank), _mm_cmpeq_epi8(ahead, tab))) << 16);
    // A run that may go on past the window is left to the caller.
    if ((blanks >> 15) == 0x1FFFF) break;
    const uint32_t crs =
        movemask(_mm_cmpeq_epi8(chars, cr)) | (movemask(_mm_cmpeq_epi8(ahead, cr)) << 16);
    const uint32_t lfs =
        movemask(_mm_cmpeq_epi8(chars, lf)) | (movemask(_mm_cmpeq_epi8(ahead, lf)) << 16);
    // Where a CR LF starts; the LF of the last CR is the character after the window.
    const uint32_t lineEnds = crs & ((lfs >> 1) | (p[32] == '\n' ? 0x80000000u : 0));
    // Blanks of runs that a CR LF follows: seeded before the CR, spread back.
    uint32_t trailing = blanks & (lineEnds >> 1);
    for (uint32_t spread = trailing; spread != 0;) {
      spread = blanks & (spread >> 1) & ~trailing;
      trailing |= spread;
    }
    const uint32_t ownBlanks = blanks & 0xFFFF;
    const uint32_t dropped = ((ownBlanks & ((ownBlanks << 1) | previousBlank)) | trailing) & 0xFFFF;
    // After a stretch without changes the caller's scan takes over, which
    // sends long unchanged text straight on.
    unchangedSteps = dropped == 0 && tabMask == 0 ? unchangedSteps + 1 : 0;
    if (unchangedSteps > kUnchangedSteps && previousBlank == 0 && (ownBlanks >> 15) == 0) break;
    const __m128i text = _mm_or_si128(_mm_andnot_si128(tabs, chars), _mm_and_si128(tabs, blank));
    const uint32_t keep = ~dropped & 0xFFFF;
    if (keep == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dest), text);
      dest += 16;
    } else {
      const __m128i low = _mm_shuffle_epi8(
          text, _mm_cvtsi64_si128(static_cast<long long>(kPackShuffles[keep & 0xFF])));
      const __m128i high =
          _mm_shuffle_epi8(_mm_srli_si128(text, 8),
                           _mm_cvtsi64_si128(static_cast<long long>(kPackShuffles[keep >> 8])));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dest), low);
      dest += __builtin_popcount(keep & 0xFF);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dest), high);
      dest += __builtin_popcount(keep >> 8);
    }
    previousBlank = ownBlanks >> 15;
    p += 16;
  }
  out.Commit(static_cast<size_t>(dest - spanStart));
  if (previousBlank) {
    // The step before ended inside a run whose first blank it wrote or
    // dropped with the rest: the remainder goes too.
    while (p < end && IsBlank(*p)) ++p;
  }
  return p;
}

bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
  return has;
}
#endif

}  // namespace

std::string TqmDkimCanonicalizer::CanonicalizeBodyLine(std::string_view line) const {
  std::string result(line.size() + 1, '\0');
  result.resize(WriteBodyLine(line, result.data()));
  return result;
}

std::string TqmDkimCanonicalizer::CanonicalizeBody(const TqmMessageSource& source) const {
  std::string result;
  WriteBody(source, BodyStart(source), -1, [&result](std::string_view piece) { result += piece; });
  return result;
}

std::string TqmDkimCanonicalizer::CanonicalizeBody(const TqmStrings& lines) const {
  return CanonicalizeBody(TqmMessageSource(lines));
}

std::string TqmDkimCanonicalizer::CanonicalizeHeaders(const TqmMessageSource& source,
                                                      const TqmStrings& names) const {
  TqmDkimHeaderFieldList list;
  list.Parse(0, source);
  std::string result;
  for (const std::string& name : names) {
    const int index = list.GetNextFieldIndex(name);
    if (index >= 0) result += CanonicalizeField(list, index);
  }
  return result;
}

std::string TqmDkimCanonicalizer::CanonicalizeHeaders(const TqmStrings& lines,
                                                      const TqmStrings& names) const {
  return CanonicalizeHeaders(TqmMessageSource(lines), names);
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

namespace {
template <class Lines>
size_t FindBodyStart(const Lines& lines) {
  size_t headerEnd = 0;
  while (headerEnd < lines.size() && !std::string_view(lines[headerEnd]).empty()) ++headerEnd;
  return headerEnd > 0 ? headerEnd + 1 : 0;
}
}  // namespace

size_t TqmDkimCanonicalizer::BodyStart(const TqmMessageSource& source) {
  return FindBodyStart(source);
}

size_t TqmDkimCanonicalizer::BodyStart(const TqmStrings& lines) { return FindBodyStart(lines); }

void TqmDkimCanonicalizer::WriteBody(const TqmMessageSource& source, size_t bodyStart,
                                     int64_t limit, const TqmDkimBodySink& sink) const {
  if (limit == 0) return;
  TqmDkimBodyOutput out(sink, limit);
  // Empty lines at the end are dropped: the body ends after the last line
  // that keeps some text.
  size_t end = source.LineCount();
  while (end > bodyStart && IsEmptyBodyLine(source[end - 1])) --end;
  if (end > bodyStart)
    WriteBodyLines(source, bodyStart, end, out);
  else
    out.Copy(EmptyBody());
  out.Flush();
}

void TqmDkimCanonicalizer::WriteBody(const TqmStrings& lines, size_t bodyStart, int64_t limit,
                                     const TqmDkimBodySink& sink) const {
  WriteBody(TqmMessageSource(lines), bodyStart, limit, sink);
}

std::string TqmDkimSimpleCanonicalizer::CanonicalizeHeaderValue(const TqmHeaderFieldList& list,
                                                                int fieldIndex) const {
  if (list.GetFieldStart(fieldIndex) < 0) return {};
  std::string result(FirstLineValue(list, fieldIndex));
  result += "\r\n";
  const int end = list.GetFieldEnd(fieldIndex);
  for (int i = list.GetFieldStart(fieldIndex) + 1; i <= end; ++i) {
    result += list.Line(i);
    result += "\r\n";
  }
  return result;
}

void TqmDkimSimpleCanonicalizer::WriteBodyLines(const TqmMessageSource& source, size_t first,
                                                size_t end, TqmDkimBodyOutput& out) const {
  out.Copy(source.Lines(first, end));
}

std::string TqmDkimSimpleCanonicalizer::CanonicalizeHeaderName(std::string_view name) const {
  return std::string(name);
}

size_t TqmDkimSimpleCanonicalizer::WriteBodyLine(std::string_view line, char* dest) const {
  if (!line.empty()) std::memcpy(dest, line.data(), line.size());
  return line.size();
}

std::string TqmDkimRelaxedCanonicalizer::CanonicalizeHeaderValue(const TqmHeaderFieldList& list,
                                                                 int fieldIndex) const {
  if (list.GetFieldStart(fieldIndex) < 0) return {};
  std::string unfolded(FirstLineValue(list, fieldIndex));
  const int end = list.GetFieldEnd(fieldIndex);
  for (int i = list.GetFieldStart(fieldIndex) + 1; i <= end; ++i) unfolded += list.Line(i);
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

bool TqmDkimRelaxedCanonicalizer::IsEmptyBodyLine(std::string_view line) const {
  return std::all_of(line.begin(), line.end(), IsBlank);
}

// The lines are read as one text in wire form. Between two changes the text
// goes out as it stands; at a change, a run of blanks becomes one blank, or
// nothing when a line break follows it.
void TqmDkimRelaxedCanonicalizer::WriteBodyLines(const TqmMessageSource& source, size_t first,
                                                 size_t end, TqmDkimBodyOutput& out) const {
  if (source.LinesHoldCrLf()) {
    // A CR LF inside a line is text, not a line end: line by line then.
    for (size_t i = first; i < end && !out.Full(); ++i) {
      const std::string_view line = source[i];
      char* dest = out.Reserve(line.size() + 3);
      size_t length = WriteBodyLine(line, dest);
      dest[length++] = '\r';
      dest[length++] = '\n';
      out.Commit(length);
    }
    return;
  }
  const std::string_view text = source.Lines(first, end);
  const char* const stop = text.data() + text.size();
  const char* p = text.data();
  while (p < stop && !out.Full()) {
    // Unchanged text goes out as it stands, straight from the source when
    // the stretch is long.
    const char* change = NextRelaxedChange(p, stop);
    out.Copy({p, static_cast<size_t>(change - p)});
    p = change;
    if (p == stop) break;
#if defined(__x86_64__) || defined(__i386__)
    if (HasSsse3()) {
      const char* next = WriteRelaxedSteps(p, stop, out);
      if (next != p) {
        p = next;
        continue;
      }
    }
#endif
    p = WriteRelaxedRun(p, stop, out);
  }
}

}  // namespace qm
