/*
 * Drives reads and writes of a TCP connection through its network stream. The stream can ask for
 * traffic of its own through PendingAction (a handshake, for one), and ReadData and WriteData keep
 * serving those requests until none is left. Reads wait for read or close events on the socket.
 * Writes wait for writability and mark readable data as ReadPending, which the next ReadStep
 * consumes first. Opening a client connection creates the socket, waits for the connect, then
 * FinishOpen activates it and lets the stream finish its setup. readAll_ is off while a connection
 * opens or a session starts.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/qmSocket.h"
#include "text/qmScopeGuard.h"

namespace qm {

// peerClosed_ is set by ReadLoop when a close event arrives without an error.
bool TqmTcpConnection::IsPeerClosed() { return peerClosed_ || TqmConnection::IsPeerClosed(); }

// Reactivation clears the peer-closed flag, so a reopened connection does not look closed.
void TqmTcpConnection::SetActive(bool value) {
  TqmSyncConnection::SetActive(value);
  if (value) peerClosed_ = false;
}

// Runs at most one pending action, with no caller stream, so only the stream's own traffic flows.
void TqmTcpConnection::DispatchPendingAction() {
  switch (NetworkStream().PendingAction()) {
    case TqmPendingAction::paRead:
      ReadData(nullptr);
      break;
    case TqmPendingAction::paWrite:
      WriteData(nullptr);
      break;
    case TqmPendingAction::paNone:
      break;
  }
}

// target receives data from every read step in the loop. Writes the stream asks for in between
// carry no caller data.
void TqmTcpConnection::ReadData(TqmStream* target) {
  ReadStep(target);
  for (;;) {
    switch (NetworkStream().PendingAction()) {
      case TqmPendingAction::paWrite:
        WriteData(nullptr);
        break;
      case TqmPendingAction::paRead:
        ReadStep(target);
        break;
      case TqmPendingAction::paNone:
        return;
    }
  }
}

// Mirror of ReadData: the source is written in the first step only, and later steps serve the
// stream.
void TqmTcpConnection::WriteData(TqmStream* source) {
  WriteStep(source);
  for (;;) {
    switch (NetworkStream().PendingAction()) {
      case TqmPendingAction::paRead:
        ReadData(nullptr);
        break;
      case TqmPendingAction::paWrite:
        WriteStep(nullptr);
        break;
      case TqmPendingAction::paNone:
        return;
    }
  }
}

// The guard has no kOnFailure, so it runs on every exit, errors included.
void TqmTcpConnection::ReadStep(TqmStream* target) {
  CheckAborted();
  ResetTimer();
  // A stream that still holds data read before the peer's close (a TLS
  // stream that read the server's last bytes while finishing its handshake)
  // keeps the connection open until a read has handed that data out.
  const TqmScopeGuard closeIfPeerClosed([this] {
    if (IsPeerClosed() && !keepOpenOnPeerClose_ &&
        !(HasNetworkStream() && NetworkStream().ReadPending()))
      Close(false);
  });
  TqmNetworkStream& stream = NetworkStream();
  // ReadPending data was seen while a write waited; it is read without waiting on the socket. The
  // step returns after it unless readAll_ is set and the link is still up.
  if (stream.ReadPending()) {
    stream.SetReadPending(false);
    stream.Read(target);
    // A read that closed the connection also drops the pending action, which ends the caller's
    // dispatch loop.
    if (!Active()) stream.ClearPendingAction();
    if (stream.LinkClosed() || !readAll_ || !Active()) return;
  }
  ReadLoop(target);
}

// With readAll_ false it returns after the first read. Otherwise it keeps reading, resetting the
// timer each time, until the peer closes or the stream stops. When read and close come together,
// the read still runs before the return.
void TqmTcpConnection::ReadLoop(TqmStream* target) {
  TqmNetworkStream& stream = NetworkStream();
  for (;;) {
    // An inactive connection is reported as ENOTSOCK.
    if (!Active()) RaiseSystemSocketError(ENOTSOCK);
    if (stream.LinkClosed()) return;
    int error = 0;
    int events = WaitForSocket(neRead | neClose, error);
    if (events & neClose) {
      if (error) RaiseSystemSocketError(error);
      peerClosed_ = true;
    }
    if (events & neRead) {
      if (error) RaiseSystemSocketError(error);
      stream.Read(target);
      if (!readAll_) return;
      ResetTimer();
    }
    if (peerClosed_ || stream.IsStopped()) return;
  }
}

// stream.Write returns true once the source is fully written; until then the loop waits for the
// socket.
void TqmTcpConnection::WriteStep(TqmStream* source) {
  CheckAborted();
  ResetTimer();
  if (!Active()) RaiseSystemSocketError(ENOTSOCK);
  TqmNetworkStream& stream = NetworkStream();
  if (stream.LinkClosed()) {
    Close(false);
    return;
  }
  // A write that fails on a closed link leaves no socket behind.
  const TqmScopeGuard closeOnFailure(kOnFailure, [this, &stream] {
    if (stream.LinkClosed()) Close(false);
  });
  {
    bool done = stream.Write(source);
    while (!done) {
      int error = 0;
      // Readable data is noted once; poll would report it again and again.
      int interest = neWrite | neClose | (stream.ReadPending() ? 0 : neRead);
      int events = WaitForSocket(interest, error);
      if (error) RaiseSystemSocketError(error);
      // Readable data is only marked here; a later ReadStep reads it.
      if (events & neRead) stream.SetReadPending(true);
      // A close while writing ends the write quietly: the connection is closed and no error is
      // raised.
      if (events & neClose) {
        Close(false);
        return;
      }
      if (events & neWrite) {
        ResetTimer();
        done = stream.Write(source);
      }
      if (stream.LinkClosed()) {
        Close(false);
        return;
      }
      // A stopped stream ends the wait with the write unfinished.
      if (stream.IsStopped()) return;
    }
  }
}

// The connection is set active before dispatch because the handshake reads and writes check
// Active. It is checked again afterwards because that traffic may have closed it.
void TqmTcpConnection::FinishOpen() {
  CheckAborted();
  SetActive(true);
  DispatchPendingAction();
  if (!Active()) RaiseSocketError(secNotActive);
  NetworkStream().Connected();
  NetworkStream().StreamReady();
}

// Runs on a connection that is already active (a proxy's shared one). TemporaryValue restores
// readAll_ on every exit.
void TqmTcpConnection::StartStreamSession() {
  if (!Active()) RaiseSocketError(secNotActive);
  const auto readAll = TemporaryValue(readAll_, false);
  NetworkStream().BeforeConnect();
  if (Aborted()) {
    Close(false);
    RaiseSocketError(secAborted);
  }
  DispatchPendingAction();
  NetworkStream().StreamReady();
}

void TqmTcpClientConnection::Open(std::string_view address, int port) {
  auto peer = TqmIPAddress::ParseAddress(address);
  NetworkStream();
  // readAll_ is off so reads during the connect and handshake return after one read.
  const auto readAll = TemporaryValue(readAll_, false);
  // A failed open leaves no socket behind.
  const TqmScopeGuard closeOnFailure(kOnFailure, [this] { Close(false); });
  Connect(*peer, port);
}

void TqmTcpClientConnection::Connect(const TqmIPAddress& peer, int port) {
  TqmNetworkStream& stream = NetworkStream();
  CreateSocket(peer.Family(), SOCK_STREAM, IPPROTO_TCP);
  SelectEvents(neConnect);
  BindLocal(peer.Family());
  // A false return means the connect is pending. The wait uses connectTimeOut_, or TimeOut() when
  // it is 0: for example 0 and 60000 give 60000. The loop repeats until a connect event comes.
  if (!stream.Connect(peer, port)) {
    ResetTimer();
    int timeOut = connectTimeOut_ != 0 ? connectTimeOut_ : TimeOut();
    for (;;) {
      int error = 0;
      if (WaitForSocket(neConnect, timeOut, error) & neConnect) {
        if (error) RaiseSystemSocketError(error);
        break;
      }
    }
  }
  // Once connected, the socket watches for data and close events instead of the connect.
  SelectEvents(neRead | neWrite | neClose);
  FinishOpen();
}

}  // namespace qm
