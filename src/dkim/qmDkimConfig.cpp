/*
 * Fills the algorithm registry with the hash, signature, canonicalizer and key types that DKIM
 * tags name. Typed lookups wrap the registry's untyped Create, so that an unknown name, or one
 * registered for another kind of object, ends as a DKIM error instead of a null pointer.
 * DkimKeyTypeOf reads the key type out of an a= value, for comparison with a key record's k=.
 */
#include "dkim/qmDkimConfig.h"

#include <algorithm>

#include "dkim/qmDkimUtils.h"

namespace qm {

TqmDkimConfig::TqmDkimConfig() {
  SetType<TqmSha1>("sha1");
  SetType<TqmSha256>("sha256");
  SetType<TqmSignatureRsaSha1>("rsa-sha1");
  SetType<TqmSignatureRsaSha256>("rsa-sha256");
  SetType<TqmDkimSimpleCanonicalizer>("simple");
  SetType<TqmDkimRelaxedCanonicalizer>("relaxed");
  SetType<TqmOpenSslRsaKey>("rsa");
  SetType<TqmSignatureEd25519Sha256>("ed25519-sha256");
  SetType<TqmEd25519Key>("ed25519");
}

// Create<T> gives nothing both for a name the registry lacks and for a name whose registered type
// is no T, so both cases raise kDkimUnsupportedAlgorithm.
template <class T>
std::unique_ptr<T> TqmDkimConfig::CreateChecked(std::string_view name) const {
  auto object = Create<T>(name);
  if (!object) RaiseDkimError(kDkimUnsupportedAlgorithm);
  return object;
}

std::unique_ptr<TqmHash> TqmDkimConfig::CreateHash(std::string_view name) const {
  return CreateChecked<TqmHash>(name);
}

std::unique_ptr<TqmSignatureRsa> TqmDkimConfig::CreateSignatureRsa(std::string_view name) const {
  return CreateChecked<TqmSignatureRsa>(name);
}

std::unique_ptr<TqmDkimCanonicalizer> TqmDkimConfig::CreateCanonicalizer(
    std::string_view name) const {
  return CreateChecked<TqmDkimCanonicalizer>(name);
}

std::unique_ptr<TqmRsaKey> TqmDkimConfig::CreateRsaKey() const {
  return CreateChecked<TqmRsaKey>("rsa");
}

std::unique_ptr<TqmSignatureEd25519Sha256> TqmDkimConfig::CreateSignatureEd25519(
    std::string_view name) const {
  return CreateChecked<TqmSignatureEd25519Sha256>(name);
}

std::unique_ptr<TqmEd25519Key> TqmDkimConfig::CreateEd25519Key() const {
  return CreateChecked<TqmEd25519Key>(kDkimKeyTypeEd25519);
}

// Example: "-RSA-sha256" loses its leading dash, and the text up to the next dash, "RSA", is
// trimmed and lower-cased to "rsa". With no further dash, find gives npos and substr keeps the
// rest. An all-dash value is cut to empty, since min caps npos at the size.
std::string DkimKeyTypeOf(std::string_view algorithm) {
  // Words as GetHashAlgorithm reads them: leading "-" start no word.
  const size_t start = std::min(algorithm.find_first_not_of('-'), algorithm.size());
  algorithm.remove_prefix(start);
  return LowerCase(TrimView(algorithm.substr(0, algorithm.find('-'))));
}

}  // namespace qm
