// The contract that wrapping streams (TLS, SOCKS) rely on: pending actions
// during the open, the hand-over through a SOCKS tunnel, a stream started on
// an open connection; and the UDP connection's datagrams.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/qmTcpClient.h"
#include "support/qmTestSupport.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::ReadExactly;
using testsupport::TqmScriptedServer;
using testsupport::WriteAll;

// A stand-in for a TLS stream: before any data it sends "HELLO\r\n" and
// waits for "WELCOME\r\n", driven entirely by pending actions.
class HandshakeStream : public TqmNetworkStream {
 public:
  // Set once the full "WELCOME\r\n" reply has arrived; from then on Read and Write pass the
  // caller's data straight to the base stream.
  bool done = false;
  int readyCalls = 0;

  // Resets the handshake state on every open, so a reused stream runs it again; the pending write
  // makes the open call Write first, before any user data moves.
  void BeforeConnect() override {
    done = false;
    reply_.Clear();
    hello_ = TqmMemoryStream("HELLO\r\n");
    SetPendingAction(TqmPendingAction::paWrite);
  }
  // While the handshake runs, the caller's source is ignored and the hello buffer is written
  // instead; only a completed send switches the pending action to a read, which waits for the
  // reply.
  bool Write(TqmStream* source) override {
    if (done) return TqmNetworkStream::Write(source);
    bool sent = TqmNetworkStream::Write(&hello_);
    if (sent) SetPendingAction(TqmPendingAction::paRead);
    return sent;
  }
  // During the handshake the reply collects in reply_, not in target; fewer than nine octets, the
  // length of "WELCOME\r\n", re-arm the pending read so the open keeps waiting for the rest.
  bool Read(TqmStream* target) override {
    if (done) return TqmNetworkStream::Read(target);
    bool result = TqmNetworkStream::Read(&reply_);
    if (reply_.Data().size() >= 9) {
      EXPECT_EQ(reply_.Data().substr(0, 9), "WELCOME\r\n");
      done = true;
      // Octets that arrived in the same read after the welcome are user data, so they go on to the
      // caller's target.
      if (target && reply_.Data().size() > 9) target->Write(reply_.Data().substr(9));
    } else {
      SetPendingAction(TqmPendingAction::paRead);
    }
    return result;
  }
  // Counts the calls so a test can check that the stream became ready exactly once; the base
  // behaviour is kept.
  void StreamReady() override {
    ++readyCalls;
    TqmNetworkStream::StreamReady();
  }

 private:
  TqmMemoryStream hello_, reply_;
};

class HandshakeClient : public TqmTcpClient {
 public:
  HandshakeStream* last = nullptr;

 protected:
  // Keeps a raw pointer to each stream it creates, so tests can inspect it; the connection owns
  // the stream through the returned unique_ptr.
  std::unique_ptr<TqmNetworkStream> CreateNetworkStream() override {
    auto stream = std::make_unique<HandshakeStream>();
    last = stream.get();
    return stream;
  }
};

