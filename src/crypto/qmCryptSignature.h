#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/qmOpenSsl.h"
#include "text/qmByteUtils.h"
#include "text/qmConfig.h"

namespace qm {

// An RSA key pair or public key, imported and exported in DER: PKCS #1
// RSAPrivateKey and RSAPublicKey, X.509 SubjectPublicKeyInfo. Registry name
// "rsa". Set operations given no octets, and exports without a key, raise
// EqmCryptError -4.
class TqmRsaKey : public TqmConfigObject {
 public:
  // Modulus length in bits: what GenerateKey makes, refreshed by every import.
  int KeyLength() const { return keyLength_; }
  void SetKeyLength(int value) { keyLength_ = value; }
  // Key slot of a key store (1 key exchange, 2 signature). OpenSSL keys have
  // no slots: the value is kept and passed on, and changes nothing.
  int KeySpec() const { return keySpec_; }
  void SetKeySpec(int value) { keySpec_ = value; }

  // Drops any key held.
  virtual void Init() = 0;
  virtual void GenerateKey() = 0;
  virtual TqmByteArray GetRsaPrivateKey() const = 0;
  virtual TqmByteArray GetRsaPublicKey() const = 0;
  virtual TqmByteArray GetPublicKeyInfo() const = 0;
  virtual void SetRsaPrivateKey(std::span<const uint8_t> der) = 0;
  virtual void SetRsaPublicKey(std::span<const uint8_t> der) = 0;
  virtual void SetPublicKeyInfo(std::span<const uint8_t> der) = 0;
  // Big-endian octets. Leading zero octets of the modulus are ignored; the
  // exponent is read from its first four octets at most.
  virtual void SetRsaPublicKeyParams(std::span<const uint8_t> modulus,
                                     std::span<const uint8_t> exponent) = 0;
  // Both results big-endian without leading zero octets.
  virtual void GetRsaPublicKeyParams(TqmByteArray& modulus, TqmByteArray& exponent) const = 0;

 private:
  int keyLength_ = 1024;
  int keySpec_ = 1;
};

class TqmOpenSslRsaKey : public TqmRsaKey {
 public:
  void Init() override;
  void GenerateKey() override;
  TqmByteArray GetRsaPrivateKey() const override;
  TqmByteArray GetRsaPublicKey() const override;
  TqmByteArray GetPublicKeyInfo() const override;
  void SetRsaPrivateKey(std::span<const uint8_t> der) override;
  void SetRsaPublicKey(std::span<const uint8_t> der) override;
  void SetPublicKeyInfo(std::span<const uint8_t> der) override;
  void SetRsaPublicKeyParams(std::span<const uint8_t> modulus,
                             std::span<const uint8_t> exponent) override;
  void GetRsaPublicKeyParams(TqmByteArray& modulus, TqmByteArray& exponent) const override;

  // The key held, nullptr when none; signatures share it instead of going
  // through DER.
  evp_pkey_st* Handle() const { return key_.get(); }

 private:
  void SetKey(TqmEvpPkey key);
  evp_pkey_st* RequireKey() const;

  TqmEvpPkey key_;
};

// A signature computation: Init, the key, Update as often as needed, then
// Sign or Verify. Sign and Verify leave the data hashed so far in place.
class TqmSignature : public TqmConfigObject {
 public:
  virtual void Init() = 0;
  virtual void Update(std::span<const uint8_t> bytes) = 0;
  // Raises EqmCryptError when the signature does not match the data.
  virtual void Verify(std::span<const uint8_t> signature) = 0;
  virtual bool IsValidSignature(std::span<const uint8_t> signature) = 0;
  virtual TqmByteArray Sign() = 0;

  // count bytes from index; a range past the end is cut to what is there.
  void Update(const TqmByteArray& bytes, size_t index, size_t count);
  void Update(std::string_view bytes);
};

class TqmSignatureRsa : public TqmSignature {
 public:
  virtual void SetPrivateKey(const TqmRsaKey& key) = 0;
  virtual void SetPublicKey(const TqmRsaKey& key) = 0;
};

// PKCS #1 v1.5 signatures, big-endian octets, over the digest the variant
// names. Init drops the key.
class TqmOpenSslSignatureRsa : public TqmSignatureRsa {
 public:
  using TqmSignature::Update;
  void Init() override;
  void Update(std::span<const uint8_t> bytes) override;
  void Verify(std::span<const uint8_t> signature) override;
  bool IsValidSignature(std::span<const uint8_t> signature) override;
  TqmByteArray Sign() override;
  void SetPrivateKey(const TqmRsaKey& key) override;
  void SetPublicKey(const TqmRsaKey& key) override;

  // Taken from the key; kept for callers, no meaning with OpenSSL.
  int KeySpec() const { return keySpec_; }

 protected:
  // algorithm: OpenSSL's digest name ("SHA256").
  explicit TqmOpenSslSignatureRsa(const char* algorithm);

 private:
  TqmByteArray CurrentDigest() const;
  TqmEvpPkeyCtx KeyContext(bool forSigning) const;
  // 0 when the signature matches, else the OpenSSL error of the mismatch.
  unsigned long CheckSignature(std::span<const uint8_t> signature) const;

  TqmEvpMd md_;
  TqmEvpMdCtx ctx_;
  TqmEvpPkey key_;
  // The verification context of the last key verified with, kept while the
  // same key is set again: setting one up fetches the provider's algorithm.
  mutable TqmEvpPkeyCtx verifyCtx_;
  int keySpec_ = 1;
};

// Registry name "rsa-sha1".
class TqmSignatureRsaSha1 : public TqmOpenSslSignatureRsa {
 public:
  TqmSignatureRsaSha1() : TqmOpenSslSignatureRsa("SHA1") {}
};

// Registry name "rsa-sha256".
class TqmSignatureRsaSha256 : public TqmOpenSslSignatureRsa {
 public:
  TqmSignatureRsaSha256() : TqmOpenSslSignatureRsa("SHA256") {}
};

}  // namespace qm
