#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/qmOpenSsl.h"
#include "text/qmByteUtils.h"
#include "text/qmConfig.h"

namespace qm {

// A message digest: Init, Update as often as needed, Digest. Digest starts
// the next computation, so an object can hash one message after another.
class TqmHash : public TqmConfigObject {
 public:
  virtual void Init() = 0;
  virtual int GetHashSize() const = 0;
  virtual void Update(std::span<const uint8_t> bytes) = 0;
  virtual TqmByteArray Digest() = 0;

  // count bytes from index; a range past the end is cut to what is there.
  void Update(const TqmByteArray& bytes, size_t index, size_t count);
  void Update(std::string_view bytes);
};

// A digest computed by OpenSSL's EVP interface; the variants name the
// algorithm. Ready for Update from construction on.
class TqmOpenSslHash : public TqmHash {
 public:
  using TqmHash::Update;
  void Init() override;
  int GetHashSize() const override;
  void Update(std::span<const uint8_t> bytes) override;
  TqmByteArray Digest() override;

 protected:
  // algorithm: OpenSSL's digest name ("SHA256"), fetched from the library
  // context given (null: the default one).
  explicit TqmOpenSslHash(const char* algorithm, ossl_lib_ctx_st* context = nullptr);

 private:
  TqmEvpMd md_;
  TqmEvpMdCtx ctx_;
};

// Registry name "sha1".
class TqmSha1 : public TqmOpenSslHash {
 public:
  TqmSha1() : TqmOpenSslHash("SHA1") {}
};

// Registry name "sha256".
class TqmSha256 : public TqmOpenSslHash {
 public:
  TqmSha256() : TqmOpenSslHash("SHA256") {}
};

// For the APOP digest; not in the DKIM registry.
class TqmMd5 : public TqmOpenSslHash {
 public:
  TqmMd5() : TqmOpenSslHash("MD5") {}
};

// For the NTLM password hash; from the legacy provider.
class TqmMd4 : public TqmOpenSslHash {
 public:
  TqmMd4() : TqmOpenSslHash("MD4", LegacyLibraryContext()) {}
};

// Lower-case hexadecimal MD5 of the text's bytes; an empty text gives an
// empty string, not the digest of nothing.
std::string Md5Hex(std::string_view text);

}  // namespace qm
