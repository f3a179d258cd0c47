#include "mailproto/qmMessageReceiver.h"

#include <algorithm>

namespace qm {

void TqmMessageReceiver::Begin(int64_t limit, bool keep, int64_t sizeHint) {
  source_.Clear(lrWireLines);
  size_ = 0;
  limit_ = limit;
  keep_ = keep;
  overLimit_ = false;
  if (keep && sizeHint > 0) {
    const int64_t cap = limit > 0 ? limit + 1 : kDefaultMaxMessageSize;
    source_.Reserve(static_cast<size_t>(std::min(sizeHint, cap)));
  }
}

void TqmMessageReceiver::Append(std::string_view octets) {
  size_ += static_cast<int64_t>(octets.size());
  if (!keep_ || overLimit_) return;
  source_.AppendBytes(octets);
  if (limit_ <= 0 || size_ <= limit_) return;
  // Read on to the end of the message, holding only its header: the line
  // of a message too large to check still names it.
  overLimit_ = true;
  source_.EndBytes();
  size_t headerEnd = 0;
  while (headerEnd < source_.LineCount() && !source_.Line(headerEnd).empty()) ++headerEnd;
  source_.Truncate(headerEnd < source_.LineCount() ? headerEnd : 0);
}

void TqmMessageReceiver::Load(TqmMailMessage* message) {
  // Without a message to load into, only the limit's error is left to say.
  if (message == nullptr && !overLimit_) return;
  try {
    if (overLimit_) {
      if (message != nullptr) message->LoadHeader(source_);
      throw EqmMailError(MessageTooLargeText(limit_));
    }
    message->LoadFromSource(source_);
  } catch (EqmError& error) {
    error.SetScope(TqmErrorScope::esMessage);
    throw;
  } catch (const std::exception& error) {
    EqmMailError failure(error.what());
    failure.SetScope(TqmErrorScope::esMessage);
    throw failure;
  }
}

}  // namespace qm
