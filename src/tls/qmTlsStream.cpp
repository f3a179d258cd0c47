#include "tls/qmTlsStream.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace qm {

namespace {

// A record's header and authentication tag around its data.
constexpr int cRecordOverhead = 5 + 8 + 16;
// At most this much is sealed before it is sent: it always fits the
// session's output buffer.
constexpr size_t cMaxSealChunk = 64 * 1024;
// Raw bytes asked of the socket at least, whatever the batch size.
constexpr size_t cMinRawRead = 64 * 1024;
// One opened record at most.
constexpr size_t cOpenChunk = 16 * 1024;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

bool IsBrokenLink(int error) {
  return error == ENETDOWN || error == ENETUNREACH || error == ENETRESET || error == ECONNABORTED ||
         error == ECONNRESET || error == EPIPE;
}

}  // namespace

TqmTlsNetworkStream::TqmTlsNetworkStream(TqmTlsOptions options) : options_(std::move(options)) {}

TqmTlsNetworkStream::~TqmTlsNetworkStream() = default;

std::shared_ptr<TqmTlsClientSspi> TqmTlsNetworkStream::Security() {
  std::lock_guard lock(lock_);
  return security_;
}

int TqmTlsNetworkStream::GetReadBatchSize() { return GetBatchSize() + cRecordOverhead; }

int TqmTlsNetworkStream::GetWriteBatchSize() { return GetBatchSize() + cRecordOverhead; }

void TqmTlsNetworkStream::BeforeConnect() {
  auto security = std::make_shared<TqmTlsClientSspi>(options_);
  {
    std::lock_guard lock(lock_);
    security_ = std::move(security);
  }
  handshakePending_ = true;
  endSeen_ = false;
  state_ = TqmTlsState::tsTokenReady;
  SetPendingAction(TqmPendingAction::paWrite);
}

void TqmTlsNetworkStream::Close(bool notifyPeer) {
  TqmNetworkStream::Close(notifyPeer);
  std::shared_ptr<TqmTlsClientSspi> security;
  {
    std::lock_guard lock(lock_);
    security = std::move(security_);
  }
  if (security && notifyPeer && security->Established() && state_ != TqmTlsState::tsPeerClosed) {
    // One attempt, never a wait: a peer that does not take close_notify
    // must not hold up the close.
    try {
      security->Shutdown();
      state_ = TqmTlsState::tsCloseToken;
      Flush(*security);
    } catch (const EqmSocketError&) {
    } catch (const EqmSSPIError&) {
    }
  }
  handshakePending_ = false;
  endSeen_ = false;
  state_ = TqmTlsState::tsEstablished;
  readPending_ = false;
}

long TqmTlsNetworkStream::Receive(TqmTlsClientSspi& security) {
  char* space = nullptr;
  size_t size = security.InputSpace(&space);
  if (size == 0) return -1;
  // Raw record bytes are taken as they come, at least a few records at a
  // time: fewer receive calls, and the batch size still bounds what is
  // handed out.
  size = std::min<size_t>(size, std::max<size_t>(GetReadBatchSize(), cMinRawRead));
  ssize_t received = ReadBuffer(space, size);
  if (received < 0) {
    int error = errno;
    if (WouldBlock(error)) return -1;
    if (IsBrokenLink(error)) linkClosed_ = true;
    RaiseSystemSocketError(error);
  }
  if (received > 0) security.CommitInput(space, static_cast<size_t>(received));
  return static_cast<long>(received);
}

bool TqmTlsNetworkStream::Flush(TqmTlsClientSspi& security) {
  const char* data = nullptr;
  while (size_t size = security.PendingOutput(&data)) {
    ssize_t sent = WriteBuffer(data, size);
    if (sent < 0) {
      int error = errno;
      if (WouldBlock(error)) return false;
      if (IsBrokenLink(error)) linkClosed_ = true;
      RaiseSystemSocketError(error);
    }
    security.ConsumeOutput(static_cast<size_t>(sent));
  }
  return true;
}

void TqmTlsNetworkStream::AskForCertificate(TqmTlsClientSspi& security) {
  state_ = TqmTlsState::tsClientCertificate;
  TqmCertificate* certificate = nullptr;
  TqmCertificateList chain;
  bool handled = false;
  if (OnGetCertificate) OnGetCertificate(certificate, chain, handled);
  if (!certificate)
    throw EqmSocketError(SspiErrorText(sspiQueryLocalCertificate), sspiQueryLocalCertificate);
  security.UseClientCertificate(*certificate, chain);
}

void TqmTlsNetworkStream::VerifyServer(TqmTlsClientSspi& security) {
  const TqmCertificate* certificate = security.ServerCertificate();
  if (!certificate) RaiseSSPIError(sspiAuthenticateServer, sspiAuthenticateServer);
  int status = security.VerifyStatus();
  std::string text = VerifyStatusText(status);
  bool verified = status == 0;
  if (OnVerifyServer) OnVerifyServer(*certificate, text, status, verified);
  if (verified) return;
  // A good chain refused by the application has no check text of its own.
  if (status == 0)
    throw EqmSocketError(SspiErrorText(sspiAuthenticateServer), sspiAuthenticateServer);
  throw EqmSocketError(text, status);
}

