#pragma once

// The client side of NTLMv2 (MS-NLMP) with extended session security: the
// NEGOTIATE message, the server's CHALLENGE read field by field, and the
// AUTHENTICATE message with the NTLMv2 response and, when the server sends a
// time stamp, the message integrity code. Only Unicode names; no NTLMv1, no
// signing or sealing after the logon (POP3 needs none), so no key exchange.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "text/qmUtils.h"

namespace qm {

// Negotiate flags (MS-NLMP 2.2.2.5) this client uses.
enum TqmNtlmFlag : uint32_t {
  nfNegotiateUnicode = 0x00000001,
  nfRequestTarget = 0x00000004,
  nfNegotiateNtlm = 0x00000200,
  nfNegotiateAlwaysSign = 0x00008000,
  nfNegotiateExtendedSessionSecurity = 0x00080000,
  nfNegotiateTargetInfo = 0x00800000,
  nfNegotiateVersion = 0x02000000,
  nfNegotiate128 = 0x20000000,
  nfNegotiate56 = 0x80000000,
};

// AV_PAIR identifiers (MS-NLMP 2.2.2.1) this client looks at or writes.
enum TqmNtlmAvId : uint16_t {
  avEol = 0,
  avFlags = 6,
  avTimestamp = 7,
};

// MsvAvFlags bit: the AUTHENTICATE message carries a MIC.
inline constexpr uint32_t cNtlmAvFlagMicPresent = 0x00000002;

// A malformed or unusable NTLM message.
class EqmNtlmError : public EqmError {
 public:
  using EqmError::EqmError;
};

// The fields of a CHALLENGE_MESSAGE that the response needs.
struct TqmNtlmChallenge {
  uint32_t Flags = 0;
  TqmByteArray ServerChallenge;
  // UTF-16LE as sent.
  TqmByteArray TargetName;
  // The AV pairs as sent, MsvAvEOL included.
  TqmByteArray TargetInfo;
  // MsvAvTimestamp, when the server sent one.
  std::optional<uint64_t> Timestamp;

  // Raises EqmNtlmError (or EqmRangeError for a field cut short).
  static TqmNtlmChallenge Parse(std::span<const uint8_t> message);
};

// UTF-8 text as UTF-16LE octets.
TqmByteArray NtlmUnicode(std::string_view text);
// NTOWFv2: HMAC-MD5 keyed with MD4(UNICODE(password)) over
// UNICODE(Uppercase(user) + domain).
TqmByteArray NtlmNtowfV2(std::string_view password, std::string_view user, std::string_view domain);

struct TqmNtlmV2Response {
  // NTProofStr followed by the client's blob ("temp").
  TqmByteArray NtChallengeResponse;
  // LMv2: HMAC-MD5 over both challenges, then the client challenge.
  TqmByteArray LmChallengeResponse;
  TqmByteArray SessionBaseKey;
};

// The NTLMv2 responses (MS-NLMP 3.3.2) for a response key, the two
// challenges, the time (100 ns units since 1601) and the AV pairs to put in
// the blob (MsvAvEOL included).
TqmNtlmV2Response ComputeNtlmV2Response(std::span<const uint8_t> responseKeyNt,
                                        std::span<const uint8_t> serverChallenge,
                                        std::span<const uint8_t> clientChallenge, uint64_t time,
                                        std::span<const uint8_t> avPairs);

// One logon's messages. The client challenge and the time are drawn fresh
// for each AUTHENTICATE unless fixed (for reproducible tests).
class TqmNtlmClient {
 public:
  TqmNtlmClient(std::string user, std::string domain, std::string password);
  ~TqmNtlmClient();
  TqmNtlmClient(const TqmNtlmClient&) = delete;
  TqmNtlmClient& operator=(const TqmNtlmClient&) = delete;

  void SetClientChallenge(TqmByteArray value) { clientChallenge_ = std::move(value); }
  void SetTime(uint64_t value) { time_ = value; }

  TqmByteArray Negotiate();
  // Raises EqmNtlmError or EqmRangeError for a challenge it cannot use.
  TqmByteArray Authenticate(std::span<const uint8_t> challengeMessage);

 private:
  std::string user_, domain_, password_;
  TqmByteArray negotiate_;
  TqmByteArray clientChallenge_;
  std::optional<uint64_t> time_;
};

}  // namespace qm
