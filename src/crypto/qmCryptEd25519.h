#pragma once

#include <cstdint>
#include <span>

#include "crypto/qmCryptSignature.h"
#include "crypto/qmOpenSsl.h"
#include "text/qmConfig.h"
#include "text/qmUtils.h"

namespace qm {

// An Ed25519 key (RFC 8032). DKIM key records publish the raw 32-octet
// public key (RFC 8463, 4.2); a private key is its 32-octet seed, or PKCS #8
// DER as openssl writes it. Registry name "ed25519". Set operations given no
// octets, and exports without a key, raise EqmCryptError -4.
class TqmEd25519Key : public TqmConfigObject {
 public:
  static constexpr size_t kRawKeySize = 32;

  // Drops any key held.
  void Init() { key_.reset(); }
  void GenerateKey();
  TqmByteArray GetRawPublicKey() const;
  TqmByteArray GetRawPrivateKey() const;
  void SetRawPublicKey(std::span<const uint8_t> raw);
  void SetRawPrivateKey(std::span<const uint8_t> raw);
  // X.509 SubjectPublicKeyInfo with the Ed25519 algorithm (RFC 8410).
  void SetPublicKeyInfo(std::span<const uint8_t> der);
  // PKCS #8 PrivateKeyInfo with the Ed25519 algorithm (RFC 8410).
  void SetPrivateKeyInfo(std::span<const uint8_t> der);
  bool HasPrivateKey() const;

  // The key held, nullptr when none.
  evp_pkey_st* Handle() const { return key_.get(); }

 private:
  evp_pkey_st* RequireKey() const;

  TqmEvpPkey key_;
};

// ed25519-sha256 (RFC 8463, 3): the data is hashed with SHA-256 and the
// 32-octet digest is signed with PureEdDSA. Signatures are 64 octets.
class TqmSignatureEd25519Sha256 : public TqmSignature {
 public:
  TqmSignatureEd25519Sha256();

  using TqmSignature::Update;
  // Drops the key and starts a new digest.
  void Init() override;
  void Update(std::span<const uint8_t> bytes) override;
  void Verify(std::span<const uint8_t> signature) override;
  bool IsValidSignature(std::span<const uint8_t> signature) override;
  TqmByteArray Sign() override;
  void SetPrivateKey(const TqmEd25519Key& key);
  void SetPublicKey(const TqmEd25519Key& key);

 private:
  TqmByteArray CurrentDigest() const;

  TqmEvpMd md_;
  TqmEvpMdCtx ctx_;
  TqmEvpPkey key_;
};

}  // namespace qm
