/*
 * Wraps OpenSSL's Ed25519 keys and the ed25519-sha256 signature. TqmEd25519Key holds one EVP_PKEY,
 * filled by generation, by raw 32-octet import or by DER key-info import; each setter drops the
 * old key first, so a failed import leaves none. TqmSignatureEd25519Sha256 keeps a running SHA-256
 * context fed by Update and shares a key's handle by reference count. Sign and the checks finish a
 * copy of that hash, then sign or check its digest with PureEdDSA.
 */
#include "crypto/qmCryptEd25519.h"

#include <openssl/ecerr.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/qmCryptUtils.h"

namespace qm {

namespace {

// Takes an extra reference, so the signature object and the key object each free their own handle.
// A null handle raises before any OpenSSL call.
TqmEvpPkey ShareKey(EVP_PKEY* key) {
  if (key == nullptr) RaiseKeyRequired();
  CheckOpenSsl(EVP_PKEY_up_ref(key) == 1, "EVP_PKEY_up_ref");
  return TqmEvpPkey(key);
}

// OpenSSL takes any length and refuses it deep inside; a key of another
// size is a malformed key record, said plainly.
void CheckRawSize(std::span<const uint8_t> raw) {
  // An empty span means no key was given, so it raises key-required. A 31- or 33-octet span gets
  // the length error instead.
  if (raw.empty()) RaiseKeyRequired();
  if (raw.size() != TqmEd25519Key::kRawKeySize) {
    RaiseCryptErrorText("An Ed25519 key must be 32 octets long",
                        OpenSslErrorCode(ERR_PACK(ERR_LIB_EVP, 0, EVP_R_INVALID_KEY_LENGTH)));
  }
}

TqmByteArray RawKey(const EVP_PKEY* key, bool isPrivate) {
  // Sized for a full key, then cut to the length OpenSSL reports back.
  TqmByteArray raw(TqmEd25519Key::kRawKeySize);
  size_t size = raw.size();
  const int ok = isPrivate ? EVP_PKEY_get_raw_private_key(key, raw.data(), &size)
                           : EVP_PKEY_get_raw_public_key(key, raw.data(), &size);
  CheckOpenSsl(ok == 1, isPrivate ? "EVP_PKEY_get_raw_private_key" : "EVP_PKEY_get_raw_public_key");
  raw.resize(size);
  return raw;
}

// A key info may carry any algorithm; only Ed25519 is of use here.
TqmEvpPkey RequireEd25519(TqmEvpPkey key) {
  // A valid key info for another algorithm, such as RSA, decodes without error but is refused
  // here.
  if (!EVP_PKEY_is_a(key.get(), "ED25519")) {
    RaiseCryptErrorText("The key is not an Ed25519 key",
                        OpenSslErrorCode(ERR_PACK(ERR_LIB_EVP, 0, EVP_R_UNSUPPORTED_KEY_TYPE)));
  }
  return key;
}

}  // namespace

// --- TqmEd25519Key ---

void TqmEd25519Key::GenerateKey() {
  // Dropped first, so a failed generation leaves no key rather than the previous one.
  key_.reset();
  TqmEvpPkeyCtx ctx(CheckOpenSsl(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr),
                                 "EVP_PKEY_CTX_new_from_name"));
  CheckOpenSsl(EVP_PKEY_keygen_init(ctx.get()) == 1, "EVP_PKEY_keygen_init");
  EVP_PKEY* key = nullptr;
  CheckOpenSsl(EVP_PKEY_generate(ctx.get(), &key) == 1, "EVP_PKEY_generate");
  key_.reset(key);
}

TqmByteArray TqmEd25519Key::GetRawPublicKey() const { return RawKey(RequireKey(), false); }

TqmByteArray TqmEd25519Key::GetRawPrivateKey() const {
  // Checked first, so a key holding only the public half raises key-required rather than an
  // OpenSSL error.
  if (!HasPrivateKey()) RaiseKeyRequired();
  return RawKey(key_.get(), true);
}

void TqmEd25519Key::SetRawPublicKey(std::span<const uint8_t> raw) {
  key_.reset();
  // The size check comes after the reset, so a rejected span also leaves the object without a key.
  CheckRawSize(raw);
  key_.reset(CheckOpenSsl(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, raw.data(), raw.size()),
      "EVP_PKEY_new_raw_public_key_ex"));
}

void TqmEd25519Key::SetRawPrivateKey(std::span<const uint8_t> raw) {
  key_.reset();
  CheckRawSize(raw);
  key_.reset(CheckOpenSsl(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, raw.data(), raw.size()),
      "EVP_PKEY_new_raw_private_key_ex"));
}

void TqmEd25519Key::SetPublicKeyInfo(std::span<const uint8_t> der) {
  key_.reset();
  if (der.empty()) RaiseKeyRequired();
  // d2i_PUBKEY advances the pointer it is given, so it receives a local copy and the span is
  // untouched.
  const unsigned char* data = der.data();
  // If RequireEd25519 raises, the decoded key is freed with the temporary and key_ stays empty.
  key_ = RequireEd25519(TqmEvpPkey(
      CheckOpenSsl(d2i_PUBKEY(nullptr, &data, static_cast<long>(der.size())), "d2i_PUBKEY")));
}

