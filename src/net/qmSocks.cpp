#include "net/qmSocks.h"

#include <arpa/inet.h>

#include <cstring>

#include "text/qmScopeGuard.h"
namespace qm {

namespace {

constexpr uint8_t cSocks4Granted = 90;
constexpr uint8_t cSocks5MethodNone = 0;
constexpr uint8_t cSocks5MethodPassword = 2;

uint8_t Octet(std::string_view reply, size_t index) { return static_cast<uint8_t>(reply[index]); }

void AppendPort(std::string& request, uint16_t port) {
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
}

// One length octet and the field; the protocol has no room for longer fields.
void AppendCounted(std::string& request, const std::string& field, const char* what) {
  if (field.size() > 255)
    throw EqmSocksFirewallError(std::string("SOCKS error: ") + what + " longer than 255 octets", 0);
  request += static_cast<char>(field.size());
  request += field;
}

// The four octets of IPv4 text, in network order.
std::string AddressOctets(std::string_view address) {
  TqmIPAddress4 v4;
  if (!v4.Parse(address)) RaiseSocketError(secInvalidHostAddress);
  const auto* in = reinterpret_cast<const sockaddr_in*>(v4.Address());
  return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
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
  if (ParseReply(reply_.Data())) reply_.Clear();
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
  std::string request = {4, 1};
  AppendPort(request, TargetPort());
  request += AddressOctets(GetIPAddress(TargetServer(), false, options));
  request += UserName();
  request += '\0';
  return request;
}

bool TqmSocks4NetworkStream::ParseReply(std::string_view reply) {
  if (reply.size() < 8) {
    SetPendingAction(TqmPendingAction::paRead);
    return false;
  }
  if (Octet(reply, 0) != 0 || Octet(reply, 1) != cSocks4Granted)
    throw EqmSocksFirewallError(Socks4ReplyText(Octet(reply, 1)), Octet(reply, 1));
  Granted();
  return true;
}

std::string TqmSocks4aNetworkStream::BuildRequest() {
  bool numeric = TqmIPAddress::IsIPAddress(TargetServer());
  std::string request = {4, 1};
  AppendPort(request, TargetPort());
  request += numeric ? AddressOctets(TargetServer()) : std::string("\0\0\0\1", 4);
  request += UserName();
  request += '\0';
  if (!numeric) {
    request += TargetServer();
    request += '\0';
  }
  return request;
}

// SOCKS 5

bool TqmSocks5NetworkStream::Connect(const TqmIPAddress& address, int port) {
  replySize_ = 0;
  return TqmSocksNetworkStream::Connect(address, port);
}

std::string TqmSocks5NetworkStream::BuildRequest() {
  std::string request;
  switch (State()) {
    case TqmSocksState::ssStart:
      request = {5, 1};
      request += static_cast<char>(UserName().empty() ? cSocks5MethodNone : cSocks5MethodPassword);
      replySize_ = 2;
      break;
    case TqmSocksState::ssAuthenticate:
      request = {1};
      AppendCounted(request, UserName(), "user name");
      AppendCounted(request, Password(), "password");
      replySize_ = 2;
      break;
    default: {
      request = {5, 1, 0};
      TqmIPAddress6 numeric;
      if (numeric.Parse(TargetServer()) && numeric.Family() == AF_INET) {
        request += '\1';
        request += AddressOctets(TargetServer());
      } else if (numeric.Family() == AF_INET6) {
        // The standard form for an IPv6 target rather than a name the proxy
        // would have to resolve.
        request += '\4';
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(numeric.Address());
        request.append(reinterpret_cast<const char*>(in6->sin6_addr.s6_addr), 16);
      } else {
        request += '\3';
        AppendCounted(request, TargetServer(), "host name");
      }
      AppendPort(request, TargetPort());
      replySize_ = 10;
      break;
    }
  }
  return request;
}

bool TqmSocks5NetworkStream::ParseReply(std::string_view reply) {
  if (reply.size() < static_cast<size_t>(replySize_)) {
    SetPendingAction(TqmPendingAction::paRead);
    return false;
  }
  switch (State()) {
    case TqmSocksState::ssStart:
      if (Octet(reply, 0) == 5 && Octet(reply, 1) == cSocks5MethodNone)
        SetState(TqmSocksState::ssConnect);
      else if (Octet(reply, 0) == 5 && Octet(reply, 1) == cSocks5MethodPassword)
        SetState(TqmSocksState::ssAuthenticate);
      else
        throw EqmSocksFirewallError("SOCKS error: No acceptable authentication methods",
                                    Octet(reply, 1));
      SetPendingAction(TqmPendingAction::paWrite);
      return true;
    case TqmSocksState::ssAuthenticate:
      if (Octet(reply, 0) != 1 || Octet(reply, 1) != 0)
        throw EqmSocksFirewallError("SOCKS error: authentication failed", Octet(reply, 1));
      SetState(TqmSocksState::ssConnect);
      SetPendingAction(TqmPendingAction::paWrite);
      return true;
    default: {
      if (Octet(reply, 0) != 5 || Octet(reply, 1) != 0)
        throw EqmSocksFirewallError(Socks5ReplyText(Octet(reply, 1)), Octet(reply, 1));
      uint8_t addressType = Octet(reply, 3);
      if (addressType != 1 && addressType != 4)
        throw EqmSocksFirewallError("SOCKS error: Address type not supported", addressType);
      if (addressType == 4 && replySize_ < 22) {
        replySize_ = 22;
        SetPendingAction(TqmPendingAction::paRead);
        return false;
      }
      Granted();
      return true;
    }
  }
}

}  // namespace qm
