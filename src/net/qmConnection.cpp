/*
 * Socket connections over POSIX. A base connection owns the socket and an optional network stream,
 * and closes the stream before the socket. A synchronous connection waits on the socket and on an
 * eventfd that Abort signals. A UDP connection exchanges datagrams with one peer through its
 * stream. Sockets are non-blocking, so every read and write loops on WaitForSocket until the
 * stream moves or stops.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/qmSocket.h"
#include "text/qmScopeGuard.h"
#include "text/qmUtils.h"

namespace qm {

// TqmConnection

TqmConnection::~TqmConnection() {
  // A destructor must not throw, so stream close errors are dropped; the socket is closed in any
  // case.
  try {
    Close(false);
  } catch (const EqmSocketError&) {
  }
  socket_.Close();
}

TqmNetworkStream& TqmConnection::NetworkStream() const {
  if (!stream_) RaiseSocketError(secNetworkStreamRequired);
  return *stream_;
}

void TqmConnection::SetNetworkStream(std::unique_ptr<TqmNetworkStream> stream) {
  // The new stream is handed the old one through Assign before the move releases the old one.
  if (stream && stream_) stream->Assign(*stream_);
  stream_ = std::move(stream);
  if (stream_) stream_->SetConnection(this);
}

void TqmConnection::SetLocal(const std::string& ip, int port) {
  localIP_ = ip;
  localPort_ = port;
}

void TqmConnection::SetRemote(const std::string& ip, int port) {
  remoteIP_ = ip;
  remotePort_ = port;
}

void TqmConnection::DoProgress(int64_t bytesProceed, int64_t totalBytes) {
  if (OnProgress) OnProgress(*this, bytesProceed, totalBytes);
}

void TqmConnection::DoReady() {
  if (OnReady) OnReady(*this);
}

void TqmConnection::Close(bool notifyPeer) {
  {
    // If closing the stream raises, the guard still closes the socket.
    const TqmScopeGuard closeOnFailure(kOnFailure, [this] { CloseSocket(); });
    CloseStream(notifyPeer);
  }
  // A stream that must still exchange a closing message keeps the socket.
  bool exchangePending =
      notifyPeer && active_ && stream_ && stream_->PendingAction() != TqmPendingAction::paNone;
  if (!exchangePending) CloseSocket();
}

void TqmConnection::CloseSocket() {
  if (active_ && stream_) stream_->BeforeCloseSocket();
  SetActive(false);
  socket_.Close();
}

// Nothing is dispatched on a connection that is not active: a pending
// action there could only fail.
void TqmConnection::CloseStream(bool notifyPeer) {
  if (!active_ || !stream_) return;
  stream_->Close(notifyPeer);
  if (notifyPeer) DispatchPendingAction();
}

void TqmConnection::CheckAborted() const {
  if (aborted_) RaiseSocketError(secAborted);
}

void TqmConnection::InitProgress(int64_t total, int64_t start) {
  // Progress starts at start: InitProgress(1000, 500) then UpdateProgress(100) reports 600 of
  // 1000.
  bytesProceed_ = start;
  if (stream_) stream_->InitProgress();
  totalBytes_ = total;
}

void TqmConnection::UpdateProgress(int64_t count) {
  bytesProceed_ += count;
  DoProgress(bytesProceed_, totalBytes_);
}

void TqmConnection::WriteText(std::string_view text) {
  TqmReadOnlyStream source(text);
  WriteData(&source);
}

void TqmConnection::CreateSocket(int family, int type, int protocol) {
  aborted_ = false;
  // Non-blocking from the start, so connects, reads and writes all wait through WaitForSocket.
  int handle = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (handle < 0) RaiseLastSocketError();
  socket_.SetHandle(handle, family);
}

// TqmSyncConnection

TqmSyncConnection::TqmSyncConnection() : abortEvent_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // The eventfd is the abort handle each wait watches, so Abort can wake a blocked wait.
  if (abortEvent_.Get() < 0) RaiseLastSocketError();
}

void TqmSyncConnection::Abort() {
  TqmConnection::Abort();
  uint64_t one = 1;
  // Writing 1 makes the eventfd readable and wakes the wait; a failed write is ignored.
  [[maybe_unused]] auto written = ::write(abortEvent_.Get(), &one, sizeof one);
}

void TqmSyncConnection::ResetAbort() {
  aborted_ = false;
  uint64_t value;
  // Reads until the non-blocking eventfd would block, so it no longer reads as signalled.
  while (::read(abortEvent_.Get(), &value, sizeof value) > 0) {
  }
}

void TqmSyncConnection::CreateSocket(int family, int type, int protocol) {
  // A stale abort from an earlier operation must not end the next wait.
  ResetAbort();
  TqmConnection::CreateSocket(family, type, protocol);
}

void TqmSyncConnection::BindLocal(int family) {
  std::string binding = Trim(localBinding_);
  if (binding.empty()) return;
  auto address = TqmIPAddress::CreateBindAddress(binding, family);
  NetworkStream().Bind(*address, 0);
}

int TqmSyncConnection::WaitForSocket(int interest, int timeOut, int& errorCode) {
  errorCode = 0;
  // Only selected events are waited for: with neRead|neWrite selected, asking neRead|neConnect
  // polls POLLIN alone.
  int mask = interest & SelectedEvents();
  short events = 0;
  if (mask & neRead) events |= POLLIN;
  if (mask & (neWrite | neConnect)) events |= POLLOUT;
  if (mask & neClose) events |= POLLRDHUP;
  short seen = WaitForEvents(Socket().Handle(), events, AbortHandle(), startTick_, timeOut,
                             !DisableGuiProcessing());
  // A close from the idle hook also wakes the wait: the connection is gone.
  if (!seen) RaiseSocketError(Active() ? secAborted : secNotActive);
  if (seen & POLLNVAL) RaiseSystemSocketError(ENOTSOCK);
  // A finished non-blocking connect reports its outcome in SO_ERROR, so it is read after every
  // connect wait as well as on errors.
  if ((seen & POLLERR) || (mask & neConnect)) {
    socklen_t length = sizeof errorCode;
    ::getsockopt(Socket().Handle(), SOL_SOCKET, SO_ERROR, &errorCode, &length);
  }
  int result = 0;
  if (seen & POLLIN) result |= neRead;
  // POLLOUT counts as whichever of neWrite and neConnect was asked for.
  if (seen & POLLOUT) result |= mask & (neWrite | neConnect);
  if (seen & (POLLRDHUP | POLLHUP)) result |= mask & neClose;
  // An error alone is reported through the event that carries errors.
  if ((seen & (POLLERR | POLLHUP)) && !result) result = mask & (neConnect | neClose | neRead);
  return result;
}

// TqmUdpConnection

void TqmUdpConnection::WriteData(TqmStream* source) {
  CheckAborted();
  ResetTimer();
  if (!Active()) RaiseSystemSocketError(ENOTSOCK);
  TqmNetworkStream& stream = NetworkStream();
  if (!peer_) RaiseSocketError(secNotActive);
  // WriteTo returns false while the datagram cannot go yet: wait until writable, then retry.
  while (!stream.WriteTo(source, *peer_, peer_->Port())) {
    for (;;) {
      if (stream.IsStopped()) return;
      int error = 0;
      // neRead is asked for only until a read is noted, so readable data does not wake the loop
      // repeatedly; the next ReadData takes it without waiting.
      int events = WaitForSocket(neWrite | (stream.ReadPending() ? 0 : neRead), error);
      if (error) RaiseSystemSocketError(error);
      if (events & neRead) stream.SetReadPending(true);
      if (events & neWrite) {
        ResetTimer();
        break;
      }
    }
  }
}

void TqmUdpConnection::ReadData(TqmStream* target) {
  CheckAborted();
  ResetTimer();
  if (!Active()) RaiseSystemSocketError(ENOTSOCK);
  TqmNetworkStream& stream = NetworkStream();
  TqmIPAddress6 sender;
  int senderPort = 0;
  // Without a noted read, ReadFrom is first tried only once a wait reports the socket readable.
  bool waiting = stream.ReadPending();
  stream.SetReadPending(false);
  for (;;) {
    if (waiting && stream.ReadFrom(target, sender, senderPort)) {
      stream.SetRemote(sender.ToString(), senderPort);
      return;
    }
    if (stream.IsStopped()) return;
    int error = 0;
    waiting = WaitForSocket(neRead, error) & neRead;
    if (error) RaiseSystemSocketError(error);
  }
}

void TqmUdpClientConnection::Open(std::string_view address, int port) {
  auto peer = TqmIPAddress::ParseAddress(address);
  peer->SetPort(port);
  // The socket must exist before BindLocal and before the stream is given the remote.
  CreateSocket(peer->Family(), SOCK_DGRAM, IPPROTO_UDP);
  BindLocal(peer->Family());
  TqmNetworkStream& stream = NetworkStream();
  stream.SetRemote(peer->ToString(), port);
  peer_ = std::move(peer);
  // Both directions are selected before activation, since WaitForSocket masks out events that are
  // not selected.
  SelectEvents(neRead | neWrite);
  SetActive(true);
  stream.StreamReady();
}

}  // namespace qm
