// TLS against Dovecot on loopback: implicit TLS on the pop3s port, and
// explicit TLS (STLS) after the plain greeting, in a minimal POP3 exchange of
// our own.

#include <openssl/evp.h>

#include "support/qmDovecotPeer.h"
#include "tlsPeer.h"

namespace qm::tlstest {
namespace {

using testsupport::TqmDovecotOptions;
using testsupport::TqmDovecotPeer;

// Every test in this fixture shares one Dovecot peer, started in SetUpTestSuite and deleted in
// TearDownTestSuite, so the tests must leave alice's mailbox as they found it; none of them
// deletes a message.
class TlsDovecot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TqmDovecotOptions options;
    options.Users = {{"alice", "Secret-1"}};
    options.Mailboxes = {{"alice", {"Subject: one\r\n\r\nbody\r\n"}}};
    options.Tls = true;
    // Tls = true gives the peer a pop3s port for implicit TLS beside the plain port that offers
    // STLS; both tests and AutomaticPicksByPort rely on the two ports.
    peer_ = new TqmDovecotPeer(options);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  // The server name is "localhost", not the address, so the certificate check has a host name to
  // match against.
  void Prepare(TqmTcpClientTls& client, int port, TqmClientTlsMode mode) {
    client.SetServer("localhost");
    client.SetPort(port);
    client.SetTimeOut(5000);
    client.SetUseTLS(mode);
  }

  // Only single-line replies can be read this way. Bytes that arrive after the first CRLF stay in
  // buffer_ for the next ReadLine.
  std::string Command(TqmTcpClientTls& client, const std::string& line) {
    client.Connection().WriteText(line + "\r\n");
    return ReadLine(client, buffer_);
  }

  static TqmDovecotPeer* peer_;
  // A new fixture object is made for each test, so buffer_ starts empty in each one. A test that
  // opens several connections must clear it between them.
  TqmMemoryStream buffer_;
};

TqmDovecotPeer* TlsDovecot::peer_ = nullptr;

TEST_F(TlsDovecot, ImplicitTlsOnThePop3sPort) {
  TrustFile trust(peer_->CaFile());
  TqmTcpClientTls client;
  Prepare(client, peer_->Pop3sPort(), TqmClientTlsMode::ctImplicit);
  client.Open();
  EXPECT_EQ(ReadLine(client, buffer_).substr(0, 3), "+OK");
  EXPECT_EQ(Command(client, "USER alice").substr(0, 3), "+OK");
  EXPECT_EQ(Command(client, "PASS Secret-1").substr(0, 3), "+OK");
  // The mailbox holds one message: "Subject: one" is 12 octets, then CRLF, an empty line's CRLF,
  // "body" and CRLF, which gives 12 + 2 + 2 + 4 + 2 = 22.
  EXPECT_EQ(Command(client, "STAT"), "+OK 1 22");
  EXPECT_EQ(Command(client, "QUIT").substr(0, 3), "+OK");
  client.Close();
}

TEST_F(TlsDovecot, ExplicitTlsAfterStls) {
  TrustFile trust(peer_->CaFile());
  TqmTcpClientTls client;
  Prepare(client, peer_->Port(), TqmClientTlsMode::ctExplicit);
  client.Open();
  EXPECT_EQ(ReadLine(client, buffer_).substr(0, 3), "+OK");
  EXPECT_EQ(Command(client, "STLS"), "+OK Begin TLS negotiation now.");
  // TLS may start only after the +OK to STLS has been read; the assertion stops the test if no
  // handshake took place.
  ASSERT_TRUE(client.StartTlsIfExplicit());
  EXPECT_NE(dynamic_cast<TqmTlsNetworkStream*>(&client.Connection().NetworkStream()), nullptr);
  EXPECT_EQ(Command(client, "USER alice").substr(0, 3), "+OK");
  EXPECT_EQ(Command(client, "PASS Secret-1").substr(0, 3), "+OK");
  EXPECT_EQ(Command(client, "QUIT").substr(0, 3), "+OK");
  client.Close();
}

// A POP3-like client whose default port is the server's plain port.
class AutomaticClient : public TqmTcpClientTls {
 public:
  explicit AutomaticClient(int defaultPort) : defaultPort_(defaultPort) {}
  // In ctAutomatic mode the client compares the port it was given with this value to choose
  // between implicit TLS and STLS.
  int GetDefaultPort() override { return defaultPort_; }

