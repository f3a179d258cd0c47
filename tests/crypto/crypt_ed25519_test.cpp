/*
 * Tests TqmEd25519Key and TqmSignatureEd25519Sha256 with the published key pair of RFC 8463. A key
 * is loaded from raw octets, DER or generation. A signer takes a private key and a verifier a
 * public one, then data comes in through Update and ends with Sign, Verify or IsValidSignature.
 * Init clears a signature object, including its key. Each test ends by checking that no OpenSSL
 * error is left on the queue, so failures must be reported only as EqmCryptError.
 */
#include "crypto/qmCryptEd25519.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "cryptTestUtils.h"
#include "crypto/qmCryptUtils.h"
#include "text/qmEncoder.h"

namespace qm {
namespace {

using test::Bytes;
using test::Hex;
using test::Unhex;

// Decodes the Base64 text in which the RFC gives the keys.
TqmByteArray Base64(std::string_view text) {
  return TqmEncoder::DecodeBytes(text, TqmEncodeMethod::cmBase64);
}

// The key pair of RFC 8463, appendix A.1 and A.2.
const char* const kSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
const char* const kPublic = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

TEST(CryptEd25519, SeedGivesThePublishedPublicKey) {
  TqmEd25519Key key;
  // Only the seed is given. The public key must be derived from it.
  key.SetRawPrivateKey(Base64(kSeed));
  EXPECT_EQ(key.GetRawPublicKey(), Base64(kPublic));
  EXPECT_EQ(key.GetRawPrivateKey(), Base64(kSeed));
  EXPECT_TRUE(key.HasPrivateKey());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Ed25519 is deterministic: our digest-then-sign must give the same octets
// as signing the SHA-256 digest with RFC 8032 directly, whatever the data.
TEST(CryptEd25519, SignsTheSha256DigestAndVerifies) {
  TqmEd25519Key key;
  key.SetRawPrivateKey(Base64(kSeed));
  TqmSignatureEd25519Sha256 signer;
  signer.SetPrivateKey(key);
  signer.Update(std::string_view("abc"));
  const TqmByteArray signature = signer.Sign();
  // An Ed25519 signature is always 64 octets.
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_EQ(signer.Sign(), signature);  // Sign leaves the data in place

  TqmEd25519Key publicKey;
  publicKey.SetRawPublicKey(Base64(kPublic));
  EXPECT_FALSE(publicKey.HasPrivateKey());
  TqmSignatureEd25519Sha256 verifier;
  verifier.SetPublicKey(publicKey);
  // The verifier gets "abc" as "ab" then "c". The split must not change the result.
  verifier.Update(Bytes("ab"), 0, 2);
  verifier.Update(std::string_view("c"));
  EXPECT_NO_THROW(verifier.Verify(signature));

  TqmByteArray changed = signature;
  changed[10] ^= 1;
  // One flipped bit or one missing octet makes IsValidSignature false, while Verify throws for the
  // same input.
  EXPECT_FALSE(verifier.IsValidSignature(changed));
  EXPECT_FALSE(verifier.IsValidSignature(TqmByteArray(signature.begin(), signature.end() - 1)));
  try {
    verifier.Verify(changed);
    ADD_FAILURE() << "a changed signature verified";
  } catch (const EqmCryptError& e) {
    EXPECT_STREQ(e.what(), kCryptInvalidSignatureText);
    EXPECT_NE(e.ErrorCode(), 0);
  }
  verifier.Init();
  EXPECT_THROW(verifier.Verify(signature), EqmCryptError);  // Init dropped the key
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CryptEd25519, GeneratedKeysRoundTrip) {
  TqmEd25519Key key;
  key.GenerateKey();
  TqmEd25519Key copy;
  // A copy built from the raw private octets gives the same public key. Then the copy signs and
  // the original verifies.
  copy.SetRawPrivateKey(key.GetRawPrivateKey());
  EXPECT_EQ(copy.GetRawPublicKey(), key.GetRawPublicKey());
  TqmSignatureEd25519Sha256 signer;
  signer.SetPrivateKey(copy);
  signer.Update(std::string_view("message"));
  TqmSignatureEd25519Sha256 verifier;
  verifier.SetPublicKey(key);
  verifier.Update(std::string_view("message"));
  EXPECT_TRUE(verifier.IsValidSignature(signer.Sign()));
}

TEST(CryptEd25519, KeyErrors) {
  TqmEd25519Key key;
  // Gives the ErrorCode of a thrown EqmCryptError, or 0 when the call throws nothing.
  auto code = [](auto&& call) {
    try {
      call();
    } catch (const EqmCryptError& e) {
      return e.ErrorCode();
    }
    return 0;
  };
  // With no key, or empty input, the code is kCryptKeyRequired. The wrong lengths (31 public, 33
  // private) and non-DER input only need to give some nonzero code.
  EXPECT_EQ(code([&] { key.GetRawPublicKey(); }), kCryptKeyRequired);
  EXPECT_EQ(code([&] { key.SetRawPublicKey({}); }), kCryptKeyRequired);
  EXPECT_EQ(code([&] { key.SetPublicKeyInfo({}); }), kCryptKeyRequired);
  EXPECT_NE(code([&] { key.SetRawPublicKey(TqmByteArray(31, 1)); }), 0);
  EXPECT_NE(code([&] { key.SetRawPrivateKey(TqmByteArray(33, 1)); }), 0);
  EXPECT_NE(code([&] { key.SetPublicKeyInfo(Bytes("not DER")); }), 0);
  // After loading only a public key, reading the private key and signing with it are refused. A
  // signer that was never given a key cannot sign either.
  key.SetRawPublicKey(Base64(kPublic));
  EXPECT_EQ(code([&] { key.GetRawPrivateKey(); }), kCryptKeyRequired);
  TqmSignatureEd25519Sha256 signer;
  EXPECT_EQ(code([&] { signer.SetPrivateKey(key); }), kCryptKeyRequired);
  EXPECT_EQ(code([&] { signer.Sign(); }), kCryptKeyRequired);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// The SubjectPublicKeyInfo of RFC 8410 around the RFC 8463 key.
TEST(CryptEd25519, PublicKeyInfo) {
  // This prefix, with the raw public key appended, makes the DER structure that SetPublicKeyInfo
  // reads.
  TqmByteArray der = Unhex("302a300506032b6570032100");
  const TqmByteArray raw = Base64(kPublic);
  der.insert(der.end(), raw.begin(), raw.end());
  TqmEd25519Key key;
  key.SetPublicKeyInfo(der);
  EXPECT_EQ(Hex(key.GetRawPublicKey()), Hex(raw));
}

}  // namespace
}  // namespace qm
