#pragma once

// Single datagrams to and from one server over a UDP connection.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/qmSocket.h"
#include "text/qmStream.h"

namespace qm {

class TqmUdpClient;
using TqmUdpNotifyEvent = std::function<void(TqmUdpClient& sender)>;
using TqmUdpPacketEvent = std::function<void(TqmUdpClient& sender, TqmMemoryStream& data)>;
// Decides whether a received datagram is the one being waited for.
using TqmDatagramFilter = std::function<bool(std::string_view datagram)>;

class TqmUdpClient {
 public:
  TqmUdpClient();
  virtual ~TqmUdpClient();
  TqmUdpClient(const TqmUdpClient&) = delete;
  TqmUdpClient& operator=(const TqmUdpClient&) = delete;

  const std::string& Server() const { return server_; }
  void SetServer(const std::string& value);
  int Port() const { return port_; }
  void SetPort(int value);
  // The largest datagram sent or received.
  int DatagramSize() const { return connection_->BatchSize(); }
  void SetDatagramSize(int value);
  int TimeOut() const { return connection_->TimeOut(); }
  void SetTimeOut(int value);
  int BitsPerSec() const { return connection_->BitsPerSec(); }
  void SetBitsPerSec(int value);
  bool UseIpV6() const { return connection_->UseIpV6(); }
  void SetUseIpV6(bool value);
  const std::string& LocalBinding() const { return connection_->LocalBinding(); }
  void SetLocalBinding(const std::string& value);
  // Stored only: datagrams are octets.
  const std::string& CharSet() const { return charSet_; }
  void SetCharSet(const std::string& value);
  bool DisableGuiProcessing() const { return connection_->DisableGuiProcessing(); }
  void SetDisableGuiProcessing(bool value);

  TqmUdpNotifyEvent OnChanged;
  TqmUdpPacketEvent OnSendPacket;
  TqmUdpPacketEvent OnReceivePacket;

  // Resolves Server and opens the connection towards it and Port.
  void Open();
  void Close();
  bool Active() const { return connection_->Active(); }
  // Sends at most DatagramSize octets from the stream's position as one
  // datagram.
  void Send(TqmMemoryStream& stream);
  // Appends the next datagram from anyone.
  void Receive(TqmMemoryStream& stream);
  // Appends the first datagram that comes from the server's address and port
  // and that filter accepts; every other datagram is dropped. The whole wait
  // is bounded by one TimeOut, however many datagrams are dropped.
  void ReceiveFromServer(TqmMemoryStream& stream, const TqmDatagramFilter& filter);

  // The server's address and port of the open connection.
  const std::string& PeerIP() const { return peerIP_; }
  int PeerPort() const { return port_; }
  // Where the last datagram came from.
  const std::string& SenderIP() const { return connection_->RemoteIP(); }
  int SenderPort() const { return connection_->RemotePort(); }
  TqmUdpClientConnection& Connection() { return *connection_; }

 protected:
  virtual int GetDefaultPort() { return 0; }
  virtual void DoChanged();
  virtual void DoSendPacket(TqmMemoryStream& data);
  virtual void DoReceivePacket(TqmMemoryStream& data);
  void InitDefaultPort() { port_ = GetDefaultPort(); }

 private:
  bool FromServer();

  std::string server_;
  int port_ = 0;
  std::string charSet_;
  std::string peerIP_;
  std::unique_ptr<TqmUdpClientConnection> connection_;
};

}  // namespace qm
