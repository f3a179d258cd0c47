#pragma once

// The TLS security object of a stream: one OpenSSL client session over a
// memory BIO pair. The stream moves bytes between the socket and the pair's
// network side; this object runs the handshake, checks the server's
// certificate and name, and seals and opens application records.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "tls/qmCertificate.h"
#include "tls/qmSspi.h"

struct bio_st;
struct ssl_ctx_st;
struct ssl_st;
struct x509_store_ctx_st;

namespace qm {

enum class TqmClientTlsMode { ctNone, ctAutomatic, ctImplicit, ctExplicit };

enum class TqmCertificateVerifyFlag {
  cfIgnoreCommonNameInvalid,
  cfIgnoreDateInvalid,
  cfIgnoreUnknownAuthority,
  // No revocation lists are consulted here; the flag only covers revocation
  // errors a trust store with lists would report.
  cfIgnoreRevocation,
  cfIgnoreWrongUsage,
  cfIgnoreChainPolicyErrors,
};
using TqmCertificateVerifyFlags = std::set<TqmCertificateVerifyFlag>;

// How a chain is built from a platform certificate cache and URL retrieval.
// OpenSSL builds the chain from the trust store and what the server sent, so
// these are kept as settings without effect.
enum class TqmCertificateChainVerifyFlag {
  rfCheckEndOnly,
  rfCheckAll,
  rfExcludeRoot,
  rfCacheEndCert,
  rfCheckCacheOnly,
  rfUseCacheOnlyUrlRetrieval,
  rfDisableRootAutoUpdate,
  rfAccumulativeTimeout,
};
using TqmCertificateChainVerifyFlags = std::set<TqmCertificateChainVerifyFlag>;

// Only TLS 1.2 (tfUseTLS12) and TLS 1.3 (tfUseTLS13) are ever offered: the
// older versions are unsafe and refused by OpenSSL's defaults.
enum class TqmTlsFlag { tfUseSSL2, tfUseSSL3, tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13 };
using TqmTlsFlags = std::set<TqmTlsFlag>;

inline const TqmTlsFlags kDefaultTlsFlags = {TqmTlsFlag::tfUseTLS, TqmTlsFlag::tfUseTLS11,
                                             TqmTlsFlag::tfUseTLS12};

// Asked when the server wants a client certificate: set certificate (not
// owned; used before the call returns) and add its chain to extraCerts.
using TqmGetCertificateCallback = std::function<void(
    TqmCertificate*& certificate, TqmCertificateList& extraCerts, bool& handled)>;
// Told the outcome of the server check; may change verified.
using TqmVerifyPeerCallback =
    std::function<void(const TqmCertificate& certificate, const std::string& statusText,
                       int statusCode, bool& verified)>;

struct TqmTlsOptions {
  TqmCertificateVerifyFlags CertificateFlags;
  TqmCertificateChainVerifyFlags CertChainFlags;
  // Milliseconds; kept, as nothing is fetched by URL here.
  int CertChainRetrievalTimeout = 0;
  TqmTlsFlags TLSFlags = kDefaultTlsFlags;
  // Kept and handed on; the OpenSSL context does not consult system settings.
  bool UseSystemTLSFlags = true;
  // The client chain is sent as the application gives it, root or not.
  bool SendRootCertificate = false;
  // Restricts TLS 1.2 to forward-secret AEAD cipher suites.
  bool UseStrongCryptoAlgorithms = false;
  // A PEM file of CA certificates the server's chain may end in; empty: none.
  std::string CAFile;
  // Whether the system trust store is trusted too (SSL_CERT_FILE and
  // SSL_CERT_DIR still point it elsewhere).
  bool TrustSystemStore = true;
  // The server's name: sent as SNI and checked against the certificate (an
  // IP address is checked as an address and not sent).
  std::string TargetName;
  // There is one TLS implementation here; the name is only kept.
  std::string SecurityPackage;
};

// Raises "Not supported" (-12) when flags allow neither TLS 1.2 nor TLS 1.3.
void CheckTlsFlags(const TqmTlsFlags& flags);

// The text of a certificate check status (OpenSSL's verification result
// codes; 0 is "ok").
std::string VerifyStatusText(int status);

// Results of a handshake step.
enum class TqmHandshakeResult {
  hrDone = 0,              // established
  hrSendToken = 3,         // output to send, then more input
  hrNeedInput = 5,         // more input needed
  hrDoneWithData = 10,     // established, and input beyond the handshake is waiting
  hrNeedCertificate = 12,  // the server asks for a client certificate
};

class TqmTlsClientSspi {
 public:
  explicit TqmTlsClientSspi(const TqmTlsOptions& options);
  ~TqmTlsClientSspi();
  TqmTlsClientSspi(const TqmTlsClientSspi&) = delete;
  TqmTlsClientSspi& operator=(const TqmTlsClientSspi&) = delete;

  // One step of the client handshake over the input received so far. A
  // failure raises EqmSSPIError with OpenSSL's reason.
  TqmHandshakeResult Handshake();
  bool Established() const { return established_; }
  // Puts a client certificate (with its private key) and its chain in place
  // after hrNeedCertificate.
  void UseClientCertificate(const TqmCertificate& certificate, const TqmCertificateList& chain);
  bool CertificateAsked() const { return certificateAsked_; }

  // The server's certificate (after the handshake; null when it sent none).
  const TqmCertificate* ServerCertificate();
  // The first check failure not covered by CertificateFlags; 0 when the
  // chain and the name are good.
  int VerifyStatus() const;

  // Seals size bytes into records on the network side.
  void Encrypt(const void* data, size_t size);
  // Opens records into buffer: bytes given, 0 when more input is needed, -1
  // when the peer closed the TLS channel (close_notify).
  long Decrypt(void* buffer, size_t size);
  // Opened bytes or whole input the session still holds.
  bool HasBufferedInput();
  // Produces close_notify on the network side (when established).
  void Shutdown();

  // The network side. Incoming: space to receive into, then commit.
  size_t InputSpace(char** buffer);
  void CommitInput(const char* data, size_t count);
  // The peer's end of data: later reads of the session see the end.
  void InputEnded();
  // Outgoing: bytes waiting to be sent, then consume what went out.
  size_t PendingOutput(const char** data);
  void ConsumeOutput(size_t count);

 private:
  void LoadTrustAnchors();
  static int VerifyCallback(int preverified, x509_store_ctx_st* store);
  static int CertificateCallback(ssl_st* ssl, void* self);
  void NoteVerifyError(int error, bool issuerIsNoCa);

  TqmTlsOptions options_;
  ssl_ctx_st* context_ = nullptr;
  ssl_st* ssl_ = nullptr;
  bio_st* network_ = nullptr;
  bool established_ = false;
  bool certificateAsked_ = false;
  bool certificateGiven_ = false;
  bool inputEnded_ = false;
  bool partialAtEnd_ = false;
  // Record framing of the input (RFC 8446 5.1, RFC 5246 6.2: type, version,
  // 16-bit length, then the fragment), followed only to tell a connection
  // that ends between records from one that cuts a record.
  uint8_t recordHeader_[5] = {};
  size_t recordHeaderFill_ = 0;
  size_t recordBodyLeft_ = 0;
  int verifyStatus_ = 0;
  std::unique_ptr<TqmCertificate> serverCertificate_;
};

}  // namespace qm