void TqmTlsNetworkStream::Negotiate(TqmTlsClientSspi& security) {
  handshakePending_ = false;
  TqmHandshakeResult result = security.Handshake();
  if (result == TqmHandshakeResult::hrNeedCertificate) {
    AskForCertificate(security);
    result = security.Handshake();
    if (result == TqmHandshakeResult::hrNeedCertificate)
      throw EqmSocketError(SspiErrorText(sspiQueryLocalCertificate), sspiQueryLocalCertificate);
  }
  switch (result) {
    case TqmHandshakeResult::hrDone:
    case TqmHandshakeResult::hrDoneWithData:
      // Checked before the last handshake bytes go out and before any
      // application byte is opened.
      VerifyServer(security);
      state_ = result == TqmHandshakeResult::hrDone ? TqmTlsState::tsEstablished
                                                    : TqmTlsState::tsEstablishedWithData;
      break;
    case TqmHandshakeResult::hrSendToken:
      state_ = TqmTlsState::tsTokenReady;
      break;
    default:
      state_ = TqmTlsState::tsHandshakeIncomplete;
      break;
  }
}

int64_t TqmTlsNetworkStream::RoomBeforeLimit() {
  int64_t limit = RequireConnection().BytesToProceed();
  if (limit < 0) return INT64_MAX;
  return std::max<int64_t>(0, limit - bytesMoved_);
}

TqmTlsNetworkStream::TqmDecryptEnd TqmTlsNetworkStream::Decrypt(TqmTlsClientSspi& security,
                                                                TqmStream& target) {
  if (work_.size() < cOpenChunk) work_.resize(cOpenChunk);
  for (;;) {
    int64_t room = RoomBeforeLimit();
    if (room == 0 || RequireConnection().Aborted()) return TqmDecryptEnd::deStopped;
    size_t want = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(cOpenChunk)));
    long opened = 0;
    try {
      opened = security.Decrypt(work_.data(), want);
    } catch (const EqmSocketError& error) {
      // A record cut by the end of the connection ends the link as a reset
      // does, whether or not the socket has reported the close yet: the
      // connection closes with the error instead of staying active.
      if (IsBrokenLink(error.ErrorCode())) linkClosed_ = readEnded_ = true;
      throw;
    }
    if (opened > 0) {
      target.Seek(0, TqmSeekOrigin::soEnd);
      target.Write(work_.data(), static_cast<size_t>(opened));
      UpdateProgress(opened);
      continue;
    }
    if (opened == 0) {
      state_ = security.HasBufferedInput() ? TqmTlsState::tsRecordIncomplete
                                           : TqmTlsState::tsEstablished;
      return TqmDecryptEnd::deNeedInput;
    }
    // The server closed the TLS channel: the connection closes after this read.
    state_ = TqmTlsState::tsPeerClosed;
    linkClosed_ = true;
    readEnded_ = true;
    return TqmDecryptEnd::deClosed;
  }
}

void TqmTlsNetworkStream::RequestNextAction(TqmTlsClientSspi& security) {
  const char* data = nullptr;
  if (security.PendingOutput(&data) > 0) {
    SetPendingAction(TqmPendingAction::paWrite);
  } else if (!security.Established()) {
    state_ = TqmTlsState::tsWaitReply;
    SetPendingAction(TqmPendingAction::paRead);
  }
}

bool TqmTlsNetworkStream::Read(TqmStream* target) {
  ClearPendingAction();
  readEnded_ = false;
  std::shared_ptr<TqmTlsClientSspi> security = Security();
  if (!security) return true;
  bool wouldBlock = false;
  TqmDecryptEnd end = TqmDecryptEnd::deStopped;
  while (state_ != TqmTlsState::tsPeerClosed) {
    long received = endSeen_ ? 0 : Receive(*security);
    if (received == 0) {
      endSeen_ = true;
      security->InputEnded();
    }
    if (handshakePending_ || !security->Established()) Negotiate(*security);
    // A read without a target only drives the handshake: application data
    // stays in the session until a reader asks for it.
    if (!target && security->Established()) break;
    if (security->Established()) end = Decrypt(*security, *target);
    if (received < 0) {
      wouldBlock = true;
      break;
    }
    if (received == 0 || end == TqmDecryptEnd::deStopped) break;
  }
  // The end of the connection counts only once everything before it has
  // been handed out; until then the next read takes the rest without
  // waiting for the socket.
  bool moreToHandOut = end == TqmDecryptEnd::deStopped && state_ != TqmTlsState::tsPeerClosed &&
                       security->Established() && (security->HasBufferedInput() || endSeen_);
  if (moreToHandOut)
    readPending_ = true;
  else if (endSeen_ && !security->Established())
    linkClosed_ = readEnded_ = true;
  if (!linkClosed_ && !Flush(*security)) SetPendingAction(TqmPendingAction::paWrite);
  RequestNextAction(*security);
  return !wouldBlock;
}

bool TqmTlsNetworkStream::Write(TqmStream* source) {
  ClearPendingAction();
  std::shared_ptr<TqmTlsClientSspi> security = Security();
  if (!security) RaiseSocketError(secNotActive);
  if (!Flush(*security)) return false;
  if (handshakePending_) {
    Negotiate(*security);
    if (!Flush(*security)) return false;
  }
  if (!source || source->Position() >= source->Size()) {
    RequestNextAction(*security);
    return true;
  }
  // Application data never goes out before the server has been checked.
  if (!security->Established()) RaiseSocketError(secNotActive);
  if (work_.size() < cMaxSealChunk) work_.resize(cMaxSealChunk);
  while (source->Position() < source->Size() && !IsStopped()) {
    size_t chunk = std::min<size_t>(static_cast<size_t>(GetBatchSize()), cMaxSealChunk);
    chunk = source->Read(work_.data(), chunk);
    if (chunk == 0) break;
    security->Encrypt(work_.data(), chunk);
    UpdateProgress(static_cast<int64_t>(chunk));
    // Sealed bytes that did not go out stay in the session and are sent
    // first when the connection calls again.
    if (!Flush(*security)) return false;
  }
  return true;
}

}  // namespace qm
