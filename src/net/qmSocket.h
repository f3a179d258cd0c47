#pragma once

// A socket conversation is split in two: the connection owns the socket, the
// settings and the blocking logic (waits, time-outs, progress, when to read,
// write and close); the network stream makes the socket calls. A SOCKS stream
// or a TLS stream replaces the plain stream by subclassing it and wrapping the
// stream it replaces.
//
// The pending-action protocol: a stream that needs the connection to read or
// write next (a handshake message, a proxy reply) calls SetPendingAction; after
// each read or write step the TCP connection keeps running steps until the
// stream's PendingAction is paNone again. BeforeConnect, StreamReady and Close
// are the hooks where a stream starts a negotiation, hands over to the stream
// it wraps, or sends a closing message (Close with notifyPeer leaves the socket
// open while the stream still has an action pending).

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/qmIpAddress.h"
#include "net/qmSocketApi.h"
#include "text/qmStream.h"

namespace qm {

class TqmConnection;

enum class TqmPendingAction { paNone = 0, paRead = 1, paWrite = 2 };

// Network events a connection listens to (a mask, as SelectEvents takes it).
enum TqmNetworkEvent : int {
  neRead = 1,
  neWrite = 2,
  neConnect = 16,
  neClose = 32,
};

class TqmNetworkStream {
 public:
  TqmNetworkStream() = default;
  virtual ~TqmNetworkStream() = default;
  TqmNetworkStream(const TqmNetworkStream&) = delete;
  TqmNetworkStream& operator=(const TqmNetworkStream&) = delete;

  // The connection's BatchSize ("Invalid Batch Size", -4, below 1), lowered
  // to what is left before BytesToProceed.
  virtual int GetBatchSize();
  virtual void SetConnection(TqmConnection* connection) { connection_ = connection; }
  // Copies the ends and ReadPending from the stream being replaced.
  virtual void Assign(const TqmNetworkStream& source);
  // Starts a non-blocking connect; true when it completed at once.
  virtual bool Connect(const TqmIPAddress& address, int port);
  virtual void Connected();
  virtual void Bind(const TqmIPAddress& address, int port);
  virtual void BindPortRange(const TqmIPAddress& address, int firstPort, int lastPort);
  virtual void SetBroadcast();
  virtual void Listen();
  virtual void Accept();
  virtual void Accepted();
  virtual void Close(bool notifyPeer);
  virtual void BeforeCloseSocket() {}
  virtual void StreamReady();
  // Reads what is available into target (appended); false when the last call
  // would have blocked. A null target reads nothing (a wrapping stream reads
  // its own protocol data).
  virtual bool Read(TqmStream* target);
  // Sends source from its position; false when the socket would block (the
  // source is left at the first unsent octet).
  virtual bool Write(TqmStream* source);
  virtual bool WriteCount(TqmStream* source, int64_t count);
  // One datagram each; false when it would block.
  virtual bool ReadFrom(TqmStream* target, TqmIPAddress& address, int& port);
  virtual bool WriteTo(TqmStream* source, const TqmIPAddress& address, int port);
  // One receive or send call followed by the throttle pause; the call's
  // result (-1 with errno kept on failure).
  virtual ssize_t ReadBuffer(void* buffer, size_t size);
  virtual ssize_t WriteBuffer(const void* buffer, size_t size);
  virtual int GetReadBatchSize() { return GetBatchSize(); }
  virtual int GetWriteBatchSize() { return GetBatchSize(); }
  virtual bool IsLimitReached();
  virtual void InitProgress() { bytesMoved_ = 0; }
  virtual void UpdateProgress(int64_t count);
  virtual void BeforeConnect() {}
  virtual void BeforeAccept() {}

  // Only the first request counts until the action is carried out.
  void SetPendingAction(TqmPendingAction action);
  void ClearPendingAction() { pendingAction_ = TqmPendingAction::paNone; }
  TqmPendingAction PendingAction() const { return pendingAction_; }
  bool IsStopped();

  TqmConnection* Connection() const { return connection_; }
  const std::string& LocalIP() const { return localIP_; }
  int LocalPort() const { return localPort_; }
  const std::string& RemoteIP() const { return remoteIP_; }
  int RemotePort() const { return remotePort_; }
  // Setting an end also copies it to the connection.
  void SetLocal(const std::string& ip, int port);
  void SetRemote(const std::string& ip, int port);
  bool ReadPending() const { return readPending_; }
  void SetReadPending(bool value) { readPending_ = value; }
  bool LinkClosed() const { return linkClosed_; }
  bool ReadEnded() const { return readEnded_; }
  int64_t BytesMoved() const { return bytesMoved_; }

