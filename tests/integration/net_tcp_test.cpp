// The TCP client and connection against loopback servers of the test's own.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/qmErrorCode.h"

#include <chrono>
#include <thread>

#include "net/qmTcpClient.h"
#include "support/qmTestSupport.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadExactly;
using testsupport::TqmScriptedServer;
using testsupport::WriteAll;

using testsupport::ErrorCodeOf;

// Reads until want octets arrived or the connection went inactive.
std::string ReadUntil(TqmTcpClient& client, size_t want) {
  // ReadData may return fewer octets than wanted, hence the loop; checking Active ends it once the
  // peer has closed the connection.
  TqmMemoryStream data;
  while (static_cast<size_t>(data.Size()) < want && client.Active())
    client.Connection().ReadData(&data);
  return data.Data();
}

// Greets, then echoes every octet back until the client closes.
void EchoHandler(int socket) {
  // This greeting is eleven octets, which is why tests call ReadUntil(client, 11).
  WriteAll(socket, "+OK hello\r\n");
  char buffer[65536];
  for (ssize_t n; (n = ::recv(socket, buffer, sizeof buffer, 0)) > 0;)
    if (!WriteAll(socket, buffer, n)) return;
}

// Counts the client's open, close and change events, so tests can check which events fired.
struct EventLog {
  int opened = 0, closed = 0, changed = 0;
  void Attach(TqmTcpClient& client) {
    client.OnOpen = [this](TqmTcpClient&) { ++opened; };
    client.OnClose = [this](TqmTcpClient&) { ++closed; };
    client.OnChanged = [this](TqmTcpClient&) { ++changed; };
  }
};

TEST(TcpClient, OpensExchangesAndClosesWithEvents) {
  TqmScriptedServer server(EchoHandler);
  TqmTcpClient client;
  EventLog log;
  log.Attach(client);
  // Closing a client that was never opened fires no close event.
  client.Close();  // never opened: no event
  client.SetServer("localhost");
  client.SetPort(server.Port());
  client.SetPort(server.Port());  // same value: no notification
  // Two changes: the server, then the first port setting; the repeated port adds none.
  EXPECT_EQ(log.changed, 2);
  // The default time-out is 60000 ms.
  EXPECT_EQ(client.TimeOut(), 60000);

  client.Open();
  EXPECT_TRUE(client.Active());
  // "localhost" resolved to the IPv4 loopback here.
  EXPECT_EQ(client.Connection().RemoteIP(), "127.0.0.1");
  EXPECT_EQ(client.Connection().RemotePort(), server.Port());
  EXPECT_NE(client.Connection().LocalPort(), 0);
  // Opening an active client does nothing, so opened stays 1.
  client.Open();  // already active: nothing happens
  EXPECT_EQ(log.opened, 1);
  EXPECT_EQ(ReadUntil(client, 11), "+OK hello\r\n");

  client.Connection().WriteText("ping\r\n");
  EXPECT_EQ(ReadUntil(client, 6), "ping\r\n");

  client.Close();
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(log.closed, 1);
  // A second Close fires no further close event.
  client.Close();
  EXPECT_EQ(log.closed, 1);
  // Once closed, CheckConnected raises secNotActive.
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { client.CheckConnected(); }), secNotActive);
}

// A send that would block resumes when the socket is writable again: the
// peer reads nothing for a while, then everything, and reports what it got.
TEST(TcpClient, LargeWriteSurvivesASlowReader) {
  // Eight mebibytes, more than the socket buffers take at once, so sends block while the server
  // sleeps and the write has to resume.
  constexpr size_t size = 8 << 20;
  TqmScriptedServer server([](int socket) {
    std::this_thread::sleep_for(300ms);
    std::string got(size, '\0');
    if (!ReadExactly(socket, got.data(), size)) return;
    // The server hashes what it received the same way the client hashes what it sent, and answers
    // with the number on one line.
    uint32_t hash = 2166136261u;
    for (char c : got) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    WriteAll(socket, std::to_string(hash) + "\n");
  });
  std::string big(size, '\0');
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) {
    // A position-dependent pattern, so most lost, repeated or reordered octets change the hash.
    big[i] = static_cast<char>(i * 7 + i / 251);
    hash = (hash ^ static_cast<uint8_t>(big[i])) * 16777619u;
  }
  TqmTcpClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(server.Port());
  // The 10 s time-out covers the 300 ms during which the server reads nothing.
  client.SetTimeOut(10000);
  client.Open();
  int64_t progress = 0;
  client.Connection().OnProgress = [&](TqmConnection&, int64_t proceed, int64_t) {
    progress = proceed;
  };
  // With the total set, OnProgress reports the running count; its last report must equal size.
  client.Connection().InitProgress(size, 0);
  TqmReadOnlyStream source(big);
  client.Connection().WriteData(&source);
  // The whole source was consumed despite the blocked sends.
  EXPECT_EQ(source.Position(), static_cast<int64_t>(size));
  EXPECT_EQ(progress, static_cast<int64_t>(size));
  std::string expected = std::to_string(hash) + "\n";
  EXPECT_EQ(ReadUntil(client, expected.size()), expected);
}

