// The POP3 client against Dovecot on loopback: every logon, its refusals,
// TLS both ways with the chain checked against a test CA, an empty and a
// large mailbox, messages whose lines look like protocol, and the way
// through Dante's SOCKS 5. Every command trace is checked: read-only commands, no secret
// once masked.

#include <gtest/gtest.h>

#include <memory>

#include "mail/qmMailMessage.h"
#include "mailproto/qmPop3.h"
#include "support/qmCommandTrace.h"
#include "support/qmDovecotPeer.h"
#include "support/qmSocksProxy.h"
#include "text/qmEncoder.h"
#include "tlsPeer.h"

namespace qm {
namespace {

using testsupport::TqmCommandTrace;
using testsupport::TqmDovecotOptions;
using testsupport::TqmDovecotPeer;
using tlstest::TrustFile;

// Every user of the shared server gets this password, and the wrong-token refusal reuses it.
constexpr const char* kPassword = "Secret-Pass-1";
// The XOAuth2 case spells this token out literally in its authorization and in its expected AUTH
// line, so the two must change together.
constexpr const char* kToken = "ya29.Good-Token-7";

// Lines that look like protocol: Dovecot must stuff the dots, and the "+OK"
// and "-ERR" lines are data.
std::string SpecialMessage(int n) {
  // The lines are given as the mailbox holds them, before dot-stuffing; retrieved sources are
  // compared with Lines of this text, so the client must undo the stuffing and keep the "+OK" and
  // "-ERR" lines as body.
  return "From: sender@example.test\r\nTo: alice@example.test\r\nSubject: Message " +
         std::to_string(n) +
         "\r\n\r\n"
         ".leading dot\r\n"
         "..two leading dots\r\n"
         ".\r\n"
         "+OK inside the body\r\n"
         "-ERR inside the body\r\n"
         "last line\r\n";
}

// About size octets, one subject per message.
std::string BulkMessage(int n, size_t size) {
  // Body lines of 70 letters plus CRLF are added while two more octets would still fit, so the
  // result can pass size by up to 71 octets: for n = 1 and size 1024 the 69-octet header grows by
  // thirteen lines to 1005, and one more line gives 1077. The letter is 'a' + n % 26, so message 1
  // is all 'b' and message 0 all 'a'.
  std::string message = "From: sender@example.test\r\nTo: bulk@example.test\r\nSubject: Bulk " +
                        std::to_string(n) + "\r\n\r\n";
  while (message.size() + 2 < size) message += std::string(70, 'a' + n % 26) + "\r\n";
  return message;
}

// Splits on CRLF without keeping it: the blank line after the header becomes an empty string, and
// text after the last CRLF is dropped, so a message ending in CRLF gives no empty last element.
TqmStrings Lines(const std::string& message) {
  TqmStrings lines;
  size_t start = 0;
  for (size_t end; (end = message.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(message.substr(start, end - start));
  return lines;
}

// A POP3 client with its trace; the trace is checked when it goes.
struct Client {
  TqmPop3 pop3;
  TqmCommandTrace trace;
  // Every client checks for the password and token of the shared server as well as its own
  // password, so a test that logs on with a wrong password still looks for the right one.
  std::vector<std::string> secrets{kPassword, kToken};

  Client(int port, const std::string& user, const std::string& password) {
    pop3.SetServer("localhost");
    pop3.SetPort(port);
    pop3.SetTimeOut(10000);
    pop3.SetUserName(user);
    pop3.SetPassword(password);
    secrets.push_back(password);
    trace.Attach(pop3);
  }
  // The check runs when the client goes, over the secrets as they stand then, so anything pushed
  // onto secrets after construction is covered too.
  ~Client() { trace.ExpectClean(secrets); }
};

class Pop3Dovecot : public ::testing::Test {
 protected:
  static constexpr int kSpecialCount = 5;
  static constexpr int kBulkCount = 2000;
  static constexpr size_t kBigSize = 6 * 1024 * 1024;

  // One Dovecot serves every TEST_F in the suite: alice holds the five special messages, bulk
  // holds 2000 of about 1 KiB each, big holds a single 6 MiB one and empty holds none; Tls adds
  // the POP3S port.
  static void SetUpTestSuite() {
    TqmDovecotOptions options;
    options.Users = {
        {"alice", kPassword}, {"empty", kPassword}, {"bulk", kPassword}, {"big", kPassword}};
    options.OAuthTokens = {{"alice", kToken}};
    options.AuthMechanisms = "plain login cram-md5 xoauth2";
    for (int i = 1; i <= kSpecialCount; ++i)
      options.Mailboxes["alice"].push_back(SpecialMessage(i));
    for (int i = 1; i <= kBulkCount; ++i) options.Mailboxes["bulk"].push_back(BulkMessage(i, 1024));
    options.Mailboxes["big"] = {BulkMessage(0, kBigSize)};
    options.Tls = true;
    peer_ = new TqmDovecotPeer(options);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  // Opens, counts, reads message 1 and 5 through a mail message, closes.
  static void ExpectMailbox(Client& client) {
    client.pop3.Open();
    EXPECT_EQ(client.pop3.MessageCount(), kSpecialCount);
    TqmMailMessage message;
    // The client fills this message on each Retrieve, which is how Subject can be read after it.
    client.pop3.SetMailMessage(&message);
    // Only the first and the last message are read, each checked both parsed and as raw lines.
    for (int i : {1, kSpecialCount}) {
      client.pop3.Retrieve(i);
      EXPECT_EQ(message.Subject(), "Message " + std::to_string(i));
      EXPECT_TRUE(client.pop3.MessageSource() == Lines(SpecialMessage(i)));
    }
    client.pop3.Close();
    // Close must have sent QUIT, which the trace records.
    EXPECT_TRUE(client.trace.Has("QUIT"));
  }

  static TqmDovecotPeer* peer_;
};

TqmDovecotPeer* Pop3Dovecot::peer_ = nullptr;

TEST_F(Pop3Dovecot, EachLogonAndEachWayOfTls) {
  // Held for the whole test; the chain-not-trusted test leaves it out and expects the TLS open to
  // fail.
  TrustFile trust(peer_->CaFile());
  struct Case {
    const char* name;
    bool pop3s;
    TqmClientTlsMode tls;
    bool sasl;
    const char* authorization;
    std::string firstCommand;
    // Left empty except in the Plain case, which names its mechanism.
    const char* mechanism = "";
  };
  // The expected initial response is the base64 of the raw text, with no line break.
  const auto onTheLine = [](const std::string& initial) {
    return TqmEncoder::EncodeStringNoCrlf(initial, TqmEncodeMethod::cmBase64);
  };
  for (const Case& c : {
           Case{"UserPass", false, TqmClientTlsMode::ctNone, false, "", "USER alice"},
           Case{"CramMd5", false, TqmClientTlsMode::ctNone, true, "", "AUTH"},
           // The initial response on the AUTH line (RFC 5034).
           Case{"XOAuth2", false, TqmClientTlsMode::ctNone, false, "Bearer ya29.Good-Token-7",
                "AUTH XOAUTH2 " + onTheLine("user=alice\x01"
                                            "auth=Bearer ya29.Good-Token-7\x01\x01")},
           Case{"Plain", false, TqmClientTlsMode::ctNone, false, "",
                "AUTH PLAIN " + onTheLine(std::string(1, '\0') + "alice" + '\0' + kPassword),
                "PLAIN"},
           Case{"Stls", false, TqmClientTlsMode::ctExplicit, false, "", "STLS"},
           Case{"ImplicitOnThePop3sPort", true, TqmClientTlsMode::ctImplicit, true, "", "AUTH"},
           Case{"AutomaticOnThePop3sPort", true, TqmClientTlsMode::ctAutomatic, false, "",
                "USER alice"},
       }) {
    SCOPED_TRACE(c.name);
    // Implicit and automatic TLS are tried on the POP3S port; every other case, STLS included,
    // uses the plain port.
    Client client(c.pop3s ? peer_->Pop3sPort() : peer_->Port(), "alice", kPassword);
    client.pop3.SetUseTLS(c.tls);
    client.pop3.SetUseSasl(c.sasl);
    client.pop3.SetAuthorization(c.authorization);
    client.pop3.SetAuthMechanism(c.mechanism);
    ExpectMailbox(client);
    ASSERT_FALSE(client.trace.Lines.empty());
    EXPECT_EQ(client.trace.Lines[0], c.firstCommand + "\r\n");
    // AUTH CRAM-MD5 must appear exactly when SASL is on, that is in the CramMd5 and
    // ImplicitOnThePop3sPort cases, whose first line is the bare AUTH listing.
    EXPECT_EQ(client.trace.Has("AUTH CRAM-MD5"), c.sasl);
  }
}

// Each refusal on a server of its own: Dovecot slows down every later logon
// from an address that failed (up to 15 s), which would hold up other tests.
TEST(Pop3DovecotRefusals, RefusedLogonsCarryTheServersTextAndCode20) {
  struct Case {
    const char* name;
    bool sasl;
    std::string password;
    std::string authorization;
  };
  for (const Case& c : {
           Case{"WrongPassword", false, "Wrong-Pass-9", ""},
           Case{"WrongPasswordCramMd5", true, "Wrong-Pass-9", ""},
           Case{"WrongToken", false, kPassword, "Bearer ya29.Wrong-Token-9"},
       }) {
    SCOPED_TRACE(c.name);
    TqmDovecotOptions options;
    options.Users = {{"alice", kPassword}};
    options.OAuthTokens = {{"alice", kToken}};
    options.AuthMechanisms = "plain cram-md5 xoauth2";
    TqmDovecotPeer peer(options);
    Client client(peer.Port(), "alice", c.password);
    // substr(7) strips "Bearer " so the bare token is also checked as a secret, in the error text
    // below and in the trace.
    if (!c.authorization.empty()) client.secrets.push_back(c.authorization.substr(7));
    client.pop3.SetUseSasl(c.sasl);
    client.pop3.SetAuthorization(c.authorization);
    try {
      client.pop3.Open();
      ADD_FAILURE() << "logged on";
    } catch (const EqmProtocolError& error) {
      EXPECT_EQ(error.ErrorCode(), cPop3Err);
      // The failed logon carries the AUTH response code apart from the text, and the text still
      // holds the -ERR line.
      EXPECT_EQ(error.ResponseCode(), "AUTH") << error.what();
      EXPECT_NE(std::string(error.what()).find("-ERR"), std::string::npos) << error.what();
      for (const std::string& secret : client.secrets)
        EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos);
    }
    EXPECT_FALSE(client.pop3.Active());
    // A failed logon ends without QUIT being sent.
    EXPECT_FALSE(client.trace.Has("QUIT"));
  }
}

TEST_F(Pop3Dovecot, TlsRefusedWhenTheChainIsNotTrusted) {
  for (TqmClientTlsMode mode : {TqmClientTlsMode::ctImplicit, TqmClientTlsMode::ctExplicit}) {
    bool implicit = mode == TqmClientTlsMode::ctImplicit;
    Client client(implicit ? peer_->Pop3sPort() : peer_->Port(), "alice", kPassword);
    client.pop3.SetUseTLS(mode);
    // The refused handshake surfaces as a socket error, not a protocol error.
    EXPECT_THROW(client.pop3.Open(), EqmSocketError);
    EXPECT_FALSE(client.pop3.Active());
    // Nothing of the logon went out.
    EXPECT_EQ(client.trace.Lines,
              implicit ? std::vector<std::string>{} : std::vector<std::string>{"STLS\r\n"});
  }
}

TEST_F(Pop3Dovecot, EmptyMailbox) {
  Client client(peer_->Port(), "empty", kPassword);
  client.pop3.Open();
  EXPECT_EQ(client.pop3.MessageCount(), 0);
  // Both the message count and the octet size are zero for an empty mailbox.
  EXPECT_EQ(client.pop3.MailBoxSize(), 0);
  client.pop3.Close();
}

TEST_F(Pop3Dovecot, TwoThousandMessagesInOrder) {
  Client client(peer_->Port(), "bulk", kPassword);
  client.pop3.Open();
  // ASSERT stops the test here rather than retrieving against a wrong count; in the loop it stops
  // at the first wrong subject instead of reporting up to 2000.
  ASSERT_EQ(client.pop3.MessageCount(), kBulkCount);
  TqmMailMessage message;
  client.pop3.SetMailMessage(&message);
  for (int i = 1; i <= kBulkCount; ++i) {
    client.pop3.Retrieve(i);
    ASSERT_EQ(message.Subject(), "Bulk " + std::to_string(i));
  }
  // MessageSource holds the last retrieved message, number 2000, whose body letter is 'y'.
  EXPECT_TRUE(client.pop3.MessageSource() == Lines(BulkMessage(kBulkCount, 1024)));
  client.pop3.Close();
}

// Dovecot lists PIPELINING: the whole mailbox in order with RETR commands
// ahead, in clear and through TLS; then a jump backwards past the commands
// on the wire, and a close with replies still coming.
TEST_F(Pop3Dovecot, PipelinedRetrievalInOrderBothWays) {
  TrustFile trust(peer_->CaFile());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "pop3s" : "plain");
    Client client(tls ? peer_->Pop3sPort() : peer_->Port(), "bulk", kPassword);
    client.pop3.SetUseTLS(tls ? TqmClientTlsMode::ctImplicit : TqmClientTlsMode::ctNone);
    client.pop3.SetUsePipelining(true);
    client.pop3.Open();
    EXPECT_TRUE(client.pop3.ServerPipelines());
    TqmMailMessage message;
    client.pop3.SetMailMessage(&message);
    for (int i = 1; i <= kBulkCount; ++i) {
      client.pop3.RetrieveAhead(i, kBulkCount);
      ASSERT_EQ(message.Subject(), "Bulk " + std::to_string(i));
    }
    EXPECT_TRUE(client.pop3.MessageSource() == Lines(BulkMessage(kBulkCount, 1024)));
    client.pop3.RetrieveAhead(10, kBulkCount);
    client.pop3.RetrieveAhead(3, kBulkCount);
    // Both jumps go backwards, from 2000 to 10 and then to 3, and the subject shows the reply read
    // is the one for message 3.
    EXPECT_EQ(message.Subject(), "Bulk 3");
    // Close comes while pipelined replies may still be on the wire, and QUIT must still go out.
    client.pop3.Close();
    EXPECT_TRUE(client.trace.Has("QUIT"));
  }
}

// Larger than any one socket read, in clear and through TLS.
TEST_F(Pop3Dovecot, ALargeMessageWholeBothWays) {
  TrustFile trust(peer_->CaFile());
  for (bool tls : {false, true}) {
    Client client(tls ? peer_->Pop3sPort() : peer_->Port(), "big", kPassword);
    client.pop3.SetUseTLS(tls ? TqmClientTlsMode::ctImplicit : TqmClientTlsMode::ctNone);
    client.pop3.Open();
    // No mail message is attached, so only the raw lines are kept and compared.
    client.pop3.Retrieve(1, nullptr);
    EXPECT_TRUE(client.pop3.MessageSource() == Lines(BulkMessage(0, kBigSize)));
    client.pop3.Close();
  }
}

TEST_F(Pop3Dovecot, ErrForAMessageThatIsNotThere) {
  Client client(peer_->Port(), "alice", kPassword);
  client.pop3.Open();
  try {
    // Message 6 is one past the last, so the server answers -ERR.
    client.pop3.Retrieve(kSpecialCount + 1, nullptr);
    ADD_FAILURE() << "retrieved";
  } catch (const EqmProtocolError& error) {
    EXPECT_EQ(error.ErrorCode(), cPop3Err);
  }
  // The session stays usable after that -ERR: message 1 is read and its size checked.
  client.pop3.Retrieve(1, nullptr);
  EXPECT_TRUE(client.pop3.MessageSource() == Lines(SpecialMessage(1)));
  // The size the server lists equals the octets of the text as built, CRLFs included.
  EXPECT_EQ(client.pop3.GetMessageSize(1), static_cast<int64_t>(SpecialMessage(1).size()));
  client.pop3.Close();
}

TEST_F(Pop3Dovecot, ThroughDantesSocks5) {
  // Fails at once, naming the package, when the danted program cannot be found.
  ASSERT_FALSE(testsupport::FindProgram("danted").empty()) << "dante-server is not installed";
  testsupport::TqmDanteProxy dante;
  ASSERT_TRUE(dante.Ready());
  TrustFile trust(peer_->CaFile());
  // Plain and STLS both run through the proxy, so TLS is started inside the SOCKS connection.
  for (TqmClientTlsMode mode : {TqmClientTlsMode::ctNone, TqmClientTlsMode::ctExplicit}) {
    Client client(peer_->Port(), "alice", kPassword);
    client.pop3.SetUseTLS(mode);
    TqmFirewallSettings socks;
    socks.SetFirewallType(TqmFirewallType::ftSocks5);
    socks.SetServer("127.0.0.1");
    socks.SetPort(dante.Port());
    client.pop3.SetFirewallSettings(socks);
    int remotePort = 0;
    // Records the port of the far end once connected; it must be Dante's, showing the connection
    // went to the proxy and not straight to Dovecot.
    client.pop3.OnOpen = [&](TqmTcpClient& sender) {
      remotePort = sender.Connection().RemotePort();
    };
    ExpectMailbox(client);
    EXPECT_EQ(remotePort, dante.Port());
  }
}

// APOP needs a server without CRAM-MD5 (which the SASL logon prefers): the
// mechanism list then offers nothing usable and the logon falls back.
TEST(Pop3DovecotApop, FallbackToApopWithTheGreetingsTimeStamp) {
  TqmDovecotOptions options;
  options.Users = {{"alice", kPassword}};
  // No cram-md5 here, so the SASL logon finds nothing it can use among plain and apop.
  options.AuthMechanisms = "plain apop";
  options.Mailboxes["alice"] = {SpecialMessage(1)};
  TqmDovecotPeer peer(options);
  {
    Client client(peer.Port(), "alice", kPassword);
    client.pop3.SetUseSasl(true);
    client.pop3.Open();
    // APOP needs the time stamp from the greeting, which the client has kept.
    EXPECT_FALSE(client.pop3.TimeStamp().empty());
    EXPECT_EQ(client.pop3.MessageCount(), 1);
    client.pop3.Close();
    ASSERT_GE(client.trace.Lines.size(), 2u);
    // The second traced line, after the mechanism query, is the APOP command with the user name.
    EXPECT_TRUE(client.trace.Lines[1].starts_with("APOP alice "));
  }
  // A wrong password over the same fallback is refused with -ERR.
  Client client(peer.Port(), "alice", "Wrong-Pass-9");
  client.pop3.SetUseSasl(true);
  try {
    client.pop3.Open();
    ADD_FAILURE() << "logged on";
  } catch (const EqmProtocolError& error) {
    EXPECT_EQ(error.ErrorCode(), cPop3Err);
  }
  // With SASL only there is no fallback to try.
  Client strict(peer.Port(), "alice", kPassword);
  strict.pop3.SetUseSasl(true);
  strict.pop3.SetSaslOnly(true);
  try {
    strict.pop3.Open();
    ADD_FAILURE() << "logged on";
  } catch (const EqmTcpClientError& error) {
    // The client refuses on its own account with cSecureLogonFailed, a TcpClient error rather than
    // a POP3 -ERR.
    EXPECT_EQ(error.ErrorCode(), cSecureLogonFailed);
  }
}

}  // namespace
}  // namespace qm
