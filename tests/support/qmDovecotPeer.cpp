/*
 * Builds and starts a private Dovecot for a test. The constructor picks distinct free ports and
 * writes Maildirs and a dovecot.conf into the peer's temporary directory. It then runs Dovecot in
 * the foreground and waits for each configured port to accept connections. WriteMailboxes lays out
 * mail and home trees owned by the mail user, and WriteConfig writes the password files and the
 * configuration that points at those trees; both finish before the process starts. Log joins
 * Dovecot's own log with the captured stdout and feeds the start-up error.
 */
#include "support/qmDovecotPeer.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::testsupport {

namespace {

using namespace std::chrono_literals;

// Mail files must belong to the mail user: Dovecot refuses mail access as root.
constexpr const char* cMailUser = "dovecot";

// Changes the owner of root and everything below it; the first failure throws and leaves the rest
// unchanged.
void ChownTree(const std::filesystem::path& root, uid_t uid, gid_t gid) {
  if (::chown(root.c_str(), uid, gid) != 0) throw std::runtime_error("chown " + root.string());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (::chown(entry.path().c_str(), uid, gid) != 0)
      throw std::runtime_error("chown " + entry.path().string());
}

// One passwd-file line per user with the PLAIN scheme, e.g. {alice, secret} gives
// alice:{PLAIN}secret; std::map orders the lines by name.
std::string PasswdFile(const std::map<std::string, std::string>& entries) {
  std::string text;
  for (const auto& [name, secret] : entries) text += name + ":{PLAIN}" + secret + "\n";
  return text;
}

}  // namespace

TqmDovecotPeer::TqmDovecotPeer(TqmDovecotOptions options) : options_(std::move(options)) {
  if (FindProgram("dovecot").empty())
    throw std::runtime_error("dovecot is not installed (deps/apt/pop3.list)");
  // The CA lives under the peer's directory, so it is removed along with it.
  if (options_.Tls) ca_ = std::make_unique<TqmTestCa>(dir_ / "ca");
  std::set<int> taken;
  // The set rejects a port already given to another listener of this peer and asks for a new one.
  const auto freePort = [&taken] {
    int port;
    do port = FreeTcpPort();
    while (!taken.insert(port).second);
    return port;
  };
  port_ = freePort();
  // Ports left at 0 mark listeners that are not configured.
  if (options_.Tls) pop3sPort_ = freePort();
  if (options_.Imap) imapPort_ = freePort();
  if (options_.Imap && options_.Tls) imapsPort_ = freePort();
  WriteMailboxes();
  WriteConfig();
  // A fresh base_dir holds no login penalties of an earlier run.
  std::filesystem::remove(dir_ / "run" / "anvil-auth-penalty");
  process_.emplace(
      std::vector<std::string>{"dovecot", "-F", "-c", (dir_ / "dovecot.conf").string()},
      std::vector<std::string>{}, dir_ / "stdout.log");
  bool ready = true;
  // Once one port times out, the && skips waiting for the remaining ports.
  for (int port : {port_, pop3sPort_, imapPort_, imapsPort_})
    if (port != 0) ready = ready && WaitForTcpPort(port, 10s);
  if (!ready || !process_->Running()) {
    // Stops the process before its log is read into the error.
    process_.reset();
    throw std::runtime_error("dovecot did not start:\n" + Log());
  }
}

// Stops Dovecot while its directory and CA still exist.
TqmDovecotPeer::~TqmDovecotPeer() { process_.reset(); }

std::filesystem::path TqmDovecotPeer::CaFile() const {
  return ca_ ? ca_->CaFile() : std::filesystem::path();
}

std::filesystem::path TqmDovecotPeer::MailDir(const std::string& user,
                                              const std::string& folder) const {
  std::filesystem::path box = dir_ / "mail" / user;
  // Maildir++ keeps folders as dot-prefixed subdirectories, e.g. MailDir("bob", "Sent") is
  // mail/bob/.Sent.
  return folder.empty() ? box : box / ("." + folder);
}

std::string TqmDovecotPeer::Log() const {
  std::string text;
  for (const char* name : {"dovecot.log", "stdout.log"}) {
    std::ifstream file(dir_ / name);
    std::ostringstream content;
    content << file.rdbuf();
    text += content.str();
  }
  return text;
}

