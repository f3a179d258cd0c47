// TLS through a SOCKS 5 proxy (Dante): implicit TLS inside the tunnel to
// openssl s_server, and explicit TLS (STLS) inside the tunnel to Dovecot. The
// certificate is checked against the target's name, not the proxy's.

#include "support/qmDovecotPeer.h"
#include "tlsPeer.h"

namespace qm::tlstest {
namespace {

// Runs danted as a SOCKS 5 proxy on a free loopback port, without authentication. It allows only
// CONNECT, and only to loopback targets. The process ends with the object, because it is held in
// process_.
class DanteProxy {
 public:
  explicit DanteProxy(const TqmTempDir& dir) {
    // port_ is already set when this runs, since the member initializer at its declaration runs
    // before the constructor body; the same value goes into the config and into WaitForTcpPort.
    std::string config = "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
                         "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                         "user.privileged: root\nuser.unprivileged: nobody\n"
                         "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                         "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
                         "  command: connect\n}\n";
    auto file = dir.WriteFile("danted.conf", config);
    process_.emplace(std::vector<std::string>{"danted", "-f", file.string(), "-N", "1"},
                     std::vector<std::string>{}, dir / "danted.log");
    // Up to 10 seconds are allowed for the proxy to accept connections; after that the test fails
    // with an exception instead of hanging.
    if (!testsupport::WaitForTcpPort(port_, 10s)) throw std::runtime_error("danted did not start");
  }
  int Port() const { return port_; }

 private:
  int port_ = testsupport::FreeTcpPort();
  std::optional<TqmChildProcess> process_;
};

// The firewall settings send the TCP connection to the proxy. The client's own server name and
// port stay those of the target, and the tunnelled TLS session is checked against them.
void ThroughProxy(TqmTcpClientTls& client, int proxyPort) {
  TqmFirewallSettings settings;
  settings.SetFirewallType(TqmFirewallType::ftSocks5);
  settings.SetServer("127.0.0.1");
  settings.SetPort(proxyPort);
  settings.SetNeedResolveIP(true);
  client.SetFirewallSettings(settings);
}

TEST(TlsThroughSocks, ImplicitTlsInsideTheTunnel) {
  TqmTempDir dir;
  testsupport::TqmTestCa ca(dir / "ca");
  TrustFile trust(ca.CaFile());
  DanteProxy dante(dir);
  SServer server(dir, {ca.Server(), {}, {}});
  TqmTcpClientTls client;
  client.SetServer("localhost");
  client.SetPort(server.Port());
  client.SetTimeOut(5000);
  client.SetUseTLS(TqmClientTlsMode::ctImplicit);
  ThroughProxy(client, dante.Port());
  client.Open();
  // The socket's remote end is the proxy, not s_server, which shows the TLS session really ran
  // inside the tunnel.
  EXPECT_EQ(client.Connection().RemotePort(), dante.Port());
  client.Connection().WriteText("tunnelled\n");
  // s_server -rev echoes each line reversed: "tunnelled" plus "\n" becomes "dellennut\n", 10 bytes
  // in all.
  EXPECT_EQ(ReadUntil(client, 10), "dellennut\n");
  client.Close();
  // LogShows keeps polling the log for up to about 2 seconds, because s_server writes the close
  // only after the client has moved on.
  EXPECT_TRUE(server.LogShows("CONNECTION CLOSED"));
}

TEST(TlsThroughSocks, ExplicitTlsInsideTheTunnel) {
  TqmTempDir dir;
  DanteProxy dante(dir);
  testsupport::TqmDovecotOptions options;
  options.Users = {{"carol", "Pass-3"}};
  options.Tls = true;
  testsupport::TqmDovecotPeer dovecot(options);
  // The trust file comes from the Dovecot peer's own CA, so it can only be set once the peer
  // exists.
  TrustFile trust(dovecot.CaFile());
  TqmTcpClientTls client;
  client.SetServer("localhost");
  client.SetPort(dovecot.Port());
  client.SetTimeOut(5000);
  client.SetUseTLS(TqmClientTlsMode::ctExplicit);
  ThroughProxy(client, dante.Port());
  client.Open();
  TqmMemoryStream buffer;
  EXPECT_EQ(ReadLine(client, buffer).substr(0, 3), "+OK");
  client.Connection().WriteText("STLS\r\n");
  EXPECT_EQ(ReadLine(client, buffer).substr(0, 3), "+OK");
  // The handshake runs over the same tunnelled socket that carried the plain greeting and the STLS
  // reply.
  ASSERT_TRUE(client.StartTlsIfExplicit());
  client.Connection().WriteText("USER carol\r\n");
  EXPECT_EQ(ReadLine(client, buffer).substr(0, 3), "+OK");
  client.Connection().WriteText("PASS Pass-3\r\n");
  EXPECT_EQ(ReadLine(client, buffer).substr(0, 3), "+OK");
  client.Connection().WriteText("QUIT\r\n");
  EXPECT_EQ(ReadLine(client, buffer).substr(0, 3), "+OK");
  client.Close();
}

}  // namespace
}  // namespace qm::tlstest
