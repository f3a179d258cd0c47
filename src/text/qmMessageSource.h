#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/qmLineSplitter.h"
#include "text/qmStringUtils.h"

namespace qm {

// The octets of a message source: grows as a string does, except that the
// room it adds for a reader to fill is left as it is, not cleared first.
class TqmSourceBuffer {
 public:
  TqmSourceBuffer() = default;
  TqmSourceBuffer(const TqmSourceBuffer& other) { assign(other.view()); }
  TqmSourceBuffer(TqmSourceBuffer&& other) noexcept;
  TqmSourceBuffer& operator=(const TqmSourceBuffer& other);
  TqmSourceBuffer& operator=(TqmSourceBuffer&& other) noexcept;

  // Never null, as a string's data is not: an empty view still points.
  const char* data() const noexcept { return data_ ? data_.get() : &kNothing; }
  size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data(), size_}; }
  void clear() noexcept { size_ = 0; }
  void reserve(size_t capacity);
  void assign(std::string_view bytes);
  TqmSourceBuffer& append(std::string_view bytes);
  TqmSourceBuffer& operator+=(std::string_view bytes) { return append(bytes); }
  TqmSourceBuffer& operator+=(char c) { return append({&c, 1}); }
  // Keeps the first size octets (size <= size()).
  void truncate(size_t size) noexcept { size_ = size; }
  void shrink_to_fit();
  // Room for count more octets after the last, left as it is; grow(n) then
  // takes the first n of them in.
  char* room(size_t count);
  void grow(size_t count) noexcept { size_ += count; }

 private:
  struct TqmFree {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  static constexpr char kNothing = '\0';
  std::unique_ptr<char, TqmFree> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The source of one message, read once into one buffer: every line is kept
// followed by CR LF, whatever end it arrived with, and an index holds where
// each line starts. Lines are handed out as views into the buffer, so a run
// of lines is also one contiguous piece of wire-form text: a body part's
// data or a DKIM body is read straight from here, not copied line by line.
// The header lists bind to a source read-only (TqmHeaderFieldList::Parse).
//
// Filling, by whoever receives the message:
// - a file or a socket that delivers blocks: AppendBytes(block) per block
//   (a line or a CR LF cut between two blocks joins up), then EndBytes();
//   or, read straight into the source, AppendRoom(n), a read into it and
//   AppendWritten(got) per block;
// - a reader that already has the lines, such as the POP3 multi-line reply
//   reader after it has removed the dot-stuffing and stopped at the final
//   ".": AppendLine(line) per line, without its terminator;
// - a line list: Assign(lines).
// Clear() empties the source and keeps its buffers for the next message, so
// a mailbox run reuses one source. Views stay valid until the next change.
//
// A view (View(outer, first, end)) reads a run of another source's lines in
// place, as a nested MIME part reads its parent's: nothing is copied, and
// the outer source must outlive the view unchanged. Changing a view first
// gives it a copy of its lines.
//
// Line offsets are 32 bits: a message of 4 GB or more is refused.
class TqmMessageSource {
 public:
  TqmMessageSource() = default;
  explicit TqmMessageSource(const TqmStrings& lines) { Assign(lines); }
  TqmMessageSource(std::string_view text, TqmLineRule rule);
  // The lines first to end - 1 of outer (a view of a view reads the first
  // outer source).
  static TqmMessageSource View(const TqmMessageSource& outer, size_t first, size_t end);

  // Empties the source and sets the rule AppendBytes splits by; the buffers
  // keep their room.
  void Clear(TqmLineRule rule = lrFileLines);
  // Room for a message of about this many bytes (its buffer and its line
  // index), reserved without being touched.
  void Reserve(size_t bytes);
  void Assign(const TqmStrings& lines);
  // Adds one whole line, given without its terminator.
  void AppendLine(std::string_view line);
  // Adds a block of received text, split by the rule of Clear. A last line
  // without its break stays open for the next block.
  void AppendBytes(std::string_view bytes);
  // Room for size more octets after the last, for a reader to fill in place
  // (valid until the next change); AppendWritten(count) then takes the first
  // count of them as AppendBytes would take a block. Under the file and
  // wire rules, lines that end in CR LF are indexed where they lie, without
  // a copy.
  char* AppendRoom(size_t size);
  void AppendWritten(size_t count);
  // Closes a line left open by AppendBytes (a text that does not end with a
  // line break); a rule that keeps an empty last line adds it here.
  void EndBytes();
  // Keeps the first lineCount lines (a line left open is closed first) and
  // gives the rest of the buffer's room back.
  void Truncate(size_t lineCount);

  size_t LineCount() const noexcept { return outer_ ? count_ : starts_.size() - 1; }
  bool empty() const noexcept { return LineCount() == 0; }
  size_t size() const noexcept { return LineCount(); }
  std::string_view operator[](size_t index) const noexcept { return Line(index); }
  std::string_view Line(size_t index) const noexcept {
    if (outer_) return outer_->Line(first_ + index);
    return {buffer_.data() + starts_[index], starts_[index + 1] - starts_[index] - 2};
  }
  // Offset in Text() where line index starts; LineCount() gives the end.
  size_t LineOffset(size_t index) const noexcept {
    if (outer_) return outer_->starts_[first_ + index] - outer_->starts_[first_];
    return starts_[index];
  }
  // The lines first to end - 1, each followed by CR LF, as one piece.
  std::string_view Lines(size_t first, size_t end) const noexcept {
    if (outer_) return outer_->Lines(first_ + first, first_ + end);
    return {buffer_.data() + starts_[first], starts_[end] - starts_[first]};
  }
  // The whole source in wire form: every line followed by CR LF.
  std::string_view Text() const noexcept { return Lines(0, LineCount()); }
  // Whether a line holds a CR LF of its own (only AppendLine and Assign
  // take such lines): then the line ends cannot be found in Text() alone.
  bool LinesHoldCrLf() const noexcept { return outer_ ? outer_->linesHoldCrLf_ : linesHoldCrLf_; }
  TqmStrings ToStrings() const;
  bool operator==(const TqmStrings& lines) const;

 private:
  void CloseLine();
  // Adds the lines of bytes that end in a break; returns where the rest starts.
  size_t AppendWholeLines(std::string_view bytes);
  // Indexes the lines of the buffer from offset from on that end in CR LF;
  // returns the offset of the first LF the rule reads as a break without its
  // CR (a line that needs one added), or the buffer's size.
  size_t IndexCrLfLines(size_t from);
  void CheckSize(size_t more) const;
  // Turns a view into a source of its own, with a copy of its lines.
  void OwnLines();

  TqmSourceBuffer buffer_;
  // Where each line starts, and after the last, where the next would.
  std::vector<uint32_t> starts_{0};
  TqmLineRule rule_ = lrFileLines;
  bool openLine_ = false;  // bytes after the last start belong to an unended line
  bool heldCr_ = false;    // a block ended in CR: its meaning depends on the next
  bool linesHoldCrLf_ = false;
  // Set for a view: its lines are outer_'s first_ to first_ + count_ - 1.
  const TqmMessageSource* outer_ = nullptr;
  size_t first_ = 0;
  size_t count_ = 0;
};

}  // namespace qm
