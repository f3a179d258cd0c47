/*
 * Implements RSA keys and PKCS #1 v1.5 RSA signatures over OpenSSL's EVP interface.
 * TqmOpenSslRsaKey holds one EVP_PKEY, filled by generation, DER import or modulus and exponent,
 * and SetKey records its bit length after each change. TqmOpenSslSignatureRsa keeps a running
 * digest fed by Update. Its key setters share a TqmOpenSslRsaKey's handle, or decode another
 * TqmRsaKey's DER export. Sign and the checks finish a copy of the digest, and verification reuses
 * one key context while the key stays the same.
 */
#include "crypto/qmCryptSignature.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "crypto/qmCryptUtils.h"
#include "text/qmByteUtils.h"

namespace qm {

namespace {

using TqmKeyDecoder = EVP_PKEY* (*)(const unsigned char**, long);

// The decoders each take exactly their structure: PKCS #1 RSAPrivateKey (or
// its PKCS #8 wrapping), PKCS #1 RSAPublicKey, SubjectPublicKeyInfo.
EVP_PKEY* DecodeRsaPrivateKey(const unsigned char** data, long size) {
  return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, data, size);
}
EVP_PKEY* DecodeRsaPublicKey(const unsigned char** data, long size) {
  return d2i_PublicKey(EVP_PKEY_RSA, nullptr, data, size);
}

// SubjectPublicKeyInfo's AlgorithmIdentifier for rsaEncryption with NULL
// parameters, as DER.
constexpr unsigned char kRsaAlgorithmId[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                             0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

// Reads one DER header; false on an error or an indefinite length.
bool ReadDerHeader(const unsigned char*& p, long available, int expectedTag, long& length) {
  int tag = 0;
  int xclass = 0;
  // On success p has moved past the header to the content, and length holds the content's size.
  const int flags = ASN1_get_object(&p, &length, &tag, &xclass, available);
  return (flags & 0x81) == 0 && tag == expectedTag && xclass == V_ASN1_UNIVERSAL;
}

// The RSAPublicKey inside an RSA key info, or null when the key info has
// any other shape. end receives the end of the key info.
const unsigned char* RsaKeyInKeyInfo(const unsigned char* data, long size, long& keySize,
                                     const unsigned char*& end) {
  const unsigned char* p = data;
  long length = 0;
  // The outer SEQUENCE bounds everything after it; end marks where the key info must finish.
  if (!ReadDerHeader(p, size, V_ASN1_SEQUENCE, length)) return nullptr;
  end = p + length;
  // The AlgorithmIdentifier must match byte for byte. Any other algorithm or parameter encoding
  // goes to the generic decoder.
  if (end - p < static_cast<long>(sizeof kRsaAlgorithmId) ||
      std::memcmp(p, kRsaAlgorithmId, sizeof kRsaAlgorithmId) != 0) {
    return nullptr;
  }
  p += sizeof kRsaAlgorithmId;
  // The BIT STRING must fill the rest of the sequence exactly and start with a zero unused-bits
  // octet, since the key is a whole number of octets.
  if (!ReadDerHeader(p, end - p, V_ASN1_BIT_STRING, length) || length < 1 || p + length != end ||
      *p != 0) {
    return nullptr;
  }
  // For example, a BIT STRING of 271 content octets gives a 270-octet RSAPublicKey starting after
  // the unused-bits octet.
  keySize = length - 1;
  return p + 1;
}

// OpenSSL's generic key-info decoder costs about 80 us a key, four times an
// RSA verification; an RSA key info (every DKIM key record) is unwrapped here
// and its RSAPublicKey read directly. Any other shape takes the generic path.
EVP_PKEY* DecodePublicKeyInfo(const unsigned char** data, long size) {
  // The mark lets errors left by the fast path be dropped, so neither success nor the fallback
  // carries a stale failure.
  ERR_set_mark();
  long keySize = 0;
  const unsigned char* end = nullptr;
  if (const unsigned char* rsaKey = RsaKeyInKeyInfo(*data, size, keySize, end)) {
    const unsigned char* p = rsaKey;
    EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, keySize);
    // The inner decoder must use up exactly the RSAPublicKey. Trailing octets send the input to
    // the generic path instead.
    if (key != nullptr && p == rsaKey + keySize) {
      ERR_pop_to_mark();
      *data = end;
      return key;
    }
    // A rejected key is freed before falling back; EVP_PKEY_free does nothing on null.
    EVP_PKEY_free(key);
  }
  ERR_pop_to_mark();
  // *data still points at the start here, because the fast path worked on its own pointers.
  return d2i_PUBKEY(nullptr, data, size);
}

TqmEvpPkey DecodeKey(std::span<const uint8_t> der, TqmKeyDecoder decode, const char* function) {
  // Empty input is reported as a missing key, not as a decoding error.
  if (der.empty()) RaiseKeyRequired();
  const unsigned char* data = der.data();
  TqmEvpPkey key(CheckOpenSsl(decode(&data, static_cast<long>(der.size())), function));
  // A key info may carry any algorithm; only RSA is of use here.
  if (!EVP_PKEY_is_a(key.get(), "RSA")) {
    // The reason is put on OpenSSL's queue, so it is there when RaiseOpenSslError reports under
    // the decoder's name.
    ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY);
    RaiseOpenSslError(function);
  }
  return key;
}

