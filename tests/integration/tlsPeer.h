#pragma once

// openssl s_server on a free loopback port for the TLS tests, and a few
// helpers for driving a TLS client in them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/qmTestCa.h"
#include "support/qmTestSupport.h"
#include "tls/qmTcpClientTls.h"

namespace qm::tlstest {

using namespace std::chrono_literals;
using testsupport::TqmChildProcess;
using testsupport::TqmIssuedCertificate;
using testsupport::TqmTempDir;

struct SServerOptions {
  TqmIssuedCertificate Certificate;
  // Further s_server arguments: "-tls1_2", "-Verify", "1", ...
  std::vector<std::string> Arguments;
  // Empty: the server echoes each line reversed (-rev). Otherwise it sends
  // this text as soon as a client is connected, then closes.
  std::string Greeting;
};

class SServer {
 public:
  SServer(const TqmTempDir& dir, const SServerOptions& options)
      : port_(testsupport::FreeTcpPort()),
        name_("s_server." + std::to_string(++count_)),
        log_(dir / (name_ + ".log")) {
    // Line-buffered, so that what it prints is in the log at once.
    std::vector<std::string> argv = {"stdbuf",  "-oL",
                                     "openssl", "s_server",
                                     "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert",   options.Certificate.Certificate.string(),
                                     "-key",    options.Certificate.Key.string()};
    if (!options.Certificate.Chain.empty())
      argv.insert(argv.end(), {"-cert_chain", options.Certificate.Chain.string()});
    std::filesystem::path input;
    if (options.Greeting.empty()) {
      argv.push_back("-rev");
    } else {
      input = dir.WriteFile(name_ + ".greeting", options.Greeting);
      argv.push_back("-ign_eof");
    }
    argv.insert(argv.end(), options.Arguments.begin(), options.Arguments.end());
    process_.emplace(argv, std::vector<std::string>{}, log_, input);
    // Connecting to find out would be taken as a client: wait for its word.
    for (int i = 0; i < 500 && Log().find("ACCEPT") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    if (Log().find("ACCEPT") == std::string::npos)
      throw std::runtime_error("s_server did not start:\n" + Log());
  }

  int Port() const { return port_; }
  std::string Log() const {
    std::ifstream file(log_);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Waits a little for text to appear in the log (the server writes it
  // after the client has gone on).
  bool LogShows(const std::string& text) const {
    for (int i = 0; i < 200; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  // Each server its own files: a port used again must not find an old log.
  static inline std::atomic<int> count_{0};
  int port_;
  std::string name_;
  std::filesystem::path log_;
  std::optional<TqmChildProcess> process_;
};

// Sets SSL_CERT_FILE for the scope: OpenSSL reads it whenever a context
// loads the default trust store.
class TrustFile {
 public:
  explicit TrustFile(const std::filesystem::path& file) {
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustFile() { ::unsetenv("SSL_CERT_FILE"); }
};

// Reads until want bytes have arrived or the connection has closed.
inline std::string ReadUntil(TqmTcpClient& client, size_t want) {
  TqmMemoryStream data;
  while (static_cast<size_t>(data.Size()) < want && client.Active())
    client.Connection().ReadData(&data);
  return data.Data();
}

inline std::string ReadLine(TqmTcpClient& client, TqmMemoryStream& buffer) {
  for (;;) {
    size_t end = buffer.Data().find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer.Data().substr(0, end);
      std::string rest = buffer.Data().substr(end + 2);
      buffer.Clear();
      buffer.Write(rest);
      return line;
    }
    if (!client.Active()) return buffer.TakeData();
    client.Connection().ReadData(&buffer);
  }
}

}  // namespace qm::tlstest