void TqmEd25519Key::SetPrivateKeyInfo(std::span<const uint8_t> der) {
  key_.reset();
  if (der.empty()) RaiseKeyRequired();
  const unsigned char* data = der.data();
  // d2i_AutoPrivateKey works out the key type itself; RequireEd25519 then keeps only Ed25519.
  key_ = RequireEd25519(TqmEvpPkey(CheckOpenSsl(
      d2i_AutoPrivateKey(nullptr, &data, static_cast<long>(der.size())), "d2i_AutoPrivateKey")));
}

bool TqmEd25519Key::HasPrivateKey() const {
  if (!key_) return false;
  size_t size = 0;
  // Asking for the size with a null buffer tells whether a private half exists without copying it.
  // A public-only key makes the call fail.
  const bool has = EVP_PKEY_get_raw_private_key(key_.get(), nullptr, &size) == 1 && size > 0;
  // A public key leaves an error on the queue; it is an answer, not a failure.
  if (!has) TakeOpenSslError();
  return has;
}

evp_pkey_st* TqmEd25519Key::RequireKey() const {
  if (!key_) RaiseKeyRequired();
  return key_.get();
}

// --- TqmSignatureEd25519Sha256 ---

TqmSignatureEd25519Sha256::TqmSignatureEd25519Sha256()
    : md_(FetchDigest("SHA256")), ctx_(CheckOpenSsl(EVP_MD_CTX_new(), "EVP_MD_CTX_new")) {
  // The digest is ready right after construction, so Update may come before any key is set.
  Init();
}

void TqmSignatureEd25519Sha256::Init() {
  // Dropping the key here means every new message needs its key set again after Init.
  key_.reset();
  CheckOpenSsl(EVP_DigestInit_ex(ctx_.get(), md_.get(), nullptr) == 1, "EVP_DigestInit_ex");
}

void TqmSignatureEd25519Sha256::Update(std::span<const uint8_t> bytes) {
  CheckOpenSsl(EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1, "EVP_DigestUpdate");
}

void TqmSignatureEd25519Sha256::SetPrivateKey(const TqmEd25519Key& key) {
  key_.reset();
  // A key object without a private half is refused here rather than at Sign.
  if (!key.HasPrivateKey()) RaiseKeyRequired();
  key_ = ShareKey(key.Handle());
}

void TqmSignatureEd25519Sha256::SetPublicKey(const TqmEd25519Key& key) {
  key_.reset();
  // No private-half check, since checking needs only the public part. An empty key object raises
  // in ShareKey.
  key_ = ShareKey(key.Handle());
}

TqmByteArray TqmSignatureEd25519Sha256::CurrentDigest() const {
  // Finishing a copy keeps the running hash, so Sign or Verify may follow.
  TqmEvpMdCtx copy(CheckOpenSsl(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
  CheckOpenSsl(EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) == 1, "EVP_MD_CTX_copy_ex");
  // EVP_MAX_MD_SIZE fits any digest. For SHA-256 the size comes back as 32, and the array is cut
  // to it.
  TqmByteArray digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  CheckOpenSsl(EVP_DigestFinal_ex(copy.get(), digest.data(), &size) == 1, "EVP_DigestFinal_ex");
  digest.resize(size);
  return digest;
}

TqmByteArray TqmSignatureEd25519Sha256::Sign() {
  if (!key_) RaiseKeyRequired();
  // The digest comes from a finished copy, so more Update calls may follow, and a later Sign
  // covers all data fed so far.
  const TqmByteArray digest = CurrentDigest();
  TqmEvpMdCtx ctx(CheckOpenSsl(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
  // PureEdDSA: no digest of its own, the message is our SHA-256 digest.
  CheckOpenSsl(EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(),
                                     nullptr) == 1,
               "EVP_DigestSignInit_ex");
  size_t size = 0;
  // The first call, with a null buffer, only reports the signature length; the second call writes
  // the signature.
  CheckOpenSsl(EVP_DigestSign(ctx.get(), nullptr, &size, digest.data(), digest.size()) == 1,
               "EVP_DigestSign");
  TqmByteArray signature(size);
  CheckOpenSsl(
      EVP_DigestSign(ctx.get(), signature.data(), &size, digest.data(), digest.size()) == 1,
      "EVP_DigestSign");
  signature.resize(size);
  return signature;
}

bool TqmSignatureEd25519Sha256::IsValidSignature(std::span<const uint8_t> signature) {
  if (!key_) RaiseKeyRequired();
  const TqmByteArray digest = CurrentDigest();
  TqmEvpMdCtx ctx(CheckOpenSsl(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
  CheckOpenSsl(EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(),
                                       nullptr) == 1,
               "EVP_DigestVerifyInit_ex");
  const int result =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
  // A wrong length or a malformed point is a mismatch like any other.
  TakeOpenSslError();
  // Only 1 counts as a match. Since the queue was emptied above, no OpenSSL reason survives to the
  // caller.
  return result == 1;
}

void TqmSignatureEd25519Sha256::Verify(std::span<const uint8_t> signature) {
  if (!IsValidSignature(signature)) {
    // The EC bad-signature code is used whatever OpenSSL reported, because IsValidSignature has
    // already cleared the queue.
    RaiseCryptErrorText(kCryptInvalidSignatureText,
                        OpenSslErrorCode(ERR_PACK(ERR_LIB_EC, 0, EC_R_BAD_SIGNATURE)));
  }
}

}  // namespace qm
