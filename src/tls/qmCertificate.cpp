/*
 * Wraps an OpenSSL certificate and an optional private key, and reads its display fields once, at
 * construction. LoadFromFiles reads the PEM files and passes them to FromPem. FromPem parses them
 * and checks that the key matches the certificate, then hands both to the constructor. The
 * constructor takes its own references and fills the cached strings, times and numbers through
 * ReadValues. TqmCertificateList keeps certificates in the order they were added, and owns only
 * those given to it as unique_ptr.
 */
#include "tls/qmCertificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "crypto/qmCryptUtils.h"
#include "crypto/qmOpenSsl.h"
#include "text/qmUtils.h"

namespace qm {

namespace {

// Deleters that let unique_ptr release OpenSSL objects on every exit path, including a thrown
// error.
struct TqmBioFree {
  void operator()(BIO* p) const noexcept { ::BIO_free(p); }
};
struct TqmX509Free {
  void operator()(X509* p) const noexcept { ::X509_free(p); }
};
struct TqmGeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const noexcept { ::GENERAL_NAMES_free(p); }
};
struct TqmOpenSslFree {
  void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};
struct TqmKeyUsageFree {
  void operator()(EXTENDED_KEY_USAGE* p) const noexcept {
    sk_ASN1_OBJECT_pop_free(p, ::ASN1_OBJECT_free);
  }
};

// The content octets of the serial's DER encoding. OpenSSL's integer holds
// the magnitude alone, without the 00 octet that keeps a positive serial
// with its top bit set positive; that octet belongs to the serial.
std::string SerialOctetsHex(const ASN1_INTEGER* serial) {
  unsigned char* der = nullptr;
  const int length = ::i2d_ASN1_INTEGER(serial, &der);
  // An encoding failure yields an empty string instead of an error.
  if (length <= 0) return {};
  const std::unique_ptr<unsigned char, TqmOpenSslFree> owned(der);
  const unsigned char* content = der;
  long contentLength = 0;
  int tag = 0, objectClass = 0;
  // ASN1_get_object sets bit 0x80 on a parse error. On success, content is moved past the tag and
  // length to the value octets. For example, the serial 0x80 encodes as 02 02 00 80, and its
  // content octets are 00 80.
  if (::ASN1_get_object(&content, &contentLength, &tag, &objectClass, length) & 0x80) return {};
  return MemToHex(content, static_cast<size_t>(contentLength));
}

std::string Utf8(const ASN1_STRING* value) {
  if (!value) return {};
  unsigned char* text = nullptr;
  int length = ::ASN1_STRING_to_UTF8(&text, value);
  // ASN1_STRING_to_UTF8 returns a negative length on failure, and then leaves nothing to free.
  if (length < 0) return {};
  std::string result(reinterpret_cast<char*>(text), static_cast<size_t>(length));
  OPENSSL_free(text);
  return result;
}

std::string EntryText(const X509_NAME* name, int nid) {
  if (!name) return {};
  // Only the first entry with this NID is read; later ones are ignored.
  int index = ::X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  return Utf8(::X509_NAME_ENTRY_get_data(::X509_NAME_get_entry(name, index)));
}

// The first RFC 822 name among the subject alternative names.
std::string AltNameEmail(const X509* certificate) {
  std::unique_ptr<GENERAL_NAMES, TqmGeneralNamesFree> names(static_cast<GENERAL_NAMES*>(
      ::X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return {};
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
    if (entry->type == GEN_EMAIL) return Utf8(entry->d.rfc822Name);
  }
  return {};
}

// The simple display name: the first of common name, organisational unit,
// organisation and e-mail attribute that the name holds.
std::string DisplayName(const X509_NAME* name) {
  for (int nid :
       {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    std::string text = EntryText(name, nid);
    if (!text.empty()) return text;
  }
  return {};
}

std::string ObjectId(const ASN1_OBJECT* object) {
  if (!object) return {};
  char text[128];
  int length = ::OBJ_obj2txt(text, sizeof text, object, 1);
  // OBJ_obj2txt returns the full length even when it cut the text to fit the buffer, so the copy
  // is capped at what the buffer holds.
  return length > 0 ? std::string(text, std::min<size_t>(length, sizeof text - 1)) : std::string();
}

// OpenSSL's long name of the object; the dotted identifier when it has none.
std::string ObjectName(const ASN1_OBJECT* object) {
  int nid = object ? ::OBJ_obj2nid(object) : NID_undef;
  if (nid != NID_undef)
    if (const char* name = ::OBJ_nid2ln(nid)) return name;
  return ObjectId(object);
}

TqmLocalDateTime LocalTime(const ASN1_TIME* time) {
  std::tm parts{};
  // ASN1_TIME_to_tm yields the UTC parts, and timegm turns them into seconds without applying the
  // local zone. Missing or unparsable times give a default TqmLocalDateTime.
  if (!time || ::ASN1_TIME_to_tm(time, &parts) != 1) return TqmLocalDateTime{};
  return UtcToLocal(TqmDateTime(std::chrono::seconds(::timegm(&parts))));
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  // Raises an error that names the path when the file cannot be opened.
  if (!file) RaiseCryptErrorText("Cannot read " + path.string(), 0);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

TqmCertificate::TqmCertificate(x509_st* certificate, evp_pkey_st* privateKey)
    : context_(certificate), privateKey_(privateKey) {
  // Each holder keeps its own reference, so the caller's objects stay theirs to release.
  if (!context_) RaiseCryptErrorText("No certificate given", 0);
  ::X509_up_ref(context_);
  if (privateKey_) ::EVP_PKEY_up_ref(privateKey_);
  try {
    ReadValues();
  } catch (...) {
    ::EVP_PKEY_free(privateKey_);
    ::X509_free(context_);
    // A constructor that throws never runs the destructor, so the references taken above are
    // released here before the error goes on.
    throw;
  }
}

TqmCertificate::~TqmCertificate() {
  ::EVP_PKEY_free(privateKey_);
  ::X509_free(context_);
}

std::unique_ptr<TqmCertificate> TqmCertificate::FromPem(std::string_view certificatePem,
                                                        std::string_view privateKeyPem) {
  std::unique_ptr<BIO, TqmBioFree> certificateText(CheckOpenSsl(
      ::BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())),
      "BIO_new_mem_buf"));
  std::unique_ptr<X509, TqmX509Free> certificate(CheckOpenSsl(
      ::PEM_read_bio_X509(certificateText.get(), nullptr, nullptr, nullptr), "PEM_read_bio_X509"));
  TqmEvpPkey key;
  if (!privateKeyPem.empty()) {
    std::unique_ptr<BIO, TqmBioFree> keyText(CheckOpenSsl(
        ::BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())),
        "BIO_new_mem_buf"));
    key.reset(CheckOpenSsl(::PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr),
                           "PEM_read_bio_PrivateKey"));
    // A key that does not belong to the certificate raises an error instead of producing an
    // object.
    CheckOpenSsl(::X509_check_private_key(certificate.get(), key.get()) == 1,
                 "X509_check_private_key");
  }
  // The constructor adds its own references, so the local holders can release theirs when this
  // function returns.
  return std::make_unique<TqmCertificate>(certificate.get(), key.get());
}

