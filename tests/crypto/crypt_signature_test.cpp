/*
 * Tests the RSA key and RSA signature classes against each other and against the openssl command
 * line. SharedKey generates one 1024-bit key on first use for most tests, and Registry maps
 * algorithm names to types so that signers and verifiers are built by name. Parameterized suites
 * cover both digests. Three tables of cases follow: forged signatures that must raise an
 * invalid-signature error, operations lacking a key that must raise code -4, and malformed DER
 * imports that must raise some other code and leave no key behind. OpenSslTool runs the openssl
 * binary in a temporary folder so that keys, DER encodings and signatures can be compared byte for
 * byte in both directions.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "cryptTestUtils.h"
#include "crypto/qmCryptSignature.h"
#include "crypto/qmCryptUtils.h"
#include "text/qmConfig.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// A scratch folder for the openssl command line, removed afterwards.
class OpenSslTool {
 public:
  OpenSslTool() {
    std::random_device random;
    // A random number in the folder name makes it unlikely that concurrent runs share, and then
    // delete, the same folder.
    dir_ = fs::temp_directory_path() / ("qm-crypto-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  ~OpenSslTool() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ignored);
  }

  // The single quotes keep a temporary path that contains spaces as one shell argument for
  // std::system.
  std::string Path(const std::string& name) const { return "'" + (dir_ / name).string() + "'"; }

  // Runs "openssl <arguments>"; true on exit status 0.
  bool Run(const std::string& arguments) const {
    // All output is discarded, so only the exit status matters; std::system yields 0 only when the
    // shell command succeeded.
    return std::system(("openssl " + arguments + " 2>/dev/null >/dev/null").c_str()) == 0;
  }

  TqmByteArray Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    // Reads the whole file; a file that could not be opened yields an empty array.
    return TqmByteArray(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& name, const TqmByteArray& bytes) const {
    std::ofstream out(dir_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  // A new key pair in key.pem; its DER forms in the three files named after
  // the structures.
  void MakeKey(int bits) const {
    // An ASSERT here only returns from MakeKey, so the caller wraps it in ASSERT_NO_FATAL_FAILURE
    // to stop the test.
    ASSERT_TRUE(Run("genrsa -out " + Path("key.pem") + " " + std::to_string(bits)));
    // -traditional writes the PKCS #1 RSAPrivateKey rather than PKCS #8, the form GetRsaPrivateKey
    // is compared with later; spki.der is SubjectPublicKeyInfo and public.der is the PKCS #1
    // RSAPublicKey.
    ASSERT_TRUE(Run("rsa -in " + Path("key.pem") + " -traditional -outform DER -out " +
                    Path("private.der")));
    ASSERT_TRUE(
        Run("rsa -in " + Path("key.pem") + " -pubout -outform DER -out " + Path("spki.der")));
    ASSERT_TRUE(Run("rsa -in " + Path("key.pem") + " -RSAPublicKey_out -outform DER -out " +
                    Path("public.der")));
  }

 private:
  fs::path dir_;
};

// One generated key pair shared by the tests: generation is the slow part.
const TqmOpenSslRsaKey& SharedKey() {
  // The function-local static is built once by the immediately invoked lambda, so the 1024-bit
  // generation runs a single time per test binary.
  static const std::unique_ptr<TqmOpenSslRsaKey> key = [] {
    auto k = std::make_unique<TqmOpenSslRsaKey>();
    k->SetKeyLength(1024);
    k->GenerateKey();
    return k;
  }();
  return *key;
}

// A fresh registry on each call; the three names are the only ones Create can resolve here.
TqmConfig Registry() {
  TqmConfig config;
  config.SetType<TqmOpenSslRsaKey>("rsa");
  config.SetType<TqmSignatureRsaSha1>("rsa-sha1");
  config.SetType<TqmSignatureRsaSha256>("rsa-sha256");
  return config;
}

TqmByteArray SignMessage(const std::string& algorithm, const TqmRsaKey& key) {
  // Init comes before the key, since Init drops any key already set (see SignWithPublicKey below).
  auto signer = Registry().Create<TqmSignatureRsa>(algorithm);
  signer->Init();
  signer->SetPrivateKey(key);
  // The signature covers both pieces in order; Verifier feeds the same two pieces so the data
  // matches unless a test changes the subject.
  signer->Update(std::string_view("From: a@example.org\r\n"));
  signer->Update(std::string_view("Subject: test\r\n"));
  return signer->Sign();
}

// A fresh verifier fed the message SignMessage signs, its key imported from
// the public key info as the DKIM code does (the key object is gone by then).
std::unique_ptr<TqmSignatureRsa> Verifier(const std::string& algorithm,
                                          std::string_view subject = "test") {
  auto key = Registry().Create<TqmRsaKey>("rsa");
  key->Init();
  // The verifier's key is rebuilt from SubjectPublicKeyInfo alone, so passing does not depend on
  // the signing key object.
  key->SetPublicKeyInfo(SharedKey().GetPublicKeyInfo());
  auto verifier = Registry().Create<TqmSignatureRsa>(algorithm);
  verifier->Init();
  verifier->SetPublicKey(*key);
  verifier->Update(std::string_view("From: a@example.org\r\n"));
  // The subject parameter lets a forgery alter one byte of the verified data.
  verifier->Update("Subject: " + std::string(subject) + "\r\n");
  return verifier;
}

class SignatureAlgorithmTest : public testing::TestWithParam<const char*> {};

TEST_P(SignatureAlgorithmTest, SignatureVerifiesOnASecondObject) {
  TqmByteArray signature = SignMessage(GetParam(), SharedKey());
  // A 1024-bit modulus gives a 128-byte signature for either digest.
  EXPECT_EQ(signature.size(), 128u);
  auto verifier = Verifier(GetParam());
  EXPECT_TRUE(verifier->IsValidSignature(signature));
  EXPECT_NO_THROW(verifier->Verify(signature));
}

// No Init here: a freshly created signer is used directly.
TEST_P(SignatureAlgorithmTest, SigningIsDeterministicAndKeepsTheHash) {
  auto signer = Registry().Create<TqmSignatureRsa>(GetParam());
  signer->SetPrivateKey(SharedKey());
  signer->Update(std::string_view("data"));
  TqmByteArray first = signer->Sign();
  // A second Sign must match the first, so Sign leaves the hash state intact; the signer also
  // verifies with only a private key set.
  EXPECT_EQ(signer->Sign(), first);
  EXPECT_TRUE(signer->IsValidSignature(first));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, SignatureAlgorithmTest,
                         testing::Values("rsa-sha1", "rsa-sha256"), [](const auto& info) {
                           std::string name = info.param;
                           // Test names may hold only letters, digits and underscores, so
                           // "rsa-sha1" becomes "rsasha1".
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

struct Forgery {
  const char* name;
  std::function<void(TqmByteArray& signature, std::string& subject, std::string& algorithm)> spoil;
};

// Each entry spoils one input: "test" becomes "tesT", byte 60 has its low bit flipped, the
// 128-byte signature is cut to 127 or 0 bytes, or an rsa-sha256 signature is checked as rsa-sha1.
const Forgery kForgeries[] = {
    {"ChangedDataByte", [](auto&, auto& subject, auto&) { subject = "tesT"; }},
    {"ReversedSignature", [](auto& sig, auto&, auto&) { std::reverse(sig.begin(), sig.end()); }},
    {"FlippedSignatureBit", [](auto& sig, auto&, auto&) { sig[60] ^= 1; }},
    {"TruncatedSignature", [](auto& sig, auto&, auto&) { sig.pop_back(); }},
    {"EmptySignature", [](auto& sig, auto&, auto&) { sig.clear(); }},
    {"OtherDigest", [](auto&, auto&, auto& algorithm) { algorithm = "rsa-sha1"; }},
};

class ForgeryTest : public testing::TestWithParam<Forgery> {};

TEST_P(ForgeryTest, VerifyRaisesInvalidSignature) {
  TqmByteArray signature = SignMessage("rsa-sha256", SharedKey());
  std::string subject = "test";
  std::string algorithm = "rsa-sha256";
  GetParam().spoil(signature, subject, algorithm);
  auto verifier = Verifier(algorithm, subject);
  EXPECT_FALSE(verifier->IsValidSignature(signature));
  try {
    verifier->Verify(signature);
    // Reached only if Verify returned instead of throwing.
    FAIL() << "forged signature accepted";
  } catch (const EqmCryptError& e) {
    EXPECT_STREQ(e.what(), "The signature is invalid");
    // A nonzero code other than -4 separates a rejected signature from a missing key.
    EXPECT_NE(e.ErrorCode(), 0);
    EXPECT_NE(e.ErrorCode(), -4);
  }
  // A failure must drain OpenSSL's error queue; a leftover entry would surface in some later,
  // unrelated OpenSSL call.
  EXPECT_EQ(ERR_peek_error(), 0u) << "stale error left on OpenSSL's queue";
}

INSTANTIATE_TEST_SUITE_P(Forgeries, ForgeryTest, testing::ValuesIn(kForgeries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RsaKeyTest, ImportsExportTheSameDer) {
  TqmOpenSslRsaKey key;
  // Each import followed by an export must give back the same DER bytes.
  key.SetRsaPrivateKey(SharedKey().GetRsaPrivateKey());
  EXPECT_EQ(key.GetRsaPrivateKey(), SharedKey().GetRsaPrivateKey());
  key.SetRsaPublicKey(SharedKey().GetRsaPublicKey());
  EXPECT_EQ(key.GetRsaPublicKey(), SharedKey().GetRsaPublicKey());
  EXPECT_EQ(key.GetPublicKeyInfo(), SharedKey().GetPublicKeyInfo());
  // Importing SubjectPublicKeyInfo and exporting PKCS #1 checks the conversion between the two
  // public forms.
  key.SetPublicKeyInfo(SharedKey().GetPublicKeyInfo());
  EXPECT_EQ(key.GetRsaPublicKey(), SharedKey().GetRsaPublicKey());
}

TEST(RsaKeyTest, PublicKeyParamsRoundTripWithoutLeadingZeros) {
  TqmByteArray modulus, exponent;
  SharedKey().GetRsaPublicKeyParams(modulus, exponent);
  ASSERT_EQ(modulus.size(), 128u);
  // 65537 is 0x010001, so the minimal big-endian exponent is three bytes.
  EXPECT_EQ(exponent, (TqmByteArray{1, 0, 1}));

  // Two leading zero bytes make a 130-byte modulus; the key length must come from the value, 1024
  // bits, and override the 4096 set just before.
  TqmByteArray padded{0, 0};
  padded.insert(padded.end(), modulus.begin(), modulus.end());
  TqmOpenSslRsaKey key;
  key.SetKeyLength(4096);
  key.SetRsaPublicKeyParams(padded, TqmByteArray{1, 0, 1});
  EXPECT_EQ(key.KeyLength(), 1024);
  EXPECT_EQ(key.GetPublicKeyInfo(), SharedKey().GetPublicKeyInfo());
  // Both outputs start as {9} to show the getter replaces their contents rather than appending.
  TqmByteArray gotModulus{9}, gotExponent{9};
  key.GetRsaPublicKeyParams(gotModulus, gotExponent);
  EXPECT_EQ(gotModulus, modulus);
  EXPECT_EQ(gotExponent, (TqmByteArray{1, 0, 1}));
}

TEST(RsaKeyTest, ExponentIsReadFromItsFirstFourOctets) {
  TqmByteArray modulus, exponent;
  SharedKey().GetRsaPublicKeyParams(modulus, exponent);
  TqmOpenSslRsaKey key;
  // Only the first four octets are read: 00 01 00 01 is 65537, the trailing ff ff is ignored, and
  // the export is the minimal {1, 0, 1}.
  key.SetRsaPublicKeyParams(modulus, TqmByteArray{0, 1, 0, 1, 0xff, 0xff});
  key.GetRsaPublicKeyParams(modulus, exponent);
  EXPECT_EQ(exponent, (TqmByteArray{1, 0, 1}));
}

TEST(RsaKeyTest, GeneratedKeyHasTheRequestedLength) {
  TqmOpenSslRsaKey key;
  key.SetKeyLength(1536);
  key.GenerateKey();
  EXPECT_EQ(key.KeyLength(), 1536);
  TqmByteArray modulus, exponent;
  key.GetRsaPublicKeyParams(modulus, exponent);
  // 1536 bits divided by 8 is 192 modulus bytes.
  EXPECT_EQ(modulus.size(), 192u);
}

TEST(RsaKeyTest, TooShortKeyLengthRaisesOpenSslError) {
  TqmOpenSslRsaKey key;
  // Lengths of -1, 0 and 100 bits are all refused by generation, and each failure must leave the
  // error queue empty.
  for (int bits : {-1, 0, 100}) {
    key.SetKeyLength(bits);
    EXPECT_THROW(key.GenerateKey(), EqmCryptError) << bits;
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

struct KeyRequiredCase {
  const char* name;
  std::function<void()> call;
};

TqmOpenSslRsaKey PublicOnlyKey() {
  TqmOpenSslRsaKey key;
  key.SetPublicKeyInfo(SharedKey().GetPublicKeyInfo());
  return key;
}

// Every entry must raise code -4; empty DER and a modulus of zeros count as a missing key, not as
// bad DER.
const KeyRequiredCase kKeyRequired[] = {
    {"ExportPrivateWithoutKey", [] { TqmOpenSslRsaKey().GetRsaPrivateKey(); }},
    {"ExportPublicWithoutKey", [] { TqmOpenSslRsaKey().GetRsaPublicKey(); }},
    {"ExportInfoWithoutKey", [] { TqmOpenSslRsaKey().GetPublicKeyInfo(); }},
    {"ParamsWithoutKey",
     [] {
       TqmByteArray m, e;
       TqmOpenSslRsaKey().GetRsaPublicKeyParams(m, e);
     }},
    {"ExportPrivateOfPublicKey", [] { PublicOnlyKey().GetRsaPrivateKey(); }},
    {"SetEmptyPrivateKey", [] { TqmOpenSslRsaKey().SetRsaPrivateKey({}); }},
    {"SetEmptyPublicKey", [] { TqmOpenSslRsaKey().SetRsaPublicKey({}); }},
    {"SetEmptyKeyInfo", [] { TqmOpenSslRsaKey().SetPublicKeyInfo({}); }},
    {"SetZeroModulus",
     [] {
       TqmOpenSslRsaKey().SetRsaPublicKeyParams(TqmByteArray{0, 0}, TqmByteArray{3});
     }},
    {"SignWithoutKey", [] { TqmSignatureRsaSha256().Sign(); }},
    {"VerifyWithoutKey", [] { TqmSignatureRsaSha256().Verify(TqmByteArray(128, 1)); }},
    {"IsValidWithoutKey", [] { TqmSignatureRsaSha256().IsValidSignature(TqmByteArray(128, 1)); }},
    {"SetPublicFromEmptyKey", [] { TqmSignatureRsaSha256().SetPublicKey(TqmOpenSslRsaKey()); }},
    {"SetPrivateFromPublicKey", [] { TqmSignatureRsaSha256().SetPrivateKey(PublicOnlyKey()); }},
    {"SignWithPublicKey",
     [] {
       TqmSignatureRsaSha256 signature;
       signature.SetPublicKey(SharedKey());
       // Init clears the public key just set, so Sign has no key at all.
       signature.Init();  // drops the key again
       signature.Sign();
     }},
};

class KeyRequiredTest : public testing::TestWithParam<KeyRequiredCase> {};

TEST_P(KeyRequiredTest, RaisesMinusFour) {
  try {
    GetParam().call();
    FAIL() << "no error";
  } catch (const EqmCryptError& e) {
    EXPECT_EQ(e.ErrorCode(), -4);
    EXPECT_STREQ(e.what(), "A key is required to complete the operation");
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, KeyRequiredTest, testing::ValuesIn(kKeyRequired),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadDerCase {
  const char* name;
  std::function<void(TqmRsaKey&)> import;
};

// Each entry must fail with a code other than 0 or -4: wrong structure, half a structure, or a key
// of the wrong form.
const BadDerCase kBadDer[] = {
    {"GarbageAsKeyInfo", [](TqmRsaKey& k) { k.SetPublicKeyInfo(Bytes("not a key at all")); }},
    {"TruncatedKeyInfo",
     [](TqmRsaKey& k) {
       TqmByteArray der = SharedKey().GetPublicKeyInfo();
       // Halving the DER leaves a structure whose stated length overruns the data.
       der.resize(der.size() / 2);
       k.SetPublicKeyInfo(der);
     }},
    {"PublicKeyAsKeyInfo", [](TqmRsaKey& k) { k.SetPublicKeyInfo(SharedKey().GetRsaPublicKey()); }},
    {"KeyInfoAsPublicKey", [](TqmRsaKey& k) { k.SetRsaPublicKey(SharedKey().GetPublicKeyInfo()); }},
    {"PublicKeyAsPrivateKey",
     [](TqmRsaKey& k) { k.SetRsaPrivateKey(SharedKey().GetRsaPublicKey()); }},
    {"EllipticCurveKeyInfo",
     [](TqmRsaKey& k) {
       k.SetPublicKeyInfo(test::Unhex(
           "3059301306072a8648ce3d020106082a8648ce3d03010703420004846c7bfaf98670bbb791b717c65f72"
           "83c7e777e6b912645dc0b3a4c138639ccd07630dbe5b88abf4c0fdf76602533f8c12537dbeda75187f72"
           "c691acbfd28924"));
     }},
    {"GarbageAsPrivateKey", [](TqmRsaKey& k) { k.SetRsaPrivateKey(TqmByteArray(300, 0x30)); }},
    // An RSA key info whose bit string holds no RSAPublicKey.
    {"RsaKeyInfoWithoutAKey",
     [](TqmRsaKey& k) {
       k.SetPublicKeyInfo(test::Unhex("3016300d06092a864886f70d010101050003050004024141"));
     }},
};

class BadDerTest : public testing::TestWithParam<BadDerCase> {};

TEST_P(BadDerTest, RaisesOpenSslErrorAndDropsTheOldKey) {
  TqmOpenSslRsaKey key;
  // A valid key is loaded first so that the test can show a failed import discards it.
  key.SetRsaPrivateKey(SharedKey().GetRsaPrivateKey());
  try {
    GetParam().import(key);
    FAIL() << "accepted";
  } catch (const EqmCryptError& e) {
    EXPECT_NE(e.ErrorCode(), 0);
    EXPECT_NE(e.ErrorCode(), -4);
    EXPECT_NE(std::string(e.what()), "");
  }
  EXPECT_EQ(ERR_peek_error(), 0u) << "stale error left on OpenSSL's queue";
  // A null handle shows the earlier private key was dropped, not kept beside the error.
  EXPECT_EQ(key.Handle(), nullptr);
  // The next call is not disturbed by the failure.
  key.SetPublicKeyInfo(SharedKey().GetPublicKeyInfo());
  // A valid import after the failure succeeds and reports the full 1024 bits.
  EXPECT_EQ(key.KeyLength(), 1024);
}

INSTANTIATE_TEST_SUITE_P(Imports, BadDerTest, testing::ValuesIn(kBadDer),
                         [](const auto& info) { return std::string(info.param.name); });

// Keys, encodings and signatures of the openssl command line agree with ours.
class OpenSslToolTest : public testing::TestWithParam<int> {
 protected:
  // Each test gets its own tool, so its folder exists only for that test.
  OpenSslTool tool_;
};

TEST_P(OpenSslToolTest, KeysAndSignaturesInterchange) {
  const int bits = GetParam();
  ASSERT_NO_FATAL_FAILURE(tool_.MakeKey(bits));
  // openssl signs the file's bytes, and Update(message, 0, size) feeds exactly the same bytes.
  const TqmByteArray message = Bytes("DKIM-Signature: v=1; a=rsa-sha256; b=\r\n");
  tool_.Write("message", message);
  ASSERT_TRUE(tool_.Run("dgst -sha256 -sign " + tool_.Path("key.pem") + " -out " +
                        tool_.Path("tool.sig") + " " + tool_.Path("message")));

  TqmOpenSslRsaKey key;
  key.SetPublicKeyInfo(tool_.Read("spki.der"));
  EXPECT_EQ(key.KeyLength(), bits);
  EXPECT_EQ(key.GetRsaPublicKey(), tool_.Read("public.der"));

  TqmSignatureRsaSha256 verifier;
  verifier.Init();
  verifier.SetPublicKey(key);
  verifier.Update(message, 0, message.size());
  EXPECT_NO_THROW(verifier.Verify(tool_.Read("tool.sig")));

  TqmOpenSslRsaKey privateKey;
  privateKey.SetRsaPrivateKey(tool_.Read("private.der"));
  EXPECT_EQ(privateKey.KeyLength(), bits);
  EXPECT_EQ(privateKey.GetRsaPrivateKey(), tool_.Read("private.der"));
  EXPECT_EQ(privateKey.GetPublicKeyInfo(), tool_.Read("spki.der"));

  TqmSignatureRsaSha256 signer;
  signer.SetPrivateKey(privateKey);
  signer.Update(message, 0, message.size());
  TqmByteArray ours = signer.Sign();
  // Byte equality with the tool's signature relies on both sides using the deterministic PKCS #1
  // v1.5 padding of openssl dgst.
  EXPECT_EQ(ours, tool_.Read("tool.sig"));
  tool_.Write("ours.sig", ours);
  // -keyform DER lets openssl read spki.der directly to check our signature.
  EXPECT_TRUE(tool_.Run("dgst -sha256 -verify " + tool_.Path("spki.der") +
                        " -keyform DER -signature " + tool_.Path("ours.sig") + " " +
                        tool_.Path("message")));
}

// Both lengths run the whole interchange; the name becomes Bits1024 or Bits2048.
INSTANTIATE_TEST_SUITE_P(KeyLengths, OpenSslToolTest, testing::Values(1024, 2048),
                         [](const auto& info) { return "Bits" + std::to_string(info.param); });

}  // namespace
}  // namespace qm