TEST(TcpClient, RefusedOpenLeavesTheClientClosedWithoutEvents) {
  // A free port with no listener, so the connect is refused.
  int port = testsupport::FreeTcpPort();
  TqmTcpClient client;
  EventLog log;
  log.Attach(client);
  client.SetServer("127.0.0.1");
  client.SetPort(port);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { client.Open(); }), ECONNREFUSED);
  EXPECT_FALSE(client.Active());
  EXPECT_FALSE(client.InProgress());
  EXPECT_EQ(log.opened + log.closed, 0);
  // The failed open leaves no socket: the handle is -1.
  EXPECT_EQ(client.Connection().Socket().Handle(), -1);
}

TEST(TcpClient, LibraryErrorsBeforeAnySocket) {
  TqmScriptedServer server(EchoHandler);
  TqmTcpClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(server.Port());
  // Batch size 0 and port -5 are both rejected before any socket exists, so the server accepts no
  // connection.
  client.SetBatchSize(0);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { client.Open(); }), secInvalidBatchSize);
  client.SetBatchSize(8192);
  client.SetPort(-5);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { client.Open(); }), secInvalidPort);
  EXPECT_EQ(server.Accepted(), 0);
  EXPECT_FALSE(client.Active());
}

// A listener whose backlog is full and which never accepts: a further
// connect stays pending on loopback.
class FullBacklog {
 public:
  // Listens with backlog 0 and never accepts; each filler connects without blocking, and the loop
  // stops at the first one not writable within 200 ms, which shows the queue is full, trying at
  // most 16.
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 16; ++i) {
      int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(filler);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
      pollfd p{filler, POLLOUT, 0};
      // The pending filler stays in fillers_ and the destructor closes it with the rest.
      if (::poll(&p, 1, 200) == 0) return;  // this one stays pending: full
    }
  }
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  int listener_;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(TcpClient, ConnectTimeOutCountsAndFallsBackToTimeOut) {
  FullBacklog backlog;
  struct Case {
    const char* name;
    int timeOut, connectTimeOut;
  };
  // First case: a 300 ms connect time-out under a long general time-out; second: connect time-out
  // 0, so the 300 ms general time-out applies instead. Both must fail after about 300 ms.
  for (const Case& c : {Case{"ConnectTimeOut", 60000, 300}, Case{"ZeroUsesTimeOut", 300, 0}}) {
    SCOPED_TRACE(c.name);
    TqmTcpClient client;
    EventLog log;
    log.Attach(client);
    client.SetServer("127.0.0.1");
    client.SetPort(backlog.Port());
    client.SetTimeOut(c.timeOut);
    client.SetConnectTimeOut(c.connectTimeOut);
    auto start = std::chrono::steady_clock::now();
    try {
      client.Open();
      ADD_FAILURE() << "connected";
    } catch (const EqmSocketError& error) {
      // A time-out is reported as code -1 with this message.
      EXPECT_EQ(error.ErrorCode(), -1);
      EXPECT_STREQ(error.what(), "Timeout error occured");
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    // 290 ms rather than 300 leaves room for clock granularity.
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 10s);
    EXPECT_FALSE(client.Active());
    // A failed open fires neither an open nor a close event.
    EXPECT_EQ(log.opened + log.closed, 0);
  }
}

TEST(TcpClient, ReadTimeOutCountsFromTheStartOfTheRead) {
  // The server never writes; its recv only returns once the client goes.
  TqmScriptedServer server([](int socket) {
    char c;
    ::recv(socket, &c, 1, 0);  // silent until the client goes
  });
  TqmTcpClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(server.Port());
  client.SetTimeOut(300);
  client.Open();
  int ticks = 0;
  // The idle hook runs while the read waits for data.
  SetIdleHook([&] { ++ticks; });
  auto start = std::chrono::steady_clock::now();
  TqmMemoryStream data;
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { client.Connection().ReadData(&data); }), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  // More than three ticks in 300 ms shows the wait runs in slices that call the hook.
  EXPECT_GT(ticks, 3);  // the idle hook ran in slices while waiting

  ticks = 0;
  // With GUI processing disabled the hook never runs, yet the read still times out.
  client.SetDisableGuiProcessing(true);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { client.Connection().ReadData(&data); }), -1);
  EXPECT_EQ(ticks, 0);
  // The hook is global, so it is cleared before other tests run.
  SetIdleHook(nullptr);
}

