#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "text/qmStringUtils.h"

namespace qm {

enum class TqmDkimKeyServiceType { ddsAll, ddsEmail };
enum class TqmDkimKeyFlag { ddfTestingDomain, ddfCheckUserIdentityDomain };
using TqmDkimKeyServiceTypes = std::set<TqmDkimKeyServiceType>;
using TqmDkimKeyFlags = std::set<TqmDkimKeyFlag>;

// A DKIM key record, the text a signing domain publishes in DNS:
// "v=DKIM1; k=rsa; p=...".
class TqmDkimKey {
 public:
  TqmDkimKey() = default;
  virtual ~TqmDkimKey() = default;
  TqmDkimKey(const TqmDkimKey&) = delete;
  TqmDkimKey& operator=(const TqmDkimKey&) = delete;

  // Reads the tags; never raises. A text that is no key record gives empty
  // fields, which the verifier takes for a revoked key.
  virtual void Parse(std::string_view text);
  // The record text; "p=" is always written.
  virtual std::string Build() const;
  virtual void Clear();

  const std::string& Version() const { return version_; }
  void SetVersion(std::string_view value) { version_ = value; }
  // Acceptable hash names; empty accepts every hash.
  const TqmStrings& HashAlgorithms() const { return hashAlgorithms_; }
  void SetHashAlgorithms(const TqmStrings& value) { hashAlgorithms_ = value; }
  const std::string& KeyType() const { return keyType_; }
  void SetKeyType(std::string_view value) { keyType_ = value; }
  const std::string& Notes() const { return notes_; }
  void SetNotes(std::string_view value) { notes_ = value; }
  // Base64 of the DER SubjectPublicKeyInfo; empty for a revoked key.
  const std::string& PublicKey() const { return publicKey_; }
  void SetPublicKey(std::string_view value) { publicKey_ = value; }
  const TqmDkimKeyServiceTypes& ServiceTypes() const { return serviceTypes_; }
  void SetServiceTypes(const TqmDkimKeyServiceTypes& value) { serviceTypes_ = value; }
  const TqmDkimKeyFlags& Flags() const { return flags_; }
  void SetFlags(const TqmDkimKeyFlags& value) { flags_ = value; }
  // False when the record's s= names neither "email" nor "*": the key is
  // for another service (unknown words are not kept in ServiceTypes).
  bool ServesEmail() const { return servesEmail_; }
  // False when the record repeats a tag, which makes the record invalid.
  bool IsWellFormed() const { return wellFormed_; }

 private:
  std::string version_;
  TqmStrings hashAlgorithms_;
  std::string keyType_;
  std::string notes_;
  std::string publicKey_;
  TqmDkimKeyServiceTypes serviceTypes_;
  TqmDkimKeyFlags flags_;
  bool servesEmail_ = true;
  bool wellFormed_ = true;
};

// The candidate key records of one lookup, in the order found; owns them.
class TqmDkimKeyList {
 public:
  TqmDkimKey& Add(std::unique_ptr<TqmDkimKey> key) {
    items_.push_back(std::move(key));
    return *items_.back();
  }
  int Count() const { return static_cast<int>(items_.size()); }
  TqmDkimKey& Items(int index) const { return *items_.at(static_cast<size_t>(index)); }

 private:
  std::vector<std::unique_ptr<TqmDkimKey>> items_;
};

// What a signer would publish with its key (h=, n=, s=, t=); neither
// signing nor verifying reads it.
class TqmDkimDnsSettings {
 public:
  const TqmStrings& AcceptableHashAlgorithms() const { return acceptableHashAlgorithms_; }
  void SetAcceptableHashAlgorithms(const TqmStrings& value) { acceptableHashAlgorithms_ = value; }
  const std::string& Notes() const { return notes_; }
  void SetNotes(std::string_view value) { notes_ = value; }
  const TqmDkimKeyServiceTypes& ServiceType() const { return serviceType_; }
  void SetServiceType(const TqmDkimKeyServiceTypes& value) { serviceType_ = value; }
  const TqmDkimKeyFlags& Flags() const { return flags_; }
  void SetFlags(const TqmDkimKeyFlags& value) { flags_ = value; }

 private:
  TqmStrings acceptableHashAlgorithms_;
  std::string notes_;
  TqmDkimKeyServiceTypes serviceType_;
  TqmDkimKeyFlags flags_;
};

}  // namespace qm
