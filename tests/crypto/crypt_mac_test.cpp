/*
 * Tests TqmHmacMd5, used as Init with a key, then Update, then Done for the MAC. It is checked
 * against the RFC 2202 vectors and a few extra keys in a parameterized suite. Other tests show
 * that Done keeps the key for the next message, Init with a new key throws away fed data, a key
 * range is cut to the octets present, integers go in big-endian, and use without a key raises
 * EqmCryptError.
 */
#include <gtest/gtest.h>

#include <string>

#include "cryptTestUtils.h"
#include "crypto/qmCryptMac.h"
#include "crypto/qmCryptUtils.h"

namespace qm {
namespace {

using test::Bytes;
using test::Hex;
using test::Unhex;

struct HmacVector {
  const char* name;
  TqmByteArray key;
  TqmByteArray data;
  const char* mac;
};

// The octets 0 through 63, 64 in all.
const TqmByteArray kKey64 = [] {
  TqmByteArray key;
  for (int i = 0; i < 64; ++i) key.push_back(static_cast<uint8_t>(i));
  return key;
}();

// RFC 2202 section 2, plus a key of exactly one block (copied, not hashed),
// an empty key and the RFC 2195 CRAM-MD5 example.
const HmacVector kVectors[] = {
    {"Rfc2202Case1", TqmByteArray(16, 0x0b), Bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
    {"Rfc2202Case2", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
     "750c783e6ab0b503eaa86e310a5db738"},
    {"Rfc2202Case3", TqmByteArray(16, 0xaa), TqmByteArray(50, 0xdd),
     "56be34521d144c88dbb8c733f0e8b3f6"},
    {"Rfc2202Case4", Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
     TqmByteArray(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
    {"Rfc2202Case5", TqmByteArray(16, 0x0c), Bytes("Test With Truncation"),
     "56461ef2342edc00f9bab995690efd4c"},
    {"Rfc2202Case6Key80", TqmByteArray(80, 0xaa),
     Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"Rfc2202Case7Key80", TqmByteArray(80, 0xaa),
     Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
     "6f630fad67cda0ee1fb1f562db3aa53e"},
    {"Key64", kKey64, Bytes("Sample message for keylen=blocklen"),
     "fdec0f1ba4d1af508bbab18ff0a32108"},
    {"EmptyKeyEmptyData", {}, {}, "74e6f7298a9c2d168935f58c001bad88"},
    {"CramMd5", Bytes("tanstaaftanstaaf"), Bytes("<1896.697170952@postoffice.reston.mci.net>"),
     "b913a602c7eda7a495b4e6e7334d3890"},
};

class HmacVectorTest : public testing::TestWithParam<HmacVector> {};

TEST_P(HmacVectorTest, MacMatchesPublishedValue) {
  TqmHmacMd5 hmac;
  hmac.Init(GetParam().key);
  hmac.Update(GetParam().data);
  EXPECT_EQ(Hex(hmac.Done()), GetParam().mac);
}

// Done keeps the key; halves fed separately give the same result.
TEST_P(HmacVectorTest, SecondMessageUnderSameKeyInHalves) {
  TqmHmacMd5 hmac;
  hmac.Init(GetParam().key);
  hmac.Update(std::string_view("an earlier challenge"));
  hmac.Done();
  const TqmByteArray& data = GetParam().data;
  hmac.Update(data, 0, data.size() / 2);
  // A count of the full size goes past the remaining half and is cut at the end. For 28 octets the
  // two calls feed 14 and 14.
  hmac.Update(data, data.size() / 2, data.size());
  EXPECT_EQ(Hex(hmac.Done()), GetParam().mac);
}

INSTANTIATE_TEST_SUITE_P(Published, HmacVectorTest, testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HmacMd5Test, KeyRangeIsCutToTheKey) {
  TqmByteArray padded = Bytes("xxJefe");
  TqmHmacMd5 hmac;
  // Offset 2 skips "xx", and a count of 100 is cut to the 4 octets left, so the key is "Jefe", as
  // in RFC 2202 case 2.
  hmac.Init(padded, 2, 100);
  hmac.Update(std::string_view("what do ya want for nothing?"));
  EXPECT_EQ(Hex(hmac.Done()), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(hmac.GetHashSize(), 16);
}

TEST(HmacMd5Test, IntegerIsFedMostSignificantByteFirst) {
  TqmHmacMd5 byInteger, byBytes;
  byInteger.Init(std::string_view("key"));
  byBytes.Init(std::string_view("key"));
  // 0x00000102 must go in as the octets 0, 0, 1, 2, as the byte feed beside it does.
  byInteger.Update(uint32_t{0x00000102});
  byBytes.Update(TqmByteArray{0, 0, 1, 2}, 0, 4);
  byInteger.Update(std::string_view("x"));
  byBytes.Update(std::string_view("x"));
  EXPECT_EQ(Hex(byInteger.Done()), "ab69b7c15e3e62bfc55838f2e43f3dea");
  EXPECT_EQ(Hex(byBytes.Done()), "ab69b7c15e3e62bfc55838f2e43f3dea");
}

TEST(HmacMd5Test, InitStartsOverWithTheNewKey) {
  TqmHmacMd5 hmac;
  hmac.Init(std::string_view("first key"));
  hmac.Update(std::string_view("half a message"));
  hmac.Init(std::string_view("Jefe"));
  hmac.Update(std::string_view("what do ya want for nothing?"));
  EXPECT_EQ(Hex(hmac.Done()), "750c783e6ab0b503eaa86e310a5db738");
}

TEST(HmacMd5Test, UseWithoutKeyRaises) {
  TqmHmacMd5 hmac;
  try {
    hmac.Update(std::string_view("data"));
    FAIL() << "no error";
  } catch (const EqmCryptError& e) {
    // Update before any Init fails with code -4. Done without a key throws as well.
    EXPECT_EQ(e.ErrorCode(), -4);
  }
  EXPECT_THROW(hmac.Done(), EqmCryptError);
}

}  // namespace
}  // namespace qm
