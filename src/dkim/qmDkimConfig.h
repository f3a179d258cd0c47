#pragma once

#include <memory>
#include <string_view>

#include "crypto/qmCryptHash.h"
#include "crypto/qmCryptSignature.h"
#include "dkim/qmDkimCanonicalizer.h"
#include "text/qmConfig.h"

namespace qm {

// The registry of the algorithms DKIM signatures name: "sha1", "sha256",
// "rsa-sha1", "rsa-sha256", "simple", "relaxed" and "rsa" (the RSA key).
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

 private:
  template <class T>
  std::unique_ptr<T> CreateChecked(std::string_view name) const;
};

}  // namespace qm
