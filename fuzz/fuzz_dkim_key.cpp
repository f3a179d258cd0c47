// A DKIM key record (the TXT text), read, written back and read again.

#include "dkim/qmDkimKey.h"
#include "dkim/qmDkimUtils.h"
#include "fuzzSupport.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  // Parse is documented never to raise: nothing is tolerated here.
  TqmDkimKey key;
  key.Parse(text);
  TqmDkimKey again;
  again.Parse(key.Build());
  (void)TqmDkimQuotedPrintableEncoder::Decode(text);
  (void)ParseDkimTime(text);
  return 0;
}
