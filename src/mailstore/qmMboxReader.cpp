#include "mailstore/qmMboxReader.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "text/qmStringUtils.h"

namespace qm {

namespace {

bool IsEmptyLine(std::string_view line) { return line == "\n" || line == "\r\n"; }

// ">From " quoted once more on writing: mboxrd at any depth, mboxo only the
// first.
bool IsQuotedFrom(std::string_view line, TqmMboxFormat format) {
  if (format == TqmMboxFormat::mfMboxcl2 || !line.starts_with('>')) return false;
  const size_t end = format == TqmMboxFormat::mfMboxrd ? line.find_first_not_of('>') : 1;
  return end != std::string_view::npos && line.substr(end).starts_with("From ");
}

std::string_view WithoutBreak(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

TqmMboxReader::TqmMboxReader(TqmMboxFormat format, int64_t maxSize, TqmMessageEvent onMessage)
    : format_(format), maxSize_(maxSize), onMessage_(std::move(onMessage)) {}

std::string_view TqmMboxReader::FromLineDate(std::string_view fromLine) {
  const size_t start = fromLine.find_first_not_of(' ', 4);
  if (start == std::string_view::npos) return {};
  std::string_view rest = fromLine.substr(start);
  const size_t sender = rest.find(' ');
  if (sender == std::string_view::npos) return {};
  rest.remove_prefix(sender);
  const size_t first = rest.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string_view() : rest.substr(first);
}

void TqmMboxReader::Append(std::string_view block) {
  if (longLine_) {
    const size_t lf = block.find('\n');
    ContinueLongLine(block.substr(0, lf == std::string_view::npos ? block.size() : lf + 1));
    if (lf == std::string_view::npos) return;
    longLine_ = false;
    block.remove_prefix(lf + 1);
  } else if (!partialLine_.empty()) {
    const size_t lf = block.find('\n');
    if (lf == std::string_view::npos) {
      partialLine_.append(block);
      CutLongLine();
      return;
    }
    partialLine_.append(block.substr(0, lf + 1));
    block.remove_prefix(lf + 1);
    TakeLine(std::exchange(partialLine_, {}));
  }
  for (size_t lf; (lf = block.find('\n')) != std::string_view::npos;) {
    TakeLine(block.substr(0, lf + 1));
    block.remove_prefix(lf + 1);
  }
  partialLine_.assign(block);
  CutLongLine();
}

void TqmMboxReader::End() {
  longLine_ = false;
  if (!partialLine_.empty()) TakeLine(std::exchange(partialLine_, {}));
  if (inMessage_) EndMessage();
}

// A line longer than the size limit makes its message too large, however it
// ends: it is taken as far as it came and not collected further, only its
// end is looked for, so memory follows the limit and not the longest line.
// A "From " line is collected whole: it starts the next message.
void TqmMboxReader::CutLongLine() {
  constexpr int64_t cFromLength = 5;
  const auto size = static_cast<int64_t>(partialLine_.size());
  if (maxSize_ <= 0 || size <= std::max(maxSize_, cFromLength) || StartsMbox(partialLine_)) return;
  TakeLine(partialLine_);
  partialLine_ = std::string();
  longLine_ = true;
}

void TqmMboxReader::ContinueLongLine(std::string_view part) {
  if (!inMessage_) return;
  if (bodyLeft_ > 0) {
    TakeCountedLine(part);
  } else {
    AddToMessage(part);
  }
}

// Every "From " line starts a message, as Python's mailbox and most mail
// programs read it; Content-Length is trusted only in mboxcl2, whose bodies
// hold "From " lines unquoted.
void TqmMboxReader::TakeLine(std::string_view line) {
  if (bodyLeft_ > 0) return TakeCountedLine(line);
  if (StartsMbox(line)) {
    if (inMessage_) EndMessage();
    inMessage_ = true;
    inHeader_ = true;
    contentLength_ = -1;
    message_.FromLine = WithoutBreak(line);
    return;
  }
  if (!inMessage_) return;
  if (!heldBreak_.empty()) AddToMessage(std::exchange(heldBreak_, {}));
  if (IsEmptyLine(line)) {
    heldBreak_ = line;
    if (inHeader_) {
      inHeader_ = false;
      bodyLeft_ = std::max<int64_t>(contentLength_, 0);
    }
    return;
  }
  if (inHeader_) TakeHeaderLine(line);
  AddToMessage(IsQuotedFrom(line, format_) ? line.substr(1) : line);
}

void TqmMboxReader::TakeHeaderLine(std::string_view line) {
  constexpr std::string_view cName = "content-length:";
  if (format_ != TqmMboxFormat::mfMboxcl2 || line.size() < cName.size() ||
      !SameText(line.substr(0, cName.size()), cName)) {
    return;
  }
  const std::string_view value = TrimView(WithoutBreak(line.substr(cName.size())));
  int64_t length = -1;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  contentLength_ = error == std::errc() && end == value.data() + value.size() ? length : -1;
}

// A body line of a counted body is taken as it is. A count that ends inside
// a line is wrong: the rest of the message is split as if it had none.
void TqmMboxReader::TakeCountedLine(std::string_view line) {
  if (!heldBreak_.empty()) AddToMessage(std::exchange(heldBreak_, {}));
  AddToMessage(line);
  const auto size = static_cast<int64_t>(line.size());
  bodyLeft_ = size <= bodyLeft_ ? bodyLeft_ - size : 0;
}

void TqmMboxReader::AddToMessage(std::string_view line) {
  size_ += static_cast<int64_t>(line.size());
  if (maxSize_ > 0 && size_ > maxSize_) {
    message_.TooLarge = true;
    message_.Octets = std::string();
  }
  if (!message_.TooLarge) message_.Octets.append(line);
}

// The empty line before the next "From " line (or the end of the file)
// separates the messages and belongs to neither.
void TqmMboxReader::EndMessage() {
  heldBreak_.clear();
  bodyLeft_ = 0;
  ++message_.Number;
  onMessage_(message_);
  message_.Octets.clear();
  message_.TooLarge = false;
  size_ = 0;
}

}  // namespace qm
