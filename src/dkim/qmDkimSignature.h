#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dkim/qmDkimUtils.h"
#include "text/qmStringUtils.h"

namespace qm {

enum class TqmDkimSignatureStatus { dvsUnverified, dvsVerified, dvsFailed };

// Outcome of the last verification of one signature.
class TqmDkimSignatureVerifyStatus {
 public:
  const std::string& ErrorText() const { return errorText_; }
  TqmDkimSignatureStatus Status() const { return status_; }
  // The failing error's code; -1 for an error that carries none.
  int ErrorCode() const { return errorCode_; }

  void Clear() { SetState(TqmDkimSignatureStatus::dvsUnverified, {}, 0); }
  void SetVerified() { SetState(TqmDkimSignatureStatus::dvsVerified, {}, 0); }
  void SetFailed(std::string_view text, int code) {
    SetState(TqmDkimSignatureStatus::dvsFailed, text, code);
  }

 private:
  void SetState(TqmDkimSignatureStatus status, std::string_view text, int code) {
    status_ = status;
    errorText_ = text;
    errorCode_ = code;
  }

  std::string errorText_;
  TqmDkimSignatureStatus status_ = TqmDkimSignatureStatus::dvsUnverified;
  int errorCode_ = 0;
};

// BodyLength of a signature without an l= tag: the whole body is hashed.
// l=0 is a different thing: no body octet at all.
inline constexpr int64_t kDkimWholeBody = -1;

// One DKIM-Signature header field: its tags read from a field value, or
// written into a message's header when signing.
class TqmDkimSignature {
 public:
  TqmDkimSignature() = default;
  virtual ~TqmDkimSignature() = default;
  TqmDkimSignature(const TqmDkimSignature&) = delete;
  TqmDkimSignature& operator=(const TqmDkimSignature&) = delete;

  // Fills the tags from an unfolded field value. Raises EqmDkimError -10 at
  // the first malformed required tag; the tags read before it stay set.
  virtual void Parse(std::string_view value);
  // Inserts a new DKIM-Signature field with an empty b= tag at the top of
  // lines, folded at charsPerLine. Raises -11 on missing or wrong
  // parameters, before lines are touched.
  virtual void Build(TqmStrings& lines, int charsPerLine) const;
  // Writes Signature into the b= tag of the top-most DKIM-Signature field.
  virtual void UpdateSignature(TqmStrings& lines, int charsPerLine) const;
  virtual void Clear();

  // The second word of the a= tag ("sha256"); -12 unless it has two words.
  std::string GetHashAlgorithm() const;
  // From c=: "header/body"; one word names the header algorithm and the body
  // is "simple" (RFC 6376, 3.5); none or more than two give "simple".
  std::string GetHeaderCanonicalization() const;
  std::string GetBodyCanonicalization() const;
  void AssignSignedHeaderFields(const TqmStrings& names) { signedHeaderFields_ = names; }

  int Version() const { return version_; }
  void SetVersion(int value) { version_ = value; }
  TqmDkimTime SignatureTimestamp() const { return signatureTimestamp_; }
  void SetSignatureTimestamp(TqmDkimTime value) { signatureTimestamp_ = value; }
  const std::string& Domain() const { return domain_; }
  void SetDomain(std::string_view value) { domain_ = value; }
  const std::string& UserIdentity() const { return userIdentity_; }
  void SetUserIdentity(std::string_view value) { userIdentity_ = value; }
  // Canonical body octets hashed; kDkimWholeBody when there is no l= tag.
  int64_t BodyLength() const { return bodyLength_; }
  void SetBodyLength(int64_t value) { bodyLength_ = value; }
  const std::string& BodyHash() const { return bodyHash_; }
  void SetBodyHash(std::string_view value) { bodyHash_ = value; }
  const std::string& PublicKeyLocation() const { return publicKeyLocation_; }
  void SetPublicKeyLocation(std::string_view value) { publicKeyLocation_ = value; }
  const std::string& SignatureAlgorithm() const { return signatureAlgorithm_; }
  void SetSignatureAlgorithm(std::string_view value) { signatureAlgorithm_ = value; }
  const TqmStrings& CopiedHeaderFields() const { return copiedHeaderFields_; }
  TqmStrings& CopiedHeaderFields() { return copiedHeaderFields_; }
  const std::string& Signature() const { return signature_; }
  void SetSignature(std::string_view value) { signature_ = value; }
  TqmDkimTime SignatureExpiration() const { return signatureExpiration_; }
  void SetSignatureExpiration(TqmDkimTime value) { signatureExpiration_ = value; }
  const TqmStrings& SignedHeaderFields() const { return signedHeaderFields_; }
  const std::string& Canonicalization() const { return canonicalization_; }
  void SetCanonicalization(std::string_view value) { canonicalization_ = value; }
  const std::string& Selector() const { return selector_; }
  void SetSelector(std::string_view value) { selector_ = value; }
  TqmDkimSignatureVerifyStatus& VerifyStatus() { return verifyStatus_; }
  const TqmDkimSignatureVerifyStatus& VerifyStatus() const { return verifyStatus_; }

 private:
  std::string BuildCopiedFieldsValue() const;
  std::string BuildUserIdentityValue() const;

  int version_ = 0;
  TqmDkimTime signatureTimestamp_{};
  std::string domain_;
  std::string userIdentity_;
  int64_t bodyLength_ = kDkimWholeBody;
  std::string bodyHash_;
  std::string publicKeyLocation_;
  std::string signatureAlgorithm_;
  TqmStrings copiedHeaderFields_;
  std::string signature_;
  TqmDkimTime signatureExpiration_{};
  TqmStrings signedHeaderFields_;
  std::string canonicalization_;
  std::string selector_;
  TqmDkimSignatureVerifyStatus verifyStatus_;
};

// The signatures of the last verification or signing; owns them.
class TqmDkimSignatureList {
 public:
  TqmDkimSignature& Add(std::unique_ptr<TqmDkimSignature> signature) {
    items_.push_back(std::move(signature));
    return *items_.back();
  }
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  TqmDkimSignature& Items(int index) const { return *items_.at(static_cast<size_t>(index)); }

 private:
  std::vector<std::unique_ptr<TqmDkimSignature>> items_;
};

}  // namespace qm