 private:
  int defaultPort_;
};

// ctAutomatic: TLS from the first byte on another port, STLS on the default.
TEST_F(TlsDovecot, AutomaticPicksByPort) {
  TrustFile trust(peer_->CaFile());
  for (bool defaultPort : {false, true}) {
    SCOPED_TRACE(defaultPort ? "default port" : "pop3s port");
    // The default port is the plain port, so connecting to Pop3sPort counts as "another port" and
    // TLS should start at once.
    AutomaticClient client(peer_->Port());
    Prepare(client, defaultPort ? peer_->Port() : peer_->Pop3sPort(),
            TqmClientTlsMode::ctAutomatic);
    client.Open();
    bool tlsAtOnce = dynamic_cast<TqmTlsNetworkStream*>(&client.Connection().NetworkStream());
    EXPECT_EQ(tlsAtOnce, !defaultPort);
    EXPECT_EQ(ReadLine(client, buffer_).substr(0, 3), "+OK");
    if (defaultPort) {
      EXPECT_EQ(Command(client, "STLS").substr(0, 3), "+OK");
    }
    // On the pop3s port TLS is already running, so StartTlsIfExplicit is expected to return false.
    // On the default port it runs the handshake and returns true.
    EXPECT_EQ(client.StartTlsIfExplicit(), defaultPort);
    EXPECT_EQ(Command(client, "USER alice").substr(0, 3), "+OK");
    EXPECT_EQ(Command(client, "QUIT").substr(0, 3), "+OK");
    client.Close();
    // Both passes use the same fixture buffer_, so anything left over from the first connection
    // must not reach the second.
    buffer_.Clear();
  }
}

std::string Base64(const std::string& text) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 input bytes, plus a
  // terminating NUL. For the 15-byte PLAIN string that is 4 * 5 + 1 = 21 bytes, and it returns 20.
  std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  // This drops the NUL, which the returned length does not count.
  encoded.resize(static_cast<size_t>(length));
  return encoded;
}

// The harness itself: passwords log in through PLAIN, tokens only through
// XOAUTH2, and a password is no token.
TEST(DovecotPeer, TokensOnlyThroughTheBearerMechanisms) {
  TqmDovecotOptions options;
  options.Users = {{"bob", "Password-2"}};
  options.OAuthTokens = {{"bob", "token-abc"}};
  options.AuthMechanisms = "plain xoauth2";
  // The peer is made per test rather than per suite, because this test needs its own users, tokens
  // and mechanisms.
  TqmDovecotPeer peer(options);
  struct Row {
    const char* name;
    std::string command;
    bool accepted;
  } rows[] = {
      {"password by PLAIN", "AUTH PLAIN " + Base64(std::string("\0bob\0Password-2", 15)), true},
      {"token by XOAUTH2", "AUTH XOAUTH2 " + Base64("user=bob\1auth=Bearer token-abc\1\1"), true},
      {"password by XOAUTH2", "AUTH XOAUTH2 " + Base64("user=bob\1auth=Bearer Password-2\1\1"),
       false},
  };
  // PLAIN carries NUL-separated fields, which is why the first string is built with an explicit
  // length of 15: with C-string length it would stop at the first NUL. XOAUTH2 separates its
  // fields with \1 and ends with \1\1.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TqmTcpClientTls client;
    // No TLS mode is set; only the harness's authentication is under test here.
    client.SetServer("127.0.0.1");
    client.SetPort(peer.Port());
    client.SetTimeOut(5000);
    client.Open();
    TqmMemoryStream buffer;
    ASSERT_EQ(ReadLine(client, buffer).substr(0, 3), "+OK");
    client.Connection().WriteText(row.command + "\r\n");
    std::string reply = ReadLine(client, buffer);
    // The server's reply is printed when the outcome differs from the row's expectation.
    EXPECT_EQ(reply.substr(0, 3) == "+OK", row.accepted) << reply;
    client.Close();
  }
}

}  // namespace
}  // namespace qm::tlstest
