// A server's NTLM CHALLENGE message, as the NTLM logon reads it: parsed, and
// answered with an AUTHENTICATE message. The first octet picks whether the
// user name carries a domain.

#include "fuzzSupport.h"
#include "mailproto/qmNtlm.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> challenge(data + 1, size - 1);
  fuzz::Tolerate([&] {
    TqmNtlmClient client("user", (data[0] & 1) ? "DOMAIN" : "", "secret");
    client.SetClientChallenge(TqmByteArray(8, 0xAA));
    client.SetTime(0);
    client.Negotiate();
    (void)client.Authenticate(challenge);
  });
  return 0;
}
