// Certificate values read from certificates made by a throwaway CA, checked
// against what the openssl command line says about the same files.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "crypto/qmCryptUtils.h"
#include "support/qmTestCa.h"
#include "tls/qmCertificate.h"

namespace qm {
namespace {

using testsupport::TqmCertificateRequest;
using testsupport::TqmIssuedCertificate;
using testsupport::TqmTestCa;

// Shares one test CA across the suite. It is made before the first test and deleted after the
// last, and each test issues its certificates from it.
class Certificate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TqmTestCa(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  // What openssl x509 prints for option, without the colons of its hex.
  static std::string OpenSslSays(const TqmIssuedCertificate& issued, const std::string& option) {
    std::filesystem::path out = ca_->Dir() / "x509.out";
    std::filesystem::remove(out);
    testsupport::RunProgram({"openssl", "x509", "-noout", "-in", issued.Certificate.string(),
                             option, "-ext", "subjectKeyIdentifier"},
                            out);
    std::ifstream file(out);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Collects the hex digits after marker, upper-cased, skipping colons, spaces and line breaks
  // before the first digit, and stops at anything else. For example, "=ab:CD\n" after the marker
  // gives "ABCD", and a missing marker gives "".
  static std::string HexAfter(const std::string& text, const std::string& marker) {
    size_t start = text.find(marker);
    if (start == std::string::npos) return {};
    std::string hex;
    for (size_t i = start + marker.size(); i < text.size(); ++i) {
      char c = text[i];
      if (std::isxdigit(static_cast<unsigned char>(c)))
        hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      else if (c != ':' && c != ' ' && !(c == '\n' && hex.empty()))
        break;
    }
    return hex;
  }

  static TqmTestCa* ca_;
};

TqmTestCa* Certificate::ca_ = nullptr;

TEST_F(Certificate, ValuesOfAClientCertificate) {
  TqmCertificateRequest request;
  request.Name = "values";
  request.Subject = "/CN=qm test client/emailAddress=client@example.test";
  request.AltNames.clear();
  request.ExtendedKeyUsage = "serverAuth,clientAuth";
  // The serial's octets 03 02 01, most significant first.
  request.Serial = "030201";
  TqmIssuedCertificate issued = ca_->Issue(request);
  auto certificate = TqmCertificate::LoadFromFiles(issued.Certificate, issued.Key);

  EXPECT_EQ(certificate->SubjectName(), "qm test client");
  EXPECT_EQ(certificate->IssuerName(), "qm Test CA");
  EXPECT_EQ(certificate->EmailAddress(), "client@example.test");
  EXPECT_EQ(certificate->SerialHex(), "030201");
  // This is the encoded version field, which is 2 for an X.509 v3 certificate.
  EXPECT_EQ(certificate->FormatVersion(), 2);
  EXPECT_EQ(certificate->SignatureAlgorithmOid(), "1.2.840.10045.4.3.2");
  EXPECT_EQ(certificate->SignatureAlgorithmText(), "ecdsa-with-SHA256");
  EXPECT_EQ(certificate->KeyAlgorithmOid(), "1.2.840.10045.2.1");
  EXPECT_EQ(certificate->KeyAlgorithmText(), "id-ecPublicKey");
  EXPECT_EQ(certificate->KeyBits(), 256);
  // The extended key usages come back as dotted OIDs, comma-joined in the order requested.
  EXPECT_EQ(certificate->UsageList(), "1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2");
  EXPECT_EQ(certificate->KeyContainerName(), "");
  // A key file was given, so the certificate carries its private key, while the container name
  // stays empty.
  EXPECT_NE(certificate->PrivateKey(), nullptr);

  std::string printed = OpenSslSays(issued, "-fingerprint");
  EXPECT_EQ(certificate->Sha1Hash(), HexAfter(printed, "Fingerprint="));
  // SHA-1 gives 20 bytes, so 40 hex digits.
  EXPECT_EQ(certificate->Sha1Hash().size(), 40u);
  EXPECT_EQ(certificate->KeyIdentifier(), HexAfter(printed, "Subject Key Identifier:"));
  EXPECT_EQ(certificate->KeyIdentifier().size(), 40u);
}

// Every octet of the serial as encoded: a positive serial whose top bit is
// set carries a leading 00 octet, and that octet is part of it.
TEST_F(Certificate, SerialKeepsEveryOctet) {
  struct Row {
    const char* serial;  // as given to the CA
    const char* hex;
  } rows[] = {
      {"80F1", "0080F1"},
      {"00FF", "00FF"},
      {"7F01", "7F01"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.serial);
    TqmCertificateRequest request;
    request.Name = std::string("serial") + row.serial;
    request.Serial = row.serial;
    TqmIssuedCertificate issued = ca_->Issue(request);
    auto certificate = TqmCertificate::LoadFromFiles(issued.Certificate, issued.Key);
    EXPECT_EQ(certificate->SerialHex(), row.hex);
  }
}

TEST_F(Certificate, NameAndAddressFromTheAlternativeNames) {
  TqmCertificateRequest request;
  request.Name = "altname";
  request.Subject = "/O=Example Org";
  request.AltNames = "DNS:x.example.test,email:alt@example.test";
  request.ExtendedKeyUsage.clear();
  auto certificate = TqmCertificate::LoadFromFiles(ca_->Issue(request).Certificate);
  // With no CN the name comes from the organization, and the address comes from the email
  // alternative name.
  EXPECT_EQ(certificate->SubjectName(), "Example Org");
  EXPECT_EQ(certificate->EmailAddress(), "alt@example.test");
  // No extended key usage extension: an empty list, not an error.
  EXPECT_EQ(certificate->UsageList(), "");
  // No key file was given, so there is no private key.
  EXPECT_EQ(certificate->PrivateKey(), nullptr);
}

TEST_F(Certificate, ValidityInLocalTime) {
  auto certificate = TqmCertificate::LoadFromFiles(ca_->ExpiredServer().Certificate);
  using namespace std::chrono;
  // Both bounds are the CA's fixed UTC times for this certificate, converted to local time.
  EXPECT_EQ(certificate->NotBefore(), UtcToLocal(sys_days(2020y / January / 1)));
  EXPECT_EQ(certificate->NotAfter(), UtcToLocal(sys_days(2020y / February / 1)));
}

TEST_F(Certificate, KeyOfAnotherCertificateIsRefused) {
  // A key that belongs to another certificate is refused, and so is text that is not PEM.
  EXPECT_THROW(TqmCertificate::FromPem(ca_->Server().CertificatePem(), ca_->Client().KeyPem()),
               EqmCryptError);
  EXPECT_THROW(TqmCertificate::FromPem("not a certificate"), EqmCryptError);
}

TEST_F(Certificate, ListOwnsOnlyWhatItWasGiven) {
  auto linked = TqmCertificate::LoadFromFiles(ca_->Server().Certificate);
  TqmCertificateList list;
  // A raw pointer is only linked, while the loaded certificate passed next is held by the list.
  list.Add(linked.get());
  list.Add(TqmCertificate::LoadFromFiles(ca_->CaFile()));
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(&list.Items(0), linked.get());
  EXPECT_EQ(list.Items(1).SubjectName(), "qm Test CA");
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  // Clear left the linked certificate alive, so the list did not delete it.
  EXPECT_EQ(linked->SubjectName(), "localhost");
}

}  // namespace
}  // namespace qm
