/*
 * Tests the TqmHash classes for SHA-1, SHA-256, MD5 and MD4. Each published vector runs through a
 * parameterized suite, which checks both the digest and that Digest starts a new computation.
 * Other tests cover Update on ranges cut at the end of the data, Init dropping what was fed,
 * creation by name through TqmConfig, and MD4 leaving OpenSSL's default library context unchanged.
 * Md5Hex is checked on its empty case and an APOP example.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>

#include "cryptTestUtils.h"
#include "crypto/qmCryptHash.h"
#include "text/qmConfig.h"

namespace qm {
namespace {

using test::Hex;

struct HashVector {
  const char* name;
  // A factory rather than an object, so each test (and each call) gets a fresh hash.
  std::function<std::unique_ptr<TqmHash>()> make;
  std::string input;
  const char* digest;
};

// 56 octets: with padding and the length field it needs a second 64-octet block.
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

std::unique_ptr<TqmHash> Sha1() { return std::make_unique<TqmSha1>(); }
std::unique_ptr<TqmHash> Sha256() { return std::make_unique<TqmSha256>(); }
std::unique_ptr<TqmHash> Md5() { return std::make_unique<TqmMd5>(); }
std::unique_ptr<TqmHash> Md4() { return std::make_unique<TqmMd4>(); }

// FIPS 180-2 appendix examples and the RFC 1321 and RFC 1320 test suites.
const HashVector kVectors[] = {
    {"Sha1Empty", Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"Sha1Abc", Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"Sha1TwoBlocks", Sha1, kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"Sha1MillionA", Sha1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"Sha256Empty", Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"Sha256Abc", Sha256, "abc",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"Sha256TwoBlocks", Sha256, kTwoBlocks,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"Sha256MillionA", Sha256, std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"Md5Empty", Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"Md5A", Md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"Md5Abc", Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"Md5MessageDigest", Md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"Md5Alphabet", Md5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"Md5AlphaNum", Md5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"Md5Digits", Md5,
     "1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"Md4Empty", Md4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"Md4Abc", Md4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"Md4Alphabet", Md4, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"Md4Digits", Md4,
     "1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "e33b4ddc9c38f2199c3e7b164fcc0536"},
};

class HashVectorTest : public testing::TestWithParam<HashVector> {};

TEST_P(HashVectorTest, DigestMatchesPublishedValue) {
  auto hash = GetParam().make();
  hash->Update(GetParam().input);
  TqmByteArray digest = hash->Digest();
  EXPECT_EQ(Hex(digest), GetParam().digest);
  // The digest length must match the size the object reports.
  EXPECT_EQ(digest.size(), static_cast<size_t>(hash->GetHashSize()));
}

// Digest starts the next computation: the same object hashes again from
// scratch, and a Digest with nothing fed gives the empty input's digest.
TEST_P(HashVectorTest, DigestResetsForTheNextComputation) {
  auto hash = GetParam().make();
  // The empty input's digest comes from a separate fresh object, so nothing fed to "hash" can
  // affect it.
  auto empty = GetParam().make()->Digest();
  hash->Update("some earlier message");
  hash->Digest();
  hash->Update(GetParam().input);
  EXPECT_EQ(Hex(hash->Digest()), GetParam().digest);
  EXPECT_EQ(hash->Digest(), empty);
}

// Each test is named after the vector's name, so these names must be unique gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Published, HashVectorTest, testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HashTest, PiecewiseUpdatesEqualOneUpdate) {
  TqmByteArray data = test::Bytes(kTwoBlocks);
  TqmSha256 whole, pieces;
  whole.Update(data, 0, data.size());
  pieces.Update(data, 0, 10);
  pieces.Update(data, 10, 33);
  // 43 + 1000 goes past the 56 octets, so only 13 are taken. With the pieces above, this covers
  // 0–56 exactly once.
  pieces.Update(data, 43, 1000);  // cut at the end of data
  // Offset 500 lies past the end, so nothing is fed. Fed twice, the digest would differ.
  pieces.Update(data, 500, 4);    // past the end: nothing
  EXPECT_EQ(pieces.Digest(), whole.Digest());
}

TEST(HashTest, InitDropsWhatWasFed) {
  TqmSha1 hash;
  hash.Update("noise");
  hash.Init();
  hash.Update("abc");
  EXPECT_EQ(Hex(hash.Digest()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(HashTest, CreatedThroughTheRegistry) {
  TqmConfig config;
  config.SetType<TqmSha256>("sha256");
  // Registered as "sha256" but asked for as "SHA256", so the name lookup ignores case. ASSERT
  // stops before a null pointer is used.
  auto hash = config.Create<TqmHash>("SHA256");
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(hash->GetHashSize(), 32);
}

// MD4 comes from a library context of our own: the process-wide default
// context must not gain the legacy algorithms by our use of them.
TEST(HashTest, Md4LeavesTheDefaultContextWithoutLegacyAlgorithms) {
  TqmMd4 md4;
  EXPECT_EQ(md4.GetHashSize(), 16);
  // A null context fetches from the default context. The fetch must fail, and the error it leaves
  // is cleared below.
  EVP_MD* fromDefault = EVP_MD_fetch(nullptr, "MD4", nullptr);
  EXPECT_EQ(fromDefault, nullptr);
  EVP_MD_free(fromDefault);
  ERR_clear_error();
}

// Empty text gives an empty string, not the MD5 digest of empty input.
TEST(Md5HexTest, EmptyTextGivesEmptyString) { EXPECT_EQ(Md5Hex(""), ""); }

TEST(Md5HexTest, LowerCaseHexOfTheDigest) {
  // The APOP example: timestamp followed by the shared secret.
  EXPECT_EQ(Md5Hex("<1896.697170952@dbc.mtview.ca.us>tanstaaf"),
            "c4c9334bac560ecc979e58001b3e22fb");
}

}  // namespace
}  // namespace qm
