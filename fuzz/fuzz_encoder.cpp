// Every decoder, with base64 errors both stopping and skipped; the first
// byte picks the method and mode. Base64 must also give back what it encoded.

#include <cstdlib>

#include "fuzzSupport.h"
#include "text/qmEncoder.h"

using namespace qm;

namespace {

// The first octet modulo 5 picks one of these five methods.
const TqmEncodeMethod kMethods[] = {TqmEncodeMethod::cmNone, TqmEncodeMethod::cmQuotedPrintable,
                                    TqmEncodeMethod::cmBase64, TqmEncodeMethod::cmUUEncode,
                                    TqmEncodeMethod::cm8Bit};

void CheckBase64RoundTrip(std::string_view bytes) {
  const TqmByteArray input(bytes.begin(), bytes.end());
  const std::string encoded = TqmEncoder::EncodeBytes(input, TqmEncodeMethod::cmBase64);
  // Any mismatch aborts, which libFuzzer reports as a crash.
  if (TqmEncoder::DecodeBytes(encoded, TqmEncodeMethod::cmBase64) != input) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The one first octet sets all three choices, and they overlap: the method depends on every bit.
  // For example, 0x9B gives 155 % 5 = 0 (cmNone), bit 3 set (skip errors) and 155 >> 4 = 9, a
  // batch size of 10.
  const TqmEncodeMethod method = kMethods[data[0] % 5];
  const bool skipErrors = (data[0] & 0x08) != 0;
  const int batchSize = 1 + (data[0] >> 4);  // small batches cross every boundary
  // The octets after the first are the text every call below works on.
  const std::string_view text = fuzz::AsText(data + 1, size - 1);

  TqmEncoder encoder;
  encoder.SetEncodeMethod(method);
  encoder.SetErrorProcessing(skipErrors ? TqmEncodeErrorProcessing::epContinue
                                        : TqmEncodeErrorProcessing::epStop);
  encoder.SetBatchSize(batchSize);
  fuzz::Tolerate([&] {
    TqmReadOnlyStream source(text);
    TqmMemoryStream destination;
    encoder.Decode(source, destination);
  });
  fuzz::Tolerate([&] { (void)encoder.DecodeToBytes(text); });
  fuzz::Tolerate([&] { (void)TqmEncoder::DecodeString(text, method); });
  fuzz::Tolerate([&] {
    TqmReadOnlyStream source(text);
    TqmMemoryStream destination;
    encoder.Encode(source, destination);
  });
  fuzz::Tolerate([&] {
    TqmReadOnlyStream source(text);
    (void)encoder.GetPreferredEncoding(source);
  });
  // The round trip runs outside Tolerate, so even an EqmError raised there reaches libFuzzer as a
  // crash.
  CheckBase64RoundTrip(text);
  return 0;
}