 protected:
  TqmConnection& RequireConnection() const;
  int Handle() const;
  void UpdateLocalEnd();
  void Throttle(size_t requested);

  TqmPendingAction pendingAction_ = TqmPendingAction::paNone;
  bool linkClosed_ = false;
  bool readEnded_ = false;
  bool readPending_ = false;
  int64_t bytesMoved_ = 0;

 private:
  TqmConnection* connection_ = nullptr;
  std::string localIP_, remoteIP_;
  int localPort_ = 0, remotePort_ = 0;
  std::vector<uint8_t> buffer_;
};

using TqmProgressEvent =
    std::function<void(TqmConnection& sender, int64_t bytesProceed, int64_t totalBytes)>;
using TqmConnectionEvent = std::function<void(TqmConnection& sender)>;

class TqmConnection {
 public:
  TqmConnection() = default;
  virtual ~TqmConnection();
  TqmConnection(const TqmConnection&) = delete;
  TqmConnection& operator=(const TqmConnection&) = delete;

  TqmSocket& Socket() { return socket_; }
  int BatchSize() const { return batchSize_; }
  void SetBatchSize(int value) { batchSize_ = value; }
  int BitsPerSec() const { return bitsPerSec_; }
  void SetBitsPerSec(int value) { bitsPerSec_ = value; }
  bool Aborted() const { return aborted_; }
  bool Active() const { return active_; }
  int64_t BytesProceed() const { return bytesProceed_; }
  int64_t TotalBytes() const { return totalBytes_; }
  // A transfer stops after this many octets; negative means no limit.
  int64_t BytesToProceed() const { return bytesToProceed_; }
  void SetBytesToProceed(int64_t value) { bytesToProceed_ = value; }
  const std::string& LocalIP() const { return localIP_; }
  int LocalPort() const { return localPort_; }
  const std::string& RemoteIP() const { return remoteIP_; }
  int RemotePort() const { return remotePort_; }
  void SetLocal(const std::string& ip, int port);
  void SetRemote(const std::string& ip, int port);
  bool UseIpV6() const { return useIpV6_; }
  void SetUseIpV6(bool value) { useIpV6_ = value; }
  bool DisableGuiProcessing() const { return disableGuiProcessing_; }
  void SetDisableGuiProcessing(bool value) { disableGuiProcessing_ = value; }

  // Raises "NetworkStream is required" (-5) when there is none.
  TqmNetworkStream& NetworkStream() const;
  bool HasNetworkStream() const { return stream_ != nullptr; }
  // The new stream takes over the old one's state (Assign); the old one is freed.
  void SetNetworkStream(std::unique_ptr<TqmNetworkStream> stream);

  TqmProgressEvent OnProgress;
  TqmConnectionEvent OnReady;

  virtual bool IsPeerClosed() { return HasNetworkStream() && stream_->LinkClosed(); }
  virtual void DoProgress(int64_t bytesProceed, int64_t totalBytes);
  virtual void DoReady();
  virtual void SetActive(bool value) { active_ = value; }
  virtual void Close(bool notifyPeer);
  virtual void CloseStream(bool notifyPeer);
  // target or source may be null: the stream then moves only its own
  // protocol data (see the pending-action protocol above). A read may return
  // with nothing appended; callers loop until they have what they need.
  virtual void ReadData(TqmStream* target) = 0;
  virtual void WriteData(TqmStream* source) = 0;
  virtual void DispatchPendingAction() {}
  // Safe from another thread or from the idle hook: ends the exchange for
  // good. The current wait and every later read, write or wait raise "The
  // operation was aborted" (secAborted) until the connection is opened again.
  virtual void Abort() { aborted_ = true; }
  // Raises secAborted after an abort.
  void CheckAborted() const;

  void InitProgress(int64_t total, int64_t start);
  void UpdateProgress(int64_t count);
  // Writes the bytes of text as they are; charset conversion is the caller's.
  void WriteText(std::string_view text);

  // The abort event's descriptor, -1 when the connection has none.
  virtual int AbortHandle() const { return -1; }

 protected:
  void CreateSocket(int family, int type, int protocol);
  void SelectEvents(int mask) { selectedEvents_ = mask; }
  int SelectedEvents() const { return selectedEvents_; }
  void CloseSocket();