// The abort ends the wait and the exchange: the read raises, and so does
// every later read or write until the client is opened again.
TEST(TcpClient, AbortFromTheIdleHookEndsTheExchange) {
  TqmScriptedServer server(EchoHandler);
  TqmTcpClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(server.Port());
  // A long time-out, so only the abort can end the read within a second.
  client.SetTimeOut(20000);
  client.Open();
  EXPECT_EQ(ReadUntil(client, 11), "+OK hello\r\n");
  auto start = std::chrono::steady_clock::now();
  SetIdleHook([&] {
    // The abort is raised from inside the hook, on the thread that is waiting in ReadData.
    if (std::chrono::steady_clock::now() - start > 100ms) client.Connection().Abort();
  });
  TqmMemoryStream data;
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { client.Connection().ReadData(&data); }), secAborted);
  SetIdleHook(nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(data.Size(), 0);
  // The abort sticks: reads and writes keep raising secAborted until the client is closed and
  // opened again.
  EXPECT_TRUE(client.Connection().Aborted());
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { client.Connection().ReadData(&data); }), secAborted);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { client.Connection().WriteText("x"); }), secAborted);

  client.Close();
  // Reopening clears the abort; the new connection is greeted again.
  client.Open();
  EXPECT_EQ(ReadUntil(client, 11), "+OK hello\r\n");
}

TEST(TcpClient, PeerClosingDuringARead) {
  // Runs the same exchange with and without KeepOpenOnPeerClose.
  for (bool keepOpen : {false, true}) {
    SCOPED_TRACE(keepOpen ? "KeepOpenOnPeerClose" : "ClosesItself");
    // The server writes ten octets after 100 ms and then ends its session, so the client sees the
    // peer close.
    TqmScriptedServer server([](int socket) {
      std::this_thread::sleep_for(100ms);
      WriteAll(socket, "last words");
    });
    TqmTcpClient client;
    client.SetServer("127.0.0.1");
    client.SetPort(server.Port());
    client.SetTimeOut(5000);
    client.Open();
    client.Connection().SetKeepOpenOnPeerClose(keepOpen);
    // ReadAll keeps the read going until the peer closes, so all of "last words" arrives in one
    // call.
    client.Connection().SetReadAll(true);
    TqmMemoryStream data;
    client.Connection().ReadData(&data);
    EXPECT_EQ(data.Data(), "last words");
    EXPECT_TRUE(client.Connection().IsPeerClosed());
    // With KeepOpenOnPeerClose the client stays active; otherwise it closes itself and a later
    // read fails with ENOTSOCK.
    EXPECT_EQ(client.Active(), keepOpen);
    if (keepOpen) {  // a further read ends at once, without data
      client.Connection().ReadData(&data);
      EXPECT_EQ(data.Data(), "last words");
    } else {
      EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { client.Connection().ReadData(&data); }),
                ENOTSOCK);
    }
  }
}

TEST(TcpClient, IPv6Loopback) {
  // The second argument makes the server listen on IPv6.
  TqmScriptedServer server(EchoHandler, /*ipv6=*/true);
  TqmTcpClient client;
  client.SetServer("::1");
  client.SetPort(server.Port());
  client.Open();
  EXPECT_EQ(client.Connection().Socket().Family(), AF_INET6);
  EXPECT_EQ(client.Connection().RemoteIP(), "::1");
  EXPECT_EQ(ReadUntil(client, 11), "+OK hello\r\n");
  client.Connection().WriteText("ping");
  EXPECT_EQ(ReadUntil(client, 4), "ping");
}

TEST(TcpClient, BytesToProceedAndBatchSizeLimitATransfer) {
  TqmScriptedServer server([](int socket) {
    WriteAll(socket, std::string(100, 'x'));
    char c;
    ::recv(socket, &c, 1, 0);
  });
  TqmTcpClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(server.Port());
  client.Open();
  TqmTcpClientConnection& connection = client.Connection();
  int64_t lastProgress = 0;
  connection.OnProgress = [&](TqmConnection&, int64_t proceed, int64_t) { lastProgress = proceed; };
  // The pause lets all 100 octets be queued before the read starts.
  std::this_thread::sleep_for(50ms);  // all 100 octets are waiting
  connection.InitProgress(0, 0);
  // BytesToProceed caps the read at 10 octets even with ReadAll set and 100 waiting; progress
  // reports the same 10.
  connection.SetBytesToProceed(10);
  connection.SetReadAll(true);
  TqmMemoryStream data;
  connection.ReadData(&data);
  EXPECT_EQ(data.Size(), 10);
  EXPECT_EQ(lastProgress, 10);

  // -1 lifts the cap; a batch size of 0 set on the client reaches the open connection, so reads
  // and writes both fail with secInvalidBatchSize.
  connection.SetBytesToProceed(-1);
  connection.SetReadAll(false);
  client.SetBatchSize(0);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { connection.ReadData(&data); }), secInvalidBatchSize);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { connection.WriteText("x"); }), secInvalidBatchSize);
}

