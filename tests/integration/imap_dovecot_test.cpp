// The IMAP client against Dovecot on loopback: every logon, TLS both ways,
// a large folder and a message over the limit, folders with non-ASCII names,
// and no flag changed by a run. Every command trace is checked: read-only
// commands only, no secret once masked.

#include <gtest/gtest.h>

#include <filesystem>

#include "mail/qmMailMessage.h"
#include "mailproto/qmImap.h"
#include "support/qmCommandTrace.h"
#include "support/qmDovecotPeer.h"
#include "tlsPeer.h"

namespace qm {
namespace {

using testsupport::TqmCommandTrace;
using testsupport::TqmDovecotOptions;
using testsupport::TqmDovecotPeer;
using tlstest::TrustFile;

// The password of alice and bulk; it is one of the secrets the trace must never show.
constexpr const char* kPassword = "Secret-Pass-1";
// 8-bit octets cannot be quoted: LOGIN must send this one as a literal.
constexpr const char* kUtf8Password = "P\xc3\xa4sswort \"1\"";
// The token alice presents for XOAUTH2. kBearer is the same token with the "Bearer " prefix, which
// is the form SetAuthorization takes.
constexpr const char* kToken = "ya29.Good-Token-7";
constexpr const char* kBearer = "Bearer ya29.Good-Token-7";

// Builds a message whose body holds lines shaped like IMAP responses; the tests compare the
// fetched source to this text byte for byte. With size set, 72-octet lines of 'b' are added until
// the length reaches at least size - 2: for size 1024 the result is at least 1022 and under 1094
// octets. A size of 0 adds nothing.
std::string Message(const std::string& subject, size_t size = 0) {
  std::string message =
      "From: sender@example.test\r\nTo: alice@example.test\r\nSubject: " + subject +
      "\r\n\r\n* 1 FETCH (BODY[] {5}\r\nA1 OK not a reply\r\n";
  while (message.size() + 2 < size) message += std::string(70, 'b') + "\r\n";
  return message;
}

// Pairs a client with the trace that records its commands; the trace is attached before any
// command is sent.
struct Client {
  TqmImap imap;
  TqmCommandTrace trace;
  std::vector<std::string> secrets{kPassword, kUtf8Password, kToken};

  Client(int port, const std::string& user, const std::string& password) {
    imap.SetServer("localhost");
    imap.SetPort(port);
    imap.SetTimeOut(10000);
    imap.SetUserName(user);
    imap.SetPassword(password);
    trace.Attach(imap);
  }
  // The trace is checked when the client leaves scope, so any further secret must be added to
  // secrets before then.
  ~Client() { trace.ExpectClean(secrets, true); }
};

// Every Maildir file of a folder keeps the flags it was delivered with.
void ExpectNoFlagsSet(const std::filesystem::path& box) {
  // In Maildir, a file name ending in ":2," carries no flags, so setting any flag over IMAP would
  // change the name. The new directory must stay empty as well.
  for (const auto& entry : std::filesystem::directory_iterator(box / "cur"))
    EXPECT_TRUE(entry.path().filename().string().ends_with(":2,")) << entry.path();
  EXPECT_TRUE(std::filesystem::is_empty(box / "new"));
}

class ImapDovecot : public ::testing::Test {
 protected:
  // kCount messages go into alice's INBOX; bulk holds kBulkCount messages of about 1 KB plus one
  // of kBigSize.
  static constexpr int kCount = 3;
  static constexpr int kBulkCount = 2000;
  static constexpr size_t kBigSize = 6 * 1024 * 1024;

