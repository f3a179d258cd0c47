#pragma once

// The TCP client with TLS: decides when the TLS stream is put on the
// connection. Implicit TLS speaks TLS from the first byte (the stream is the
// connection's stream from the open); explicit TLS switches an open plain
// connection to TLS at StartTls (after a protocol command such as STLS).
// ctAutomatic picks by the port: the protocol's default port means explicit.

#include <functional>
#include <memory>
#include <string>

#include "net/qmTcpClient.h"
#include "tls/qmCertificate.h"
#include "tls/qmSspiTls.h"
#include "tls/qmTlsStream.h"

namespace qm {

class TqmTcpClientTls;

// certificate: the client certificate with its private key (not owned; it is
// used before the event returns); extraCerts: its chain.
using TqmGetCertificateEvent =
    std::function<void(TqmTcpClientTls& sender, TqmCertificate*& certificate,
                       TqmCertificateList& extraCerts, bool& handled)>;
// verified arrives preset to the outcome of the check; a handler may change it.
using TqmVerifyPeerEvent =
    std::function<void(TqmTcpClientTls& sender, const TqmCertificate& certificate,
                       const std::string& statusText, int statusCode, bool& verified)>;

class TqmTcpClientTls : public TqmTcpClient {
 public:
  TqmTcpClientTls() = default;

  TqmClientTlsMode UseTLS() const { return useTLS_; }
  virtual void SetUseTLS(TqmClientTlsMode value);
  const TqmCertificateVerifyFlags& CertificateFlags() const { return options_.CertificateFlags; }
  void SetCertificateFlags(const TqmCertificateVerifyFlags& value);
  const TqmCertificateChainVerifyFlags& CertChainFlags() const { return options_.CertChainFlags; }
  void SetCertChainFlags(const TqmCertificateChainVerifyFlags& value);
  int CertChainRetrievalTimeout() const { return options_.CertChainRetrievalTimeout; }
  void SetCertChainRetrievalTimeout(int value);
  // Only TLS 1.2 and TLS 1.3 are offered, whatever else is asked; a set
  // with neither fails the open with "Not supported" (-12).
  const TqmTlsFlags& TLSFlags() const { return options_.TLSFlags; }
  void SetTLSFlags(const TqmTlsFlags& value);
  bool UseSystemTLSFlags() const { return options_.UseSystemTLSFlags; }
  void SetUseSystemTLSFlags(bool value);
  bool SendRootCertificate() const { return options_.SendRootCertificate; }
  void SetSendRootCertificate(bool value);
  bool UseStrongCryptoAlgorithms() const { return options_.UseStrongCryptoAlgorithms; }
  void SetUseStrongCryptoAlgorithms(bool value);
  const std::string& SecurityPackage() const { return options_.SecurityPackage; }
  void SetSecurityPackage(const std::string& value);
  // A PEM file of CA certificates to trust; empty: none beyond the system's.
  const std::string& CAFile() const { return options_.CAFile; }
  void SetCAFile(const std::string& value);
  // Whether the system trust store is trusted as well (default true); false
  // with a CAFile trusts that file instead of it.
  bool TrustSystemStore() const { return options_.TrustSystemStore; }
  void SetTrustSystemStore(bool value);

  TqmGetCertificateEvent OnGetCertificate;
  TqmVerifyPeerEvent OnVerifyServer;

  // A TLS stream with this client's settings, Server as the name to check,
  // and its callbacks wired to this client's events.
  std::unique_ptr<TqmTlsNetworkStream> CreateTlsStream();
  // A TLS stream for ctImplicit, and for ctAutomatic on a port other than
  // the default one; the plain stream otherwise.
  std::unique_ptr<TqmNetworkStream> CreateNetworkStream() override;
  // Runs StartTls and returns true for ctExplicit, and for ctAutomatic on the
  // default port. Protocol clients call it after the greeting.
  bool StartTlsIfExplicit();
  // Switches the open connection to TLS and runs the handshake (ctNone
  // becomes ctExplicit). Any failure closes the client (without a logout)
  // and passes on.
  virtual void StartTls();

 protected:
  virtual void DoGetCertificate(TqmCertificate*& certificate, TqmCertificateList& extraCerts,
                                bool& handled);
  virtual void DoVerifyServer(const TqmCertificate& certificate, const std::string& statusText,
                              int statusCode, bool& verified);

 private:
  bool IsImplicit();
  template <class T>
  void Change(T& field, const T& value);

  TqmClientTlsMode useTLS_ = TqmClientTlsMode::ctNone;
  TqmTlsOptions options_;
};

}  // namespace qm
