#pragma once

// One retrieved message as it arrives, whichever protocol brings it: its
// octets go into a message source (lines as the wire has them), up to a
// limit past which only its header is kept while the rest is read and
// dropped; then it is loaded into a mail message, every error of that
// marked as this message's own (scope esMessage), so that a run goes on
// with the next message.

#include <cstdint>
#include <string_view>

#include "mail/qmMailMessage.h"
#include "text/qmMessageSource.h"

namespace qm {

class TqmMessageReceiver {
 public:
  // A new message: limit 0 keeps any size; keep false counts octets only.
  // sizeHint, the size the server names for it (0: none), reserves its room
  // at once, capped by the limit: room never filled costs address space,
  // not memory, so a false claim is harmless.
  void Begin(int64_t limit, bool keep = true, int64_t sizeHint = 0);
  // No message: an empty source of size 0, for a message the server would
  // not send, so that nothing of the one before stands in for it.
  void Clear() { Begin(0); }
  void Append(std::string_view octets);
  void End() { source_.EndBytes(); }
  // Loads the message into message (nothing when null); a message over
  // the limit loads its header and then raises the limit's error, with or
  // without a message.
  void Load(TqmMailMessage* message);

  // The message as received, or its header alone when it was over the limit.
  const TqmMessageSource& Source() const { return source_; }
  // The octets received, kept or not.
  int64_t Size() const { return size_; }

 private:
  TqmMessageSource source_;
  int64_t size_ = 0;
  int64_t limit_ = 0;
  bool keep_ = true;
  bool overLimit_ = false;
};

}  // namespace qm
