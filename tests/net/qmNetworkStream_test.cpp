/*
 * Tests TqmNetworkStream's port-range binding and its broadcast option on sockets made by
 * BareConnection, which creates its own socket and reads the bound port back with getsockname.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/qmErrorCode.h"

#include <cerrno>
#include <functional>
#include <memory>

#include "net/qmIpAddress.h"
#include "net/qmSocket.h"
#include "net/qmSocketApi.h"

namespace qm {
namespace {

// A connection whose socket the test makes itself, with a plain stream on it.
struct BareConnection : TqmTcpClientConnection {
  BareConnection(int family, int type) {
    CreateSocket(family, type, 0);
    SetNetworkStream(std::make_unique<TqmNetworkStream>());
  }
  // The result is read as sockaddr_in, so the port is only meaningful for IPv4 sockets, which
  // every caller here uses.
  int BoundPort() {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(Socket().Handle(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  }
};

using testsupport::ErrorCodeOf;

// Binding port 0 lets the system pick a free port, which this first connection then keeps busy for
// the rest of the test.
TEST(NetworkStream, BindPortRangeSkipsPortsInUseAndRefusesBadRanges) {
  auto loopback = TqmIPAddress::ParseAddress("127.0.0.1");
  BareConnection taken(AF_INET, SOCK_STREAM);
  taken.NetworkStream().Bind(*loopback, 0);
  const int busy = taken.BoundPort();

  BareConnection connection(AF_INET, SOCK_STREAM);
  TqmNetworkStream& stream = connection.NetworkStream();
  // A range that starts at 0, or one whose end is below its start, is refused before any bind.
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { stream.BindPortRange(*loopback, 0, 5); }),
            secInvalidPort);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { stream.BindPortRange(*loopback, 10, 9); }),
            secInvalidPort);
  // In use on the last port of the range: the system's error passes on.
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { stream.BindPortRange(*loopback, busy, busy); }),
            EADDRINUSE);

  BareConnection next(AF_INET, SOCK_STREAM);
  // The range starts on the busy port, so the bind must skip it and land on a later free port in
  // the range.
  next.NetworkStream().BindPortRange(*loopback, busy, busy + 20);
  EXPECT_GT(next.BoundPort(), busy);
  EXPECT_LE(next.BoundPort(), busy + 20);
}

// An IPv6 socket is refused with secInvalidAddressFamily; on IPv4 the SO_BROADCAST option is read
// back to show it was set.
TEST(NetworkStream, BroadcastOnlyOnIPv4Sockets) {
  BareConnection v6(AF_INET6, SOCK_DGRAM);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { v6.NetworkStream().SetBroadcast(); }),
            secInvalidAddressFamily);

  BareConnection v4(AF_INET, SOCK_DGRAM);
  v4.NetworkStream().SetBroadcast();
  int on = 0;
  socklen_t length = sizeof on;
  ::getsockopt(v4.Socket().Handle(), SOL_SOCKET, SO_BROADCAST, &on, &length);
  EXPECT_NE(on, 0);
}

}  // namespace
}  // namespace qm
