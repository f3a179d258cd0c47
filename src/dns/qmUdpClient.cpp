/*
 * Wraps a UDP connection so that one server is resolved, opened and talked to by single datagrams,
 * with events fired after each datagram sent or received. Open stores the server's resolved
 * address in canonical form. ReceiveFromServer compares each sender against it to drop stray
 * datagrams, all within one overall time limit. Close clears that address.
 */
#include "dns/qmUdpClient.h"

#include "net/qmIpAddress.h"
#include "net/qmSocketApi.h"
#include "text/qmScopeGuard.h"

namespace qm {

namespace {

// IP text is rewritten in the parser's canonical form, so the peer and each sender compare equal
// whatever notation each came in; other text passes through unchanged.
std::string CanonicalAddress(const std::string& text) {
  if (!TqmIPAddress::IsIPAddress(text)) return text;
  return TqmIPAddress::ParseAddress(text)->ToString();
}

}  // namespace

TqmUdpClient::TqmUdpClient() : connection_(std::make_unique<TqmUdpClientConnection>()) {
  connection_->SetNetworkStream(std::make_unique<TqmNetworkStream>());
  connection_->SetBatchSize(8192);
  connection_->SetTimeOut(5000);
  InitDefaultPort();
}

TqmUdpClient::~TqmUdpClient() = default;

// Every setter returns early on an unchanged value, so OnChanged fires only on a real change.
void TqmUdpClient::SetServer(const std::string& value) {
  if (server_ == value) return;
  server_ = value;
  DoChanged();
}

void TqmUdpClient::SetPort(int value) {
  if (port_ == value) return;
  port_ = value;
  DoChanged();
}

void TqmUdpClient::SetDatagramSize(int value) {
  if (DatagramSize() == value) return;
  connection_->SetBatchSize(value);
  DoChanged();
}

void TqmUdpClient::SetTimeOut(int value) {
  if (TimeOut() == value) return;
  connection_->SetTimeOut(value);
  DoChanged();
}

void TqmUdpClient::SetBitsPerSec(int value) {
  if (BitsPerSec() == value) return;
  connection_->SetBitsPerSec(value);
  DoChanged();
}

void TqmUdpClient::SetUseIpV6(bool value) {
  if (UseIpV6() == value) return;
  connection_->SetUseIpV6(value);
  DoChanged();
}

void TqmUdpClient::SetLocalBinding(const std::string& value) {
  if (LocalBinding() == value) return;
  connection_->SetLocalBinding(value);
  DoChanged();
}

void TqmUdpClient::SetCharSet(const std::string& value) {
  if (charSet_ == value) return;
  charSet_ = value;
  DoChanged();
}

void TqmUdpClient::SetDisableGuiProcessing(bool value) {
  if (DisableGuiProcessing() == value) return;
  connection_->SetDisableGuiProcessing(value);
  DoChanged();
}

void TqmUdpClient::DoChanged() {
  if (OnChanged) OnChanged(*this);
}

void TqmUdpClient::DoSendPacket(TqmMemoryStream& data) {
  if (OnSendPacket) OnSendPacket(*this, data);
}

void TqmUdpClient::DoReceivePacket(TqmMemoryStream& data) {
  if (OnReceivePacket) OnReceivePacket(*this, data);
}

void TqmUdpClient::Open() {
  TqmResolveOptions options;
  options.TimeOut = TimeOut();
  options.AbortFd = connection_->AbortHandle();
  options.IdleProcessing = !DisableGuiProcessing();
  const std::string address = GetIPAddress(server_, UseIpV6(), options);
  // Resolution can be interrupted through the abort handle; checking here keeps an aborted lookup
  // from opening the connection.
  connection_->CheckAborted();
  connection_->Open(address, port_);
  peerIP_ = CanonicalAddress(address);
}

void TqmUdpClient::Close() {
  connection_->Close(false);
  peerIP_.clear();
}

void TqmUdpClient::Send(TqmMemoryStream& stream) {
  connection_->WriteData(&stream);
  DoSendPacket(stream);
}

void TqmUdpClient::Receive(TqmMemoryStream& stream) {
  connection_->ReadData(&stream);
  DoReceivePacket(stream);
}

bool TqmUdpClient::FromServer() {
  return SenderPort() == port_ && CanonicalAddress(SenderIP()) == peerIP_;
}

void TqmUdpClient::ReceiveFromServer(TqmMemoryStream& stream, const TqmDatagramFilter& filter) {
  const int timeOut = TimeOut();
  const int64_t start = TickCount();
  // Each wait shortens the connection's timeout, and the guard puts the caller's value back
  // however the loop ends, including by an exception.
  const TqmScopeGuard restoreTimeOut([this, timeOut] { connection_->SetTimeOut(timeOut); });

  for (;;) {
    if (timeOut >= 0) {
      // The remaining budget is the whole timeout less the time already spent. With 5000 ms and
      // 3200 ms gone on dropped datagrams, the next read waits 1800 ms. A negative timeout leaves
      // the reads unbounded by this loop.
      const int64_t left = timeOut - (TickCount() - start);
      if (left <= 0) RaiseSocketError(secTimeout);
      connection_->SetTimeOut(static_cast<int>(left));
    }
    TqmMemoryStream datagram;
    connection_->ReadData(&datagram);
    // An empty read from a stopped network stream ends the wait with nothing appended and no event
    // fired.
    if (datagram.Size() == 0 && connection_->NetworkStream().IsStopped()) return;
    if (FromServer() && filter(datagram.Data())) {
      stream.Seek(0, TqmSeekOrigin::soEnd);
      stream.Write(datagram.Data());
      DoReceivePacket(stream);
      return;
    }
  }
}

}  // namespace qm
