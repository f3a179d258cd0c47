// Scripted TLS peers for what no real server does on demand: one that answers
// the ClientHello with garbage, ones that stall before or in the middle of
// the handshake, ones that end the connection in the middle of a record, on a
// record boundary, or with close_notify (also between the client's wait and
// its read); key updates and session tickets between records; a read limit
// that stops in the middle of a record.

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/qmErrorCode.h"
#include "tlsPeer.h"

namespace qm::tlstest {
namespace {

using testsupport::ReadExactly;
using testsupport::TqmScriptedServer;
using testsupport::WriteAll;

constexpr int cTimeOut = 400;

// Waits until the client has gone (or a second has passed), so that the
// server's close is never what ends the client's wait.
void WaitForClientClose(int socket) {
  timeval limit{5, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[4096];
  while (::recv(socket, buffer, sizeof buffer, 0) > 0) {
  }
}

// The TLS record that starts the connection, read whole.
std::string ReadRecord(int socket) {
  std::string header(5, '\0');
  if (!ReadExactly(socket, header.data(), 5)) return {};
  size_t length = (static_cast<uint8_t>(header[3]) << 8) | static_cast<uint8_t>(header[4]);
  std::string body(length, '\0');
  if (!ReadExactly(socket, body.data(), length)) return {};
  return header + body;
}

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

// The server side of a real TLS session for the scripted peers.
class ServerSession {
 public:
  explicit ServerSession(const testsupport::TqmIssuedCertificate& certificate,
                         int maxVersion = TLS1_3_VERSION)
      : context_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_set_max_proto_version(context_.get(), maxVersion);
    SSL_CTX_use_certificate_file(context_.get(), certificate.Certificate.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_.get(), certificate.Key.c_str(), SSL_FILETYPE_PEM);
  }
  // A finished handshake on socket, or null.
  std::unique_ptr<SSL, SslFree> Accept(int socket) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_.get()));
    SSL_set_fd(ssl.get(), socket);
    if (SSL_accept(ssl.get()) != 1) return nullptr;
    return ssl;
  }
  // The server's first flight in answer to clientHello.
  std::string FirstFlight(const std::string& clientHello) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    BIO_write(in, clientHello.data(), static_cast<int>(clientHello.size()));
    SSL_accept(ssl.get());
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    return std::string(data, static_cast<size_t>(size));
  }

 private:
  std::unique_ptr<SSL_CTX, SslCtxFree> context_;
};

class TlsFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new testsupport::TqmTestCa(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  void Prepare(int port) {
    client_.SetServer("localhost");
    client_.SetPort(port);
    client_.SetTimeOut(cTimeOut);
    client_.SetUseTLS(TqmClientTlsMode::ctImplicit);
  }

  static testsupport::TqmTestCa* ca_;
  TrustFile trust_{ca_->CaFile()};
  TqmTcpClientTls client_;
};

testsupport::TqmTestCa* TlsFaults::ca_ = nullptr;

TEST_F(TlsFaults, GarbageAnswerEndsTheHandshakeWithAClearError) {
  TqmScriptedServer server([](int socket) {
    ReadRecord(socket);
    WriteAll(socket, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    WaitForClientClose(socket);
  });
  Prepare(server.Port());
  try {
    client_.Open();
    FAIL() << "opened";
  } catch (const EqmSSPIError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("TLS handshake failed: ", 0), 0u) << error.what();
    EXPECT_NE(error.ErrorCode(), 0);
  }
  EXPECT_FALSE(client_.Active());
}