using TqmKeyEncoder = int (*)(const EVP_PKEY*, unsigned char**);

TqmByteArray EncodeKey(const EVP_PKEY* key, TqmKeyEncoder encode, const char* function) {
  // With a null output pointer the i2d function returns only the length. The second call writes
  // and advances out, which is why out is a copy of the data pointer.
  int size = encode(key, nullptr);
  CheckOpenSsl(size > 0, function);
  TqmByteArray der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  size = encode(key, &out);
  CheckOpenSsl(size > 0, function);
  der.resize(static_cast<size_t>(size));
  return der;
}

bool HasPrivatePart(const EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  // Only an RSA private key carries the private exponent d, so finding it tells private from
  // public.
  bool has = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1;
  // Wrapped at once, so the number is freed whether or not it was found.
  TqmBigNum owned(d);
  // A public key leaves a "not found" on the queue; it is an answer, not a failure.
  if (!has) TakeOpenSslError();
  return has;
}

// Adds a reference so both owners free the key on their own; the callers in this file rule out
// null first.
TqmEvpPkey ShareKey(EVP_PKEY* key) {
  CheckOpenSsl(EVP_PKEY_up_ref(key) == 1, "EVP_PKEY_up_ref");
  return TqmEvpPkey(key);
}

TqmByteArray BigNumBytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  CheckOpenSsl(EVP_PKEY_get_bn_param(key, name, &value) == 1, "EVP_PKEY_get_bn_param");
  TqmBigNum owned(value);
  // BN_num_bytes gives the shortest big-endian length; for example, 65537 becomes the three octets
  // 01 00 01.
  TqmByteArray bytes(static_cast<size_t>(BN_num_bytes(value)));
  BN_bn2bin(value, bytes.data());
  return bytes;
}

TqmBigNum BigNumFrom(std::span<const uint8_t> bytes) {
  // BN_bin2bn reads the octets big-endian, most significant first.
  return TqmBigNum(
      CheckOpenSsl(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), "BN_bin2bn"));
}

}  // namespace

// --- TqmOpenSslRsaKey ---

void TqmOpenSslRsaKey::Init() { key_.reset(); }

void TqmOpenSslRsaKey::GenerateKey() {
  key_.reset();
  TqmEvpPkeyCtx ctx(CheckOpenSsl(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                 "EVP_PKEY_CTX_new_from_name"));
  CheckOpenSsl(EVP_PKEY_keygen_init(ctx.get()) == 1, "EVP_PKEY_keygen_init");
  // A negative length would turn into a huge unsigned one inside OpenSSL.
  CheckOpenSsl(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), std::max(KeyLength(), 0)) > 0,
               "EVP_PKEY_CTX_set_rsa_keygen_bits");
  EVP_PKEY* key = nullptr;
  CheckOpenSsl(EVP_PKEY_generate(ctx.get(), &key) == 1, "EVP_PKEY_generate");
  // SetKey also stores the bit length, so KeyLength matches the key actually made.
  SetKey(TqmEvpPkey(key));
}

TqmByteArray TqmOpenSslRsaKey::GetRsaPrivateKey() const {
  EVP_PKEY* key = RequireKey();
  // A public-only key refuses export with key-required rather than an OpenSSL error.
  if (!HasPrivatePart(key)) RaiseKeyRequired();
  return EncodeKey(key, i2d_PrivateKey, "i2d_PrivateKey");
}

TqmByteArray TqmOpenSslRsaKey::GetRsaPublicKey() const {
  return EncodeKey(RequireKey(), i2d_PublicKey, "i2d_PublicKey");
}

TqmByteArray TqmOpenSslRsaKey::GetPublicKeyInfo() const {
  return EncodeKey(RequireKey(), i2d_PUBKEY, "i2d_PUBKEY");
}

void TqmOpenSslRsaKey::SetRsaPrivateKey(std::span<const uint8_t> der) {
  // Resetting before decoding leaves no key when the DER is rejected.
  key_.reset();
  SetKey(DecodeKey(der, DecodeRsaPrivateKey, "d2i_PrivateKey"));
}

void TqmOpenSslRsaKey::SetRsaPublicKey(std::span<const uint8_t> der) {
  key_.reset();
  SetKey(DecodeKey(der, DecodeRsaPublicKey, "d2i_PublicKey"));
}

