#pragma once

// SOCKS proxies on loopback for the tests: a proxy process on a free port,
// stopped with the test, and Dante (SOCKS 4 and 5, without authentication or
// with a system user's name and password).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/qmTestSupport.h"

namespace qm::testsupport {

class TqmProxyProcess {
 public:
  int Port() const { return port_; }
  bool Ready() const { return ready_; }

 protected:
  void Start(const std::vector<std::string>& argv, const std::string& logName) {
    process_.emplace(argv, std::vector<std::string>{}, dir_ / logName);
    ready_ = WaitForTcpPort(port_, std::chrono::seconds(10));
  }

  TqmTempDir dir_;
  const int port_ = FreeTcpPort();

 private:
  std::optional<TqmChildProcess> process_;
  bool ready_ = false;
};

class TqmDanteProxy : public TqmProxyProcess {
 public:
  TqmDanteProxy() {
    std::string config =
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = " +
        std::to_string(port_) +
        "\n"
        "external: 127.0.0.1\n"
        "clientmethod: none\n"
        "socksmethod: username none\n"
        "user.privileged: root\n"
        "user.unprivileged: nobody\n"
        "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
        "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n}\n";
    auto file = dir_.WriteFile("danted.conf", config);
    Start({"danted", "-f", file.string(), "-N", "1"}, "danted.log");
  }
};

}  // namespace qm::testsupport