void TqmDovecotPeer::WriteMailboxes() {
  const passwd* user = ::getpwnam(cMailUser);
  if (!user) throw std::runtime_error("no dovecot user (is dovecot-core installed?)");
  std::filesystem::path mail = dir_ / "mail";
  std::filesystem::create_directories(dir_ / "home");
  // Every user named in any option gets a home and an inbox, even a user with no messages.
  std::set<std::string> names;
  for (const auto& [name, password] : options_.Users) names.insert(name);
  for (const auto& [name, token] : options_.OAuthTokens) names.insert(name);
  for (const auto& [name, messages] : options_.Mailboxes) names.insert(name);
  for (const auto& [name, folders] : options_.Folders) names.insert(name);
  // Creates the three Maildir subdirectories and writes each message into cur as one file.
  const auto fill = [](const std::filesystem::path& box, const std::vector<std::string>& messages) {
    for (const char* folder : {"cur", "new", "tmp"})
      std::filesystem::create_directories(box / folder);
    // Maildir names sort in delivery order: the POP3 message numbers follow it.
    int number = 0;
    for (const std::string& message : messages) {
      char file[64];
      // The counter is added to a fixed base and zero-padded, so the names sort in message order;
      // the ":2," suffix carries no flags.
      std::snprintf(file, sizeof file, "%010d.M%06dP1.qmtest:2,", 1700000000 + number, number);
      ++number;
      std::ofstream(box / "cur" / file, std::ios::binary) << message;
    }
  };
  for (const std::string& name : names) {
    std::filesystem::create_directories(dir_ / "home" / name);
    auto box = options_.Mailboxes.find(name);
    fill(mail / name, box == options_.Mailboxes.end() ? std::vector<std::string>() : box->second);
    if (auto folders = options_.Folders.find(name); folders != options_.Folders.end())
      for (const auto& [folder, messages] : folders->second)
        fill(mail / name / ("." + folder), messages);
  }
  // Makes sure the mail root exists even with no users, because ChownTree starts by changing it.
  std::filesystem::create_directories(mail);
  ChownTree(mail, user->pw_uid, user->pw_gid);
  ChownTree(dir_ / "home", user->pw_uid, user->pw_gid);
}

void TqmDovecotPeer::WriteConfig() {
  // Every path in the configuration is absolute and lies under the peer's directory.
  const std::filesystem::path& run = dir_.Path();
  dir_.WriteFile("users", PasswdFile(options_.Users));
  dir_.WriteFile("tokens", PasswdFile(options_.OAuthTokens));
  std::ostringstream config;
  // %n is the user part of the login name, so each user's mail lives in mail/<user>.
  config << "base_dir = " << (run / "run").string() << "\n"
         << "state_dir = " << (run / "state").string() << "\n"
         << "log_path = " << (run / "dovecot.log").string() << "\n"
         << "protocols = pop3" << (options_.Imap ? " imap" : "") << "\n"
         << "listen = 127.0.0.1\n"
         << "disable_plaintext_auth = no\n"
         << "auth_mechanisms = " << options_.AuthMechanisms << "\n"
         << "auth_failure_delay = 0\n"
         << "first_valid_uid = 1\n"
         << "mail_uid = " << cMailUser << "\nmail_gid = " << cMailUser << "\n"
         << "default_login_user = dovenull\n"
         << "default_internal_user = dovecot\n"
         << "mail_location = maildir:" << (run / "mail").string() << "/%n\n"
         << "pop3_uidl_format = %08Xu%08Xv\n";
  if (options_.Tls)
    config << "ssl = yes\n"
           << "ssl_cert = <" << ca_->Server().Certificate.string() << "\n"
           << "ssl_key = <" << ca_->Server().Key.string() << "\n";
  else
    config << "ssl = no\n";
  // Tokens only through the bearer mechanisms; passwords through the others.
  config << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%n "
         << (run / "users").string() << "\n";
  // With tokens present, the password database is limited to the password mechanisms and the token
  // database to the bearer ones, so a token is never accepted as a password.
  if (!options_.OAuthTokens.empty()) config << "  mechanisms = plain login cram-md5 apop none\n";
  config << "}\n";
  if (!options_.OAuthTokens.empty())
    config << "passdb {\n  driver = passwd-file\n  mechanisms = xoauth2 oauthbearer\n"
           << "  args = scheme=PLAIN username_format=%n " << (run / "tokens").string() << "\n}\n";
  config << "userdb {\n  driver = static\n  args = uid=" << cMailUser << " gid=" << cMailUser
         << " home=" << (run / "home").string() << "/%n\n}\n"
         << "service pop3-login {\n"
         << "  inet_listener pop3 {\n    port = " << port_ << "\n  }\n"
         << "  inet_listener pop3s {\n    port = " << pop3sPort_ << "\n"
         << (options_.Tls ? "    ssl = yes\n" : "") << "  }\n"
         << "  service_count = 0\n  process_min_avail = 0\n}\n"
         << "service pop3 {\n  service_count = 0\n}\n";
  // The IMAP listeners mirror the POP3 ones, using their own ports.
  if (options_.Imap)
    config << "service imap-login {\n"
           << "  inet_listener imap {\n    port = " << imapPort_ << "\n  }\n"
           << "  inet_listener imaps {\n    port = " << imapsPort_ << "\n"
           << (options_.Tls ? "    ssl = yes\n" : "") << "  }\n"
           << "  service_count = 0\n  process_min_avail = 0\n}\n"
           << "service imap {\n  service_count = 0\n}\n";
  // Extra lines go last, after every generated setting.
  for (const std::string& line : options_.ExtraConfig) config << line << "\n";
  dir_.WriteFile("dovecot.conf", config.str());
}

}  // namespace qm::testsupport
