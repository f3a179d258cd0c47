/*
 * Supplies the byte-range and text overloads of the hash interface and implements it over
 * OpenSSL's EVP digests, with an MD5 hex helper built on top. Each variant fetches its algorithm
 * once at construction and reuses one digest context for every message.
 */
#include "crypto/qmCryptHash.h"

#include <openssl/evp.h>

#include "crypto/qmCryptUtils.h"
#include "text/qmByteUtils.h"
#include "text/qmStringUtils.h"

namespace qm {

void TqmHash::Update(const TqmByteArray& bytes, size_t index, size_t count) {
  // Both overloads narrow to a span and call the virtual Update, so a subclass overrides only the
  // span form.
  Update(ByteRange(bytes, index, count));
}

void TqmHash::Update(std::string_view bytes) { Update(AsBytes(bytes)); }

TqmOpenSslHash::TqmOpenSslHash(const char* algorithm, ossl_lib_ctx_st* context)
    : md_(FetchDigest(algorithm, context)), ctx_(CheckOpenSsl(EVP_MD_CTX_new(), "EVP_MD_CTX_new")) {
  Init();
}

void TqmOpenSslHash::Init() {
  CheckOpenSsl(EVP_DigestInit_ex(ctx_.get(), md_.get(), nullptr) == 1, "EVP_DigestInit_ex");
}

int TqmOpenSslHash::GetHashSize() const { return EVP_MD_get_size(md_.get()); }

void TqmOpenSslHash::Update(std::span<const uint8_t> bytes) {
  CheckOpenSsl(EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1, "EVP_DigestUpdate");
}

TqmByteArray TqmOpenSslHash::Digest() {
  TqmByteArray digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  CheckOpenSsl(EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) == 1, "EVP_DigestFinal_ex");
  digest.resize(size);
  // Restarting here lets the same object hash the next message without an explicit Init.
  Init();
  return digest;
}

std::string Md5Hex(std::string_view text) {
  if (text.empty()) return {};
  TqmMd5 md5;
  md5.Update(text);
  // The 16 digest octets become 32 hex digits, forced to lower case.
  return LowerCase(BytesToHex(md5.Digest()));
}

}  // namespace qm
