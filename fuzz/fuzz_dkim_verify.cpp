// A whole message through the verifier. No DNS is asked: the key comes from
// OnGetPublicKey (a fixed 1024-bit key, whose private half signed the seed
// messages), or, when the first line is "#key <record>", from that key record
// text in place of a DNS answer.

#include "dkim/qmDkim.h"
#include "fuzzSupport.h"
#include "text/qmEncoder.h"

using namespace qm;

namespace {

const char* const kPublicKey =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCxUAr65r7/ATVScsQ9zPUBxsaj95ZWxyJIiqHMjvCqRWjXTvYwB1hZ"
    "4aAEVG510Lnn83htRUhDmXeswMwu0jBTz5Fgz4MFviYDPvt4JbY9bjEa9UvXrGKzJbSjNr+wQGApovlzAgGY942adf8Q"
    "cE023hMS9LjNBZGUCVcDxgX8cQIDAQAB";

class FuzzDkim : public TqmDkim {
 public:
  std::string record;

 protected:
  void QueryDnsKeys(const TqmDkimSignature&, TqmDkimKeyList& keys) override {
    keys.Add(std::make_unique<TqmDkimKey>()).Parse(record);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TqmByteArray publicKey =
      TqmEncoder::DecodeBytes(kPublicKey, TqmEncodeMethod::cmBase64);
  TqmStrings lines = fuzz::SplitLines(fuzz::AsText(data, size));

  FuzzDkim dkim;
  if (!lines.empty() && lines.front().starts_with("#key ")) {
    dkim.record = lines.front().substr(5);
    lines.erase(lines.begin());
  } else {
    dkim.OnGetPublicKey = [](TqmDkim&, TqmDkimSignature&, TqmByteArray& key) { key = publicKey; };
  }
  // The first failure is raised, so that nothing but the library's own
  // errors is swallowed by the verifier's failure records.
  dkim.SetVerifyMode(TqmDkimVerifyMode::dvmVerifyUntilFail);
  fuzz::Tolerate([&] { dkim.Verify(lines); });
  return 0;
}
