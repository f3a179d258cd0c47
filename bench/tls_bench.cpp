// Receiving 100 MB over TLS 1.3 (AES-GCM) on loopback: through
// TqmTcpClientTls, and through a bare blocking SSL_read loop against the same
// server in the same run. The difference is the cost of the stream design
// (memory BIO pair, pending actions, poll before each read).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tls/qmTcpClientTls.h"

namespace {

// Decimal megabytes: 100 000 000 octets per transfer.
constexpr int64_t cTotal = 100 * 1000 * 1000;
// 16 KiB is the largest plaintext one TLS record carries; both the server's writes and the bare
// reader's reads use this size.
constexpr size_t cRecord = 16 * 1024;

// A self-signed P-256 certificate for "localhost", made in memory.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;

  // The certificate is valid from one hour before now until one day after, with its issuer name
  // set to its subject name and signed with its own key.
  Identity() {
    key = EVP_EC_gen("P-256");
    certificate = X509_new();
    // X.509 version numbers count from zero, so 2 makes a v3 certificate.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    // A failure to generate the key or to sign the certificate ends construction with an
    // exception.
    if (!key || X509_sign(certificate, key, EVP_sha256()) == 0)
      throw std::runtime_error("cannot make the certificate");
  }
  ~Identity() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

// Accepts connections on a thread of its own; each client sends one line
// and receives cTotal octets, then close_notify.
class SendingServer {
 public:
  // data_ holds one record of octets that the server writes again and again until cTotal is
  // reached.
  SendingServer() : context_(SSL_CTX_new(TLS_server_method())), data_(cRecord) {
    SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(context_, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_use_certificate(context_, identity_.certificate);
    SSL_CTX_use_PrivateKey(context_, identity_.key);
    // The pattern's contents do not matter: both receivers only count the octets.
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i * 31 + 7);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still zero from the value initialization, so the kernel picks a free port, and
    // getsockname writes it back into address.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
    // The thread is started last, once the listener, port and context are ready for Run.
    thread_ = std::thread([this] { Run(); });
  }
  ~SendingServer() {
    // stop_ is set before the shutdown, so when the shutdown wakes a blocked accept4 the loop sees
    // the flag and ends, and join can return.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }
  int Port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is simply tried again until stop_ is set.
      if (client < 0) continue;
      // Clients are served one at a time: the next accept waits until this transfer has ended.
      Serve(client);
      ::close(client);
    }
  }
  void Serve(int socket) {
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, socket);
    char request[64];
    // The request line is never looked at; any read of at least one octet starts the transfer.
    if (SSL_accept(ssl) == 1 && SSL_read(ssl, request, sizeof request) > 0) {
      for (int64_t sent = 0; sent < cTotal;) {
        // With cTotal 100 000 000 and cRecord 16384, the loop makes 6103 full writes followed by a
        // last write of 8448 octets.
        int chunk = static_cast<int>(std::min<int64_t>(cRecord, cTotal - sent));
        // A short or failed write ends the transfer early, and the client then reports a short
        // transfer.
        if (SSL_write(ssl, data_.data(), chunk) != chunk) break;
        sent += chunk;
      }
      // This sends close_notify, which ends the reading loop of the bare client.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  Identity identity_;
  SSL_CTX* context_;
  std::vector<char> data_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

SendingServer& Server() {
  // The server is built on first use and shared by both benchmarks, so its certificate and thread
  // are set up once per process.
  static SendingServer server;
  return server;
}

// Counts what it is given and keeps nothing, as a consumer of the data would.
class CountingSink : public qm::TqmStream {
 public:
  // Nothing is kept, so there is never anything to read back.
  size_t Read(void*, size_t) override { return 0; }
  size_t Write(const void*, size_t count) override {
    size_ += static_cast<int64_t>(count);
    return count;
  }
  // The arguments are ignored; the position reported is always the count received so far.
  int64_t Seek(int64_t, qm::TqmSeekOrigin) override { return size_; }
  int64_t Size() override { return size_; }

 private:
  int64_t size_ = 0;
};

void BM_Receive100MB_TqmTcpClientTls(benchmark::State& state) {
  SendingServer& server = Server();
  for (auto _ : state) {
    qm::TqmTcpClientTls client;
    client.SetServer("localhost");
    client.SetPort(server.Port());
    // Implicit mode starts the TLS handshake as soon as the connection opens, with no plain-text
    // phase.
    client.SetUseTLS(qm::TqmClientTlsMode::ctImplicit);
    // Both 1.2 and 1.3 are allowed, but the server's minimum of 1.3 decides the protocol.
    client.SetTLSFlags({qm::TqmTlsFlag::tfUseTLS12, qm::TqmTlsFlag::tfUseTLS13});
    // The certificate is made for this run: nobody's store knows its issuer.
    client.SetCertificateFlags({qm::TqmCertificateVerifyFlag::cfIgnoreUnknownAuthority});
    // The benchmark argument, 8192 or 65536, becomes the client's batch size.
    client.SetBatchSize(static_cast<int>(state.range(0)));
    client.Open();
    client.Connection().WriteText("send\n");
    CountingSink sink;
    while (sink.Size() < cTotal && client.Active()) client.Connection().ReadData(&sink);
    // The reading loop stops once cTotal octets have arrived or the connection is no longer
    // active, so any shortfall is reported here.
    if (sink.Size() != cTotal) state.SkipWithError("short transfer");
    client.Close();
  }
  state.SetBytesProcessed(state.iterations() * cTotal);
}
BENCHMARK(BM_Receive100MB_TqmTcpClientTls)
    ->Arg(8192)
    ->Arg(65536)
    ->ArgName("BatchSize")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Receive100MB_BareSslRead(benchmark::State& state) {
  SendingServer& server = Server();
  // One client context serves every iteration, and it is built outside the timed loop.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  // The client allows 1.2 and up, but the server's minimum makes every connection TLS 1.3.
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  std::vector<char> buffer(cRecord);
  for (auto _ : state) {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(server.Port()));
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("connect failed");
      break;
    }
    // No verify mode or trust store is set, so OpenSSL's default of SSL_VERIFY_NONE accepts the
    // self-signed certificate.
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, socket);
    // The client sends "localhost" as the server name, the same name the TqmTcpClientTls run uses.
    SSL_set_tlsext_host_name(ssl, "localhost");
    int64_t received = 0;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, "send\n", 5) == 5) {
      // Reading stops at cTotal or at the first SSL_read that returns zero or less, such as on the
      // server's close_notify.
      for (int got; received < cTotal && (got = SSL_read(ssl, buffer.data(), cRecord)) > 0;)
        received += got;
    }
    // A short count marks the run as failed but still closes this connection.
    if (received != cTotal) state.SkipWithError("short transfer");
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(socket);
  }
  SSL_CTX_free(context);
  state.SetBytesProcessed(state.iterations() * cTotal);
}
BENCHMARK(BM_Receive100MB_BareSslRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