  static void SetUpTestSuite() {
    TqmDovecotOptions options;
    // Folder names are given in IMAP's modified UTF-7, and the folder test expects them listed
    // back in UTF-8.
    options.Users = {{"alice", kPassword}, {"utf8", kUtf8Password}, {"bulk", kPassword}};
    options.OAuthTokens = {{"alice", kToken}};
    options.AuthMechanisms = "plain login cram-md5 xoauth2";
    for (int i = 1; i <= kCount; ++i)
      options.Mailboxes["alice"].push_back(Message("Message " + std::to_string(i)));
    options.Mailboxes["utf8"] = {Message("Message 1")};
    options.Folders["alice"]["Entw&APw-rfe"] = {Message("Draft")};
    options.Folders["alice"]["&ZeVnLIqe-"] = {Message("Japanese 1"), Message("Japanese 2")};
    for (int i = 1; i <= kBulkCount; ++i)
      options.Mailboxes["bulk"].push_back(Message("Bulk " + std::to_string(i), 1024));
    options.Mailboxes["bulk"].push_back(Message("Big", kBigSize));
    options.Tls = true;
    options.Imap = true;
    // Held through a raw pointer: created once per suite and deleted after the last test.
    peer_ = new TqmDovecotPeer(options);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  static TqmDovecotPeer* peer_;
};

TqmDovecotPeer* ImapDovecot::peer_ = nullptr;

TEST_F(ImapDovecot, EachLogonAndEachWayOfTls) {
  TrustFile trust(peer_->CaFile());
  struct Case {
    const char* name;
    bool imaps;
    TqmClientTlsMode tls;
    const char* user;
    const char* password;
    const char* mechanism;
    const char* token;
    const char* logon;  // the logon command as sent, up to its arguments
  };
  // Each case gives the expected prefix of its logon line. "{13}" is the octet length of
  // kUtf8Password, whose "ä" takes two octets. StartTls logs on with tag A3, so two tagged
  // commands come before it on that path.
  for (const Case& c : {
           Case{"Login", false, TqmClientTlsMode::ctNone, "alice", kPassword, "", "",
                "A1 LOGIN alice Secret-Pass-1\r\n"},
           Case{"LoginWithLiteral", false, TqmClientTlsMode::ctNone, "utf8", kUtf8Password, "", "",
                "A1 LOGIN utf8 {13}\r\n"},
           Case{"Plain", false, TqmClientTlsMode::ctNone, "alice", kPassword, "PLAIN", "",
                "A1 AUTHENTICATE PLAIN "},
           Case{"CramMd5", false, TqmClientTlsMode::ctNone, "alice", kPassword, "CRAM-MD5", "",
                "A1 AUTHENTICATE CRAM-MD5"},
           Case{"XOAuth2", false, TqmClientTlsMode::ctNone, "alice", "", "", kBearer,
                "A1 AUTHENTICATE XOAUTH2 "},
           Case{"StartTls", false, TqmClientTlsMode::ctExplicit, "alice", kPassword, "", "",
                "A3 LOGIN "},
           Case{"Imaps", true, TqmClientTlsMode::ctImplicit, "alice", kPassword, "CRAM-MD5", "",
                "A1 AUTHENTICATE CRAM-MD5"},
       }) {
    SCOPED_TRACE(c.name);
    Client client(c.imaps ? peer_->ImapsPort() : peer_->ImapPort(), c.user, c.password);
    client.imap.SetUseTLS(c.tls);
    client.imap.SetAuthMechanism(c.mechanism);
    client.imap.SetAuthorization(c.token);
    client.imap.Open();
    client.imap.Examine("INBOX");
    const std::vector<TqmImapMessageInfo> messages = client.imap.ListMessages();
    ASSERT_FALSE(messages.empty());
    TqmMailMessage message;
    client.imap.Retrieve(messages.back().Uid, &message);
    // INBOX holds three messages and the last listed is "Message 3", so the subject number equals
    // the list size.
    EXPECT_EQ(message.Subject(), "Message " + std::to_string(messages.size()));
    // The source is compared whole with the delivered text, including the response-like body
    // lines.
    EXPECT_EQ(client.imap.MessageSource().Text(), Message(message.Subject()));
    EXPECT_EQ(client.imap.RetrievedSize(), static_cast<int64_t>(messages.back().Size));
    client.imap.Close();
    bool logon = false;
    // Any trace line may hold the logon, since other commands can come before it.
    for (const std::string& line : client.trace.Lines) logon = logon || line.starts_with(c.logon);
    EXPECT_TRUE(logon) << client.trace.Masked();
    // The session ends with the LOGOUT that Close sends.
    EXPECT_TRUE(client.trace.Lines.back().ends_with(" LOGOUT\r\n")) << client.trace.Masked();
  }
  // After all seven logons and retrievals, every message of alice's INBOX must still carry no
  // flags.
  ExpectNoFlagsSet(peer_->MailDir("alice"));
}

TEST_F(ImapDovecot, WrongPasswordIsTheServersNo) {
  Client client(peer_->ImapPort(), "alice", "Wrong-Pass-9");
  // Added before the client leaves scope, so the destructor's check also covers the rejected
  // password.
  client.secrets.push_back("Wrong-Pass-9");
  try {
    client.imap.Open();
    FAIL() << "logged on";
  } catch (const EqmProtocolError& error) {
    // The error keeps the server's tagged NO: its status, the response code AUTHENTICATIONFAILED
    // and the text.
    EXPECT_EQ(error.ErrorCode(), cImapNo);
    EXPECT_EQ(error.Status(), "NO");
    EXPECT_EQ(error.ResponseCode(), "AUTHENTICATIONFAILED") << error.what();
    EXPECT_NE(std::string(error.what()).find("NO"), std::string::npos) << error.what();
  }
}

TEST_F(ImapDovecot, FoldersWithNonAsciiNames) {
  Client client(peer_->ImapPort(), "alice", kPassword);
  client.imap.Open();
  std::vector<std::string> folders = client.imap.ListFolders();
  // std::string compares octets as unsigned char, so the expected order is the "Entw" name, then
  // "INBOX", then the name whose first octet is 0xe6.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"Entw\xc3\xbcrfe", "INBOX",
                                               "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"}));
  client.imap.Examine("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e");
  EXPECT_EQ(client.imap.MessageCount(), 2u);
  TqmMailMessage message;
  for (const TqmImapMessageInfo& info : client.imap.ListMessages()) {
    client.imap.Retrieve(info.Uid, &message);
    EXPECT_TRUE(message.Subject().starts_with("Japanese ")) << message.Subject();
  }
  client.imap.Examine("Entw\xc3\xbcrfe");
  EXPECT_EQ(client.imap.MessageCount(), 1u);
  // Examine takes a UTF-8 name, but the command on the wire carries the modified UTF-7 form.
  EXPECT_TRUE(client.trace.Has("A3 EXAMINE &ZeVnLIqe-"));
  client.imap.Close();
  // Retrieving the two messages of that folder left their flags as delivered.
  ExpectNoFlagsSet(peer_->MailDir("alice", "&ZeVnLIqe-"));
}

