/*
 * Runs one OpenSSL TLS client session entirely in memory. The constructor builds a context, a
 * session and a BIO pair. The stream then feeds socket bytes in through InputSpace and CommitInput
 * and sends what PendingOutput offers, calling Handshake until it reports done; after that it
 * calls Encrypt and Decrypt. VerifyCallback records certificate failures into verifyStatus_
 * instead of ending the handshake. CertificateCallback suspends the handshake once so the
 * application can supply a client certificate. The record framing of the input is tracked
 * alongside, to tell a connection cut mid-record from one closed between records.
 */
#include "tls/qmSspiTls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>

#include "net/qmIpAddress.h"
#include "net/qmSocketApi.h"
#include "text/qmUtils.h"

namespace qm {

namespace {

// Each direction of the BIO pair holds several full records, so a batch
// sealed at once always fits before it is sent.
constexpr size_t cPairBufferSize = 256 * 1024;

using enum TqmCertificateVerifyFlag;

bool Has(const TqmCertificateVerifyFlags& flags, TqmCertificateVerifyFlag flag) {
  return flags.contains(flag);
}

// Which check failures each flag lets pass.
bool IsIgnored(const TqmCertificateVerifyFlags& flags, int error) {
  // Each listed code is covered by exactly one flag. Codes not listed, such as a failed signature,
  // are never ignored.
  switch (error) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return Has(flags, cfIgnoreCommonNameInvalid);
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return Has(flags, cfIgnoreDateInvalid);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return Has(flags, cfIgnoreUnknownAuthority);
    case X509_V_ERR_CERT_REVOKED:
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
      return Has(flags, cfIgnoreRevocation);
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
      return Has(flags, cfIgnoreWrongUsage);
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
      return Has(flags, cfIgnoreChainPolicyErrors);
    default:
      return false;
  }
}

// The certificate in question signs others in the chain but is no CA.
bool IssuerIsNoCa(X509_STORE_CTX* store) {
  // Depth 0 is the server's own certificate, which need not be a CA, so only certificates above it
  // are tested. X509_check_ca returning 0 means the certificate is no CA at all.
  X509* certificate = ::X509_STORE_CTX_get_current_cert(store);
  return ::X509_STORE_CTX_get_error_depth(store) > 0 && certificate &&
         ::X509_check_ca(certificate) == 0;
}

// ECONNRESET lets callers treat a TLS connection that was dropped like a reset socket.
[[noreturn]] void RaiseClosedError(const char* text) { throw EqmSocketError(text, ECONNRESET); }

}  // namespace

void CheckTlsFlags(const TqmTlsFlags& flags) {
  // The default flags contain tfUseTLS12 and pass. A set holding only tfUseTLS11 raises code -12.
  if (!flags.contains(TqmTlsFlag::tfUseTLS12) && !flags.contains(TqmTlsFlag::tfUseTLS13))
    RaiseSSPIError(sspiNotSupported, sspiNotSupported);
}

std::string VerifyStatusText(int status) { return ::X509_verify_cert_error_string(status); }

