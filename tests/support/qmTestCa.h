#pragma once

// Throwaway certificate authorities for TLS tests, made with the openssl
// command line in a temporary directory: a CA, a good server certificate for
// localhost and 127.0.0.1, and on request certificates that must fail a check
// (expired, wrong host, unknown CA) or a client certificate. Keys are P-256,
// quick to make.

#include <filesystem>
#include <memory>
#include <string>

#include "support/qmTestSupport.h"

namespace qm::testsupport {

struct TqmIssuedCertificate {
  std::filesystem::path Certificate;  // PEM
  std::filesystem::path Key;          // PEM, unencrypted
  // The certificates between it and the CA (PEM); empty: issued by the CA.
  std::filesystem::path Chain;
  std::string CertificatePem() const;
  std::string KeyPem() const;
};

struct TqmCertificateRequest {
  std::string Name;  // file stem, unique per CA
  std::string Subject = "/CN=localhost";
  // openssl subjectAltName syntax; empty: no alternative names.
  std::string AltNames = "DNS:localhost,IP:127.0.0.1";
  // Empty: no extended key usage extension.
  std::string ExtendedKeyUsage = "serverAuth";
  std::string BasicConstraints = "CA:FALSE";
  std::string KeyUsage = "critical, digitalSignature, keyEncipherment";
  // openssl ca dates (YYYYMMDDHHMMSSZ); empty: from now for Days days.
  std::string StartDate, EndDate;
  int Days = 30;
  // Hex; empty: the CA's next serial.
  std::string Serial;
};

class TqmTestCa {
 public:
  // In a temporary directory of its own, removed with the object.
  TqmTestCa();
  // In dir, which the caller keeps.
  explicit TqmTestCa(const std::filesystem::path& dir);
  ~TqmTestCa();
  TqmTestCa(const TqmTestCa&) = delete;
  TqmTestCa& operator=(const TqmTestCa&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  // The CA certificate: the trust anchor (SSL_CERT_FILE, CAfile).
  const std::filesystem::path& CaFile() const { return caFile_; }
  // Good for localhost and 127.0.0.1, valid now, serverAuth.
  const TqmIssuedCertificate& Server() const { return server_; }

  TqmIssuedCertificate Issue(const TqmCertificateRequest& request);
  TqmIssuedCertificate ExpiredServer();
  TqmIssuedCertificate WrongHostServer();
  // A good name, issued by a second CA that nobody trusts.
  TqmIssuedCertificate UnknownCaServer();
  // clientAuth, with an e-mail address in the subject.
  TqmIssuedCertificate Client();
  // A good name, issued by an intermediate that may sign certificates
  // (keyCertSign) but is no CA (CA:FALSE); Chain holds the intermediate.
  TqmIssuedCertificate NonCaIssuerServer();

 private:
  struct Authority;
  void Init();
  TqmIssuedCertificate IssueBy(Authority& authority, const TqmCertificateRequest& request);

  std::unique_ptr<TqmTempDir> ownDir_;
  std::filesystem::path dir_;
  std::filesystem::path caFile_;
  std::unique_ptr<Authority> ca_;
  std::unique_ptr<Authority> unknownCa_;
  std::unique_ptr<Authority> nonCaIssuer_;
  TqmIssuedCertificate server_;
};

// Runs a program to its end (output into log, appended); throws
// std::runtime_error with the log's text when it fails.
void RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& log);

}  // namespace qm::testsupport
