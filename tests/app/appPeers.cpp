/*
 * Builds the demo's sample mailbox once per test program and starts the mail peer for given
 * mailboxes. Sample runs the sample script into a temporary directory. From there it reads each
 * message with its window line in the order of expected.txt, then the zone, then the key after
 * converting it to DER with the openssl command, and keeps all of it in one function-local static.
 * The four getters only hand out parts of that static. StartPop3Peer sets the peer's options from
 * the mailboxes it is given, taking each user's password from PasswordOf.
 */
#include "appPeers.h"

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
  std::string privateKeyDer;
};

const TqmSample& Sample() {
  // The static is set up on first use, and C++ makes that setup thread-safe; if the lambda throws,
  // the next call runs it again.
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
    // -traditional writes the PKCS #1 form that SamplePrivateKeyDer promises; stderr is discarded,
    // and only the exit status tells of failure.
    const std::string toDer = "openssl rsa -in '" + (dir / "key.pem").string() +
                              "' -traditional -outform DER -out '" + (dir / "key.der").string() +
                              "' 2>/dev/null";
    if (std::system(toDer.c_str()) != 0) throw std::runtime_error("failed: " + toDer);
    result.privateKeyDer = ReadFile(dir / "key.der");
    return result;
  }();
  return sample;
}

}  // namespace

const std::map<std::string, TqmSampleMessage>& SampleMessages() { return Sample().messages; }
const std::vector<std::string>& SampleOrder() { return Sample().order; }
const std::string& SampleZone() { return Sample().zone; }
const std::string& SamplePrivateKeyDer() { return Sample().privateKeyDer; }

std::unique_ptr<testsupport::TqmDovecotPeer> StartPop3Peer(const TqmMailboxes& mailboxes,
                                                           bool tls) {
  testsupport::TqmDovecotOptions options;
  for (const auto& [user, messages] : mailboxes) options.Users[user] = PasswordOf(user);
  options.Mailboxes = mailboxes;
  options.Tls = tls;
  // The same mailboxes over IMAP too, for the checks that compare the two.
  options.Imap = true;
  options.ExtraConfig = {
      "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n"};
  return std::make_unique<testsupport::TqmDovecotPeer>(options);
}

}  // namespace qm::test
