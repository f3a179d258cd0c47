#pragma once

// The component under every TCP protocol client: server and connection
// settings, Open/Close of a TqmTcpClientConnection, directly, through a SOCKS
// proxy (FirewallSettings) or through another component acting as a proxy
// (Proxy). Subclasses plug in through the virtual operations: the TLS client
// overrides CreateNetworkStream, the command client InternalOpen/InternalClose
// (its session start and end), protocol clients GetDefaultPort and
// DoKeepAlive.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/qmFirewallUtils.h"
#include "net/qmSocket.h"
#include "net/qmSocks.h"
#include "text/qmLink.h"

namespace qm {

// A rejected protocol reply (its reply code), -101 "Unsupported firewall type",
// -400 a failed secure logon.
class EqmTcpClientError : public EqmSocketError {
 public:
  using EqmSocketError::EqmSocketError;
};

inline constexpr int cUnsupportedFirewallType = -101;

class TqmTcpClient;

// A component that opens a connection for other clients to run their stream
// on (a tunnel). Clients link to it through SetProxy; destroying it unlinks
// them.
class TqmTcpProxy : public TqmLinkTarget {
 public:
  // Opens (or reuses) the proxy's connection to host and port.
  virtual void OpenProxyConnection(std::string_view host, int port) = 0;
  virtual TqmTcpClientConnection& ProxyConnection() = 0;
};

class TqmTcpClient {
 public:
  using TqmNotifyEvent = std::function<void(TqmTcpClient& sender)>;

  TqmTcpClient();
  virtual ~TqmTcpClient();
  TqmTcpClient(const TqmTcpClient&) = delete;
  TqmTcpClient& operator=(const TqmTcpClient&) = delete;

  const std::string& Server() const { return server_; }
  void SetServer(const std::string& value);
  int Port() const { return port_; }
  void SetPort(int value);
  const std::string& LocalBinding() { return Connection().LocalBinding(); }
  void SetLocalBinding(const std::string& value);
  virtual int GetBatchSize() { return Connection().BatchSize(); }
  virtual void SetBatchSize(int value);
  int BatchSize() { return GetBatchSize(); }
  int TimeOut() { return Connection().TimeOut(); }
  void SetTimeOut(int value);
  int BitsPerSec() { return Connection().BitsPerSec(); }
  void SetBitsPerSec(int value);
  bool UseIpV6() { return Connection().UseIpV6(); }
  void SetUseIpV6(bool value);
  // Milliseconds between DoKeepAlive calls while open; 0 = none. Needs a timer
  // service (SetTimerService); without one nothing happens.
  int KeepAlive() const { return keepAlive_; }
  void SetKeepAlive(int value);
  TqmFirewallSettings& FirewallSettings() { return firewallSettings_; }
  void SetFirewallSettings(const TqmFirewallSettings& value) { firewallSettings_.Assign(value); }
  TqmTcpProxy* Proxy() const { return proxy_.Get(); }
  void SetProxy(TqmTcpProxy* value);
  int ConnectTimeOut() { return Connection().ConnectTimeOut(); }
  void SetConnectTimeOut(int value);
  bool DisableGuiProcessing() { return Connection().DisableGuiProcessing(); }
  void SetDisableGuiProcessing(bool value);

  TqmNotifyEvent OnChanged;
  TqmNotifyEvent OnOpen;
  TqmNotifyEvent OnClose;

  // Does nothing when active. On failure the connection is closed without
  // notifying the peer (no OnClose) and the error passes on.
  void Open();
  void Close();
  // Raises "The connection to the server is not active" (-6).
  void CheckConnected();
  // The proxy's connection when Proxy is set.
  TqmTcpClientConnection& Connection() { return GetConnection(); }
  bool Active();
  bool InProgress() const { return inProgress_; }
  void SetInProgress(bool value) { inProgress_ = value; }

 protected:
  virtual std::unique_ptr<TqmNetworkStream> CreateNetworkStream();
  virtual TqmTcpClientConnection& GetConnection();
  virtual TqmTcpProxy* GetProxy() { return proxy_.Get(); }
  virtual int GetDefaultPort() { return 0; }
  virtual void OpenConnection(const std::string& host, int port);
  virtual void InternalOpen();
  virtual void InternalClose(bool notifyPeer);
  virtual void DoKeepAlive() {}
  virtual void DoChanged();
  virtual void DoOpen();
  virtual void DoClose();
  // Calls GetDefaultPort, which a constructor cannot reach in a subclass:
  // protocol clients call this from their own constructor.
  void InitDefaultPort() { port_ = GetDefaultPort(); }

 private:
  std::unique_ptr<TqmSocksNetworkStream> CreateSocksStream(std::unique_ptr<TqmNetworkStream> inner,
                                                           const std::string& host, int port);
  void OpenThroughSocks(std::unique_ptr<TqmNetworkStream> stream, const std::string& host,
                        int port);
  // "SOCKS proxy HOST:PORT", as errors of the proxy's part name it.
  std::string SocksProxyName();
  std::string Resolve(const std::string& host);
  void StartKeepAlive();
  void StopKeepAlive();
  void KeepAliveTick(int generation);

  std::string server_;
  int port_ = 0;
  int keepAlive_ = 0;
  TqmFirewallSettings firewallSettings_;
  TqmLink<TqmTcpProxy> proxy_;
  bool inProgress_ = false;
  std::unique_ptr<TqmTcpClientConnection> connection_;
  std::mutex keepAliveLock_;
  int keepAliveTimer_ = -1;
  // Ticks of a stopped timer that still arrive are recognised and dropped.
  int keepAliveGeneration_ = 0;
  std::shared_ptr<TqmTcpClient*> self_;
};

}  // namespace qm
