#pragma once

// SOCKS 4, 4a and 5 (RFC 1928, RFC 1929 user/password) as network streams.
// The SOCKS stream wraps the stream the connection would otherwise use (plain
// or TLS). Inside the TCP open it negotiates with the proxy through the
// pending-action protocol (write request, read reply, per state); once the
// proxy has granted the connection it hands over to the wrapped stream, and
// from then on every operation passes through to it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/qmSocket.h"

namespace qm {

class TqmByteWriter;

// ErrorCode is the proxy's reply code.
class EqmSocksFirewallError : public EqmSocketError {
 public:
  using EqmSocketError::EqmSocketError;
};

enum class TqmSocksState {
  ssStart = 0,         // SOCKS 5: method selection
  ssAuthenticate = 1,  // SOCKS 5: user name and password
  ssConnect = 2,       // SOCKS 5: connect request
  ssGranted = 3,       // the proxy connected to the target
  ssTunnel = 4,        // everything passes through to the wrapped stream
};

// Texts of the SOCKS 4 reply codes (90..93) and of the SOCKS 5 reply codes.
std::string Socks4ReplyText(int code);
std::string Socks5ReplyText(int code);

class TqmSocksNetworkStream : public TqmNetworkStream {
 public:
  explicit TqmSocksNetworkStream(std::unique_ptr<TqmNetworkStream> wrapped);

  TqmNetworkStream& Wrapped() const { return *wrapped_; }
  TqmSocksState State() const { return state_; }
  const std::string& TargetServer() const { return targetServer_; }
  void SetTargetServer(const std::string& value) { targetServer_ = value; }
  uint16_t TargetPort() const { return targetPort_; }
  void SetTargetPort(uint16_t value) { targetPort_ = value; }
  const std::string& UserName() const { return userName_; }
  void SetUserName(const std::string& value) { userName_ = value; }
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& value) { password_ = value; }

  // The octets to send in the current state.
  virtual std::string BuildRequest() = 0;
  // All reply octets collected so far; false when more are needed (a read is
  // then requested). Raises EqmSocksFirewallError for a refusal.
  virtual bool ParseReply(std::string_view reply) = 0;
  virtual int GetReplySize() = 0;

  void SetConnection(TqmConnection* connection) override;
  void Assign(const TqmNetworkStream& source) override;
  bool Connect(const TqmIPAddress& address, int port) override;
  void Connected() override;
  void SetBroadcast() override {}
  void Listen() override {}
  void Accept() override {}
  void BeforeAccept() override {}
  void Close(bool notifyPeer) override;
  void StreamReady() override;
  bool Read(TqmStream* target) override;
  bool Write(TqmStream* source) override;
  bool ReadFrom(TqmStream*, TqmIPAddress&, int&) override { return false; }
  bool WriteTo(TqmStream*, const TqmIPAddress&, int) override { return false; }
  int GetReadBatchSize() override;
  int GetWriteBatchSize() override;
  // Also resets the wrapped stream's count, so BytesToProceed works through
  // the tunnel.
  void InitProgress() override;
  void UpdateProgress(int64_t count) override;
  void BeforeConnect() override;

 protected:
  // Moves to state 3 and hands over (StreamReady).
  void Granted();
  void SetState(TqmSocksState state) { state_ = state; }
  // Takes over the wrapped stream's pending action after a forwarded call.
  void TakeOverPendingAction();
  bool UseIpV6() const;

 private:
  std::unique_ptr<TqmNetworkStream> wrapped_;
  TqmMemoryStream reply_;
  TqmMemoryStream request_;
  TqmSocksState state_ = TqmSocksState::ssStart;
  std::string targetServer_;
  uint16_t targetPort_ = 0;
  std::string userName_;
  std::string password_;
};

class TqmSocks4NetworkStream : public TqmSocksNetworkStream {
 public:
  using TqmSocksNetworkStream::TqmSocksNetworkStream;

  // Version 4, command 1, port, the IPv4 address of TargetServer (resolved
  // here), the user name and a zero octet. An IPv6 target raises "Invalid
  // host address" (-2): SOCKS 4 has no form for it.
  std::string BuildRequest() override;
  bool ParseReply(std::string_view reply) override;
  int GetReplySize() override { return 8; }
};

class TqmSocks4aNetworkStream : public TqmSocks4NetworkStream {
 public:
  using TqmSocks4NetworkStream::TqmSocks4NetworkStream;

  // A host name goes to the proxy unresolved: address 0.0.0.1, then the name
  // after the user name.
  std::string BuildRequest() override;
};

class TqmSocks5NetworkStream : public TqmSocksNetworkStream {
 public:
  using TqmSocksNetworkStream::TqmSocksNetworkStream;

  bool Connect(const TqmIPAddress& address, int port) override;
  // State 0: offer method 0, or 2 when a user name is set; state 1: RFC 1929
  // user and password; state 2: connect by IPv4 address (type 1), IPv6
  // address (type 4) or name (type 3).
  std::string BuildRequest() override;
  // A bound IPv6 address (type 4) makes the reply 22 octets; it is read whole
  // so that no stray octets reach the protocol after the hand-over.
  bool ParseReply(std::string_view reply) override;
  int GetReplySize() override { return replySize_; }

 private:
  void WriteConnectRequest(TqmByteWriter& request) const;

  int replySize_ = 0;
};

}  // namespace qm
