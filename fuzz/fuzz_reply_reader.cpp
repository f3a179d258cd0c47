// A server's replies as the POP3 client reads them: status lines and
// dot-encoded data, fed in pieces whose sizes come from the first octet.
// Whatever the pieces, the reader must take the same lines and data as when
// the whole input arrives at once, and account for every octet.

#include <cstdlib>
#include <string>

#include "fuzzSupport.h"
#include "mailproto/qmReplyReader.h"

using namespace qm;

namespace {

// Alternates a status line and its data, as RETR replies follow each other.
std::string Read(std::string_view input, size_t step) {
  TqmReplyReader reader;
  std::string out;
  const TqmDataSink sink = [&out](std::string_view octets) { out.append(octets); };
  bool inData = false;
  fuzz::FeedInPieces(
      input, step, [&reader](std::string_view piece) { reader.Feed(piece); },
      [&] {
        for (bool progress = true; progress;) {
          progress = false;
          std::string line;
          if (!inData && reader.TakeLine(line)) {
            out += "<line:" + line + ">";
            inData = progress = true;
          } else if (inData && reader.TakeData(sink)) {
            out += "<end>";
            inData = false;
            progress = true;
          }
        }
      });
  if (static_cast<size_t>(reader.Taken()) + reader.Pending() != input.size()) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::SameInPieces(data, size, Read);
}
