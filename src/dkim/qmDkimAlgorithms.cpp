// The signature objects of the verifier and the signer, by key type.

#include "dkim/qmDkim.h"

namespace qm {

TqmEd25519Key& TqmDkim::Ed25519PrivateKey() {
  if (!ed25519PrivateKey_) ed25519PrivateKey_ = Config().CreateEd25519Key();
  return *ed25519PrivateKey_;
}

TqmSignature& TqmDkim::PrepareVerifier(const TqmDkimSignature& signature,
                                       const TqmByteArray& keyData,
                                       std::unique_ptr<TqmSignature>& owned) {
  const std::string& algorithm = signature.SignatureAlgorithm();
  if (DkimKeyTypeOf(algorithm) == kDkimKeyTypeEd25519) {
    auto key = Config().CreateEd25519Key();
    // A record's p= holds the raw key; a key handed over by OnGetPublicKey
    // may also be a SubjectPublicKeyInfo.
    if (keyData.size() == TqmEd25519Key::kRawKeySize)
      key->SetRawPublicKey(keyData);
    else
      key->SetPublicKeyInfo(keyData);
    auto verifier = Config().CreateSignatureEd25519(algorithm);
    verifier->Init();
    verifier->SetPublicKey(*key);
    owned = std::move(verifier);
    return *owned;
  }
  std::unique_ptr<TqmRsaKey> ownKey;
  const TqmRsaKey& key = ImportRsaKey(keyData, ownKey);
  // One RSA verifier serves message after message of the same a=: with the
  // same key it keeps its prepared context.
  if (!rsaVerifier_ || rsaVerifierAlgorithm_ != algorithm) {
    rsaVerifier_ = Config().CreateSignatureRsa(algorithm);
    rsaVerifierAlgorithm_ = algorithm;
  }
  rsaVerifier_->Init();
  rsaVerifier_->SetPublicKey(key);
  return *rsaVerifier_;
}

std::unique_ptr<TqmSignature> TqmDkim::CreateSigner() {
  if (DkimKeyTypeOf(signatureAlgorithm_) == kDkimKeyTypeEd25519) {
    auto signer = Config().CreateSignatureEd25519(signatureAlgorithm_);
    signer->Init();
    signer->SetPrivateKey(Ed25519PrivateKey());
    return signer;
  }
  auto signer = Config().CreateSignatureRsa(signatureAlgorithm_);
  signer->Init();
  signer->SetPrivateKey(PrivateKey());
  return signer;
}

}  // namespace qm
