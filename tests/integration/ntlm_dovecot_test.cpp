// The NTLM logon end to end, over POP3's AUTH and IMAP's AUTHENTICATE:
// Dovecot with auth_use_winbind hands the NTLM messages to an acceptor written with impacket
// (peers/ntlm_acceptor.py), which checks our NTLMv2 proof, and the MIC when it asked for one by
// sending a time stamp, with its own code.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mailproto/qmImap.h"
#include "mailproto/qmPop3.h"
#include "support/qmCommandTrace.h"
#include "support/qmDovecotPeer.h"

namespace qm {
namespace {

using testsupport::TqmCommandTrace;
using testsupport::TqmDovecotOptions;
using testsupport::TqmDovecotPeer;

constexpr const char* kAlicePassword = "Ntlm-Alice-1";
constexpr const char* kBobPassword = "Ntlm-Bob-2";

// The acceptor script with its settings in a directory Dovecot's auth
// process (user dovecot) can read; its log is writable for that user.
class NtlmAcceptor {
 public:
  explicit NtlmAcceptor(bool timestamp) {
    script_ = dir_ / "ntlm_acceptor.py";
    std::filesystem::copy_file(QM_PEERS_DIR "/ntlm_acceptor.py", script_);
    std::filesystem::permissions(script_, std::filesystem::perms(0755));
    std::string json = std::string("{\"users\": {\"alice\": \"") + kAlicePassword +
                       "\", \"EXAMPLE\\\\bob\": \"" + kBobPassword +
                       "\"}, \"timestamp\": " + (timestamp ? "true" : "false") + ", \"log\": \"" +
                       (dir_ / "acceptor.log").string() + "\"}";
    std::filesystem::permissions(dir_.WriteFile("ntlm_acceptor.json", json),
                                 std::filesystem::perms(0644));
    std::filesystem::permissions(dir_.WriteFile("acceptor.log", ""), std::filesystem::perms(0666));
  }
  const std::filesystem::path& Script() const { return script_; }
  std::string Log() const {
    std::ifstream file(dir_ / "acceptor.log");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  testsupport::TqmTempDir dir_;
  std::filesystem::path script_;
};

TqmDovecotOptions NtlmDovecot(const NtlmAcceptor& acceptor) {
  TqmDovecotOptions options;
  // Passwords Dovecot itself knows, different from the NTLM ones: only the
  // acceptor can let an NTLM logon in.
  options.Users = {{"alice", "Dovecot-Only-1"}, {"bob", "Dovecot-Only-2"}};
  options.AuthMechanisms = "plain ntlm";
  options.ExtraConfig = {"auth_use_winbind = yes",
                         "auth_winbind_helper_path = " + acceptor.Script().string()};
  options.Mailboxes["alice"] = {"Subject: for alice\r\n\r\nbody\r\n"};
  options.Mailboxes["bob"] = {"Subject: for bob\r\n\r\nbody\r\n", "Subject: two\r\n\r\nb\r\n"};
  options.Imap = true;
  return options;
}

struct Logon {
  TqmPop3 pop3;
  TqmCommandTrace trace;
  std::string password;

