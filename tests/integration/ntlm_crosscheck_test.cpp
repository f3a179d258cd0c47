// Our NTLMv2 client against python3-ntlm-auth, a client written
// independently: on the same challenge and client challenge both must send
// the same NTLMv2 response, LM response and MIC.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "crypto/cryptTestUtils.h"
#include "mailproto/qmNtlm.h"
#include "support/qmTestSupport.h"

namespace qm {
namespace {

using test::Hex;
using test::Unhex;

// A challenge (MS-NLMP 4.2.4.3's, target info "Domain"/"Server"), with or
// without an MsvAvTimestamp.
TqmByteArray Challenge(bool withTimestamp) {
  // The target info is built as hex text, two digits per byte, and counted further down.
  std::string info =
      "02000c0044006f006d00610069006e00"
      "01000c00530065007200760065007200";
  // The time stamp entry goes in before the closing bytes appended next, so it stays inside the
  // list.
  if (withTimestamp)
    info +=
        "07000800"
        "00e0b6a3c1cfdc01";
  info += "00000000";
  // Hex text has two digits per byte, so halving gives the byte count: 72 digits without the time
  // stamp give 36, written as "24002400", and 96 digits with it give 48, written as "30003000".
  // The mask keeps each count to two hex digits, so this holds only while the list stays under 256
  // bytes.
  unsigned infoLength = static_cast<unsigned>(info.size() / 2) & 0xFF;
  char lengths[16];
  std::snprintf(lengths, sizeof lengths, "%02x00%02x00", infoLength, infoLength);
  // The counts computed above go between the fixed header bytes and the target name, and the
  // target info comes last.
  return Unhex(std::string("4e544c4d53535000"
                           "02000000"
                           "0c000c0038000000"
                           "33828ae2"
                           "0123456789abcdef"
                           "0000000000000000") +
               lengths +
               "44000000"
               "060070170000000f"
               "530065007200760065007200" +
               info);
}

// Shell-quotes for the single-quoted form.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  // Each quote closes the quoted run, adds an escaped quote and reopens the run, so it's becomes
  // 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// theirPassword is what the other client is told (a wrong one shows that the
// check can fail).
std::string CrossCheck(const std::string& user, const std::string& domain,
                       const std::string& password, bool withTimestamp,
                       const std::string& theirPassword) {
  testsupport::TqmTempDir dir;
  // Turns on OpenSSL's default and legacy providers, only for the python process, through
  // OPENSSL_CONF on its command line; under OpenSSL 3, MD4, which the NT hash uses, sits in the
  // legacy provider.
  auto config = dir.WriteFile("legacy.cnf",
                              "openssl_conf = init\n[init]\nproviders = providers\n"
                              "[providers]\ndefault = on\nlegacy = on\n"
                              "[on]\nactivate = 1\n");
  TqmNtlmClient client(user, domain, password);
  TqmByteArray negotiate = client.Negotiate();
  TqmByteArray challenge = Challenge(withTimestamp);
  // The challenge without a time stamp gives the client no server time, so a fixed one is set
  // before Authenticate and the result does not depend on the clock.
  if (!withTimestamp) client.SetTime(0x01d0a1b2c3d4e5f6ull);
  TqmByteArray authenticate = client.Authenticate(challenge);
  // All three messages go across as hex, and stderr is merged into the output, so any error text
  // from the script comes back in the returned string and shows in a failed comparison.
  std::string command = "OPENSSL_CONF=" + config.string() +
                        " /usr/bin/python3 " QM_PEERS_DIR "/ntlm_crosscheck.py " + Quote(user) +
                        " " + Quote(domain) + " " + Quote(theirPassword) + " " + Hex(negotiate) +
                        " " + Hex(challenge) + " " + Hex(authenticate) + " 2>&1";
  // If popen fails the pointer is null, the read loop is skipped and the empty result fails the
  // comparison; pclose runs when the pointer goes.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string output;
  std::array<char, 512> buffer;
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) output += buffer.data();
  // Drops the script's trailing newline so the result can be compared with plain text such as
  // "OK".
  return TrimRight(output);
}

TEST(NtlmCrossCheck, SameResponsesAsAnIndependentClient) {
  struct Case {
    const char* name;
    const char* user;
    const char* domain;
    const char* password;
    bool withTimestamp;
  };
  for (const Case& c : {
           Case{"WithDomainAndTimestamp", "alice", "EXAMPLE", "s3cret", true},
           Case{"NoDomainWithTimestamp", "alice", "", "s3cret", true},
           Case{"NoTimestamp", "User", "Domain", "Password", false},
           Case{"NonAsciiUserAndPassword", "j\xC3\xA4ger", "Dom\xC3\xA4ne", "p\xC3\xA4ss", true},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CrossCheck(c.user, c.domain, c.password, c.withTimestamp, c.password), "OK");
  }
  // The other client gets a password one character off, so the script must report exactly these
  // two differences, in this order.
  EXPECT_EQ(CrossCheck("alice", "", "s3cret", true, "s3cre7"), "NT response differs; MIC differs");
}

}  // namespace
}  // namespace qm