  std::atomic<bool> aborted_{false};

 private:
  TqmSocket socket_;
  int batchSize_ = 8192;
  int bitsPerSec_ = 0;
  bool active_ = false;
  std::unique_ptr<TqmNetworkStream> stream_;
  int64_t bytesProceed_ = 0, totalBytes_ = 0, bytesToProceed_ = -1;
  std::string localIP_, remoteIP_;
  int localPort_ = 0, remotePort_ = 0;
  bool useIpV6_ = false;
  bool disableGuiProcessing_ = false;
  int selectedEvents_ = 0;
};

// Adds the blocking wait: poll on the socket and the abort event, with a
// time-out counted from the start of the current operation (ResetTimer).
class TqmSyncConnection : public TqmConnection {
 public:
  TqmSyncConnection();

  int TimeOut() const { return timeOut_; }
  // Milliseconds; negative waits for ever.
  void SetTimeOut(int value) { timeOut_ = value; }
  const std::string& LocalBinding() const { return localBinding_; }
  void SetLocalBinding(const std::string& value) { localBinding_ = value; }

  void Abort() override;
  int AbortHandle() const override { return abortEvent_.Get(); }
  // Forgets an abort: done when a socket is created, and by a client before
  // it resolves the host of a new open.
  void ResetAbort();

 protected:
  void ResetTimer() { startTick_ = TickCount(); }
  // Waits for the selected events among interest (neRead, neWrite, neConnect,
  // neClose) within timeOut ms of the operation's start. Returns the events
  // seen; raises secAborted when the abort event woke it (secNotActive when
  // the connection was closed meanwhile). errorCode gets the socket's pending
  // error when the socket reports one.
  int WaitForSocket(int interest, int timeOut, int& errorCode);
  int WaitForSocket(int interest, int& errorCode) {
    return WaitForSocket(interest, timeOut_, errorCode);
  }
  void CreateSocket(int family, int type, int protocol);
  void BindLocal(int family);

 private:
  int timeOut_ = 5000;
  std::string localBinding_;
  TqmFileHandle abortEvent_;
  int64_t startTick_ = 0;
};

class TqmTcpConnection : public TqmSyncConnection {
 public:
  // Keep reading until BytesToProceed instead of returning after the first
  // batch.
  bool ReadAll() const { return readAll_; }
  void SetReadAll(bool value) { readAll_ = value; }
  bool KeepOpenOnPeerClose() const { return keepOpenOnPeerClose_; }
  void SetKeepOpenOnPeerClose(bool value) { keepOpenOnPeerClose_ = value; }
  bool PeerClosed() const { return peerClosed_; }

  bool IsPeerClosed() override;
  void SetActive(bool value) override;
  void ReadData(TqmStream* target) override;
  void WriteData(TqmStream* source) override;
  void DispatchPendingAction() override;
  // Starts a new stream's session on the open socket (a stream put on an
  // already connected connection: through a proxy client, or TLS started
  // later). Raises "The connection to the server is not active" (-6).
  void StartStreamSession();

 protected:
  // The connection's final steps of an open, after the connect.
  void FinishOpen();

  bool readAll_ = false;

 private:
  void ReadStep(TqmStream* target);
  void ReadLoop(TqmStream* target);
  void WriteStep(TqmStream* source);

  bool keepOpenOnPeerClose_ = false;
  bool peerClosed_ = false;
};

class TqmTcpClientConnection : public TqmTcpConnection {
 public:
  // 0 uses TimeOut.
  int ConnectTimeOut() const { return connectTimeOut_; }
  void SetConnectTimeOut(int value) { connectTimeOut_ = value; }
  // Connects to numeric address text and port (runs the stream's negotiation).
  void Open(std::string_view address, int port);

 private:
  void Connect(const TqmIPAddress& peer, int port);

  int connectTimeOut_ = 0;
};

class TqmUdpConnection : public TqmSyncConnection {
 public:
  // One datagram of at most BatchSize octets per call.
  void ReadData(TqmStream* target) override;
  void WriteData(TqmStream* source) override;

 protected:
  std::unique_ptr<TqmIPAddress> peer_;
};

class TqmUdpClientConnection : public TqmUdpConnection {
 public:
  // No connect call: records the peer; replies from any sender are accepted
  // and the last sender becomes the remote end.
  void Open(std::string_view address, int port);
};

}  // namespace qm
