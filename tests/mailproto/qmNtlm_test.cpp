// NTLMv2 token maths against the worked example of MS-NLMP section 4.2.4, and
// the messages field by field.

#include "mailproto/qmNtlm.h"

#include <gtest/gtest.h>

#include "crypto/cryptTestUtils.h"
#include "text/qmByteReader.h"

namespace qm {
namespace {

using test::Hex;
using test::Unhex;

// The example's inputs (4.2.1): user "User", domain "Domain", password
// "Password", server challenge 0123456789abcdef, client challenge aa x 8,
// time 0; the CHALLENGE_MESSAGE of 4.2.4.3.
const TqmByteArray kServerChallenge = Unhex("0123456789abcdef");
const TqmByteArray kClientChallenge = Unhex("aaaaaaaaaaaaaaaa");
// AV pairs: MsvAvNbDomainName "Domain", MsvAvNbComputerName "Server", MsvAvEOL.
const TqmByteArray kAvPairs = Unhex(
    "02000c00"
    "44006f006d00610069006e00"
    "01000c00"
    "530065007200760065007200"
    "00000000");
// From the layout, TargetName's offset sits at octet 16 and TargetInfoFields at 40 (length at 40,
// max length at 42, offset at 44). The whole message is 56 + 12 + 36 = 104 octets, and the
// malformed cases below patch exactly these places.
const TqmByteArray kChallengeMessage = Unhex(
    "4e544c4d53535000"  // Signature
    "02000000"          // MessageType
    "0c000c0038000000"  // TargetNameFields: 12 octets at 56
    "33828ae2"          // NegotiateFlags
    "0123456789abcdef"  // ServerChallenge
    "0000000000000000"  // Reserved
    "24002400"
    "44000000"                  // TargetInfoFields: 36 octets at 68
    "060070170000000f"          // Version
    "530065007200760065007200"  // "Server"
    "02000c00"
    "44006f006d00610069006e00"  // MsvAvNbDomainName
    "01000c00"
    "530065007200760065007200"  // MsvAvNbComputerName
    "00000000");                // MsvAvEOL

TEST(NtlmMathTest, NtowfV2OfTheExample) {
  EXPECT_EQ(Hex(NtlmNtowfV2("Password", "User", "Domain")), "0cf446880e611facb7821b2f543912ed");
}

// Only the user name is upper-cased before hashing: two spellings of the user give one key, two of
// the domain give two. The third check needs case mapping beyond ASCII on UTF-8 input.
TEST(NtlmMathTest, UserNameIsUpperCasedDomainIsNot) {
  EXPECT_EQ(NtlmNtowfV2("Password", "user", "Domain"), NtlmNtowfV2("Password", "USER", "Domain"));
  EXPECT_NE(NtlmNtowfV2("Password", "User", "Domain"), NtlmNtowfV2("Password", "User", "DOMAIN"));
  // Beyond ASCII: the upper case of a-umlaut is A-umlaut.
  EXPECT_EQ(NtlmNtowfV2("pw", "j\xC3\xA4ger", ""), NtlmNtowfV2("pw", "J\xC3\x84GER", ""));
}

TEST(NtlmMathTest, ResponsesOfTheExample) {
  TqmByteArray key = NtlmNtowfV2("Password", "User", "Domain");
  TqmNtlmV2Response response =
      ComputeNtlmV2Response(key, kServerChallenge, kClientChallenge, 0, kAvPairs);
  // 16 octets of proof followed by the 8-octet client challenge.
  EXPECT_EQ(Hex(response.LmChallengeResponse), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  ASSERT_GE(response.NtChallengeResponse.size(), 16u);
  EXPECT_EQ(Hex(std::span(response.NtChallengeResponse).first(16)),
            "68cd0ab851e51c96aabc927bebef6a1c");
  // After the 16-octet proof comes the blob: an 8-octet header, 8 zero octets for the time 0
  // passed above, the client challenge, 4 zero octets, the AV pairs and 4 more zeros.
  EXPECT_EQ(Hex(std::span(response.NtChallengeResponse).subspan(16)),
            "0101000000000000"
            "0000000000000000"
            "aaaaaaaaaaaaaaaa"
            "00000000" +
                Hex(kAvPairs) + "00000000");
  EXPECT_EQ(Hex(response.SessionBaseKey), "8de40ccadbc14a82f15cb0ad0de95ca3");
}

TEST(NtlmChallengeTest, ReadsTheExampleField) {
  TqmNtlmChallenge challenge = TqmNtlmChallenge::Parse(kChallengeMessage);
  // NegotiateFlags is read little-endian: octets 33 82 8a e2 give 0xe28a8233.
  EXPECT_EQ(challenge.Flags, 0xe28a8233u);
  EXPECT_EQ(challenge.ServerChallenge, kServerChallenge);
  EXPECT_EQ(challenge.TargetName, NtlmUnicode("Server"));
  EXPECT_EQ(challenge.TargetInfo, kAvPairs);
  // The example's TargetInfo has no timestamp pair, so none is reported.
  EXPECT_FALSE(challenge.Timestamp.has_value());
}

// Every way a hostile or broken server can cut or bend the message is
// refused; nothing is read past a field's end.
TEST(NtlmChallengeTest, RefusesMalformedMessages) {
  // Copies the good message and overwrites octets from offset with the patch without growing it,
  // so each case breaks one field.
  auto with = [](size_t offset, std::string_view hex) {
    TqmByteArray message = kChallengeMessage;
    TqmByteArray patch = Unhex(hex);
    std::copy(patch.begin(), patch.end(), message.begin() + static_cast<ptrdiff_t>(offset));
    return message;
  };
  struct Case {
    const char* name;
    TqmByteArray message;
  };
  // TargetName's offset 0xf0 (240) lies past the 104-octet end. TargetInfo at 0x60 (96) plus 36
  // runs to 132. A first pair length of 0xff exceeds the 36-octet block. A length of 0x20 (32)
  // cuts off the 4-octet MsvAvEOL. Id 7 with length 12 is a timestamp of the wrong size, where the
  // later test's has 8.
  const Case cases[] = {
      {"Empty", {}},
      {"WrongSignature", with(0, "4e544c4d53535001")},
      {"NotAChallenge", with(8, "03000000")},
      {"CutInTheHeader", TqmByteArray(kChallengeMessage.begin(), kChallengeMessage.begin() + 30)},
      {"TargetNamePastTheEnd", with(16, "f0000000")},
      {"TargetInfoPastTheEnd", with(40,
                                    "24002400"
                                    "60000000")},
      {"AvPairLongerThanTargetInfo", with(68 + 2, "ff00")},
      {"NoEolInTargetInfo", with(40, "20002000")},
      {"TimestampOfWrongSize", with(68, "07000c00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(TqmNtlmChallenge::Parse(c.message), EqmError);
  }
}

TEST(NtlmClientTest, NegotiateAsksForNtlmV2WithUnicode) {
  TqmNtlmClient client("User", "Domain", "Password");
  TqmByteArray message = client.Negotiate();
  TqmByteReader reader(message);
  EXPECT_EQ(reader.ReadString(8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(reader.ReadU32LE(), 1u);
  uint32_t flags = reader.ReadU32LE();
  for (uint32_t flag : {nfNegotiateUnicode, nfNegotiateNtlm, nfNegotiateExtendedSessionSecurity,
                        nfNegotiateTargetInfo})
    EXPECT_NE(flags & flag, 0u) << std::hex << flag;
  // The length is pinned at 40 octets.
  EXPECT_EQ(message.size(), 40u);
}

struct AuthenticateFields {
  TqmByteArray lm, nt, domain, user, workstation, sessionKey;
  uint32_t flags = 0;
  TqmByteArray mic;
};

// Two readers over one message: fields walks the header in order, while whole serves the slice
// each field's offset points to. Each buffer field is a 16-bit length, a max length that must
// equal it, and a 32-bit offset. After the six buffers come the flags, 8 skipped octets and the
// 16-octet MIC.
AuthenticateFields ReadAuthenticate(const TqmByteArray& message) {
  TqmByteReader whole(message);
  TqmByteReader fields(message);
  EXPECT_EQ(fields.ReadString(8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(fields.ReadU32LE(), 3u);
  auto buffer = [&] {
    uint16_t length = fields.ReadU16LE();
    EXPECT_EQ(fields.ReadU16LE(), length);
    uint32_t offset = fields.ReadU32LE();
    auto bytes = whole.Slice(offset, length).Data();
    return TqmByteArray(bytes.begin(), bytes.end());
  };
  AuthenticateFields f;
  f.lm = buffer();
  f.nt = buffer();
  f.domain = buffer();
  f.user = buffer();
  f.workstation = buffer();
  f.sessionKey = buffer();
  f.flags = fields.ReadU32LE();
  fields.Skip(8);
  auto mic = fields.ReadBytes(16);
  f.mic.assign(mic.begin(), mic.end());
  return f;
}

TEST(NtlmClientTest, AuthenticateCarriesTheExampleResponses) {
  TqmNtlmClient client("User", "Domain", "Password");
  // Fixing the client challenge and the time makes the AUTHENTICATE fields equal
  // ComputeNtlmV2Response's result for the example.
  client.SetClientChallenge(kClientChallenge);
  client.SetTime(0);
  client.Negotiate();
  AuthenticateFields f = ReadAuthenticate(client.Authenticate(kChallengeMessage));
  EXPECT_EQ(Hex(f.lm), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(Hex(std::span(f.nt).first(16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(f.domain, NtlmUnicode("Domain"));
  EXPECT_EQ(f.user, NtlmUnicode("User"));
  EXPECT_TRUE(f.workstation.empty());
  // No session key is sent.
  EXPECT_TRUE(f.sessionKey.empty());
  EXPECT_NE(f.flags & nfNegotiateUnicode, 0u);
  // No time stamp from the server: no MIC.
  EXPECT_EQ(f.mic, TqmByteArray(16, 0));
}

TEST(NtlmClientTest, ServerTimeStampMeansItsTimeAZeroLmResponseAndAMic) {
  // The example's challenge with MsvAvTimestamp 0x01d0...: TargetInfo grows by 12.
  TqmByteArray message(kChallengeMessage.begin(), kChallengeMessage.end() - 4);
  TqmByteArray timestamp = Unhex(
      "07000800"
      "0011223344556601"
      "00000000");
  message.insert(message.end(), timestamp.begin(), timestamp.end());
  message[40] = message[42] = 0x24 + 12;
  TqmNtlmClient client("User", "Domain", "Password");
  client.SetClientChallenge(kClientChallenge);
  // Without SetTime the blob must carry the server's time stamp, found at octets 24 to 31 after
  // the 16-octet proof and 8-octet header.
  client.Negotiate();
  AuthenticateFields f = ReadAuthenticate(client.Authenticate(message));
  EXPECT_EQ(f.lm, TqmByteArray(24, 0));
  EXPECT_EQ(Hex(std::span(f.nt).subspan(24, 8)), "0011223344556601");
  // MsvAvFlags with the MIC bit joins the AV pairs of the blob.
  EXPECT_NE(Hex(f.nt).find("060004000200000000000000"), std::string::npos);
  EXPECT_NE(f.mic, TqmByteArray(16, 0));
}

// Neither client fixes its challenge, so each draws its own; equal NT responses to one challenge
// message would mean a repeated client challenge.
TEST(NtlmClientTest, FreshClientChallengeEachTime) {
  TqmNtlmClient a("User", "Domain", "Password"), b("User", "Domain", "Password");
  a.Negotiate();
  b.Negotiate();
  auto fa = ReadAuthenticate(a.Authenticate(kChallengeMessage));
  auto fb = ReadAuthenticate(b.Authenticate(kChallengeMessage));
  EXPECT_NE(fa.nt, fb.nt);
}

}  // namespace
}  // namespace qm
