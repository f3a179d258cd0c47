/*
 * Supplies the convenience overloads of the MAC interface and implements it as HMAC through
 * OpenSSL's EVP_MAC. The variant's digest name is set once on a fresh context. Init keys it,
 * Update feeds it, and Done finishes the code, then restarts under the same key. keyed_ makes
 * Update and Done refuse until a key has been accepted.
 */
#include "crypto/qmCryptMac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "crypto/qmCryptUtils.h"
#include "text/qmByteReader.h"
#include "text/qmByteUtils.h"

namespace qm {

void TqmMac::Init(const TqmByteArray& key, size_t start, size_t length) {
  Init(ByteRange(key, start, length));
}

void TqmMac::Init(std::string_view key) { Init(AsBytes(key)); }

void TqmMac::Update(const TqmByteArray& bytes, size_t start, size_t length) {
  Update(ByteRange(bytes, start, length));
}

void TqmMac::Update(std::string_view bytes) { Update(AsBytes(bytes)); }

void TqmMac::Update(uint32_t value) {
  uint8_t bytes[4];
  // For example, 0x01020304 is fed as the octets 01 02 03 04.
  StoreUInt(value, TqmByteOrder::boBigEndian, bytes);
  Update(std::span<const uint8_t>(bytes));
}

TqmOpenSslHmac::TqmOpenSslHmac(const char* algorithm) : algorithm_(algorithm), ctx_(NewContext()) {}

TqmEvpMacCtx TqmOpenSslHmac::NewContext() const {
  TqmEvpMac mac(CheckOpenSsl(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "EVP_MAC_fetch"));
  TqmEvpMacCtx ctx(CheckOpenSsl(EVP_MAC_CTX_new(mac.get()), "EVP_MAC_CTX_new"));
  // A buffer size of 0 makes OpenSSL take the digest name up to its terminating zero.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(algorithm_), 0),
      OSSL_PARAM_construct_end()};
  CheckOpenSsl(EVP_MAC_CTX_set_params(ctx.get(), params) == 1, "EVP_MAC_CTX_set_params");
  return ctx;
}

void TqmOpenSslHmac::Init(std::span<const uint8_t> key) {
  // A null key pointer would mean "keep the previous key" to OpenSSL, and an
  // empty key is a valid one (a block of zeros).
  static const uint8_t kNoKey = 0;
  // Cleared first, so a failed keying leaves Update and Done refusing rather than working under a
  // stale key.
  keyed_ = false;
  CheckOpenSsl(
      EVP_MAC_init(ctx_.get(), key.empty() ? &kNoKey : key.data(), key.size(), nullptr) == 1,
      "EVP_MAC_init");
  keyed_ = true;
}

int TqmOpenSslHmac::GetHashSize() const {
  return static_cast<int>(EVP_MAC_CTX_get_mac_size(ctx_.get()));
}

void TqmOpenSslHmac::Update(std::span<const uint8_t> bytes) {
  if (!keyed_) RaiseKeyRequired();
  CheckOpenSsl(EVP_MAC_update(ctx_.get(), bytes.data(), bytes.size()) == 1, "EVP_MAC_update");
}

TqmByteArray TqmOpenSslHmac::Done() {
  if (!keyed_) RaiseKeyRequired();
  TqmByteArray mac(EVP_MAX_MD_SIZE);
  size_t size = 0;
  CheckOpenSsl(EVP_MAC_final(ctx_.get(), mac.data(), &size, mac.size()) == 1, "EVP_MAC_final");
  mac.resize(size);
  // A null key restarts the MAC under the key already set; this is how Done keeps the key.
  CheckOpenSsl(EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) == 1, "EVP_MAC_init");
  return mac;
}

}  // namespace qm