// A peer that stops answering, before its first byte or in the middle of its
// first flight, ends the open with the time-out error, not a hang.
TEST_F(TlsFaults, StalledHandshakeEndsWithTheTimeOut) {
  struct Row {
    const char* name;
    bool halfFlight;
  } rows[] = {{"silent after the ClientHello", false}, {"half of the first flight", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerSession session(ca_->Server());
    TqmScriptedServer server([&](int socket) {
      std::string hello = ReadRecord(socket);
      if (row.halfFlight) {
        std::string flight = session.FirstFlight(hello);
        ASSERT_GT(flight.size(), 100u);
        WriteAll(socket, flight.substr(0, flight.size() / 2));
      }
      WaitForClientClose(socket);
    });
    TqmTcpClientTls client;
    client.SetServer("localhost");
    client.SetPort(server.Port());
    client.SetTimeOut(cTimeOut);
    client.SetUseTLS(TqmClientTlsMode::ctImplicit);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testsupport::ErrorCodeOf<EqmSocketError>([&] { client.Open(); }), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(client.Active());
  }
}

// How the server ends the connection after one complete record: a cut
// record is an error (the complete record before it still arrives whole);
// a close on a record boundary, with or without close_notify, is a close.
TEST_F(TlsFaults, EndOfConnectionAfterARecord) {
  enum class End { CutRecord, Boundary, CloseNotify };
  struct Row {
    const char* name;
    End end;
  } rows[] = {{"cut record", End::CutRecord},
              {"record boundary", End::Boundary},
              {"close_notify", End::CloseNotify}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerSession session(ca_->Server());
    TqmScriptedServer server([&](int socket) {
      auto ssl = session.Accept(socket);
      if (!ssl) return;
      char request[64];
      int got = SSL_read(ssl.get(), request, sizeof request);
      if (got <= 0) return;
      SSL_write(ssl.get(), "first record\r\n", 14);
      if (row.end == End::CutRecord) {
        // A record header that promises 64 octets, and only 10 of them.
        WriteAll(socket, std::string("\x17\x03\x03\x00\x40", 5) + std::string(10, 'x'));
      } else if (row.end == End::CloseNotify) {
        SSL_shutdown(ssl.get());
      }
      ::shutdown(socket, SHUT_RDWR);
    });
    TqmTcpClientTls client;
    client.SetServer("localhost");
    client.SetPort(server.Port());
    client.SetTimeOut(2000);
    client.SetUseTLS(TqmClientTlsMode::ctImplicit);
    client.Open();
    client.Connection().WriteText("go\r\n");
    TqmMemoryStream data;
    int code = testsupport::ErrorCodeOf<EqmSocketError>([&] {
      while (client.Active()) client.Connection().ReadData(&data);
    });
    EXPECT_EQ(data.Data(), "first record\r\n");
    EXPECT_EQ(code, row.end == End::CutRecord ? ECONNRESET : 0);
    EXPECT_FALSE(client.Active());
  }
}

// A TLS stream whose reads, once armed, let the server close the connection
// right after the first bytes have been taken, and only then read on: the
// end arrives between the wait that reported data and the read that meets
// it, as it may on a busy machine.
class TqmCloseBetweenReads : public TqmTlsNetworkStream {
 public:
  TqmCloseBetweenReads(TqmTlsOptions options, std::atomic<bool>& taken, std::atomic<bool>& closed)
      : TqmTlsNetworkStream(std::move(options)), taken_(taken), closed_(closed) {}
  bool armed = false;

 protected:
  ssize_t ReadBuffer(void* buffer, size_t size) override {
    if (armed && taken_) {
      for (int i = 0; i < 5000 && !closed_; ++i) std::this_thread::sleep_for(1ms);
    }
    ssize_t got = TqmTlsNetworkStream::ReadBuffer(buffer, size);
    if (armed && got > 0) taken_ = true;
    return got;
  }

 private:
  std::atomic<bool>& taken_;
  std::atomic<bool>& closed_;
};

class TqmCloseBetweenReadsClient : public TqmTcpClientTls {
 public:
  TqmCloseBetweenReads* stream = nullptr;
  std::atomic<bool> taken{false}, closed{false};

  std::unique_ptr<TqmNetworkStream> CreateNetworkStream() override {
    auto created =
        std::make_unique<TqmCloseBetweenReads>(CreateTlsStream()->Options(), taken, closed);
    stream = created.get();
    return created;
  }
};

// A client that has raised a connection error is no longer active, even
// when the socket had not yet reported the close.
TEST_F(TlsFaults, CutRecordMetBeforeTheCloseIsSeenClosesTheClient) {
  ServerSession session(ca_->Server());
  TqmCloseBetweenReadsClient client;
  TqmScriptedServer server([&](int socket) {
    auto ssl = session.Accept(socket);
    if (!ssl) return;
    char request[64];
    if (SSL_read(ssl.get(), request, sizeof request) <= 0) return;
    SSL_write(ssl.get(), "first record\r\n", 14);
    WriteAll(socket, std::string("\x17\x03\x03\x00\x40", 5) + std::string(10, 'x'));
    for (int i = 0; i < 5000 && !client.taken; ++i) std::this_thread::sleep_for(1ms);
    ::shutdown(socket, SHUT_RDWR);
    client.closed = true;
  });
  client.SetServer("localhost");
  client.SetPort(server.Port());
  client.SetTimeOut(2000);
  client.SetUseTLS(TqmClientTlsMode::ctImplicit);
  client.Open();
  client.Connection().WriteText("go\r\n");
  client.stream->armed = true;
  TqmMemoryStream data;
  int code = testsupport::ErrorCodeOf<EqmSocketError>([&] {
    while (client.Active()) client.Connection().ReadData(&data);
  });
  EXPECT_EQ(code, ECONNRESET);
  EXPECT_FALSE(client.Active());
}

TEST_F(TlsFaults, CutRecordErrorSaysSo) {
  ServerSession session(ca_->Server());
  TqmScriptedServer server([&](int socket) {
    auto ssl = session.Accept(socket);
    if (!ssl) return;
    WriteAll(socket, std::string("\x17\x03\x03\x00\x40", 5) + std::string(10, 'x'));
    ::shutdown(socket, SHUT_RDWR);
  });
  Prepare(server.Port());
  TqmMemoryStream data;
  try {
    // The cut record may already arrive with the end of the handshake.
    client_.Open();
    while (client_.Active()) client_.Connection().ReadData(&data);
    FAIL() << "no error";
  } catch (const EqmSocketError& error) {
    EXPECT_STREQ(error.what(), "The connection was closed in the middle of a TLS record");
  }
  EXPECT_EQ(data.Size(), 0);
}

// A server that sends its message and closes at once: with TLS 1.2 the
// message and the end of the connection arrive with the server's last
// handshake bytes. The message still reaches the reader whole, and only then
// does the connection count as closed.
TEST_F(TlsFaults, MessageAndCloseRightAfterTheHandshake) {
  for (bool tls13 : {false, true}) {
    SCOPED_TRACE(tls13 ? "TLS 1.3" : "TLS 1.2");
    ServerSession session(ca_->Server(), tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    TqmScriptedServer server([&](int socket) {
      auto ssl = session.Accept(socket);
      if (!ssl) return;
      SSL_write(ssl.get(), "-ERR go away\r\n", 14);
      SSL_shutdown(ssl.get());
      ::shutdown(socket, SHUT_RDWR);
    });
    TqmTcpClientTls client;
    client.SetServer("localhost");
    client.SetPort(server.Port());
    client.SetTimeOut(2000);
    client.SetUseTLS(TqmClientTlsMode::ctImplicit);
    client.SetTLSFlags({TqmTlsFlag::tfUseTLS12, TqmTlsFlag::tfUseTLS13});
    client.Open();
    TqmMemoryStream data;
    while (client.Active()) client.Connection().ReadData(&data);
    EXPECT_EQ(data.Data(), "-ERR go away\r\n");
  }
}

// TLS 1.3 messages between application records: new session tickets and a
// key update that asks for ours. The read goes on across them, and our key
// update goes out before our next data.
TEST_F(TlsFaults, KeyUpdateAndTicketsBetweenRecords) {
  ServerSession session(ca_->Server());
  std::atomic<bool> sawClientKeyUpdate{false};
  std::string serverRead;
  TqmScriptedServer server([&](int socket) {
    auto ssl = session.Accept(socket);
    if (!ssl) return;
    SSL_set_msg_callback(
        ssl.get(), [](int written, int, int type, const void* data, size_t size, SSL*, void* seen) {
          // A handshake message (22) of type key_update (24) from the client.
          if (!written && type == SSL3_RT_HANDSHAKE && size > 0 &&
              static_cast<const uint8_t*>(data)[0] == 24)
            static_cast<std::atomic<bool>*>(seen)->store(true);
        });
    SSL_set_msg_callback_arg(ssl.get(), &sawClientKeyUpdate);
    char buffer[64];
    if (SSL_read(ssl.get(), buffer, sizeof buffer) <= 0) return;
    // Each goes out with the next write; one at a time.
    SSL_new_session_ticket(ssl.get());
    SSL_write(ssl.get(), "one\r\n", 5);
    SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED);
    SSL_write(ssl.get(), "two\r\n", 5);
    int got = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (got > 0) serverRead.assign(buffer, static_cast<size_t>(got));
    SSL_write(ssl.get(), "three\r\n", 7);
    SSL_shutdown(ssl.get());
  });
  Prepare(server.Port());
  client_.SetTLSFlags({TqmTlsFlag::tfUseTLS13});
  client_.Open();
  client_.Connection().WriteText("go\r\n");
  EXPECT_EQ(ReadUntil(client_, 10), "one\r\ntwo\r\n");
  client_.Connection().WriteText("ack\r\n");
  EXPECT_EQ(ReadUntil(client_, 7), "three\r\n");
  client_.Close();
  EXPECT_EQ(serverRead, "ack\r\n");
  EXPECT_TRUE(sawClientKeyUpdate);
}

// A read limit that ends inside an opened record: the rest is handed out by
// the next read at once, without waiting for the socket (which stays quiet).
TEST_F(TlsFaults, ReadLimitInsideARecordKeepsTheRest) {
  ServerSession session(ca_->Server());
  TqmScriptedServer server([&](int socket) {
    auto ssl = session.Accept(socket);
    if (!ssl) return;
    SSL_write(ssl.get(), "0123456789ABCDEF", 16);
    WaitForClientClose(socket);
  });
  Prepare(server.Port());
  client_.Open();
  TqmTcpClientConnection& connection = client_.Connection();
  TqmMemoryStream data;
  connection.SetBytesToProceed(10);
  connection.InitProgress(0, 0);
  while (data.Size() < 10) connection.ReadData(&data);
  EXPECT_EQ(data.Data(), "0123456789");
  connection.SetBytesToProceed(-1);
  connection.InitProgress(0, 0);
  data.Clear();
  connection.ReadData(&data);
  EXPECT_EQ(data.Data(), "ABCDEF");
  client_.Close();
}

}  // namespace
}  // namespace qm::tlstest
