#include "text/qmMessageSource.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/qmByteUtils.h"
#include "text/qmStringUtils.h"

namespace qm {

namespace {

// Under these rules a CR is a break only together with the LF after it.
bool CrNeedsLf(TqmLineBreaks breaks) {
  return breaks == TqmLineBreaks::lbLf || breaks == TqmLineBreaks::lbCrLf;
}

}  // namespace

TqmSourceBuffer::TqmSourceBuffer(TqmSourceBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

TqmSourceBuffer& TqmSourceBuffer::operator=(const TqmSourceBuffer& other) {
  if (this != &other) assign(other.view());
  return *this;
}

TqmSourceBuffer& TqmSourceBuffer::operator=(TqmSourceBuffer&& other) noexcept {
  data_ = std::move(other.data_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

namespace {

#if defined(MADV_HUGEPAGE)
constexpr size_t kLargePage = size_t{2} << 20;
// From this size on a buffer is held in 2 MB pages: a large message fills
// its buffer in one go, and that is then a few page faults, not hundreds.
constexpr size_t kLargeBuffer = 2 * kLargePage;
#endif

}  // namespace

void TqmSourceBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  // A buffer that grows does so by half at least, so that a run of messages
  // each a little larger than the last does not move every one; what is
  // never written costs address space, not memory. The room is left as it
  // is: it is written before it is read.
  capacity = std::max(capacity, capacity_ + capacity_ / 2);
#if defined(MADV_HUGEPAGE)
  // An empty buffer (the next message's) is made anew, the old one given
  // back first, so that the two are never held at once.
  if (capacity >= kLargeBuffer && size_ == 0) {
    data_.reset();
    capacity_ = 0;
    void* large = nullptr;
    if (::posix_memalign(&large, kLargePage, capacity) != 0) throw std::bad_alloc();
    data_.reset(static_cast<char*>(large));
    // Whole large pages only: the tail stays in small ones, so what is never
    // written is never resident. Advice only: a refusal leaves small pages.
    ::madvise(large, capacity & ~(kLargePage - 1), MADV_HUGEPAGE);
    capacity_ = capacity;
    return;
  }
#endif
  // realloc: a block of some size moves by remapping its pages, so what it
  // holds is not copied and the pages a run has touched stay touched.
  void* grown = std::realloc(data_.get(), capacity);
  if (grown == nullptr) throw std::bad_alloc();
  static_cast<void>(data_.release());
  data_.reset(static_cast<char*>(grown));
  capacity_ = capacity;
}

char* TqmSourceBuffer::room(size_t count) {
  if (count > capacity_ - size_) reserve(size_ + count);
  return data_.get() + size_;
}

void TqmSourceBuffer::assign(std::string_view bytes) {
  size_ = 0;
  append(bytes);
}

TqmSourceBuffer& TqmSourceBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return *this;
  std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
  size_ += bytes.size();
  return *this;
}

void TqmSourceBuffer::shrink_to_fit() {
  if (size_ == capacity_) return;
  if (size_ == 0) {
    data_.reset();
  } else if (void* fitted = std::realloc(data_.get(), size_); fitted != nullptr) {
    static_cast<void>(data_.release());
    data_.reset(static_cast<char*>(fitted));
  } else {
    return;
  }
  capacity_ = size_;
}

TqmMessageSource::TqmMessageSource(std::string_view text, TqmLineRule rule) {
  Clear(rule);
  Reserve(text.size());
  AppendBytes(text);
  EndBytes();
}

TqmMessageSource TqmMessageSource::View(const TqmMessageSource& outer, size_t first, size_t end) {
  TqmMessageSource view;
  view.outer_ = outer.outer_ ? outer.outer_ : &outer;
  view.first_ = outer.first_ + first;
  view.count_ = end - first;
  return view;
}

void TqmMessageSource::OwnLines() {
  if (!outer_) return;
  const TqmMessageSource& outer = *outer_;
  const size_t first = first_;
  outer_ = nullptr;
  buffer_.assign(outer.Lines(first, first + count_));
  starts_.resize(count_ + 1);
  for (size_t i = 0; i <= count_; ++i) starts_[i] = outer.starts_[first + i] - outer.starts_[first];
  linesHoldCrLf_ = outer.linesHoldCrLf_;
}

void TqmMessageSource::Clear(TqmLineRule rule) {
  outer_ = nullptr;
  buffer_.clear();
  starts_.assign(1, 0);
  rule_ = rule;
  openLine_ = false;
  heldCr_ = false;
  linesHoldCrLf_ = false;
}

void TqmMessageSource::Reserve(size_t bytes) {
  OwnLines();
  // A file with LF line ends grows by one CR per line of about 70 bytes.
  buffer_.reserve(bytes + bytes / 32 + 2);
  // Room for as many lines as the bytes can hold: what is never filled is
  // never touched, so it costs address space, not memory, and the index
  // is not copied as it grows. An index that must grow for the next message
  // grows by half, as the buffer does.
  const size_t lines = bytes / 2 + 2;
  if (lines > starts_.capacity()) starts_.reserve(std::max(lines, starts_.capacity() * 3 / 2));
}

void TqmMessageSource::Assign(const TqmStrings& lines) {
  Clear();
  size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 2;
  CheckSize(size);
  buffer_.reserve(size);
  starts_.reserve(lines.size() + 1);
  for (const std::string& line : lines) AppendLine(line);
}

void TqmMessageSource::CheckSize(size_t more) const {
  if (more > std::numeric_limits<uint32_t>::max() - buffer_.size()) {
    throw EqmRangeError("A message of 4 GB or more cannot be held", -1);
  }
}

void TqmMessageSource::CloseLine() {
  CheckSize(2);
  buffer_ += "\r\n";
  starts_.push_back(static_cast<uint32_t>(buffer_.size()));
  openLine_ = false;
}

void TqmMessageSource::AppendLine(std::string_view line) {
  OwnLines();
  if (heldCr_ || openLine_) EndBytes();
  if (std::memchr(line.data(), '\n', line.size()) != nullptr &&
      line.find("\r\n") != std::string_view::npos) {
    linesHoldCrLf_ = true;
  }
  CheckSize(line.size());
  buffer_.append(line);
  CloseLine();
}

void TqmMessageSource::AppendBytes(std::string_view bytes) {
  if (bytes.empty()) return;
  OwnLines();
  if (rule_.Breaks == TqmLineBreaks::lbCrLf && !heldCr_) {
    // Wire-form lines never move: the block is copied whole and indexed.
    std::memcpy(AppendRoom(bytes.size()), bytes.data(), bytes.size());
    AppendWritten(bytes.size());
    return;
  }
  if (heldCr_) {
    heldCr_ = false;
    if (!CrNeedsLf(rule_.Breaks)) {
      // The CR ended its line already; a LF right after it is its partner.
      if (bytes.front() == '\n') bytes.remove_prefix(1);
    } else if (bytes.front() == '\n') {
      CloseLine();
      bytes.remove_prefix(1);
    } else {
      buffer_ += '\r';
      openLine_ = true;
    }
  }
  CheckSize(bytes.size());
  std::string_view tail = bytes.substr(AppendWholeLines(bytes));
  if (!CrNeedsLf(rule_.Breaks)) {
    heldCr_ = tail.empty() && !bytes.empty() && bytes.back() == '\r';
  } else if (!tail.empty() && tail.back() == '\r') {
    tail.remove_suffix(1);
    heldCr_ = true;
    openLine_ = true;
  }
  if (!tail.empty()) {
    buffer_.append(tail);
    openLine_ = true;
  }
}

// Lines that end in CR LF are held as they came: a run of them is copied in
// one piece and only their starts are noted. A line with another break is
// copied up to it and given a CR LF.
size_t TqmMessageSource::AppendWholeLines(std::string_view bytes) {
  size_t start = 0;
  size_t copied = 0;
  for (;;) {
    const TqmLineBreak found = FindLineBreak(bytes, start, rule_.Breaks);
    if (found.Length == 0) break;
    start = found.Pos + found.Length;
    if (found.Length != 2 || bytes[found.Pos] != '\r') {
      CheckSize(found.Pos - copied + 2);
      buffer_.append(bytes.substr(copied, found.Pos - copied)).append("\r\n");
      copied = start;
    }
    CheckSize(start - copied);
    starts_.push_back(static_cast<uint32_t>(buffer_.size() + (start - copied)));
    openLine_ = false;
  }
  buffer_.append(bytes.substr(copied, start - copied));
  return start;
}

char* TqmMessageSource::AppendRoom(size_t size) {
  OwnLines();
  CheckSize(size);
  return buffer_.room(size);
}

// A block read in place stays where it is when its lines end in CR LF. A
// CR at its end needs no holding back: the buffer is one piece, so an LF
// at the start of the next block finds it. What the in-place reading cannot
// take (a held CR from AppendBytes, another rule, a line that needs a CR)
// is taken from there on as AppendBytes takes a block.
void TqmMessageSource::AppendWritten(size_t count) {
  if (count == 0) return;
  const size_t begin = buffer_.size();
  buffer_.grow(count);
  const bool inPlace =
      !heldCr_ && (rule_.Breaks == TqmLineBreaks::lbLf || rule_.Breaks == TqmLineBreaks::lbCrLf);
  size_t stop = begin;
  if (inPlace) {
    stop = IndexCrLfLines(begin);
    openLine_ = starts_.back() < stop;
    if (stop == buffer_.size()) return;
  }
  const std::string rest(buffer_.data() + stop, buffer_.size() - stop);
  buffer_.truncate(stop);
  AppendBytes(rest);
}

namespace {

#if defined(__SSE2__)
// The LFs of the 64 octets at p, as one bit each.
uint64_t LfMask64(const char* p) {
  const __m128i newline = _mm_set1_epi8('\n');
  uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    mask |= static_cast<uint64_t>(
                static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, newline))))
            << (16 * i);
  }
  return mask;
}
#endif

}  // namespace

