#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "crypto/qmCryptEd25519.h"
#include "crypto/qmCryptHash.h"
#include "crypto/qmCryptSignature.h"
#include "dkim/qmDkimCanonicalizer.h"
#include "text/qmConfig.h"

namespace qm {

// The registry of the algorithms DKIM signatures name: "sha1", "sha256",
// "rsa-sha1", "rsa-sha256", "simple", "relaxed" and "rsa" (the RSA key), then
// "ed25519-sha256" and "ed25519" (its key, RFC 8463).
class TqmDkimConfig : public TqmConfig {
 public:
  TqmDkimConfig();

  // Typed lookups. A name the registry does not know, or one registered for
  // another kind of object ("relaxed" asked for as a hash), raises
  // EqmDkimError -16: the name comes from a message and must fail only the
  // signature that carries it.
  std::unique_ptr<TqmHash> CreateHash(std::string_view name) const;
  std::unique_ptr<TqmSignatureRsa> CreateSignatureRsa(std::string_view name) const;
  std::unique_ptr<TqmDkimCanonicalizer> CreateCanonicalizer(std::string_view name) const;
  std::unique_ptr<TqmRsaKey> CreateRsaKey() const;
  std::unique_ptr<TqmSignatureEd25519Sha256> CreateSignatureEd25519(std::string_view name) const;
  std::unique_ptr<TqmEd25519Key> CreateEd25519Key() const;

 private:
  template <class T>
  std::unique_ptr<T> CreateChecked(std::string_view name) const;
};

// The key type an a= value names, its first word lower-cased: "rsa" for
// "rsa-sha256", "ed25519" for "ed25519-sha256". A key record's k= must name
// the same type (RFC 6376, 3.6.1; an empty k= means "rsa").
std::string DkimKeyTypeOf(std::string_view algorithm);
inline constexpr const char* kDkimKeyTypeEd25519 = "ed25519";

}  // namespace qm
