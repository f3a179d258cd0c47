/*
 * Performs the socket system calls for a connection: connect, bind, listen and accept, batched
 * stream reads and writes, and single datagrams. The stream has no socket of its own. Each call
 * goes through RequireConnection to the owning connection for the handle, batch size, transfer
 * limit, rate, abort state and progress. Transfers return false when the socket would block,
 * leaving the connection to wait and call again. On other errors they mark broken links and raise.
 * Local and remote ends are kept as text and port and copied to the connection whenever they are
 * set.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/qmSocket.h"

namespace qm {

namespace {

// sockaddr_storage is large enough for either family, so one type serves IPv4 and IPv6 copies.
struct TqmSockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
  sockaddr* Get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// A copy of address with port set, leaving the caller's object alone.
TqmSockAddr WithPort(const TqmIPAddress& address, int port) {
  // The port is range-checked before the address, so an out-of-range port raises secInvalidPort
  // even for an empty address.
  const uint16_t networkPort = htons(CheckedPort(port));
  if (!address.Address()) RaiseSocketError(secInvalidHostAddress);
  TqmSockAddr result;
  result.length = address.AddressLength();
  // Only AddressLength octets are copied; the rest of storage stays zero.
  std::memcpy(&result.storage, address.Address(), result.length);
  if (address.Family() == AF_INET)
    reinterpret_cast<sockaddr_in*>(&result.storage)->sin_port = networkPort;
  else if (address.Family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&result.storage)->sin6_port = networkPort;
  else
    RaiseSocketError(secInvalidHostAddress);
  return result;
}

std::string AddressText(const sockaddr* address, int& port) {
  // Any family other than AF_INET6 is read as sockaddr_in.
  if (address->sa_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    port = ntohs(v6->sin6_port);
    return FormatIPv6(v6->sin6_addr.s6_addr);
  }
  auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  port = ntohs(v4->sin_port);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return text;
}

// EINTR is treated like would-block: the transfer returns false and the connection's wait loop
// calls again.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The link is gone: the next read or write closes the connection.
bool IsBrokenLink(int error) {
  return error == ENETDOWN || error == ENETUNREACH || error == ENETRESET || error == ECONNABORTED ||
         error == ECONNRESET || error == EPIPE;
}

}  // namespace

TqmConnection& TqmNetworkStream::RequireConnection() const {
  // A stream is always used through the connection that owns it.
  if (!connection_) RaiseSocketError(secNotActive);
  return *connection_;
}

int TqmNetworkStream::Handle() const { return RequireConnection().Socket().Handle(); }

// Example: BatchSize 8192, BytesToProceed 10000 and 6000 octets already moved give 4000. At or
// past the limit the full batch is kept, and IsStopped ends the transfer after that call.
int TqmNetworkStream::GetBatchSize() {
  TqmConnection& connection = RequireConnection();
  int size = connection.BatchSize();
  if (size < 1) RaiseSocketError(secInvalidBatchSize);
  int64_t limit = connection.BytesToProceed();
  if (limit >= 0 && bytesMoved_ < limit)
    size = static_cast<int>(std::min<int64_t>(size, limit - bytesMoved_));
  return size;
}

void TqmNetworkStream::Assign(const TqmNetworkStream& source) {
  // Copies through the setters, so the connection's record of both ends is updated as well as this
  // stream's.
  SetRemote(source.remoteIP_, source.remotePort_);
  SetLocal(source.localIP_, source.localPort_);
  readPending_ = source.readPending_;
}

void TqmNetworkStream::SetLocal(const std::string& ip, int port) {
  localIP_ = ip;
  localPort_ = port;
  if (connection_) connection_->SetLocal(ip, port);
}

void TqmNetworkStream::SetRemote(const std::string& ip, int port) {
  remoteIP_ = ip;
  remotePort_ = port;
  if (connection_) connection_->SetRemote(ip, port);
}

void TqmNetworkStream::UpdateLocalEnd() {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(Handle(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    RaiseLastSocketError();
  int port = 0;
  std::string ip = AddressText(reinterpret_cast<sockaddr*>(&local), port);
  SetLocal(ip, port);
}

bool TqmNetworkStream::Connect(const TqmIPAddress& address, int port) {
  // Flags left from an earlier conversation are cleared before the hook, so a stream's
  // BeforeConnect may set a fresh pending action.
  linkClosed_ = false;
  pendingAction_ = TqmPendingAction::paNone;
  BeforeConnect();
  TqmSockAddr peer = WithPort(address, port);
  bool connected = ::connect(Handle(), peer.Get(), peer.length) == 0;
  // On a non-blocking socket, EINPROGRESS means the connect continues; false is returned and
  // completion is left to the caller.
  if (!connected && errno != EINPROGRESS && !WouldBlock(errno)) RaiseLastSocketError();
  // The remote end is recorded even while the connect is still in progress.
  SetRemote(address.ToString(), port);
  return connected;
}

// The local port is only known once the connect has bound the socket, so it is read here.
void TqmNetworkStream::Connected() { UpdateLocalEnd(); }

void TqmNetworkStream::Bind(const TqmIPAddress& address, int port) {
  TqmSockAddr local = WithPort(address, port);
  if (::bind(Handle(), local.Get(), local.length) != 0) RaiseLastSocketError();
}

void TqmNetworkStream::BindPortRange(const TqmIPAddress& address, int firstPort, int lastPort) {
  // Port 0, which would let the system choose, is refused here, along with a reversed range.
  if (firstPort < 1 || lastPort < firstPort) RaiseSocketError(secInvalidPort);
  for (int port = firstPort;; ++port) {
    TqmSockAddr local = WithPort(address, port);
    if (::bind(Handle(), local.Get(), local.length) == 0) return;
    int error = errno;
    // A busy or forbidden port moves on to the next; any other error, or a failure on the last
    // port, raises. Example: the range 5000..5002 with all three busy raises EADDRINUSE from 5002.
    if ((error != EADDRINUSE && error != EACCES) || port >= lastPort) RaiseSystemSocketError(error);
  }
}

void TqmNetworkStream::SetBroadcast() {
  // IPv6 has no broadcast, so an AF_INET6 socket is refused.
  if (RequireConnection().Socket().Family() == AF_INET6) RaiseSocketError(secInvalidAddressFamily);
  int on = 1;
  if (::setsockopt(Handle(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) RaiseLastSocketError();
}

void TqmNetworkStream::Listen() {
  linkClosed_ = false;
  pendingAction_ = TqmPendingAction::paNone;
  // A backlog of one matches Accept, which replaces the listening socket with the single accepted
  // one.
  if (::listen(Handle(), 1) != 0) RaiseLastSocketError();
  // getsockname after listen reports the port the system assigned when the socket was bound to 0.
  UpdateLocalEnd();
}

void TqmNetworkStream::Accept() {
  linkClosed_ = false;
  pendingAction_ = TqmPendingAction::paNone;
  BeforeAccept();
  TqmConnection& connection = RequireConnection();
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // accept4 makes the new socket non-blocking and close-on-exec in the same call, as the stream's
  // would-block handling expects.
  int accepted = ::accept4(connection.Socket().Handle(), reinterpret_cast<sockaddr*>(&peer),
                           &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted < 0) RaiseLastSocketError();
  // One conversation per listening socket: the accepted one replaces it.
  connection.Socket().SetHandle(accepted, connection.Socket().Family());
  int port = 0;
  std::string ip = AddressText(reinterpret_cast<sockaddr*>(&peer), port);
  SetRemote(ip, port);
}

void TqmNetworkStream::Accepted() { UpdateLocalEnd(); }

// The plain stream has no closing message to send, so it only drops any pending action.
void TqmNetworkStream::Close(bool) { pendingAction_ = TqmPendingAction::paNone; }

void TqmNetworkStream::StreamReady() { RequireConnection().DoReady(); }

bool TqmNetworkStream::Read(TqmStream* target) {
  pendingAction_ = TqmPendingAction::paNone;
  readEnded_ = false;
  // A null target leaves the socket untouched and reports done.
  if (!target) return true;
  for (;;) {
    // The loop reads batch by batch until the socket would block, the peer closes, the connection
    // is aborted or BytesToProceed is reached. Data appended in earlier rounds stays in target
    // even when the last round returns false.
    size_t size = GetReadBatchSize();
    if (buffer_.size() < size) buffer_.resize(size);
    ssize_t received = ReadBuffer(buffer_.data(), size);
    if (received < 0) {
      int error = errno;
      if (WouldBlock(error)) return false;
      if (IsBrokenLink(error)) linkClosed_ = true;
      RaiseSystemSocketError(error);
    }
    // A zero-octet receive is the peer's orderly shutdown: the link is marked closed and the read
    // counts as finished.
    if (received == 0) {
      linkClosed_ = true;
      readEnded_ = true;
      return true;
    }
    // The target is seeked to its end before every write, so data is appended even if its position
    // moved between rounds.
    target->Seek(0, TqmSeekOrigin::soEnd);
    target->Write(buffer_.data(), received);
    UpdateProgress(received);
    if (IsStopped()) return true;
  }
}

bool TqmNetworkStream::Write(TqmStream* source) {
  // An empty or fully sent source clears the pending action and reports done without touching the
  // socket.
  if (!source || source->Position() >= source->Size()) {
    pendingAction_ = TqmPendingAction::paNone;
    return true;
  }
  return WriteCount(source, -1);
}

bool TqmNetworkStream::WriteCount(TqmStream* source, int64_t count) {
  pendingAction_ = TqmPendingAction::paNone;
  if (count == 0 || !source) return true;
  int64_t left = source->Size() - source->Position();
  if (left <= 0) return true;
  // A negative count means everything from the current position. Example: size 100, position 40
  // and count 100 are cut to 60.
  if (count < 0 || count > left) count = left;
  while (count > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(GetWriteBatchSize(), count));
    if (buffer_.size() < chunk) buffer_.resize(chunk);
    int64_t start = source->Position();
    chunk = source->Read(buffer_.data(), chunk);
    // A source that yields nothing ends the loop as done.
    if (chunk == 0) return true;
    ssize_t sent = WriteBuffer(buffer_.data(), chunk);
    if (sent < 0) {
      int error = errno;
      // Rewinds to where this chunk started so a retry resends it.
      source->SetPosition(start);
      if (WouldBlock(error)) return false;
      if (IsBrokenLink(error)) linkClosed_ = true;
      RaiseSystemSocketError(error);
    }
    // After a partial send the source is put back to the first unsent octet, and the next round
    // reads from there.
    if (static_cast<size_t>(sent) < chunk) source->SetPosition(start + sent);
    count -= sent;
    UpdateProgress(sent);
    if (IsStopped()) return true;
  }
  return true;
}

bool TqmNetworkStream::ReadFrom(TqmStream* target, TqmIPAddress& address, int& port) {
  size_t size = GetReadBatchSize();
  if (buffer_.size() < size) buffer_.resize(size);
  sockaddr_storage sender{};
  socklen_t length = sizeof sender;
  ssize_t received =
      ::recvfrom(Handle(), buffer_.data(), size, 0, reinterpret_cast<sockaddr*>(&sender), &length);
  // errno is kept before Throttle, whose pause may overwrite it.
  int error = errno;
  if (received > 0) Throttle(size);
  if (received < 0) {
    if (WouldBlock(error)) return false;
    RaiseSystemSocketError(error);
  }
  // A null target still consumes the datagram; only its sender is kept.
  if (target) {
    target->Seek(0, TqmSeekOrigin::soEnd);
    target->Write(buffer_.data(), received);
  }
  // The sender is stored as parsed text in the caller's address object, and port receives its
  // port. An empty datagram also counts as received.
  address.Parse(AddressText(reinterpret_cast<sockaddr*>(&sender), port));
  UpdateProgress(received);
  return true;
}

bool TqmNetworkStream::WriteTo(TqmStream* source, const TqmIPAddress& address, int port) {
  if (!source) return true;
  TqmSockAddr peer = WithPort(address, port);
  size_t size = GetWriteBatchSize();
  if (buffer_.size() < size) buffer_.resize(size);
  int64_t start = source->Position();
  size = source->Read(buffer_.data(), size);
  // One sendto per call: at most one batch from the source goes out as a single datagram.
  ssize_t sent = ::sendto(Handle(), buffer_.data(), size, MSG_NOSIGNAL, peer.Get(), peer.length);
  int error = errno;
  if (sent > 0) Throttle(size);
  if (sent < 0) {
    source->SetPosition(start);
    if (WouldBlock(error)) return false;
    RaiseSystemSocketError(error);
  }
  // A short send leaves the source at the first unsent octet.
  if (static_cast<size_t>(sent) < size) source->SetPosition(start + sent);
  UpdateProgress(sent);
  return true;
}

ssize_t TqmNetworkStream::ReadBuffer(void* buffer, size_t size) {
  ssize_t received = ::recv(Handle(), buffer, size, 0);
  int error = errno;
  if (received > 0) Throttle(size);
  // errno is restored after Throttle so the caller's check sees the error from recv itself.
  errno = error;
  return received;
}

ssize_t TqmNetworkStream::WriteBuffer(const void* buffer, size_t size) {
  // MSG_NOSIGNAL: a send on a broken link must raise, not kill the process.
  ssize_t sent = ::send(Handle(), buffer, size, MSG_NOSIGNAL);
  int error = errno;
  if (sent > 0) Throttle(size);
  errno = error;
  return sent;
}

// Paused only after calls that moved data: a would-block call moved nothing.
void TqmNetworkStream::Throttle(size_t requested) {
  TqmConnection& connection = RequireConnection();
  if (connection.BitsPerSec() <= 0) return;
  // The pause is paced by the requested size. Example: 8192 octets at 64000 bits per second pause
  // 8192 * 8000 / 64000 = 1024 ms. A zero or negative BitsPerSec turns pacing off, and long pauses
  // are capped at INT32_MAX ms.
  int64_t ms = static_cast<int64_t>(requested) * 8000 / connection.BitsPerSec();
  PauseFor(static_cast<int>(std::min<int64_t>(ms, INT32_MAX)), connection.AbortHandle(),
           !connection.DisableGuiProcessing());
}

bool TqmNetworkStream::IsLimitReached() {
  int64_t limit = RequireConnection().BytesToProceed();
  // A negative limit never stops a transfer.
  return limit >= 0 && bytesMoved_ >= limit;
}

void TqmNetworkStream::UpdateProgress(int64_t count) {
  // The stream's own count drives IsLimitReached; the connection keeps its own running total.
  bytesMoved_ += count;
  RequireConnection().UpdateProgress(count);
}

void TqmNetworkStream::SetPendingAction(TqmPendingAction action) {
  if (pendingAction_ == TqmPendingAction::paNone) pendingAction_ = action;
}

// Read and WriteCount check this after each batch, so an abort or a reached limit ends their loop
// with what has moved so far.
bool TqmNetworkStream::IsStopped() { return RequireConnection().Aborted() || IsLimitReached(); }

}  // namespace qm