TqmTlsClientSspi::TqmTlsClientSspi(const TqmTlsOptions& options) : options_(options) {
  CheckTlsFlags(options_.TLSFlags);
  ::ERR_clear_error();
  context_ = ::SSL_CTX_new(::TLS_client_method());
  if (!context_) RaiseTlsLibraryError("SSL_CTX_new", sspiAcquireCredentials);
  // A throw from any step lands in the handler below, which frees what was made. The destructor
  // does not run for a constructor that throws, and each free call accepts null.
  try {
    bool tls12 = options_.TLSFlags.contains(TqmTlsFlag::tfUseTLS12);
    bool tls13 = options_.TLSFlags.contains(TqmTlsFlag::tfUseTLS13);
    // Only TLS 1.2 gives 1.2 to 1.2; only TLS 1.3 gives 1.3 to 1.3; both flags give 1.2 to 1.3.
    SSL_CTX_set_min_proto_version(context_, tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context_, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    // Renegotiation is declined: it has a history of attacks, TLS 1.3 dropped
    // it, and a handshake in the middle of a write cannot be driven safely.
    ::SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION);
    // The cipher list governs TLS 1.2 suites only. OpenSSL configures TLS 1.3 suites separately.
    if (options_.UseStrongCryptoAlgorithms &&
        ::SSL_CTX_set_cipher_list(context_, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1)
      RaiseTlsLibraryError("SSL_CTX_set_cipher_list", sspiAcquireCredentials);
    // Trust anchors, the verify mode and the certificate callback go on the context before
    // SSL_new, so the session is created with them.
    LoadTrustAnchors();
    ::SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, &TqmTlsClientSspi::VerifyCallback);
    ::SSL_CTX_set_cert_cb(context_, &TqmTlsClientSspi::CertificateCallback, this);

    ssl_ = ::SSL_new(context_);
    if (!ssl_) RaiseTlsLibraryError("SSL_new", sspiAcquireCredentials);
    // Lets the static VerifyCallback find this object from the session it is handed.
    SSL_set_app_data(ssl_, this);
    BIO* internal = nullptr;
    // internal becomes the session's side of the pair. network_ is the side the stream reads from
    // and writes to.
    if (::BIO_new_bio_pair(&internal, cPairBufferSize, &network_, cPairBufferSize) != 1)
      RaiseTlsLibraryError("BIO_new_bio_pair", sspiOutOfMemory);
    ::SSL_set_bio(ssl_, internal, internal);
    ::SSL_set_connect_state(ssl_);
    // Records are taken from the pair as many at a time as are there.
    SSL_set_read_ahead(ssl_, 1);

    // Blanks around the option would otherwise break both SNI and the name match.
    std::string name = Trim(options_.TargetName);
    if (TqmIPAddress::IsIPAddress(name)) {
      // An address is checked against the IP entries and never sent as SNI.
      if (::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl_), name.c_str()) != 1)
        RaiseTlsLibraryError("X509_VERIFY_PARAM_set1_ip_asc", sspiAcquireCredentials);
    } else if (!name.empty()) {
      ::SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // The name is sent as SNI and also set as the name to check. The hostflags make a partial
      // wildcard such as "w*.example.com" fail to match.
      if (SSL_set_tlsext_host_name(ssl_, name.c_str()) != 1 ||
          ::SSL_set1_host(ssl_, name.c_str()) != 1)
        RaiseTlsLibraryError("SSL_set1_host", sspiAcquireCredentials);
    }
  } catch (...) {
    ::BIO_free(network_);
    ::SSL_free(ssl_);
    ::SSL_CTX_free(context_);
    throw;
  }
}

TqmTlsClientSspi::~TqmTlsClientSspi() {
  ::BIO_free(network_);
  ::SSL_free(ssl_);
  ::SSL_CTX_free(context_);
}

// The CA file belongs to this session alone: nothing process-wide changes.
void TqmTlsClientSspi::LoadTrustAnchors() {
  // OpenSSL's default verify locations are loaded only when the system store is trusted.
  if (options_.TrustSystemStore && ::SSL_CTX_set_default_verify_paths(context_) != 1)
    RaiseTlsLibraryError("SSL_CTX_set_default_verify_paths", sspiAcquireCredentials);
  // The CA file adds to the system store when both are set; chains ending in either are accepted.
  if (!options_.CAFile.empty() &&
      ::SSL_CTX_load_verify_file(context_, options_.CAFile.c_str()) != 1)
    RaiseTlsLibraryError("Cannot load the CA file " + options_.CAFile, sspiAcquireCredentials);
}

