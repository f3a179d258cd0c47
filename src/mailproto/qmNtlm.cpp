/*
 * Builds the client's side of an NTLMv2 logon. Negotiate writes a fixed NEGOTIATE message and
 * keeps its bytes. Authenticate parses the server's CHALLENGE with TqmNtlmChallenge::Parse,
 * derives the response key with NtlmNtowfV2, computes the responses over the server's AV pairs as
 * rewritten by BlobAvPairs, and lays out the AUTHENTICATE header before its payload. Negotiate has
 * to run first on the same client, because the MIC hashes the stored NEGOTIATE bytes together with
 * the challenge and the new message.
 */
#include "mailproto/qmNtlm.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>

#include "crypto/qmCryptHash.h"
#include "crypto/qmCryptMac.h"
#include "crypto/qmCryptUtils.h"
#include "text/qmByteReader.h"
#include "text/qmTranslator.h"

namespace qm {

namespace {

constexpr std::string_view cSignature("NTLMSSP\0", 8);
constexpr uint32_t cNegotiateType = 1;
constexpr uint32_t cChallengeType = 2;
constexpr uint32_t cAuthenticateType = 3;
// Offered in NEGOTIATE; in AUTHENTICATE these are intersected with the server's flags, so nothing
// the client did not offer is echoed back.
constexpr uint32_t cClientFlags = nfNegotiateUnicode | nfRequestTarget | nfNegotiateNtlm |
                                  nfNegotiateAlwaysSign | nfNegotiateExtendedSessionSecurity |
                                  nfNegotiateTargetInfo | nfNegotiateVersion | nfNegotiate128 |
                                  nfNegotiate56;
// VERSION (2.2.2.10): no product version of ours to tell; NTLMSSP_REVISION_W2K3.
constexpr uint8_t cVersion[8] = {0, 0, 0, 0, 0, 0, 0, 0x0F};
constexpr size_t cChallengeSize = 8;
// 8 signature + 4 type + six 8-byte buffer fields (48) + 4 flags + 8 version = 72.
constexpr size_t cMicOffset = 72;
constexpr size_t cMicSize = 16;
// The MIC offset 72 plus its 16 bytes: the payload starts at 88.
constexpr size_t cAuthenticateHeaderSize = 88;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t cFileTimeEpochOffset = 11644473600ull;

uint64_t FileTimeNow() {
  auto since1970 = std::chrono::system_clock::now().time_since_epoch();
  // Ticks of 100 ns since 1970. Dividing the nanoseconds truncates, so precision below 100 ns is
  // dropped.
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100;
  // Seconds are scaled to 100 ns ticks. At the Unix epoch itself the result is 11644473600 * 10^7
  // = 116444736000000000.
  return static_cast<uint64_t>(ticks) + cFileTimeEpochOffset * 10000000ull;
}

// Upper case of each UTF-16 unit by the C library's Unicode tables; ASCII
// only when no UTF-8 locale is installed.
std::u16string UpperCase16(std::u16string text) {
  // Created once per process and reused by every call; null when the system has no C.UTF-8 locale.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  for (char16_t& unit : text) {
    // A surrogate half is left alone: upper-casing half of a pair has no meaning, so characters
    // outside the BMP keep their case.
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    if (utf8 != static_cast<locale_t>(0))
      unit = static_cast<char16_t>(towupper_l(unit, utf8));
    else if (unit >= u'a' && unit <= u'z')
      unit = static_cast<char16_t>(unit - u'a' + u'A');
  }
  return text;
}

TqmByteArray Utf16Le(std::u16string_view text) {
  TqmByteArray bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t unit : text) {
    // Low byte first: u'A' (0x0041) becomes 41 00.
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

TqmByteArray HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  TqmHmacMd5 hmac;
  hmac.Init(key);
  hmac.Update(data);
  return hmac.Done();
}

TqmByteArray Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  TqmByteArray bytes;
  for (auto part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

// A security buffer's fields (2.2.1): Len (2), MaxLen (2), BufferOffset (4),
// all little-endian; the buffer lies at the offset from the message start.
TqmByteArray ReadSecurityBuffer(TqmByteReader& fields, const TqmByteReader& message) {
  uint16_t length = fields.ReadU16LE();
  // MaxLen is ignored; only Len decides how many bytes are taken.
  fields.Skip(2);
  uint32_t offset = fields.ReadU32LE();
  auto bytes = message.Slice(offset, length).Data();
  return TqmByteArray(bytes.begin(), bytes.end());
}

void WriteSecurityBuffer(TqmByteWriter& writer, size_t length, size_t& offset) {
  // Checked before anything is written, so no partial field reaches the writer.
  if (length > 0xFFFF) throw EqmNtlmError("An NTLM field is too long", 0);
  writer.WriteU16LE(static_cast<uint16_t>(length));
  writer.WriteU16LE(static_cast<uint16_t>(length));
  writer.WriteU32LE(static_cast<uint32_t>(offset));
  // Advancing lets one running offset serve successive empty or adjacent buffers; Authenticate
  // passes a separate precomputed offset for each field instead.
  offset += length;
}

// The server's AV pairs for the client's blob: MsvAvFlags gains the MIC bit
// when a MIC will be sent.
TqmByteArray BlobAvPairs(const TqmNtlmChallenge& challenge, bool withMic) {
  // Every server pair is copied except MsvAvFlags and MsvAvEOL. The flags are appended again at
  // the end with the MIC bit added, then a fresh EOL. Example: no server flags and withMic gives
  // 06 00 04 00 02 00 00 00, then 00 00 00 00.
  TqmByteWriter writer;
  uint32_t flagsValue = 0;
  if (!challenge.TargetInfo.empty()) {
    TqmByteReader pairs(challenge.TargetInfo);
    for (;;) {
      uint16_t id = pairs.ReadU16LE();
      TqmByteReader value = pairs.ReadPrefixed(2, TqmByteOrder::boLittleEndian);
      if (id == avEol) break;
      if (id == avFlags) {
        // If the server repeats MsvAvFlags, the last value wins.
        flagsValue = value.ReadU32LE();
        continue;
      }
      writer.WriteU16LE(id);
      writer.WriteU16LE(static_cast<uint16_t>(value.Size()));
      writer.WriteBytes(value.Data());
    }
  }
  if (withMic) flagsValue |= cNtlmAvFlagMicPresent;
  if (flagsValue != 0) {
    writer.WriteU16LE(avFlags);
    writer.WriteU16LE(4);
    writer.WriteU32LE(flagsValue);
  }
  writer.WriteU16LE(avEol);
  writer.WriteU16LE(0);
  return writer.Take();
}

}  // namespace

// CHALLENGE_MESSAGE (2.2.1.2):
//   Signature "NTLMSSP\0" (8) | MessageType 2 (4) | TargetNameFields (8)
//   | NegotiateFlags (4) | ServerChallenge (8) | Reserved (8)
//   | TargetInfoFields (8) | Version (8, optional) | Payload
TqmNtlmChallenge TqmNtlmChallenge::Parse(std::span<const uint8_t> message) {
  // whole serves the security buffers' absolute offsets; fields walks the fixed header.
  TqmByteReader whole(message);
  TqmByteReader fields(message);
  if (fields.ReadString(cSignature.size()) != cSignature)
    throw EqmNtlmError("The server's token is not an NTLM message", 0);
  if (fields.ReadU32LE() != cChallengeType)
    throw EqmNtlmError("The server's token is not an NTLM challenge", 0);
  TqmNtlmChallenge challenge;
  challenge.TargetName = ReadSecurityBuffer(fields, whole);
  challenge.Flags = fields.ReadU32LE();
  auto serverChallenge = fields.ReadBytes(cChallengeSize);
  challenge.ServerChallenge.assign(serverChallenge.begin(), serverChallenge.end());
  // Reserved.
  fields.Skip(8);
  // Early servers end the message here; NTLMv2 then runs without AV pairs.
  if (fields.Has(8)) challenge.TargetInfo = ReadSecurityBuffer(fields, whole);
  if (!challenge.TargetInfo.empty()) {
    // AV_PAIR (2.2.2.1): AvId (2) | AvLen (2) | Value (AvLen); MsvAvEOL ends.
    TqmByteReader pairs(challenge.TargetInfo);
    for (;;) {
      uint16_t id = pairs.ReadU16LE();
      TqmByteReader value = pairs.ReadPrefixed(2, TqmByteOrder::boLittleEndian);
      if (id == avEol) break;
      // Other pairs are passed over. The timestamp must be exactly 8 bytes, or ExpectEnd rejects
      // it.
      if (id == avTimestamp) {
        challenge.Timestamp = value.ReadU64LE();
        value.ExpectEnd("MsvAvTimestamp");
      }
    }
  }
  return challenge;
}

TqmByteArray NtlmUnicode(std::string_view text) { return Utf16Le(TqmTranslator::Utf8ToWide(text)); }

TqmByteArray NtlmNtowfV2(std::string_view password, std::string_view user,
                         std::string_view domain) {
  TqmMd4 md4;
  md4.Update(NtlmUnicode(password));
  TqmByteArray passwordHash = md4.Digest();
  // Only the user name is upper-cased; the domain is appended as given.
  std::u16string userDomain = UpperCase16(TqmTranslator::Utf8ToWide(user));
  userDomain += TqmTranslator::Utf8ToWide(domain);
  return HmacMd5(passwordHash, Utf16Le(userDomain));
}

// temp = 0x01 0x01 | Z(6) | Time (8) | ClientChallenge (8) | Z(4) | AV pairs | Z(4)
// NTProofStr = HMAC_MD5(ResponseKeyNT, ServerChallenge | temp)
TqmNtlmV2Response ComputeNtlmV2Response(std::span<const uint8_t> responseKeyNt,
                                        std::span<const uint8_t> serverChallenge,
                                        std::span<const uint8_t> clientChallenge, uint64_t time,
                                        std::span<const uint8_t> avPairs) {
  TqmByteWriter temp;
  temp.WriteU8(1);
  temp.WriteU8(1);
  temp.WriteBytes(TqmByteArray(6, 0));
  temp.WriteU64LE(time);
  temp.WriteBytes(clientChallenge);
  temp.WriteU32LE(0);
  temp.WriteBytes(avPairs);
  temp.WriteU32LE(0);
  TqmNtlmV2Response response;
  // The proof covers the server challenge followed by the whole blob.
  TqmByteArray proof = HmacMd5(responseKeyNt, Concat({serverChallenge, temp.Bytes()}));
  response.NtChallengeResponse = Concat({proof, temp.Bytes()});
  // 16 bytes of HMAC plus the 8-byte client challenge: 24 bytes.
  response.LmChallengeResponse =
      Concat({HmacMd5(responseKeyNt, Concat({serverChallenge, clientChallenge})), clientChallenge});
  // The session key is keyed by the same response key over the proof alone.
  response.SessionBaseKey = HmacMd5(responseKeyNt, proof);
  return response;
}

TqmNtlmClient::TqmNtlmClient(std::string user, std::string domain, std::string password)
    : user_(std::move(user)), domain_(std::move(domain)), password_(std::move(password)) {}

// Overwrites the password's characters before the string is released.
TqmNtlmClient::~TqmNtlmClient() { std::fill(password_.begin(), password_.end(), '\0'); }

// NEGOTIATE_MESSAGE (2.2.1.1):
//   Signature (8) | MessageType 1 (4) | NegotiateFlags (4)
//   | DomainNameFields (8) | WorkstationFields (8) | Version (8)
// Domain and workstation stay empty: the server learns them from AUTHENTICATE.
TqmByteArray TqmNtlmClient::Negotiate() {
  TqmByteWriter writer;
  writer.WriteString(cSignature);
  writer.WriteU32LE(cNegotiateType);
  writer.WriteU32LE(cClientFlags);
  // 8 + 4 + 4 + two 8-byte buffer fields + 8 version = 40. The payload is empty, so both buffers
  // point at 40 with length 0.
  size_t offset = 40;
  WriteSecurityBuffer(writer, 0, offset);
  WriteSecurityBuffer(writer, 0, offset);
  writer.WriteBytes(cVersion);
  // Kept, because the MIC in Authenticate hashes these exact bytes.
  negotiate_ = writer.Take();
  return negotiate_;
}

// AUTHENTICATE_MESSAGE (2.2.1.3):
//   Signature (8) | MessageType 3 (4) | LmChallengeResponseFields (8)
//   | NtChallengeResponseFields (8) | DomainNameFields (8) | UserNameFields (8)
//   | WorkstationFields (8) | EncryptedRandomSessionKeyFields (8)
//   | NegotiateFlags (4) | Version (8) | MIC (16) | Payload
TqmByteArray TqmNtlmClient::Authenticate(std::span<const uint8_t> challengeMessage) {
  TqmNtlmChallenge challenge = TqmNtlmChallenge::Parse(challengeMessage);
  if ((challenge.Flags & nfNegotiateUnicode) == 0)
    throw EqmNtlmError("The server's NTLM challenge does not accept Unicode names", 0);
  // A server that sends its time wants that time in the blob and a MIC; the
  // LM response then carries nothing.
  bool withMic = challenge.Timestamp.has_value();
  // The server's timestamp comes first, then a time fixed by SetTime, then the clock.
  uint64_t time = challenge.Timestamp.value_or(time_.value_or(FileTimeNow()));
  TqmByteArray clientChallenge =
      clientChallenge_.size() == cChallengeSize ? clientChallenge_ : RandomBytes(cChallengeSize);
  TqmByteArray responseKey = NtlmNtowfV2(password_, user_, domain_);
  TqmNtlmV2Response response =
      ComputeNtlmV2Response(responseKey, challenge.ServerChallenge, clientChallenge, time,
                            BlobAvPairs(challenge, withMic));
  // With a MIC the LM response is 24 zero bytes. It is replaced after the responses are computed,
  // so the NT response and session key are unaffected.
  if (withMic) response.LmChallengeResponse.assign(24, 0);

  TqmByteArray domain = NtlmUnicode(domain_);
  TqmByteArray user = NtlmUnicode(user_);
  TqmByteWriter writer;
  writer.WriteString(cSignature);
  writer.WriteU32LE(cAuthenticateType);
  size_t offset = cAuthenticateHeaderSize;
  // The payload follows in this order: domain, user, LM and NT responses.
  size_t domainOffset = offset;
  size_t userOffset = domainOffset + domain.size();
  size_t lmOffset = userOffset + user.size();
  size_t ntOffset = lmOffset + response.LmChallengeResponse.size();
  size_t endOffset = ntOffset + response.NtChallengeResponse.size();
  // Header order (LM, NT, domain, user) differs from payload order; each field gets its own
  // precomputed offset.
  WriteSecurityBuffer(writer, response.LmChallengeResponse.size(), lmOffset);
  WriteSecurityBuffer(writer, response.NtChallengeResponse.size(), ntOffset);
  WriteSecurityBuffer(writer, domain.size(), domainOffset);
  WriteSecurityBuffer(writer, user.size(), userOffset);
  // Empty buffers point at the end of the payload.
  WriteSecurityBuffer(writer, 0, endOffset);  // workstation: none
  WriteSecurityBuffer(writer, 0, endOffset);  // no key exchange
  // Unicode and Version are set whatever the server answered; Unicode was already required above.
  writer.WriteU32LE((challenge.Flags & cClientFlags) | nfNegotiateUnicode | nfNegotiateVersion);
  writer.WriteBytes(cVersion);
  // Zeros hold the MIC's place, and the MIC is computed over the message with them in it.
  writer.WriteBytes(TqmByteArray(cMicSize, 0));
  writer.WriteBytes(domain);
  writer.WriteBytes(user);
  writer.WriteBytes(response.LmChallengeResponse);
  writer.WriteBytes(response.NtChallengeResponse);
  TqmByteArray message = writer.Take();
  if (withMic) {
    // MIC = HMAC_MD5(ExportedSessionKey, NEGOTIATE | CHALLENGE | AUTHENTICATE);
    // without key exchange the exported key is the session base key.
    TqmByteArray mic =
        HmacMd5(response.SessionBaseKey, Concat({negotiate_, challengeMessage, message}));
    // Overwrites the 16 placeholder bytes at offset 72 in the finished message.
    std::copy(mic.begin(), mic.end(), message.begin() + cMicOffset);
  }
  // The derived key is zeroed before the message is returned.
  std::fill(responseKey.begin(), responseKey.end(), 0);
  return message;
}

}  // namespace qm