size_t TqmMessageSource::IndexCrLfLines(size_t from) {
  const char* const data = buffer_.data();
  const size_t end = buffer_.size();
  const bool lfBreaks = rule_.Breaks == TqmLineBreaks::lbLf;
  // False at an LF that is a break without its CR.
  const auto atLf = [&](size_t lf) {
    if (lf > 0 && data[lf - 1] == '\r') {
      starts_.push_back(static_cast<uint32_t>(lf + 1));
      return true;
    }
    return !lfBreaks;
  };
  size_t at = from;
#if defined(__SSE2__)
  // 64 octets at a time: a line of mail is about that long.
  for (; at + 64 <= end; at += 64) {
    for (uint64_t mask = LfMask64(data + at); mask != 0; mask &= mask - 1) {
      const size_t lf = at + static_cast<size_t>(__builtin_ctzll(mask));
      if (!atLf(lf)) return lf;
    }
  }
#endif
  for (; at < end; ++at) {
    if (data[at] == '\n' && !atLf(at)) return at;
  }
  return end;
}

void TqmMessageSource::EndBytes() {
  OwnLines();
  if (heldCr_ && CrNeedsLf(rule_.Breaks)) {
    buffer_ += '\r';
    openLine_ = true;
  }
  heldCr_ = false;
  if (openLine_ || rule_.KeepEmptyLast) CloseLine();
}

void TqmMessageSource::Truncate(size_t lineCount) {
  EndBytes();
  if (lineCount >= LineCount()) return;
  buffer_.truncate(starts_[lineCount]);
  buffer_.shrink_to_fit();
  starts_.resize(lineCount + 1);
  starts_.shrink_to_fit();
}

TqmStrings TqmMessageSource::ToStrings() const {
  TqmStrings lines;
  lines.reserve(LineCount());
  for (size_t i = 0; i < LineCount(); ++i) lines.emplace_back(Line(i));
  return lines;
}

bool TqmMessageSource::operator==(const TqmStrings& lines) const {
  if (lines.size() != LineCount()) return false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Line(i) != lines[i]) return false;
  }
  return true;
}

}  // namespace qm
