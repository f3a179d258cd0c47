/*
 * Names a message on disk by its file and mbox number, and gives a stored message's octets, either
 * those received or those read from its file.
 */
#include "mailstore/qmMailStore.h"

#include "mailstore/qmDiskStore.h"
#include "text/qmError.h"

namespace qm {

std::string TqmMessageOrigin::Name() const {
  return MboxNumber == 0 ? File : File + ":" + std::to_string(MboxNumber);
}

const TqmMessageSource& TqmStoredMessage::Read(TqmMessageSource& room, int64_t maxSize) {
  if (Received != nullptr) return *Received;
  room.Clear();
  if (!Error.empty()) return room;
  try {
    FillMessageSource(room, Octets, Rest, maxSize, Size);
  } catch (EqmError& error) {
    // A file that cannot be read, or is over maxSize, becomes this message's own error.
    error.SetScope(TqmErrorScope::esMessage);
    throw;
  }
  Rest.Reset();
  return room;
}

}  // namespace qm
