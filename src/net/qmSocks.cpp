#include "net/qmSocks.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "text/qmByteReader.h"
#include "text/qmScopeGuard.h"

namespace qm {

namespace {

constexpr uint8_t cSocks4Version = 4;
constexpr uint8_t cSocks4ReplyVersion = 0;
constexpr uint8_t cSocks4Granted = 90;
constexpr uint8_t cSocks5Version = 5;
constexpr uint8_t cSocksConnect = 1;
constexpr uint8_t cSocks5MethodNone = 0;
constexpr uint8_t cSocks5MethodPassword = 2;
constexpr uint8_t cPasswordVersion = 1;
constexpr uint8_t cPasswordSuccess = 0;
constexpr uint8_t cSocks5Succeeded = 0;
constexpr uint8_t cAddressIPv4 = 1;
constexpr uint8_t cAddressName = 3;
constexpr uint8_t cAddressIPv6 = 4;
constexpr int cSocks5ReplyIPv4 = 10;  // with a bound IPv4 address
constexpr int cSocks5ReplyIPv6 = 22;  // with a bound IPv6 address

// One length octet and the field; the protocol has no room for longer fields.
void WriteCounted(TqmByteWriter& request, const std::string& field, const char* what) {
  if (field.size() > 255)
    throw EqmSocksFirewallError(std::string("SOCKS error: ") + what + " longer than 255 octets", 0);
  request.WritePrefixed(field, 1);
}

// The four octets of IPv4 text, in network order.
void WriteIPv4(TqmByteWriter& request, std::string_view address) {
  TqmIPAddress4 v4;
  if (!v4.Parse(address)) RaiseSocketError(secInvalidHostAddress);
  const auto* in = reinterpret_cast<const sockaddr_in*>(v4.Address());
  request.WriteBytes({reinterpret_cast<const uint8_t*>(&in->sin_addr), 4});
}

// SOCKS 4 request (4a: DSTIP 0.0.0.x with x not 0, and the host name after
// the user id), as the SOCKS 4 and 4A protocol notes lay it out:
//
//     +----+----+----+----+----+----+----+----+----+----+....+----+
//     | VN | CD | DSTPORT |      DSTIP        | USERID       |NULL|
//     +----+----+----+----+----+----+----+----+----+----+....+----+
//        1    1      2              4           variable       1
void WriteSocks4Head(TqmByteWriter& request, uint16_t port) {
  request.WriteU8(cSocks4Version);
  request.WriteU8(cSocksConnect);
  request.WriteU16BE(port);
}

void WriteZeroEnded(TqmByteWriter& request, std::string_view text) {
  request.WriteString(text);
  request.WriteU8(0);
}

}  // namespace

std::string Socks4ReplyText(int code) {
  switch (code) {
    case 90:
      return "Request granted";
    case 91:
      return "SOCKS error: request rejected or failed";
    case 92:
      return "SOCKS error: request rejected becasue SOCKS server cannot connect to identd on the "
             "client";
    case 93:
      return "SOCKS error: request rejected because the client program and identd report "
             "different user-ids";
    default:
      return "Unknown SOCKS error occured";
  }
}

std::string Socks5ReplyText(int code) {
  switch (code) {
    case 0:
      return "Succeeded";
    case 1:
      return "General SOCKS server failure";
    case 2:
      return "SOCKS error: connection not allowed by ruleset";
    case 3:
      return "SOCKS error: Network unreachable";
    case 4:
      return "SOCKS error: Host unreachable";
    case 5:
      return "SOCKS error: Connection refused";
    case 6:
      return "SOCKS error: TTL expired";
    case 7:
      return "SOCKS error: Command not supported";
    case 8:
      return "SOCKS error: Address type not supported";
    default:
      return "Unknown SOCKS error occured";
  }
}

// TqmSocksNetworkStream

TqmSocksNetworkStream::TqmSocksNetworkStream(std::unique_ptr<TqmNetworkStream> wrapped)
    : wrapped_(std::move(wrapped)) {
  if (!wrapped_) RaiseSocketError(secNetworkStreamRequired);
  pendingAction_ = TqmPendingAction::paWrite;
}

void TqmSocksNetworkStream::SetConnection(TqmConnection* connection) {
  TqmNetworkStream::SetConnection(connection);
  wrapped_->SetConnection(connection);
}

void TqmSocksNetworkStream::Assign(const TqmNetworkStream& source) {
  TqmNetworkStream::Assign(source);
  if (auto* socks = dynamic_cast<const TqmSocksNetworkStream*>(&source)) {
    targetServer_ = socks->targetServer_;
    targetPort_ = socks->targetPort_;
    userName_ = socks->userName_;
    password_ = socks->password_;
  }
}

bool TqmSocksNetworkStream::Connect(const TqmIPAddress& address, int port) {
  state_ = TqmSocksState::ssStart;
  return TqmNetworkStream::Connect(address, port);
}

void TqmSocksNetworkStream::Connected() {
  TqmNetworkStream::Connected();
  wrapped_->Connected();
}

void TqmSocksNetworkStream::Close(bool notifyPeer) {
  TqmNetworkStream::Close(notifyPeer);
  wrapped_->Close(notifyPeer);
}

void TqmSocksNetworkStream::StreamReady() {
  if (state_ == TqmSocksState::ssGranted) {
    state_ = TqmSocksState::ssTunnel;
    BeforeConnect();
  } else if (state_ == TqmSocksState::ssTunnel) {
    wrapped_->StreamReady();
  }
}

void TqmSocksNetworkStream::TakeOverPendingAction() { pendingAction_ = wrapped_->PendingAction(); }

bool TqmSocksNetworkStream::Read(TqmStream* target) {
  if (state_ == TqmSocksState::ssTunnel) {
    ClearPendingAction();
    bool result = wrapped_->Read(target);
    TakeOverPendingAction();
    return result;
  }
  // Read no further than the reply, so the proxy's next octets (the
  // target's first data) stay in the socket for the wrapped stream.
  TqmConnection& connection = RequireConnection();
  int64_t missing = GetReplySize() - reply_.Size();
  TqmNetworkStream::InitProgress();
  connection.SetBytesToProceed(missing);
  bool result;
  {
    const TqmScopeGuard unlimited([&connection] { connection.SetBytesToProceed(-1); });
    result = TqmNetworkStream::Read(&reply_);
  }
  readPending_ = result;
  if (ParseReply(reply_.Data())) {
    reply_.Clear();
    return result;
  }
  // Nothing more can come: asking again would spin on the closed socket.
  if (readEnded_ || linkClosed_)
    throw EqmSocketError("Connection closed during the SOCKS negotiation", ECONNRESET);
  return result;
}

bool TqmSocksNetworkStream::Write(TqmStream* source) {
  if (state_ == TqmSocksState::ssTunnel) {
    ClearPendingAction();
    bool result = wrapped_->Write(source);
    TakeOverPendingAction();
    return result;
  }
  // A request that would block is continued, not built again.
  if (request_.Position() >= request_.Size()) {
    request_.Clear();
    request_.Write(BuildRequest());
    request_.SetPosition(0);
  }
  TqmNetworkStream::InitProgress();
  bool result = TqmNetworkStream::Write(&request_);
  SetPendingAction(TqmPendingAction::paRead);
  return result;
}

int TqmSocksNetworkStream::GetReadBatchSize() {
  return state_ == TqmSocksState::ssTunnel ? wrapped_->GetReadBatchSize() : GetBatchSize();
}

int TqmSocksNetworkStream::GetWriteBatchSize() {
  return state_ == TqmSocksState::ssTunnel ? wrapped_->GetWriteBatchSize() : GetBatchSize();
}

void TqmSocksNetworkStream::InitProgress() {
  TqmNetworkStream::InitProgress();
  wrapped_->InitProgress();
}

// Negotiation octets are counted (for the reply limit) but not reported.
void TqmSocksNetworkStream::UpdateProgress(int64_t count) {
  if (state_ == TqmSocksState::ssTunnel)
    wrapped_->UpdateProgress(count);
  else
    bytesMoved_ += count;
}

void TqmSocksNetworkStream::BeforeConnect() {
  if (state_ == TqmSocksState::ssTunnel) {
    ClearPendingAction();
    wrapped_->BeforeConnect();
    TakeOverPendingAction();
    return;
  }
  state_ = TqmSocksState::ssStart;
  reply_.Clear();
  request_.Clear();
  SetPendingAction(TqmPendingAction::paWrite);
}

void TqmSocksNetworkStream::Granted() {
  state_ = TqmSocksState::ssGranted;
  StreamReady();
}

bool TqmSocksNetworkStream::UseIpV6() const { return Connection() && Connection()->UseIpV6(); }

// SOCKS 4 and 4a

std::string TqmSocks4NetworkStream::BuildRequest() {
  // SOCKS 4 carries IPv4 only, so the lookup asks for IPv4 whatever UseIpV6 says.
  TqmResolveOptions options;
  if (auto* sync = dynamic_cast<TqmSyncConnection*>(Connection())) {
    options.TimeOut = sync->TimeOut();
    options.AbortFd = sync->AbortHandle();
    options.IdleProcessing = !sync->DisableGuiProcessing();
  }
  std::string address = GetIPAddress(TargetServer(), false, options);
  RequireConnection().CheckAborted();
  TqmByteWriter request;
  WriteSocks4Head(request, TargetPort());
  WriteIPv4(request, address);
  WriteZeroEnded(request, UserName());
  return request.ToString();
}

// SOCKS 4 reply; DSTPORT and DSTIP are not used for a connect:
//
//     +----+----+----+----+----+----+----+----+
//     | VN | CD | DSTPORT |      DSTIP        |
//     +----+----+----+----+----+----+----+----+
//        1    1      2              4
//
// VN is 0; CD 90 grants the request, 91 to 93 refuse it.
bool TqmSocks4NetworkStream::ParseReply(std::string_view reply) {
  TqmByteReader reader(reply);
  if (!reader.Has(static_cast<size_t>(GetReplySize()))) {
    SetPendingAction(TqmPendingAction::paRead);
    return false;
  }
  const uint8_t version = reader.ReadU8();
  const uint8_t code = reader.ReadU8();
  if (version != cSocks4ReplyVersion || code != cSocks4Granted)
    throw EqmSocksFirewallError(Socks4ReplyText(code), code);
  Granted();
  return true;
}

std::string TqmSocks4aNetworkStream::BuildRequest() {
  const bool numeric = TqmIPAddress::IsIPAddress(TargetServer());
  TqmByteWriter request;
  WriteSocks4Head(request, TargetPort());
  if (numeric) {
    WriteIPv4(request, TargetServer());
  } else {
    request.WriteU32BE(1);  // 0.0.0.1: the name follows
  }
  WriteZeroEnded(request, UserName());
  if (!numeric) WriteZeroEnded(request, TargetServer());
  return request.ToString();
}

// SOCKS 5

bool TqmSocks5NetworkStream::Connect(const TqmIPAddress& address, int port) {
  replySize_ = 0;
  return TqmSocksNetworkStream::Connect(address, port);
}

// RFC 1928 3, method selection:
//
//     +----+----------+----------+
//     |VER | NMETHODS | METHODS  |
//     +----+----------+----------+
//     | 1  |    1     | 1 to 255 |
//     +----+----------+----------+
//
// RFC 1929 2, user name and password:
//
//     +----+------+----------+------+----------+
//     |VER | ULEN |  UNAME   | PLEN |  PASSWD  |
//     +----+------+----------+------+----------+
//     | 1  |  1   | 1 to 255 |  1   | 1 to 255 |
//     +----+------+----------+------+----------+
//
// RFC 1928 4, the connect request; DST.ADDR is 4 octets for ATYP 1, a length
// octet and the name for ATYP 3, 16 octets for ATYP 4:
//
//     +----+-----+-------+------+----------+----------+
//     |VER | CMD |  RSV  | ATYP | DST.ADDR | DST.PORT |
//     +----+-----+-------+------+----------+----------+
//     | 1  |  1  | X'00' |  1   | Variable |    2     |
//     +----+-----+-------+------+----------+----------+
std::string TqmSocks5NetworkStream::BuildRequest() {
  TqmByteWriter request;
  switch (State()) {
    case TqmSocksState::ssStart:
      request.WriteU8(cSocks5Version);
      request.WriteU8(1);  // NMETHODS
      request.WriteU8(UserName().empty() ? cSocks5MethodNone : cSocks5MethodPassword);
      replySize_ = 2;
      break;
    case TqmSocksState::ssAuthenticate:
      request.WriteU8(cPasswordVersion);
      WriteCounted(request, UserName(), "user name");
      WriteCounted(request, Password(), "password");
      replySize_ = 2;
      break;
    default:
      WriteConnectRequest(request);
      replySize_ = cSocks5ReplyIPv4;
      break;
  }
  return request.ToString();
}

void TqmSocks5NetworkStream::WriteConnectRequest(TqmByteWriter& request) const {
  request.WriteU8(cSocks5Version);
  request.WriteU8(cSocksConnect);
  request.WriteU8(0);  // RSV
  TqmIPAddress6 numeric;
  if (numeric.Parse(TargetServer()) && numeric.Family() == AF_INET) {
    request.WriteU8(cAddressIPv4);
    WriteIPv4(request, TargetServer());
  } else if (numeric.Family() == AF_INET6) {
    // The standard form for an IPv6 target rather than a name the proxy
    // would have to resolve.
    request.WriteU8(cAddressIPv6);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(numeric.Address());
    request.WriteBytes(in6->sin6_addr.s6_addr);
  } else {
    request.WriteU8(cAddressName);
    WriteCounted(request, TargetServer(), "host name");
  }
  request.WriteU16BE(TargetPort());
}

// The replies, by state. RFC 1928 3 (method chosen) and RFC 1929 2 (STATUS 0
// is success) are two octets each:
//
//     +----+--------+        +----+--------+
//     |VER | METHOD |        |VER | STATUS |
//     +----+--------+        +----+--------+
//     | 1  |   1    |        | 1  |   1    |
//     +----+--------+        +----+--------+
//
// RFC 1928 6, the connect reply; the bound address is 4 octets for ATYP 1
// and 16 for ATYP 4 (read whole, so no stray octets reach the protocol):
//
//     +----+-----+-------+------+----------+----------+
//     |VER | REP |  RSV  | ATYP | BND.ADDR | BND.PORT |
//     +----+-----+-------+------+----------+----------+
//     | 1  |  1  | X'00' |  1   | Variable |    2     |
//     +----+-----+-------+------+----------+----------+
bool TqmSocks5NetworkStream::ParseReply(std::string_view reply) {
  TqmByteReader reader(reply);
  if (!reader.Has(static_cast<size_t>(replySize_))) {
    SetPendingAction(TqmPendingAction::paRead);
    return false;
  }
  const uint8_t version = reader.ReadU8();
  const uint8_t code = reader.ReadU8();
  switch (State()) {
    case TqmSocksState::ssStart:
      if (version == cSocks5Version && code == cSocks5MethodNone)
        SetState(TqmSocksState::ssConnect);
      else if (version == cSocks5Version && code == cSocks5MethodPassword)
        SetState(TqmSocksState::ssAuthenticate);
      else
        throw EqmSocksFirewallError("SOCKS error: No acceptable authentication methods", code);
      SetPendingAction(TqmPendingAction::paWrite);
      return true;
    case TqmSocksState::ssAuthenticate:
      if (version != cPasswordVersion || code != cPasswordSuccess)
        throw EqmSocksFirewallError("SOCKS error: authentication failed", code);
      SetState(TqmSocksState::ssConnect);
      SetPendingAction(TqmPendingAction::paWrite);
      return true;
    default: {
      if (version != cSocks5Version || code != cSocks5Succeeded)
        throw EqmSocksFirewallError(Socks5ReplyText(code), code);
      reader.Skip(1);  // RSV
      const uint8_t addressType = reader.ReadU8();
      if (addressType != cAddressIPv4 && addressType != cAddressIPv6)
        throw EqmSocksFirewallError("SOCKS error: Address type not supported", addressType);
      if (addressType == cAddressIPv6 && replySize_ < cSocks5ReplyIPv6) {
        replySize_ = cSocks5ReplyIPv6;
        SetPendingAction(TqmPendingAction::paRead);
        return false;
      }
      Granted();
      return true;
    }
  }
}

}  // namespace qm
