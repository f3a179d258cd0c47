#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/qmOpenSsl.h"
#include "text/qmByteUtils.h"
#include "text/qmConfig.h"

namespace qm {

// A keyed message authentication code: Init with the key, Update as often as
// needed, Done. Done keeps the key, so the next Update starts a new message
// under it; Init starts over with a new key.
class TqmMac : public TqmConfigObject {
 public:
  virtual void Init(std::span<const uint8_t> key) = 0;
  virtual int GetHashSize() const = 0;
  virtual void Update(std::span<const uint8_t> bytes) = 0;
  virtual TqmByteArray Done() = 0;

  // length bytes of key from start; a range past the end is cut to what is there.
  void Init(const TqmByteArray& key, size_t start, size_t length);
  void Init(std::string_view key);
  void Update(const TqmByteArray& bytes, size_t start, size_t length);
  void Update(std::string_view bytes);
  // The four bytes of value, most significant first.
  void Update(uint32_t value);
};

// HMAC (RFC 2104) by OpenSSL over the digest the variant names: keys longer
// than the digest's block are hashed first, shorter ones padded with zeros.
class TqmOpenSslHmac : public TqmMac {
 public:
  using TqmMac::Init;
  using TqmMac::Update;
  void Init(std::span<const uint8_t> key) override;
  int GetHashSize() const override;
  void Update(std::span<const uint8_t> bytes) override;
  TqmByteArray Done() override;

 protected:
  // algorithm: OpenSSL's digest name ("MD5").
  explicit TqmOpenSslHmac(const char* algorithm);

 private:
  TqmEvpMacCtx NewContext() const;

  const char* algorithm_;
  TqmEvpMacCtx ctx_;
  bool keyed_ = false;
};

// HMAC-MD5, for the CRAM-MD5 logon.
class TqmHmacMd5 : public TqmOpenSslHmac {
 public:
  TqmHmacMd5() : TqmOpenSslHmac("MD5") {}
};

}  // namespace qm
