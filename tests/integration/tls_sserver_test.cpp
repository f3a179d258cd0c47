// The TLS client against openssl s_server on loopback, with certificates
// from throwaway CAs.

#include "tlsPeer.h"

namespace qm::tlstest {
namespace {

TEST(TlsSServer, Smoke) {
  TqmTempDir dir;
  testsupport::TqmTestCa ca(dir / "ca");
  SServer server(dir, {ca.Server(), {}, {}});
  TrustFile trust(ca.CaFile());
  TqmTcpClientTls client;
  client.SetServer("localhost");
  client.SetPort(server.Port());
  client.SetTimeOut(5000);
  client.SetUseTLS(TqmClientTlsMode::ctImplicit);
  client.Open();
  client.Connection().WriteText("hello\n");
  EXPECT_EQ(ReadUntil(client, 6), "olleh\n");
  client.Close();
  std::cerr << server.Log();
}

}  // namespace
}  // namespace qm::tlstest
