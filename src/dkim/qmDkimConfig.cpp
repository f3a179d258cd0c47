#include "dkim/qmDkimConfig.h"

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
}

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

}  // namespace qm