void TqmOpenSslRsaKey::SetPublicKeyInfo(std::span<const uint8_t> der) {
  key_.reset();
  SetKey(DecodeKey(der, DecodePublicKeyInfo, "d2i_PUBKEY"));
}

void TqmOpenSslRsaKey::SetRsaPublicKeyParams(std::span<const uint8_t> modulus,
                                             std::span<const uint8_t> exponent) {
  while (!modulus.empty() && modulus.front() == 0) modulus = modulus.subspan(1);
  // After leading zeros are skipped, an empty or all-zero modulus counts as no key given. A sign
  // octet such as 00 C3 … decodes the same as C3 ….
  if (modulus.empty()) RaiseKeyRequired();
  key_.reset();
  TqmBigNum n = BigNumFrom(modulus);
  TqmBigNum e = BigNumFrom(exponent.first(std::min<size_t>(exponent.size(), 4)));

  // N and E go through a parameter builder into a new RSA context; EVP_PKEY_PUBLIC_KEY asks for a
  // public-only key.
  TqmParamBld builder(CheckOpenSsl(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
  CheckOpenSsl(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
                   OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1,
               "OSSL_PARAM_BLD_push_BN");
  TqmParams params(CheckOpenSsl(OSSL_PARAM_BLD_to_param(builder.get()), "OSSL_PARAM_BLD_to_param"));
  TqmEvpPkeyCtx ctx(CheckOpenSsl(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                 "EVP_PKEY_CTX_new_from_name"));
  CheckOpenSsl(EVP_PKEY_fromdata_init(ctx.get()) == 1, "EVP_PKEY_fromdata_init");
  EVP_PKEY* key = nullptr;
  CheckOpenSsl(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) == 1,
               "EVP_PKEY_fromdata");
  SetKey(TqmEvpPkey(key));
}

void TqmOpenSslRsaKey::GetRsaPublicKeyParams(TqmByteArray& modulus, TqmByteArray& exponent) const {
  // Both outputs are cleared first, so a raise leaves them empty rather than holding old values.
  modulus.clear();
  exponent.clear();
  EVP_PKEY* key = RequireKey();
  modulus = BigNumBytes(key, OSSL_PKEY_PARAM_RSA_N);
  exponent = BigNumBytes(key, OSSL_PKEY_PARAM_RSA_E);
}

void TqmOpenSslRsaKey::SetKey(TqmEvpPkey key) {
  key_ = std::move(key);
  // EVP_PKEY_get_bits gives the modulus size, for example 2048 for a 256-octet modulus.
  SetKeyLength(EVP_PKEY_get_bits(key_.get()));
}

evp_pkey_st* TqmOpenSslRsaKey::RequireKey() const {
  if (!key_) RaiseKeyRequired();
  return key_.get();
}

// --- TqmSignature ---

void TqmSignature::Update(const TqmByteArray& bytes, size_t index, size_t count) {
  Update(ByteRange(bytes, index, count));
}

void TqmSignature::Update(std::string_view bytes) { Update(AsBytes(bytes)); }

// --- TqmOpenSslSignatureRsa ---

TqmOpenSslSignatureRsa::TqmOpenSslSignatureRsa(const char* algorithm)
    : md_(FetchDigest(algorithm)), ctx_(CheckOpenSsl(EVP_MD_CTX_new(), "EVP_MD_CTX_new")) {
  // The digest is ready from construction on, so Update may come before a key is set.
  Init();
}

void TqmOpenSslSignatureRsa::Init() {
  // Dropping the key means each new message needs a key set again after Init.
  key_.reset();
  CheckOpenSsl(EVP_DigestInit_ex(ctx_.get(), md_.get(), nullptr) == 1, "EVP_DigestInit_ex");
}

void TqmOpenSslSignatureRsa::Update(std::span<const uint8_t> bytes) {
  CheckOpenSsl(EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1, "EVP_DigestUpdate");
}

void TqmOpenSslSignatureRsa::SetPrivateKey(const TqmRsaKey& key) {
  // keySpec_ is taken before the key is checked, so it is set even when the call then raises.
  keySpec_ = key.KeySpec();
  key_.reset();
  // An OpenSSL-backed key shares its handle. Any other implementation is exported as DER and
  // decoded again here.
  if (auto* own = dynamic_cast<const TqmOpenSslRsaKey*>(&key)) {
    if (own->Handle() == nullptr || !HasPrivatePart(own->Handle())) RaiseKeyRequired();
    key_ = ShareKey(own->Handle());
  } else {
    key_ = DecodeKey(key.GetRsaPrivateKey(), DecodeRsaPrivateKey, "d2i_PrivateKey");
  }
}

void TqmOpenSslSignatureRsa::SetPublicKey(const TqmRsaKey& key) {
  keySpec_ = key.KeySpec();
  key_.reset();
  if (auto* own = dynamic_cast<const TqmOpenSslRsaKey*>(&key)) {
    if (own->Handle() == nullptr) RaiseKeyRequired();
    key_ = ShareKey(own->Handle());
  } else {
    key_ = DecodeKey(key.GetRsaPublicKey(), DecodeRsaPublicKey, "d2i_PublicKey");
  }
}

TqmByteArray TqmOpenSslSignatureRsa::Sign() {
  // A key set through SetPublicKey cannot sign, so it raises key-required.
  if (!key_ || !HasPrivatePart(key_.get())) RaiseKeyRequired();
  TqmByteArray digest = CurrentDigest();
  TqmEvpPkeyCtx ctx = KeyContext(true);
  size_t size = 0;
  // The first call, with a null buffer, reports the signature length, for example 256 octets for a
  // 2048-bit key; the second call writes it.
  CheckOpenSsl(EVP_PKEY_sign(ctx.get(), nullptr, &size, digest.data(), digest.size()) == 1,
               "EVP_PKEY_sign");
  TqmByteArray signature(size);
  CheckOpenSsl(EVP_PKEY_sign(ctx.get(), signature.data(), &size, digest.data(), digest.size()) == 1,
               "EVP_PKEY_sign");
  signature.resize(size);
  return signature;
}

bool TqmOpenSslSignatureRsa::IsValidSignature(std::span<const uint8_t> signature) {
  // Zero means the signature matched; any other value is an OpenSSL error code.
  return CheckSignature(signature) == 0;
}

void TqmOpenSslSignatureRsa::Verify(std::span<const uint8_t> signature) {
  // The code from CheckSignature becomes the error's code, so callers see why OpenSSL refused.
  if (unsigned long error = CheckSignature(signature); error != 0)
    RaiseCryptErrorText(kCryptInvalidSignatureText, OpenSslErrorCode(error));
}

TqmByteArray TqmOpenSslSignatureRsa::CurrentDigest() const {
  // Finishing a copy keeps the running hash, so Sign or Verify may follow.
  TqmEvpMdCtx copy(CheckOpenSsl(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
  CheckOpenSsl(EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) == 1, "EVP_MD_CTX_copy_ex");
  TqmByteArray digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  CheckOpenSsl(EVP_DigestFinal_ex(copy.get(), digest.data(), &size) == 1, "EVP_DigestFinal_ex");
  digest.resize(size);
  return digest;
}

TqmEvpPkeyCtx TqmOpenSslSignatureRsa::KeyContext(bool forSigning) const {
  TqmEvpPkeyCtx ctx(CheckOpenSsl(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr),
                                 "EVP_PKEY_CTX_new_from_pkey"));
  // Padding and digest as parameters of the init call: the one-by-one setters
  // go through a translation layer that costs a few percent of a verification.
  int padding = RSA_PKCS1_PADDING;
  // The digest is named from md_, so the padding step uses the same algorithm that produced the
  // running hash.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_SIGNATURE_PARAM_PAD_MODE, &padding),
      OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(md_.get())), 0),
      OSSL_PARAM_construct_end()};
  if (forSigning)
    CheckOpenSsl(EVP_PKEY_sign_init_ex(ctx.get(), params) == 1, "EVP_PKEY_sign_init_ex");
  else
    CheckOpenSsl(EVP_PKEY_verify_init_ex(ctx.get(), params) == 1, "EVP_PKEY_verify_init_ex");
  return ctx;
}

unsigned long TqmOpenSslSignatureRsa::CheckSignature(std::span<const uint8_t> signature) const {
  if (!key_) RaiseKeyRequired();
  TqmByteArray digest = CurrentDigest();
  // A context made from this very key serves any number of verifications;
  // it holds a reference, so its key cannot be another one at the same address.
  if (!verifyCtx_ || EVP_PKEY_CTX_get0_pkey(verifyCtx_.get()) != key_.get())
    verifyCtx_ = KeyContext(false);
  int result = EVP_PKEY_verify(verifyCtx_.get(), signature.data(), signature.size(), digest.data(),
                               digest.size());
  if (result == 1) return 0;
  // A negative result means the operation itself failed rather than a mismatch, so it raises
  // instead of returning a code.
  if (result < 0) RaiseOpenSslError("EVP_PKEY_verify");
  // OpenSSL names why it refused (bad padding, wrong length...); without a
  // reason the mismatch still needs a non-zero code.
  unsigned long error = TakeOpenSslError();
  return error != 0 ? error : ERR_PACK(ERR_LIB_RSA, 0, RSA_R_BAD_SIGNATURE);
}

}  // namespace qm