// Many messages in clear and through TLS, then a 6 MB one: kept whole, and
// over a message limit refused alone with its header kept and the session
// going on. A UID that is not there is that message's failure alone.
TEST_F(ImapDovecot, ManyMessagesAndOneTooLarge) {
  TrustFile trust(peer_->CaFile());
  // The same run goes once in clear and once over implicit TLS.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    Client client(tls ? peer_->ImapsPort() : peer_->ImapPort(), "bulk", kPassword);
    client.imap.SetUseTLS(tls ? TqmClientTlsMode::ctImplicit : TqmClientTlsMode::ctNone);
    client.imap.Open();
    client.imap.Examine("INBOX");
    const std::vector<TqmImapMessageInfo> messages = client.imap.ListMessages();
    ASSERT_EQ(messages.size(), size_t{kBulkCount + 1});
    TqmMailMessage message;
    // In batches, as a run fetches them, then one by one.
    for (size_t i = 0; i < messages.size(); ++i) {
      // RetrieveAhead fills message for index i while fetching later messages in batches; the
      // subject check shows each result lands in order.
      client.imap.RetrieveAhead(messages, i, &message);
      ASSERT_EQ(message.Subject(), i < kBulkCount ? "Bulk " + std::to_string(i + 1) : "Big");
    }
    // The last retrieval of the loop was the big message, so RetrievedSize reports its listed
    // size.
    EXPECT_EQ(client.imap.RetrievedSize(), static_cast<int64_t>(messages.back().Size));
    client.imap.Retrieve(messages.back().Uid, &message);
    EXPECT_EQ(client.imap.RetrievedSize(), static_cast<int64_t>(messages.back().Size));
    // Padding makes that message at least kBigSize - 2 octets, so this shows it arrived whole.
    EXPECT_GT(client.imap.RetrievedSize(), static_cast<int64_t>(kBigSize) - 100);
    // A 1 MB limit on a 6 MB message: the error is scoped to that message, and the header already
    // read is kept, so Subject is still "Big".
    message.SetMaxMessageSize(1024 * 1024);
    try {
      client.imap.Retrieve(messages.back().Uid, &message);
      ADD_FAILURE() << "no limit";
    } catch (const EqmError& error) {
      EXPECT_EQ(error.Scope(), TqmErrorScope::esMessage);
      EXPECT_EQ(message.Subject(), "Big");
    }
    try {
      // A UID 100 past the last listed one does not exist, and that also gives a message-scoped
      // error.
      client.imap.Retrieve(messages.back().Uid + 100, &message);
      ADD_FAILURE() << "a message that is not there";
    } catch (const EqmError& error) {
      EXPECT_EQ(error.Scope(), TqmErrorScope::esMessage);
    }
    // The session still works after both failures, and a null target still fetches the message and
    // updates RetrievedSize.
    client.imap.Retrieve(messages.front().Uid, nullptr);
    EXPECT_EQ(client.imap.RetrievedSize(), static_cast<int64_t>(messages.front().Size));
    client.imap.Close();
  }
  ExpectNoFlagsSet(peer_->MailDir("bulk"));
}

}  // namespace
}  // namespace qm
