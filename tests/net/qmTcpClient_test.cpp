#include "net/qmTcpClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/qmErrorCode.h"

namespace qm {
namespace {

using testsupport::ErrorCodeOf;

// Never opened: these tests are about who links to whom.
class IdleProxy : public TqmTcpProxy {
 public:
  void OpenProxyConnection(std::string_view, int) override {}
  TqmTcpClientConnection& ProxyConnection() override { return connection_; }

 private:
  TqmTcpClientConnection connection_;
};

TEST(TcpClientProxy, LinkIsClearedWhicheverSideGoesFirst) {
  auto first = std::make_unique<IdleProxy>();
  IdleProxy second;
  TqmTcpClient client;
  client.SetProxy(first.get());
  client.SetProxy(&second);  // moving the link leaves the first proxy free
  EXPECT_EQ(client.Proxy(), &second);
  EXPECT_EQ(&client.Connection(), &second.ProxyConnection());

  {
    TqmTcpClient other;
    other.SetProxy(first.get());
    // other goes first: the proxy must not keep it.
  }
  first.reset();
  EXPECT_EQ(client.Proxy(), &second);

  auto linked = std::make_unique<TqmTcpClient>();
  {
    IdleProxy shortLived;
    linked->SetProxy(&shortLived);
  }
  EXPECT_EQ(linked->Proxy(), nullptr);
  EXPECT_NE(&linked->Connection(), &second.ProxyConnection());
}

// One check guards every port: addresses, the connect, and the SOCKS target.
TEST(TcpClientPort, PortsOutsideSixteenBitsAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> action;
  } cases[] = {
      {"CheckedPort", [] { CheckedPort(65536); }},
      {"IPv4 address", [] { TqmIPAddress4().SetPort(-1); }},
      {"IPv6 address", [] { TqmIPAddress6().SetPort(70000); }},
      {"connect",
       [] {
         TqmTcpClient client;
         client.SetServer("127.0.0.1");
         client.SetPort(65536);
         client.Open();
       }},
      {"SOCKS target",
       [] {
         TqmTcpClient client;
         client.FirewallSettings().SetFirewallType(TqmFirewallType::ftSocks5);
         client.FirewallSettings().SetServer("127.0.0.1");
         client.SetServer("mail.example.test");
         client.SetPort(-5);
         client.Open();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorCodeOf<EqmSocketError>(c.action), secInvalidPort);
  }
  EXPECT_EQ(CheckedPort(65535), 65535);
  EXPECT_EQ(CheckedPort(0), 0);
}

}  // namespace
}  // namespace qm