TEST(TcpClient, BitsPerSecPausesAfterEachBatch) {
  TqmScriptedServer server(EchoHandler);
  TqmTcpClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(server.Port());
  client.Open();
  ReadUntil(client, 11);
  client.SetBatchSize(1000);
  // 80000 bits per second is 10000 octets per second, so 3000 octets in three 1000-octet batches
  // pause three times for 100 ms; 280 ms leaves a margin.
  client.SetBitsPerSec(80000);  // 100 ms per 1000-octet batch
  auto start = std::chrono::steady_clock::now();
  client.Connection().WriteText(std::string(3000, 'b'));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);
}

// Opens its own connection straight to the target; clients run their
// streams on it.
class DirectProxy : public TqmTcpProxy {
 public:
  // Opens its own connection with a plain stream; the client then runs on that connection instead
  // of its own.
  void OpenProxyConnection(std::string_view host, int port) override {
    connection_.SetNetworkStream(std::make_unique<TqmNetworkStream>());
    connection_.Open(host, port);
  }
  TqmTcpClientConnection& ProxyConnection() override { return connection_; }

 private:
  TqmTcpClientConnection connection_;
};

TEST(TcpClient, RunsOverAProxyComponentsConnection) {
  TqmScriptedServer server(EchoHandler);
  TqmTcpClient client;
  {
    DirectProxy proxy;
    client.SetProxy(&proxy);
    client.SetServer("127.0.0.1");
    client.SetPort(server.Port());
    client.Open();
    EXPECT_TRUE(proxy.ProxyConnection().Active());
    // The client's Connection is the proxy's connection object itself.
    EXPECT_EQ(&client.Connection(), &proxy.ProxyConnection());
    EXPECT_EQ(ReadUntil(client, 11), "+OK hello\r\n");
    client.Close();
    // Closing the client closes the proxy's connection.
    EXPECT_FALSE(proxy.ProxyConnection().Active());
  }
  // Once the proxy is destroyed, the client's Proxy() is null.
  EXPECT_EQ(client.Proxy(), nullptr);  // unlinked when the proxy went away
}

// Timers fired by hand.
class ManualTimers : public TqmTimerService {
 public:
  // Holds a single pending callback with its interval; ids count up from 1, and a new start
  // replaces the pending one.
  int StartTimer(int intervalMs, std::function<void()> callback) override {
    interval = intervalMs;
    pending = std::move(callback);
    return ++lastId;
  }
  // Only the latest id cancels; older ids are ignored.
  void StopTimer(int id) override {
    if (id == lastId) pending = nullptr;
  }
  void Fire() {
    // The callback is moved out before it runs, so a timer it starts during the call is not wiped
    // by the clearing afterwards.
    auto callback = std::move(pending);
    pending = nullptr;
    if (callback) callback();
  }
  int interval = 0, lastId = 0;
  std::function<void()> pending;
};

class CountingClient : public TqmTcpClient {
 public:
  int keepAlives = 0;

 protected:
  void DoKeepAlive() override {
    ++keepAlives;
    // The throw shows that the tick swallows errors from DoKeepAlive.
    throw EqmSocketError("ignored by the tick", 1);
  }
};

TEST(TcpClient, KeepAliveTicksThroughTheTimerService) {
  TqmScriptedServer server(EchoHandler);
  CountingClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(server.Port());
  client.SetKeepAlive(50);
  // No timer service is set yet, so the keep-alive cannot start a timer.
  client.Open();  // no timer service: no tick, no error
  client.Close();

  ManualTimers timers;
  SetTimerService(&timers);
  client.Open();
  // The timer interval matches the keep-alive of 50 ms.
  EXPECT_EQ(timers.interval, 50);
  timers.Fire();
  timers.Fire();
  EXPECT_EQ(client.keepAlives, 2);
  // Each Fire runs DoKeepAlive, and the client starts a new timer, so a callback is pending again.
  ASSERT_TRUE(timers.pending);  // restarted after each tick
  client.Close();
  // Close stops the keep-alive timer.
  EXPECT_FALSE(timers.pending);
  // The timer service is global, so it is reset for other tests.
  SetTimerService(nullptr);
}

}  // namespace
}  // namespace qm
