/*
 * Manages one TCP client's settings and the life of its connection. Open runs InternalOpen, which
 * goes to OpenConnection by one of three paths: onto a linked proxy component's shared connection,
 * straight to the resolved host, or through a SOCKS stream to the firewall server. Server, port
 * and keep-alive live on the client, while the other settings live on the connection that
 * Connection() returns; each setter fires OnChanged only when the value really changes. After a
 * successful open a keep-alive timer calls DoKeepAlive. A generation counter and the self_ pointer
 * let stale ticks, and ticks that arrive after destruction, be dropped.
 */
#include "net/qmTcpClient.h"

#include <algorithm>

#include "text/qmScopeGuard.h"
#include "text/qmUtils.h"

namespace qm {

namespace {

// Time-out set on a connection this class creates for itself.
constexpr int cDefaultTimeOut = 60000;

}  // namespace

// self_ holds a pointer to this; timer callbacks reach it only through a weak_ptr, so the
// destructor can cut them off.
TqmTcpClient::TqmTcpClient() : self_(std::make_shared<TqmTcpClient*>(this)) {}

// Socket errors from Close are swallowed so none can leave the destructor. Nulling *self_ last
// makes a timer callback that still holds a weak reference find nullptr and do nothing.
TqmTcpClient::~TqmTcpClient() {
  try {
    Close();
  } catch (const EqmSocketError&) {
  }
  StopKeepAlive();
  *self_ = nullptr;
}

// With a proxy linked, the proxy's connection is returned, so every connection setter then changes
// the proxy's shared connection. Otherwise the own connection is created on first use.
TqmTcpClientConnection& TqmTcpClient::GetConnection() {
  if (TqmTcpProxy* proxy = GetProxy()) return proxy->ProxyConnection();
  if (!connection_) {
    connection_ = std::make_unique<TqmTcpClientConnection>();
    connection_->SetTimeOut(cDefaultTimeOut);
  }
  return *connection_;
}

// Unlike Connection(), this never creates a connection: without a proxy it is false until one
// exists.
bool TqmTcpClient::Active() {
  if (TqmTcpProxy* proxy = GetProxy()) return proxy->ProxyConnection().Active();
  return connection_ && connection_->Active();
}

void TqmTcpClient::DoChanged() {
  if (OnChanged) OnChanged(*this);
}

void TqmTcpClient::DoOpen() {
  if (OnOpen) OnOpen(*this);
}

void TqmTcpClient::DoClose() {
  if (OnClose) OnClose(*this);
}

void TqmTcpClient::SetServer(const std::string& value) {
  if (value == server_) return;
  server_ = value;
  DoChanged();
}

void TqmTcpClient::SetPort(int value) {
  if (value == port_) return;
  port_ = value;
  DoChanged();
}

void TqmTcpClient::SetLocalBinding(const std::string& value) {
  // Connection() creates the connection if needed, so setting a value before Open is kept for the
  // open.
  if (value == Connection().LocalBinding()) return;
  Connection().SetLocalBinding(value);
  DoChanged();
}

void TqmTcpClient::SetBatchSize(int value) {
  if (value == Connection().BatchSize()) return;
  Connection().SetBatchSize(value);
  DoChanged();
}

void TqmTcpClient::SetTimeOut(int value) {
  if (value == Connection().TimeOut()) return;
  Connection().SetTimeOut(value);
  DoChanged();
}

void TqmTcpClient::SetBitsPerSec(int value) {
  if (value == Connection().BitsPerSec()) return;
  Connection().SetBitsPerSec(value);
  DoChanged();
}

void TqmTcpClient::SetUseIpV6(bool value) {
  if (value == Connection().UseIpV6()) return;
  Connection().SetUseIpV6(value);
  DoChanged();
}

void TqmTcpClient::SetKeepAlive(int value) {
  if (value == keepAlive_) return;
  keepAlive_ = value;
  DoChanged();
}

void TqmTcpClient::SetConnectTimeOut(int value) {
  if (value == Connection().ConnectTimeOut()) return;
  Connection().SetConnectTimeOut(value);
  DoChanged();
}

void TqmTcpClient::SetDisableGuiProcessing(bool value) {
  if (value == Connection().DisableGuiProcessing()) return;
  Connection().SetDisableGuiProcessing(value);
  DoChanged();
}

// Unlike the other setters, linking a proxy fires no OnChanged.
void TqmTcpClient::SetProxy(TqmTcpProxy* value) { proxy_.Set(value); }

// The guard runs only when an exception leaves Open. It stops keep-alive and closes without
// notifying the peer. It swallows close errors so the original error passes on, and no OnClose
// fires. OnOpen comes last, once the connection and the timer are both up.
void TqmTcpClient::Open() {
  if (Active()) return;
  const TqmScopeGuard closeOnFailure(kOnFailure, [this] {
    inProgress_ = true;
    StopKeepAlive();
    try {
      InternalClose(false);
    } catch (const EqmSocketError&) {
    }
    inProgress_ = false;
  });
  InternalOpen();
  StartKeepAlive();
  DoOpen();
}

// Keep-alive stops first, so no tick runs DoKeepAlive on a closing connection. Active is read
// before InternalClose because afterwards it is false; OnClose fires only for a connection that
// was open.
void TqmTcpClient::Close() {
  StopKeepAlive();
  bool wasActive = Active();
  InternalClose(true);
  if (wasActive) DoClose();
}

void TqmTcpClient::CheckConnected() {
  if (!Active()) RaiseSocketError(secNotActive);
}

std::unique_ptr<TqmNetworkStream> TqmTcpClient::CreateNetworkStream() {
  return std::make_unique<TqmNetworkStream>();
}

void TqmTcpClient::InternalOpen() {
  // A batch size below 1 is refused before any socket is made.
  if (GetBatchSize() < 1) RaiseSocketError(secInvalidBatchSize);
  OpenConnection(server_, port_);
}

// Abort comes before Close so that a lookup or wait in progress, which watches the abort handle
// (see Resolve), ends. The next OpenConnection clears it with ResetAbort.
void TqmTcpClient::InternalClose(bool notifyPeer) {
  TqmTcpClientConnection& connection = Connection();
  connection.Abort();
  connection.Close(notifyPeer);
}

// The lookup uses the connection's time-out and abort handle, and does idle processing unless GUI
// processing is disabled. CheckAborted afterwards turns an aborted lookup into an error rather
// than an address.
std::string TqmTcpClient::Resolve(const std::string& host) {
  TqmTcpClientConnection& connection = Connection();
  TqmResolveOptions options;
  options.TimeOut = connection.TimeOut();
  options.AbortFd = connection.AbortHandle();
  options.IdleProcessing = !connection.DisableGuiProcessing();
  std::string address = GetIPAddress(Trim(host), connection.UseIpV6(), options);
  connection.CheckAborted();
  return address;
}

void TqmTcpClient::OpenConnection(const std::string& host, int port) {
  // Through a proxy the host is not resolved here: the proxy opens or reuses its connection to
  // host and port, then this client's stream runs on that shared connection.
  if (TqmTcpProxy* proxy = GetProxy()) {
    proxy->OpenProxyConnection(host, port);
    TqmTcpClientConnection& shared = proxy->ProxyConnection();
    shared.SetNetworkStream(CreateNetworkStream());
    shared.StartStreamSession();
    return;
  }
  TqmTcpClientConnection& connection = Connection();
  // Close aborts; that abort must not end the lookup of this open.
  connection.ResetAbort();
  connection.SetNetworkStream(nullptr);
  auto stream = CreateNetworkStream();
  // A non-empty firewall server alone selects the SOCKS path.
  if (!firewallSettings_.Server().empty()) {
    OpenThroughSocks(std::move(stream), host, port);
  } else {
    connection.SetNetworkStream(std::move(stream));
    connection.Open(Resolve(host), port);
  }
}

// negotiation refers to the SOCKS stream, which the connection owns after the move, so the catch
// can read how far the handshake got.
void TqmTcpClient::OpenThroughSocks(std::unique_ptr<TqmNetworkStream> stream,
                                    const std::string& host, int port) {
  TqmTcpClientConnection& connection = Connection();
  auto socks = CreateSocksStream(std::move(stream), host, port);
  const TqmSocksNetworkStream& negotiation = *socks;
  connection.SetNetworkStream(std::move(socks));
  std::string proxyAddress;
  try {
    proxyAddress = Resolve(firewallSettings_.Server());
    connection.Open(proxyAddress, firewallSettings_.Port());
  } catch (const EqmSocksFirewallError&) {
    throw;
  } catch (const EqmSocketError& error) {
    // A user told "Connection refused" would look for the fault at the mail
    // server: failures of the proxy's name, link or silence name the proxy.
    // A failed lookup of the mail server's name (SOCKS 4) is not the proxy's.
    const int code = error.ErrorCode();
    // Example: the proxy refuses the link before granting (positive code) and its address was
    // resolved, so the error is renamed "SOCKS proxy host:port: …". The same code after ssGranted
    // comes from the target and passes unchanged.
    const bool linkFault =
        negotiation.State() < TqmSocksState::ssGranted && (code > 0 || code == secTimeout);
    // proxyAddress stays empty when Resolve of the proxy threw, so that failure is always renamed.
    // An abort is never renamed.
    if (code == secAborted || (!proxyAddress.empty() && !linkFault)) throw;
    throw EqmSocketError(SocksProxyName() + ": " + error.what(), code);
  }
}

// A server holding ':' is taken as an IPv6 literal and bracketed: "::1" with port 1080 gives
// "SOCKS proxy [::1]:1080".
std::string TqmTcpClient::SocksProxyName() {
  const std::string& server = firewallSettings_.Server();
  const bool ipv6 = server.find(':') != std::string::npos;
  return "SOCKS proxy " + (ipv6 ? "[" + server + "]" : server) + ":" +
         std::to_string(firewallSettings_.Port());
}

// Firewall types other than the three SOCKS kinds raise cUnsupportedFirewallType (-101).
std::unique_ptr<TqmSocksNetworkStream> TqmTcpClient::CreateSocksStream(
    std::unique_ptr<TqmNetworkStream> inner, const std::string& host, int port) {
  std::unique_ptr<TqmSocksNetworkStream> socks;
  switch (firewallSettings_.FirewallType()) {
    case TqmFirewallType::ftSocks4:
      socks = std::make_unique<TqmSocks4NetworkStream>(std::move(inner));
      break;
    case TqmFirewallType::ftSocks5:
      socks = std::make_unique<TqmSocks5NetworkStream>(std::move(inner));
      break;
    case TqmFirewallType::ftSocks4a:
      socks = std::make_unique<TqmSocks4aNetworkStream>(std::move(inner));
      break;
    default:
      throw EqmTcpClientError("Unsupported firewall type", cUnsupportedFirewallType);
  }
  socks->SetTargetPort(CheckedPort(port));
  socks->SetUserName(firewallSettings_.UserName());
  socks->SetPassword(firewallSettings_.Password());
  // With NeedResolveIP the trimmed name goes to the proxy to resolve. Otherwise it is resolved
  // here, and a failure of that lookup is not renamed after the proxy.
  socks->SetTargetServer(firewallSettings_.NeedResolveIP() ? Trim(host) : Resolve(host));
  return socks;
}

// Does nothing when keepAlive_ <= 0 or there is no timer service. A running timer is stopped and
// the generation bumped, so only the newest timer's ticks act. The callback captures a weak self,
// never this.
void TqmTcpClient::StartKeepAlive() {
  if (keepAlive_ <= 0) return;
  TqmTimerService* service = TimerService();
  if (!service) return;
  std::lock_guard lock(keepAliveLock_);
  if (keepAliveTimer_ >= 0) service->StopTimer(keepAliveTimer_);
  int generation = ++keepAliveGeneration_;
  std::weak_ptr<TqmTcpClient*> weak = self_;
  keepAliveTimer_ = service->StartTimer(keepAlive_, [weak, generation] {
    if (auto self = weak.lock(); self && *self) (*self)->KeepAliveTick(generation);
  });
}

// The generation is bumped even with no timer, so a KeepAliveTick already past its first check
// sees the change and does not re-arm.
void TqmTcpClient::StopKeepAlive() {
  std::lock_guard lock(keepAliveLock_);
  ++keepAliveGeneration_;
  if (keepAliveTimer_ < 0) return;
  if (TqmTimerService* service = TimerService()) service->StopTimer(keepAliveTimer_);
  keepAliveTimer_ = -1;
}

// The lock is not held across DoKeepAlive, so DoKeepAlive may call Close, whose StopKeepAlive
// takes the same non-recursive mutex.
void TqmTcpClient::KeepAliveTick(int generation) {
  {
    std::lock_guard lock(keepAliveLock_);
    if (generation != keepAliveGeneration_) return;
    keepAliveTimer_ = -1;
  }
  // A failing keep-alive must not escape into the application's event loop.
  try {
    DoKeepAlive();
  } catch (...) {
  }
  {
    std::lock_guard lock(keepAliveLock_);
    if (generation != keepAliveGeneration_) return;  // closed meanwhile
  }
  // Re-arms the timer only when neither Stop nor Start ran during DoKeepAlive.
  StartKeepAlive();
}

}  // namespace qm
