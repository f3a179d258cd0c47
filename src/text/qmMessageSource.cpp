#include "text/qmMessageSource.h"

#include <cstring>
#include <limits>

#include "text/qmByteUtils.h"
#include "text/qmStringUtils.h"

namespace qm {

namespace {

// Under these rules a CR is a break only together with the LF after it.
bool CrNeedsLf(TqmLineBreaks breaks) {
  return breaks == TqmLineBreaks::lbLf || breaks == TqmLineBreaks::lbCrLf;
}

}  // namespace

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
  // is not copied as it grows.
  starts_.reserve(bytes / 2 + 2);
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
  buffer_.resize(starts_[lineCount]);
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