std::unique_ptr<TqmCertificate> TqmCertificate::LoadFromFiles(
    const std::filesystem::path& certificate, const std::filesystem::path& privateKey) {
  // An empty key path loads the certificate alone, without a private key.
  std::string key = privateKey.empty() ? std::string() : ReadFile(privateKey);
  return FromPem(ReadFile(certificate), key);
}

void TqmCertificate::ReadValues() {
  const X509_NAME* subject = ::X509_get_subject_name(context_);
  subjectName_ = DisplayName(subject);
  // A certificate whose subject holds none of the display attributes is named by its
  // alternative-name e-mail instead.
  if (subjectName_.empty()) subjectName_ = AltNameEmail(context_);
  issuerName_ = DisplayName(::X509_get_issuer_name(context_));

  emailAddress_ = EntryText(subject, NID_pkcs9_emailAddress);
  if (emailAddress_.empty()) emailAddress_ = AltNameEmail(context_);

  serialHex_ = SerialOctetsHex(::X509_get0_serialNumber(context_));

  notBefore_ = LocalTime(::X509_get0_notBefore(context_));
  notAfter_ = LocalTime(::X509_get0_notAfter(context_));
  // A PKCS#12 friendly name, when the certificate came with one.
  if (const unsigned char* alias = ::X509_alias_get0(context_, nullptr))
    certificateLabel_ = reinterpret_cast<const char*>(alias);

  long version = ::X509_get_version(context_);
  // The stored value is the raw field, 0 for v1 up to 2 for v3; any other value is stored as 0.
  formatVersion_ = version >= 0 && version <= 2 ? static_cast<int>(version) : 0;

  const X509_ALGOR* signature = nullptr;
  ::X509_get0_signature(nullptr, &signature, context_);
  const ASN1_OBJECT* signatureObject = nullptr;
  if (signature) ::X509_ALGOR_get0(&signatureObject, nullptr, nullptr, signature);
  signatureAlgorithmOid_ = ObjectId(signatureObject);
  signatureAlgorithmText_ = ObjectName(signatureObject);

  ASN1_OBJECT* keyObject = nullptr;
  if (X509_PUBKEY* publicKey = ::X509_get_X509_PUBKEY(context_))
    ::X509_PUBKEY_get0_param(&keyObject, nullptr, nullptr, nullptr, publicKey);
  keyAlgorithmOid_ = ObjectId(keyObject);
  keyAlgorithmText_ = ObjectName(keyObject);
  // keyBits_ is left untouched when the public key does not decode.
  if (EVP_PKEY* key = ::X509_get0_pubkey(context_)) keyBits_ = ::EVP_PKEY_get_bits(key);

  int critical = -1;
  std::unique_ptr<EXTENDED_KEY_USAGE, TqmKeyUsageFree> usages(static_cast<EXTENDED_KEY_USAGE*>(
      ::X509_get_ext_d2i(context_, NID_ext_key_usage, &critical, nullptr)));
  // critical is -1 when the extension is absent; otherwise it was malformed
  // or repeated, which is an error and not an empty list.
  if (!usages && critical != -1) RaiseOpenSslError("X509_get_ext_d2i (extended key usage)");
  // Builds a comma-separated list of dotted OIDs with no spaces, in the extension's order.
  for (int i = 0; usages && i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
    if (!usageList_.empty()) usageList_ += ',';
    usageList_ += ObjectId(sk_ASN1_OBJECT_value(usages.get(), i));
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // The SHA-1 is taken over the whole encoded certificate, giving a 20-byte digest.
  CheckOpenSsl(::X509_digest(context_, ::EVP_sha1(), digest, &digestLength) == 1, "X509_digest");
  sha1Hash_ = MemToHex(digest, digestLength);

  if (const ASN1_OCTET_STRING* keyId = ::X509_get0_subject_key_id(context_))
    keyIdentifier_ = MemToHex(::ASN1_STRING_get0_data(keyId), ::ASN1_STRING_length(keyId));
}

void TqmCertificateList::Add(std::unique_ptr<TqmCertificate> certificate) {
  if (!certificate) return;
  // items_ lists every certificate in order; owned_ keeps only those the list must destroy.
  items_.push_back(certificate.get());
  owned_.push_back(std::move(certificate));
}

void TqmCertificateList::Add(TqmCertificate* certificate) {
  // A raw pointer is listed without ownership, so the caller must keep it alive while it is in the
  // list.
  if (certificate) items_.push_back(certificate);
}

void TqmCertificateList::Clear() {
  // Clearing owned_ destroys the certificates the list owns. Those added by raw pointer are only
  // dropped.
  items_.clear();
  owned_.clear();
}

}  // namespace qm
