#include "appPeers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::test {

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct TqmSample {
  std::map<std::string, TqmSampleMessage> messages;
  std::vector<std::string> order;
  std::string zone;
};

const TqmSample& Sample() {
  static const TqmSample sample = [] {
    testsupport::TqmTempDir dir;
    const std::string command = "/usr/bin/python3 '" + std::string(QM_SAMPLE_MAILBOX_SCRIPT) +
                                "' '" + dir.Path().string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    TqmSample result;
    std::istringstream expected(ReadFile(dir / "expected.txt"));
    for (std::string row; std::getline(expected, row);) {
      const size_t tab = row.find('\t');
      const std::string file = row.substr(0, tab);
      // "NN-name.eml"
      const std::string name = file.substr(3, file.size() - 3 - 4);
      result.messages[name] = {ReadFile(dir / "messages" / file), row.substr(tab + 1)};
      result.order.push_back(name);
    }
    result.zone = ReadFile(dir / "example.test.zone");
    return result;
  }();
  return sample;
}

void Chown(const std::filesystem::path& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) throw std::runtime_error("chown " + path.string());
}

}  // namespace

const std::map<std::string, TqmSampleMessage>& SampleMessages() { return Sample().messages; }
const std::vector<std::string>& SampleOrder() { return Sample().order; }
const std::string& SampleZone() { return Sample().zone; }

TqmPop3Peer::TqmPop3Peer(const Mailboxes& mailboxes) {
  namespace fs = std::filesystem;
  const fs::path run = dir_.Path();
  ::chmod(run.c_str(), 0755);
  // Dovecot's own user owns the mailboxes: it refuses mail access as root.
  const passwd* account = ::getpwnam("dovecot");
  if (!account) throw std::runtime_error("no user dovecot (is dovecot-core installed?)");
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;

  std::string users;
  for (const auto& [user, messages] : mailboxes) {
    users += user + ":{PLAIN}" + PasswordOf(user) + "\n";
    const fs::path maildir = run / "mail" / user;
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
    int number = 0;
    for (const std::string& text : messages) {
      ++number;
      // Dovecot numbers the messages by the time stamp in the file names.
      const std::string name =
          std::to_string(1700000000 + number) + ".M" + std::to_string(number) + "P1.test:2,";
      std::ofstream(maildir / "cur" / name, std::ios::binary) << text;
    }
  }
  fs::create_directories(run / "home");
  for (const auto& entry : fs::recursive_directory_iterator(run / "mail")) {
    Chown(entry.path(), uid, gid);
  }
  Chown(run / "mail", uid, gid);
  const fs::path usersFile = dir_.WriteFile("users", users);
  Chown(usersFile, uid, gid);

  port_ = testsupport::FreeTcpPort();
  const std::string r = run.string();
  const std::string config =
      "base_dir = " + r + "/base\n" + "state_dir = " + r + "/state\n" + "log_path = " + r +
      "/dovecot.log\n"
      "protocols = pop3\n"
      "listen = 127.0.0.1\n"
      "ssl = no\n"
      "disable_plaintext_auth = no\n"
      "auth_mechanisms = plain\n"
      "auth_failure_delay = 0\n"
      "auth_username_format = %u\n"
      "mail_uid = dovecot\n"
      "mail_gid = dovecot\n"
      "first_valid_uid = 1\n"
      "default_login_user = dovenull\n"
      "default_internal_user = dovecot\n"
      "mail_location = maildir:" +
      r + "/mail/%n\n" +
      "pop3_uidl_format = %08Xu%08Xv\n"
      "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%n " +
      usersFile.string() +
      "\n}\n"
      "userdb {\n  driver = static\n  args = uid=dovecot gid=dovecot home=" +
      r +
      "/home/%n\n}\n"
      "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
      std::to_string(port_) +
      "\n  }\n  inet_listener pop3s {\n    port = 0\n  }\n  service_count = 0\n}\n"
      "service pop3 {\n  service_count = 0\n}\n"
      // Failed logons must not slow the later logons of other tests.
      "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n"
      "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
      "  inet_listener imaps {\n    port = 0\n  }\n}\n";
  const fs::path configFile = dir_.WriteFile("dovecot.conf", config);
  process_ = std::make_unique<testsupport::TqmChildProcess>(
      std::vector<std::string>{"dovecot", "-F", "-c", configFile.string()});
  if (!testsupport::WaitForTcpPort(port_, std::chrono::seconds(10))) {
    throw std::runtime_error("Dovecot did not start: " + ReadFile(run / "dovecot.log"));
  }
}

TqmPop3Peer::~TqmPop3Peer() = default;

}  // namespace qm::test