int TqmTlsClientSspi::VerifyCallback(int preverified, x509_store_ctx_st* store) {
  auto* ssl = static_cast<SSL*>(
      ::X509_STORE_CTX_get_ex_data(store, ::SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<TqmTlsClientSspi*>(SSL_get_app_data(ssl)) : nullptr;
  // Without the session's app data there is no object to record into, so OpenSSL's own verdict
  // stands and a failure ends the handshake.
  if (!self) return preverified;
  // Runs for every certificate checked, but only failures are recorded.
  if (!preverified) self->NoteVerifyError(::X509_STORE_CTX_get_error(store), IssuerIsNoCa(store));
  // The handshake goes on; the outcome is judged once it is complete, where
  // the application can still accept or reject it. No application byte is
  // handed out before then.
  return 1;
}

void TqmTlsClientSspi::NoteVerifyError(int error, bool issuerIsNoCa) {
  // OpenSSL also finds the purpose of an issuer without CA basic constraints
  // wrong; that is the same fault of the chain, not a wrong usage.
  bool chainPolicy = issuerIsNoCa && error == X509_V_ERR_INVALID_PURPOSE &&
                     Has(options_.CertificateFlags, cfIgnoreChainPolicyErrors);
  // Only the first failure that is not ignored is kept. If an expired leaf is ignored under
  // cfIgnoreDateInvalid and an unknown issuer follows without cfIgnoreUnknownAuthority, the issuer
  // error becomes the status.
  if (verifyStatus_ == 0 && !chainPolicy && !IsIgnored(options_.CertificateFlags, error))
    verifyStatus_ = error;
}

int TqmTlsClientSspi::CertificateCallback(ssl_st*, void* arg) {
  auto* self = static_cast<TqmTlsClientSspi*>(arg);
  // Returning 1 continues the handshake. When the application was asked but gave nothing, the
  // resumed handshake goes on without a client certificate.
  if (self->certificateGiven_ || self->certificateAsked_) return 1;
  // Suspends the handshake so the stream can ask the application.
  self->certificateAsked_ = true;
  // Makes SSL_do_handshake stop with SSL_ERROR_WANT_X509_LOOKUP, which Handshake maps to
  // hrNeedCertificate.
  return -1;
}

TqmHandshakeResult TqmTlsClientSspi::Handshake() {
  ::ERR_clear_error();
  int result = ::SSL_do_handshake(ssl_);
  if (result == 1) {
    established_ = true;
    // Application records may arrive together with the handshake's last flight. hrDoneWithData
    // tells the stream that input is already waiting in the session.
    return HasBufferedInput() ? TqmHandshakeResult::hrDoneWithData : TqmHandshakeResult::hrDone;
  }
  const char* pending = nullptr;
  switch (::SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      // Once the peer's data has ended, a wish for more input can never be met, so it is raised as
      // a reset.
      if (inputEnded_) RaiseClosedError("The connection was closed during the TLS handshake");
      // One step can both produce a flight and want input; sending comes first, so the reply can
      // arrive.
      return PendingOutput(&pending) > 0 ? TqmHandshakeResult::hrSendToken
                                         : TqmHandshakeResult::hrNeedInput;
    case SSL_ERROR_WANT_WRITE:
      return TqmHandshakeResult::hrSendToken;
    case SSL_ERROR_WANT_X509_LOOKUP:
      return TqmHandshakeResult::hrNeedCertificate;
    default:
      if (inputEnded_) {
        ::ERR_clear_error();
        RaiseClosedError("The connection was closed during the TLS handshake");
      }
      RaiseTlsLibraryError("TLS handshake failed", sspiAuthenticateServer);
  }
}

void TqmTlsClientSspi::UseClientCertificate(const TqmCertificate& certificate,
                                            const TqmCertificateList& chain) {
  ::ERR_clear_error();
  // A certificate without a key cannot authenticate, so it is refused before the session is
  // touched.
  if (!certificate.PrivateKey())
    throw EqmSSPIError("The client certificate has no private key", sspiQueryLocalCertificate);
  if (::SSL_use_certificate(ssl_, certificate.Context()) != 1 ||
      ::SSL_use_PrivateKey(ssl_, certificate.PrivateKey()) != 1)
    RaiseTlsLibraryError("Client certificate refused", sspiQueryLocalCertificate);
  // SSL_add1_chain_cert takes its own reference on each certificate in the chain.
  for (int i = 0; i < chain.Count(); ++i)
    if (SSL_add1_chain_cert(ssl_, chain.Items(i).Context()) != 1)
      RaiseTlsLibraryError("Client certificate chain refused", sspiQueryLocalCertificate);
  // Lets CertificateCallback continue the handshake when it is resumed.
  certificateGiven_ = true;
}

const TqmCertificate* TqmTlsClientSspi::ServerCertificate() {
  // Built once from the borrowed peer certificate and then cached. TqmCertificate takes its own
  // reference on it.
  if (!serverCertificate_)
    if (X509* peer = ::SSL_get0_peer_certificate(ssl_))
      serverCertificate_ = std::make_unique<TqmCertificate>(peer);
  return serverCertificate_.get();
}

int TqmTlsClientSspi::VerifyStatus() const {
  // Without a name there is nothing to match the certificate against.
  if (verifyStatus_ == 0 && Trim(options_.TargetName).empty() &&
      !IsIgnored(options_.CertificateFlags, X509_V_ERR_HOSTNAME_MISMATCH))
    return X509_V_ERR_HOSTNAME_MISMATCH;
  return verifyStatus_;
}

void TqmTlsClientSspi::Encrypt(const void* data, size_t size) {
  ::ERR_clear_error();
  int written = ::SSL_write(ssl_, data, static_cast<int>(size));
  // Anything short of the whole size is raised. With no queued reason, the SSL_get_error value
  // becomes the code, for example SSL_ERROR_WANT_WRITE (3).
  if (written == static_cast<int>(size)) return;
  RaiseTlsLibraryError("TLS write failed", ::SSL_get_error(ssl_, written));
}

long TqmTlsClientSspi::Decrypt(void* buffer, size_t size) {
  ::ERR_clear_error();
  int result = ::SSL_read(ssl_, buffer, static_cast<int>(size));
  if (result > 0) return result;
  switch (::SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // 0 asks the caller to feed more input or send pending output, then call again.
      return 0;
    case SSL_ERROR_ZERO_RETURN:
      return -1;
    default:
      // Any other failure after the input has ended is put down to the end itself.
      if (inputEnded_) {
        ::ERR_clear_error();
        // A cut record must not pass for the end of the data; a close on a
        // record boundary without close_notify is taken as a plain close.
        if (partialAtEnd_)
          RaiseClosedError("The connection was closed in the middle of a TLS record");
        return -1;
      }
      RaiseTlsLibraryError("TLS read failed", ::SSL_get_error(ssl_, result));
  }
}

bool TqmTlsClientSspi::HasBufferedInput() {
  // SSL_has_pending covers opened bytes and whole records held because read-ahead is on. The BIO
  // count covers bytes committed but not yet taken by the session.
  return ::SSL_has_pending(ssl_) || ::BIO_ctrl_pending(::SSL_get_rbio(ssl_)) > 0;
}

void TqmTlsClientSspi::Shutdown() {
  // Before the session is established there is no channel to close and nothing is produced. Errors
  // from SSL_shutdown are discarded.
  if (!established_) return;
  ::ERR_clear_error();
  ::SSL_shutdown(ssl_);
  ::ERR_clear_error();
}

size_t TqmTlsClientSspi::InputSpace(char** buffer) {
  // BIO_nwrite0 offers one contiguous stretch, which may be less than all the free room when the
  // ring wraps.
  int space = ::BIO_nwrite0(network_, buffer);
  return space > 0 ? static_cast<size_t>(space) : 0;
}

void TqmTlsClientSspi::CommitInput(const char* data, size_t count) {
  // For example, the header 17 03 03 00 20 announces a 32-byte body. Those 32 bytes are then
  // skipped, even across several calls.
  for (size_t at = 0; at < count;) {
    if (recordBodyLeft_ > 0) {
      size_t skip = std::min(recordBodyLeft_, count - at);
      recordBodyLeft_ -= skip;
      at += skip;
      continue;
    }
    recordHeader_[recordHeaderFill_++] = static_cast<uint8_t>(data[at++]);
    if (recordHeaderFill_ == sizeof recordHeader_) {
      // Bytes 3 and 4 hold the length, most significant first, so 01 00 gives 256.
      recordBodyLeft_ = (static_cast<size_t>(recordHeader_[3]) << 8) | recordHeader_[4];
      recordHeaderFill_ = 0;
    }
  }
  char* unused = nullptr;
  ::BIO_nwrite(network_, &unused, static_cast<int>(count));
}

void TqmTlsClientSspi::InputEnded() {
  if (inputEnded_) return;
  // Ending after 3 header bytes, or with body bytes still owed, counts as partial. Ending right
  // after a complete record does not.
  partialAtEnd_ = recordHeaderFill_ > 0 || recordBodyLeft_ > 0;
  inputEnded_ = true;
  // Once the pair is drained, the session's reads see end of file.
  BIO_shutdown_wr(network_);
}

size_t TqmTlsClientSspi::PendingOutput(const char** data) {
  char* bytes = nullptr;
  // Gives one contiguous stretch, possibly less than all that is pending. Call again after
  // ConsumeOutput to get the rest.
  int count = ::BIO_nread0(network_, &bytes);
  if (count <= 0) return 0;
  *data = bytes;
  return static_cast<size_t>(count);
}

void TqmTlsClientSspi::ConsumeOutput(size_t count) {
  char* unused = nullptr;
  ::BIO_nread(network_, &unused, static_cast<int>(count));
}

}  // namespace qm
