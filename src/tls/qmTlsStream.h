#pragma once

// The TLS network stream: replaces the plain stream inside a connection and
// speaks TLS on the connection's socket. The handshake is driven through the
// connection's pending-action protocol: BeforeConnect (at connect for
// implicit TLS, at StartStreamSession for explicit TLS) asks for a write, the
// write sends the ClientHello and asks for a read, and so on until the
// session is established and the server checked. Only then does a single
// application byte reach the reader.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/qmSocket.h"
#include "tls/qmSspiTls.h"

namespace qm {

enum class TqmTlsState {
  tsEstablished = 0,
  tsTokenReady = 3,  // handshake bytes to send
  tsWaitReply = 4,   // waiting for the server's handshake reply
  tsHandshakeIncomplete = 5,
  tsCloseToken = 6,  // close_notify produced
  tsPeerClosed = 8,  // the server closed the TLS channel
  tsRecordIncomplete = 9,
  tsEstablishedWithData = 10,
  tsClientCertificate = 12,
};

class TqmTlsNetworkStream : public TqmNetworkStream {
 public:
  explicit TqmTlsNetworkStream(TqmTlsOptions options = {});
  ~TqmTlsNetworkStream() override;

  const TqmTlsOptions& Options() const { return options_; }
  TqmTlsOptions& Options() { return options_; }
  TqmTlsState State() const { return state_; }
  bool HandshakePending() const { return handshakePending_; }

  // Wired by the TLS client to its OnGetCertificate and OnVerifyServer.
  TqmGetCertificateCallback OnGetCertificate;
  TqmVerifyPeerCallback OnVerifyServer;

  // Starts a session: a new security object, the handshake pending, and a
  // write requested.
  void BeforeConnect() override;
  // Sends close_notify when notifyPeer and the session is established (a
  // failure to send it is ignored); releases the session.
  void Close(bool notifyPeer) override;
  bool Read(TqmStream* target) override;
  bool Write(TqmStream* source) override;
  int GetReadBatchSize() override;
  int GetWriteBatchSize() override;

 private:
  std::shared_ptr<TqmTlsClientSspi> Security();
  // Receives raw bytes into the session: count, 0 at the peer's end, -1 when
  // the socket would block or the session's input buffer is full.
  long Receive(TqmTlsClientSspi& security);
  // Sends pending output; false when the socket would block.
  bool Flush(TqmTlsClientSspi& security);
  void Negotiate(TqmTlsClientSspi& security);
  void AskForCertificate(TqmTlsClientSspi& security);
  void VerifyServer(TqmTlsClientSspi& security);
  enum class TqmDecryptEnd { deNeedInput, deStopped, deClosed };
  // Opens records into target until more input is needed, the read limit
  // or an abort stops it, or the server has closed the channel.
  TqmDecryptEnd Decrypt(TqmTlsClientSspi& security, TqmStream& target);
  int64_t RoomBeforeLimit();
  void RequestNextAction(TqmTlsClientSspi& security);

  TqmTlsOptions options_;
  // The security object is made, replaced and fetched under this lock, so a
  // close from another thread cannot free it under a running read or write.
  std::mutex lock_;
  std::shared_ptr<TqmTlsClientSspi> security_;
  bool handshakePending_ = false;
  // The socket reported the end of data (recv gave 0).
  bool endSeen_ = false;
  TqmTlsState state_ = TqmTlsState::tsEstablished;
  std::vector<char> work_;
};

}  // namespace qm
