/*
 * Adds TLS settings and TLS stream creation to a TCP client. Setters store into options_ and
 * signal a change only when the value differs. CreateTlsStream copies those options with the
 * server as the target name and routes the stream's certificate request and server check to this
 * client's handlers. The mode decides whether TLS starts with the connection, through
 * CreateNetworkStream, or on an open connection, through StartTlsIfExplicit or StartTls.
 */
#include "tls/qmTcpClientTls.h"

namespace qm {

template <class T>
void TqmTcpClientTls::Change(T& field, const T& value) {
  // An equal value returns before DoChanged, so setting the same value again sends no notice.
  if (field == value) return;
  field = value;
  DoChanged();
}

void TqmTcpClientTls::SetUseTLS(TqmClientTlsMode value) { Change(useTLS_, value); }

void TqmTcpClientTls::SetCertificateFlags(const TqmCertificateVerifyFlags& value) {
  Change(options_.CertificateFlags, value);
}

void TqmTcpClientTls::SetCertChainFlags(const TqmCertificateChainVerifyFlags& value) {
  Change(options_.CertChainFlags, value);
}

void TqmTcpClientTls::SetCertChainRetrievalTimeout(int value) {
  Change(options_.CertChainRetrievalTimeout, value);
}

void TqmTcpClientTls::SetTLSFlags(const TqmTlsFlags& value) { Change(options_.TLSFlags, value); }

void TqmTcpClientTls::SetUseSystemTLSFlags(bool value) {
  Change(options_.UseSystemTLSFlags, value);
}

void TqmTcpClientTls::SetSendRootCertificate(bool value) {
  Change(options_.SendRootCertificate, value);
}

void TqmTcpClientTls::SetUseStrongCryptoAlgorithms(bool value) {
  Change(options_.UseStrongCryptoAlgorithms, value);
}

void TqmTcpClientTls::SetSecurityPackage(const std::string& value) {
  Change(options_.SecurityPackage, value);
}

void TqmTcpClientTls::SetCAFile(const std::string& value) { Change(options_.CAFile, value); }

void TqmTcpClientTls::SetTrustSystemStore(bool value) { Change(options_.TrustSystemStore, value); }

void TqmTcpClientTls::DoGetCertificate(TqmCertificate*& certificate, TqmCertificateList& extraCerts,
                                       bool& handled) {
  // Without a handler, certificate and handled keep the values the caller gave.
  if (OnGetCertificate) OnGetCertificate(*this, certificate, extraCerts, handled);
}

void TqmTcpClientTls::DoVerifyServer(const TqmCertificate& certificate,
                                     const std::string& statusText, int statusCode,
                                     bool& verified) {
  if (OnVerifyServer) OnVerifyServer(*this, certificate, statusText, statusCode, verified);
}

std::unique_ptr<TqmTlsNetworkStream> TqmTcpClientTls::CreateTlsStream() {
  // Refused here, before any socket is made.
  CheckTlsFlags(options_.TLSFlags);
  // A copy: setter changes made later do not reach a stream that already exists.
  TqmTlsOptions options = options_;
  options.TargetName = Server();
  auto stream = std::make_unique<TqmTlsNetworkStream>(std::move(options));
  // The handlers call back into this client, so the client has to outlive the stream.
  stream->OnGetCertificate = [this](TqmCertificate*& certificate, TqmCertificateList& extraCerts,
                                    bool& handled) {
    DoGetCertificate(certificate, extraCerts, handled);
  };
  stream->OnVerifyServer = [this](const TqmCertificate& certificate, const std::string& text,
                                  int code, bool& verified) {
    DoVerifyServer(certificate, text, code, verified);
  };
  return stream;
}

bool TqmTcpClientTls::IsImplicit() {
  // Under ctAutomatic, a port other than GetDefaultPort() means TLS from the connect. The default
  // port leaves the upgrade to StartTlsIfExplicit.
  return useTLS_ == TqmClientTlsMode::ctImplicit ||
         (useTLS_ == TqmClientTlsMode::ctAutomatic && Port() != GetDefaultPort());
}

std::unique_ptr<TqmNetworkStream> TqmTcpClientTls::CreateNetworkStream() {
  if (IsImplicit()) return CreateTlsStream();
  return TqmTcpClient::CreateNetworkStream();
}

bool TqmTcpClientTls::StartTlsIfExplicit() {
  bool isExplicit = useTLS_ == TqmClientTlsMode::ctExplicit ||
                    (useTLS_ == TqmClientTlsMode::ctAutomatic && Port() == GetDefaultPort());
  if (isExplicit) StartTls();
  return isExplicit;
}

void TqmTcpClientTls::StartTls() {
  try {
    // Goes through SetUseTLS, so the switch from ctNone to ctExplicit fires DoChanged.
    if (useTLS_ == TqmClientTlsMode::ctNone) SetUseTLS(TqmClientTlsMode::ctExplicit);
    CheckConnected();
    TqmTcpClientConnection& connection = Connection();
    connection.SetNetworkStream(CreateTlsStream());
    connection.StartStreamSession();
  } catch (...) {
    // On failure the connection is closed while flagged as in progress. A socket error from Close
    // is dropped so the original exception is the one rethrown.
    SetInProgress(true);
    try {
      Close();
    } catch (const EqmSocketError&) {
    }
    SetInProgress(false);
    throw;
  }
}

}  // namespace qm
