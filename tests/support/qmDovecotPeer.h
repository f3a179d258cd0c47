#pragma once

// A Dovecot POP3 (and, when asked, IMAP) server on loopback for the tests: users with plain
// passwords, optional XOAUTH2/OAUTHBEARER tokens, mailboxes filled with given
// messages, optional TLS (STLS on the plain port and implicit TLS on the
// pop3s port) with a certificate from a throwaway CA. Everything lives in a
// temporary directory; the server is stopped by its process id when the
// object goes.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/qmTestCa.h"
#include "support/qmTestSupport.h"

namespace qm::testsupport {

struct TqmDovecotOptions {
  // User name -> password (passwd-file, PLAIN scheme).
  std::map<std::string, std::string> Users;
  // User name -> bearer token, accepted only by XOAUTH2 and OAUTHBEARER.
  std::map<std::string, std::string> OAuthTokens;
  std::string AuthMechanisms = "plain login";
  // User name -> raw RFC 5322 messages of the user's mailbox, in order.
  std::map<std::string, std::vector<std::string>> Mailboxes;
  // User name -> folder (its Maildir++ name, modified UTF-7) -> messages.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> Folders;
  // Appended to dovecot.conf as they are (auth_use_winbind = yes, ...).
  std::vector<std::string> ExtraConfig;
  bool Tls = false;
  // IMAP too, from the same Maildir (on two more ports).
  bool Imap = false;
};

class TqmDovecotPeer {
 public:
  // Starts Dovecot and waits until it listens; throws std::runtime_error
  // (with Dovecot's log) when it does not come up.
  explicit TqmDovecotPeer(TqmDovecotOptions options);
  ~TqmDovecotPeer();
  TqmDovecotPeer(const TqmDovecotPeer&) = delete;
  TqmDovecotPeer& operator=(const TqmDovecotPeer&) = delete;

  int Port() const { return port_; }
  // Implicit TLS; 0 without Tls.
  int Pop3sPort() const { return pop3sPort_; }
  // IMAP, and IMAP over implicit TLS (with Tls); 0 without Imap.
  int ImapPort() const { return imapPort_; }
  int ImapsPort() const { return imapsPort_; }
  // The Maildir of a user's folder ("" for the inbox).
  std::filesystem::path MailDir(const std::string& user, const std::string& folder = "") const;
  // The CA that issued the server certificate; empty without Tls.
  std::filesystem::path CaFile() const;
  TqmTestCa* Ca() const { return ca_.get(); }
  const std::filesystem::path& Dir() const { return dir_.Path(); }
  std::string Log() const;
  bool Running() { return process_ && process_->Running(); }

 private:
  void WriteConfig();
  void WriteMailboxes();

  TqmDovecotOptions options_;
  TqmTempDir dir_;
  std::unique_ptr<TqmTestCa> ca_;
  int port_ = 0;
  int pop3sPort_ = 0;
  int imapPort_ = 0;
  int imapsPort_ = 0;
  std::optional<TqmChildProcess> process_;
};

}  // namespace qm::testsupport
