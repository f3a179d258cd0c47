// Host names turned into their ASCII form, label by label.

#include "fuzzSupport.h"
#include "text/qmIdnTranslator.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name = fuzz::AsText(data, size);
  (void)TqmIdnTranslator::IsAsciiText(name);
  fuzz::Tolerate([&] { (void)TqmIdnTranslator::EncodeDomain(name); });
  fuzz::Tolerate([&] { (void)TqmIdnTranslator::EncodeLabel(name); });
  return 0;
}