// Optionally greets in plain first; then expects the handshake, welcomes and
// echoes.
void HandshakeServer(int socket, bool plainFirst) {
  // In plain-first mode the server greets in the clear and waits for the seven-octet "START\r\n"
  // before it expects the handshake.
  if (plainFirst) {
    WriteAll(socket, "PLAIN\r\n");
    char start[7];
    if (!ReadExactly(socket, start, 7)) return;  // "START\r\n"
  }
  char hello[7];
  // Any other hello ends the session, so the client's handshake would never finish.
  if (!ReadExactly(socket, hello, 7) || std::string(hello, 7) != "HELLO\r\n") return;
  WriteAll(socket, "WELCOME\r\n");
  char buffer[256];
  // Echoes until the client closes its end or recv fails.
  for (ssize_t n; (n = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) WriteAll(socket, buffer, n);
}

// Writes text, then reads until as many octets as were sent have come back, stopping early if the
// client went inactive.
std::string Exchange(TqmTcpClient& client, const std::string& text) {
  client.Connection().WriteText(text);
  TqmMemoryStream data;
  while (data.Size() < static_cast<int64_t>(text.size()) && client.Active())
    client.Connection().ReadData(&data);
  return data.Data();
}

TEST(StreamContract, HandshakeRunsInsideTheOpen) {
  TqmScriptedServer server([](int s) { HandshakeServer(s, false); });
  HandshakeClient client;
  int ready = 0;
  client.Connection().OnReady = [&](TqmConnection&) { ++ready; };
  client.SetServer("127.0.0.1");
  client.SetPort(server.Port());
  client.Open();
  // Open returns only after the handshake, so done is already true and OnReady has fired just
  // once.
  ASSERT_TRUE(client.last->done);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(Exchange(client, "data\r\n"), "data\r\n");
}

TEST(StreamContract, HandshakeRunsThroughASocksTunnel) {
  // A minimal SOCKS 5 proxy in front of the handshake server.
  TqmScriptedServer target([](int s) { HandshakeServer(s, false); });
  int targetPort = target.Port();
  // The proxy reads a three-octet greeting and answers with a two-octet choice, then reads a
  // ten-octet request whose address it ignores, and connects to targetPort instead.
  TqmScriptedServer proxy([targetPort](int client) {
    char buffer[512];
    if (!ReadExactly(client, buffer, 3)) return;
    WriteAll(client, "\x05\x00"s);
    if (!ReadExactly(client, buffer, 10)) return;  // IPv4 connect request
    int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(targetPort);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    WriteAll(client, "\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x01"s);
    // This thread copies target-to-client while the caller copies client-to-target; the caller
    // uses its own buffer up, so buffer belongs to this thread alone.
    std::thread back([&] {
      for (ssize_t n; (n = ::recv(upstream, buffer, sizeof buffer, 0)) > 0;)
        WriteAll(client, buffer, n);
      ::shutdown(client, SHUT_WR);
    });
    char up[512];
    for (ssize_t n; (n = ::recv(client, up, sizeof up, 0)) > 0;) WriteAll(upstream, up, n);
    ::shutdown(upstream, SHUT_RDWR);
    back.join();
    ::close(upstream);
  });
  HandshakeClient client;
  client.SetServer("127.0.0.1");
  // The client names the target's port; the SOCKS settings send it through the proxy, which is
  // asked for that target.
  client.SetPort(targetPort);
  TqmFirewallSettings socks;
  socks.SetFirewallType(TqmFirewallType::ftSocks5);
  socks.SetServer("127.0.0.1");
  socks.SetPort(proxy.Port());
  client.SetFirewallSettings(socks);
  client.Open();
  // The outer stream is the SOCKS stream in its tunnel state, and the client's handshake stream
  // still ran to its end and became ready once.
  auto& tunnel = dynamic_cast<TqmSocksNetworkStream&>(client.Connection().NetworkStream());
  EXPECT_EQ(tunnel.State(), TqmSocksState::ssTunnel);
  ASSERT_TRUE(client.last->done);
  EXPECT_EQ(client.last->readyCalls, 1);
  EXPECT_EQ(Exchange(client, "tunnelled\r\n"), "tunnelled\r\n");
  client.Close();
}

TEST(StreamContract, StreamStartedOnAnOpenConnection) {
  TqmScriptedServer server([](int s) { HandshakeServer(s, true); });
  // A plain client, so no handshake runs during Open and the server's plain greeting arrives
  // first.
  TqmTcpClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(server.Port());
  client.Open();
  TqmMemoryStream greeting;
  while (greeting.Size() < 7) client.Connection().ReadData(&greeting);
  EXPECT_EQ(greeting.Data(), "PLAIN\r\n");
  client.Connection().WriteText("START\r\n");
  auto upgraded = std::make_unique<HandshakeStream>();
  HandshakeStream* handshake = upgraded.get();
  // Replacing the stream of an open connection hands over the socket; the new stream reports the
  // plain stream's remote port.
  client.Connection().SetNetworkStream(std::move(upgraded));
  EXPECT_EQ(handshake->RemotePort(), server.Port());  // taken over from the plain stream
  // Runs the new stream's pending actions, here the handshake, before it returns.
  client.Connection().StartStreamSession();
  ASSERT_TRUE(handshake->done);
  EXPECT_EQ(Exchange(client, "secure\r\n"), "secure\r\n");

  client.Close();
  // After Close there is no open connection, so starting a session raises.
  EXPECT_THROW(client.Connection().StartStreamSession(), EqmSocketError);
}

// UDP: one datagram per call, never split.
TEST(UdpConnection, SendsAndReceivesWholeDatagrams) {
  // Bound to loopback with port zero, so the system picks a free port, which getsockname reads
  // back.
  int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), length), 0);
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);

  TqmUdpClientConnection connection;
  connection.SetNetworkStream(std::make_unique<TqmNetworkStream>());
  // The batch size caps each datagram: of the 600 queued octets one 512-octet datagram goes out,
  // and 88 remain in the query stream.
  connection.SetBatchSize(512);
  // A 300 ms time-out makes the final empty read fail quickly.
  connection.SetTimeOut(300);
  connection.Open("127.0.0.1", port);
  TqmMemoryStream query(std::string(600, 'q'));
  connection.WriteData(&query);
  EXPECT_EQ(query.Position(), 512);  // 88 octets stay unsent

  char datagram[2048];
  sockaddr_in sender{};
  socklen_t senderLength = sizeof sender;
  ssize_t got = ::recvfrom(server, datagram, sizeof datagram, 0,
                           reinterpret_cast<sockaddr*>(&sender), &senderLength);
  EXPECT_EQ(got, 512);
  ::sendto(server, "answer", 6, 0, reinterpret_cast<sockaddr*>(&sender), senderLength);
  TqmMemoryStream answer;
  connection.ReadData(&answer);
  EXPECT_EQ(answer.Data(), "answer");
  EXPECT_EQ(connection.RemotePort(), port);

  try {
    // No datagram comes, so the read ends on the time-out, reported as code -1.
    connection.ReadData(&answer);  // nothing more comes
    FAIL() << "no time-out";
  } catch (const EqmSocketError& error) {
    EXPECT_EQ(error.ErrorCode(), -1);
  }
  connection.Close(false);
  try {
    // After Close(false) the socket handle is gone, so the write fails with ENOTSOCK.
    connection.WriteData(&query);
    FAIL() << "wrote on a closed connection";
  } catch (const EqmSocketError& error) {
    EXPECT_EQ(error.ErrorCode(), ENOTSOCK);
  }
  ::close(server);
}

}  // namespace
}  // namespace qm
