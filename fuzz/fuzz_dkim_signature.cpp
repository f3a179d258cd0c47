// A DKIM-Signature field value: its tags read, their derived values asked
// for, and the signature written back into a header.

#include "dkim/qmDkimSignature.h"
#include "fuzzSupport.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TqmDkimSignature signature;
  fuzz::Tolerate([&] { signature.Parse(fuzz::AsText(data, size)); });
  fuzz::Tolerate([&] { (void)signature.GetHashAlgorithm(); });
  (void)signature.GetHeaderCanonicalization();
  (void)signature.GetBodyCanonicalization();
  (void)DkimTimeValue(signature.SignatureTimestamp());
  fuzz::Tolerate([&] {
    TqmStrings lines{"From: a@example.org", "", "body"};
    signature.Build(lines, 76);
    signature.UpdateSignature(lines, 76);
  });
  return 0;
}