  Logon(int port, const std::string& user, const std::string& secret) : password(secret) {
    pop3.SetServer("127.0.0.1");
    pop3.SetPort(port);
    pop3.SetTimeOut(10000);
    pop3.SetUserName(user);
    pop3.SetPassword(password);
    pop3.SetUseSasl(true);
    trace.Attach(pop3);
  }
  ~Logon() { trace.ExpectClean({password}); }
};

TEST(Pop3Ntlm, AcceptedForTheRightPasswordWithAndWithoutDomain) {
  for (bool timestamp : {true, false}) {
    SCOPED_TRACE(timestamp ? "challenge with time stamp" : "challenge without time stamp");
    NtlmAcceptor acceptor(timestamp);
    TqmDovecotPeer peer(NtlmDovecot(acceptor));
    struct Case {
      const char* userName;
      const char* password;
      int messages;
    };
    for (const Case& c : {Case{"alice", kAlicePassword, 1}, Case{"EXAMPLE\\bob", kBobPassword, 2},
                          Case{"EXAMPLE/bob", kBobPassword, 2}}) {
      SCOPED_TRACE(c.userName);
      Logon logon(peer.Port(), c.userName, c.password);
      logon.pop3.Open();
      EXPECT_EQ(logon.pop3.MessageCount(), c.messages);
      logon.pop3.Close();
      ASSERT_GE(logon.trace.Lines.size(), 4u);
      EXPECT_EQ(logon.trace.Lines[0], "AUTH\r\n");
      EXPECT_EQ(logon.trace.Lines[1], "AUTH NTLM\r\n");
      EXPECT_TRUE(logon.trace.Secret[2] && logon.trace.Secret[3]);
    }
    std::string log = acceptor.Log();
    EXPECT_NE(log.find("user='bob' domain='EXAMPLE'"), std::string::npos) << log;
    EXPECT_EQ(log.find("MIC verified") != std::string::npos, timestamp) << log;
  }
}

// A server of its own per case: Dovecot slows down logons from an address
// that failed before.
TEST(Pop3Ntlm, RefusedForAWrongPassword) {
  struct Case {
    const char* userName;
    const char* password;
  };
  // Dovecot's own password for the user does not open the NTLM logon either.
  for (const Case& c : {Case{"alice", "Wrong-Pass-9"}, Case{"EXAMPLE\\bob", "Dovecot-Only-2"}}) {
    SCOPED_TRACE(c.userName);
    NtlmAcceptor acceptor(true);
    TqmDovecotPeer peer(NtlmDovecot(acceptor));
    Logon logon(peer.Port(), c.userName, c.password);
    try {
      logon.pop3.Open();
      ADD_FAILURE() << "logged on";
    } catch (const EqmProtocolError& error) {
      EXPECT_EQ(error.ErrorCode(), cPop3Err);
      EXPECT_EQ(std::string(error.what()).find(c.password), std::string::npos);
    }
    EXPECT_FALSE(logon.pop3.Active());
    EXPECT_NE(acceptor.Log().find("NA wrong password"), std::string::npos) << acceptor.Log();
  }
}

struct ImapLogon {
  TqmImap imap;
  TqmCommandTrace trace;
  std::string password;

  ImapLogon(int port, const std::string& user, const std::string& secret) : password(secret) {
    imap.SetServer("127.0.0.1");
    imap.SetPort(port);
    imap.SetTimeOut(10000);
    imap.SetUserName(user);
    imap.SetPassword(password);
    imap.SetAuthMechanism("NTLM");
    trace.Attach(imap);
  }
  ~ImapLogon() { trace.ExpectClean({password}, true); }
};

TEST(ImapNtlm, AcceptedForTheRightPasswordRefusedForAWrongOne) {
  NtlmAcceptor acceptor(true);
  TqmDovecotPeer peer(NtlmDovecot(acceptor));
  {
    ImapLogon logon(peer.ImapPort(), "EXAMPLE\\bob", kBobPassword);
    logon.imap.Open();
    logon.imap.Examine("INBOX");
    EXPECT_EQ(logon.imap.MessageCount(), 2u);
    logon.imap.Close();
    ASSERT_GE(logon.trace.Lines.size(), 3u);
    // The greeting lists the capabilities: the logon comes first.
    EXPECT_EQ(logon.trace.Lines[0], "A1 AUTHENTICATE NTLM\r\n");
    EXPECT_TRUE(logon.trace.Secret[1] && logon.trace.Secret[2]);
  }
  EXPECT_NE(acceptor.Log().find("MIC verified"), std::string::npos) << acceptor.Log();
  // Last: Dovecot slows down logons from an address that failed before.
  ImapLogon logon(peer.ImapPort(), "alice", "Wrong-Pass-9");
  try {
    logon.imap.Open();
    ADD_FAILURE() << "logged on";
  } catch (const EqmProtocolError& error) {
    EXPECT_EQ(error.ErrorCode(), cImapNo);
  }
  EXPECT_FALSE(logon.imap.Active());
  EXPECT_NE(acceptor.Log().find("NA wrong password"), std::string::npos) << acceptor.Log();
}

}  // namespace
}  // namespace qm
