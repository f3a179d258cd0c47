#pragma once

// A certificate and the values an application shows or checks, read once from
// the OpenSSL X509 object when the certificate is made. A client certificate
// also carries its private key, which the TLS stream sends with it.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/qmDateUtils.h"

struct evp_pkey_st;
struct x509_st;

namespace qm {

class TqmCertificate {
 public:
  // Takes a reference of its own on certificate (and on privateKey).
  explicit TqmCertificate(x509_st* certificate, evp_pkey_st* privateKey = nullptr);
  ~TqmCertificate();
  TqmCertificate(const TqmCertificate&) = delete;
  TqmCertificate& operator=(const TqmCertificate&) = delete;

  // A PEM certificate and, for a client certificate, its PEM private key
  // (which must belong to the certificate). Raises EqmCryptError.
  static std::unique_ptr<TqmCertificate> FromPem(std::string_view certificatePem,
                                                 std::string_view privateKeyPem = {});
  static std::unique_ptr<TqmCertificate> LoadFromFiles(
      const std::filesystem::path& certificate, const std::filesystem::path& privateKey = {});

  x509_st* Context() const { return context_; }
  evp_pkey_st* PrivateKey() const { return privateKey_; }

  const std::string& SubjectName() const { return subjectName_; }
  const std::string& IssuerName() const { return issuerName_; }
  const std::string& EmailAddress() const { return emailAddress_; }
  // Most significant byte first, two upper-case hex digits each.
  const std::string& SerialHex() const { return serialHex_; }
  // Local time; the epoch when the certificate's time cannot be read.
  TqmLocalDateTime NotBefore() const { return notBefore_; }
  TqmLocalDateTime NotAfter() const { return notAfter_; }
  const std::string& CertificateLabel() const { return certificateLabel_; }
  // 0, 1 or 2 for versions 1, 2 and 3.
  int FormatVersion() const { return formatVersion_; }
  const std::string& SignatureAlgorithmOid() const { return signatureAlgorithmOid_; }
  const std::string& SignatureAlgorithmText() const { return signatureAlgorithmText_; }
  const std::string& KeyAlgorithmOid() const { return keyAlgorithmOid_; }
  const std::string& KeyAlgorithmText() const { return keyAlgorithmText_; }
  int KeyBits() const { return keyBits_; }
  // OpenSSL keys live in no named key container: always empty.
  const std::string& KeyContainerName() const { return keyContainerName_; }
  // The extended key usage identifiers, dotted, joined by ",".
  const std::string& UsageList() const { return usageList_; }
  const std::string& Sha1Hash() const { return sha1Hash_; }
  const std::string& KeyIdentifier() const { return keyIdentifier_; }

 private:
  void ReadValues();

  x509_st* context_ = nullptr;
  evp_pkey_st* privateKey_ = nullptr;
  std::string subjectName_, issuerName_, emailAddress_, serialHex_;
  TqmLocalDateTime notBefore_{}, notAfter_{};
  std::string certificateLabel_;
  int formatVersion_ = 0;
  std::string signatureAlgorithmOid_, signatureAlgorithmText_;
  std::string keyAlgorithmOid_, keyAlgorithmText_;
  int keyBits_ = 0;
  std::string keyContainerName_, usageList_, sha1Hash_, keyIdentifier_;
};

// An ordered list of certificates. Certificates added by unique_ptr belong to
// the list; those added by pointer are only linked (the TLS client's list of a
// client certificate's chain links what the application owns).
class TqmCertificateList {
 public:
  void Add(std::unique_ptr<TqmCertificate> certificate);
  void Add(TqmCertificate* certificate);
  int Count() const { return static_cast<int>(items_.size()); }
  TqmCertificate& Items(int index) const { return *items_.at(static_cast<size_t>(index)); }
  void Clear();

 private:
  std::vector<TqmCertificate*> items_;
  std::vector<std::unique_ptr<TqmCertificate>> owned_;
};

}  // namespace qm
