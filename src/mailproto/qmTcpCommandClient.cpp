#include "mailproto/qmTcpCommandClient.h"

#include <algorithm>
#include <exception>

#include "text/qmStringsUtils.h"
#include "text/qmTranslator.h"
#include "tls/qmSspi.h"

namespace qm {

namespace {

using TqmCommandClientBase = TqmTcpClientTls;

// Blocks above this size are compacted out of the inbox before the next read.
constexpr size_t cInboxCompactAt = 64 * 1024;
// The most one socket read takes in.
constexpr int64_t cReadLimit = 1024 * 1024;

// The accepted codes up to the first 0.
TqmAcceptedCodes CutAtZero(TqmAcceptedCodes accepted) {
  auto end = std::find(accepted.begin(), accepted.end(), 0);
  return accepted.first(static_cast<size_t>(end - accepted.begin()));
}

bool IsAccepted(int code, TqmAcceptedCodes accepted) {
  return std::find(accepted.begin(), accepted.end(), code) != accepted.end();
}

}  // namespace

class TqmTcpCommandClient::TqmInProgressScope {
 public:
  explicit TqmInProgressScope(TqmTcpClient& client) : client_(client), saved_(client.InProgress()) {
    client_.SetInProgress(true);
  }
  ~TqmInProgressScope() { client_.SetInProgress(saved_); }
  TqmInProgressScope(const TqmInProgressScope&) = delete;
  TqmInProgressScope& operator=(const TqmInProgressScope&) = delete;

 private:
  TqmTcpClient& client_;
  bool saved_;
};

TqmTcpCommandClient::TqmTcpCommandClient() = default;

TqmTcpCommandClient::~TqmTcpCommandClient() = default;

void TqmTcpCommandClient::SetUserName(const std::string& value) {
  if (value == userName_) return;
  userName_ = value;
  DoChanged();
}

void TqmTcpCommandClient::SetPassword(const std::string& value) {
  if (value == password_) return;
  password_ = value;
  DoChanged();
}

void TqmTcpCommandClient::SetAuthorization(const std::string& value) {
  if (value == authorization_) return;
  authorization_ = value;
  DoChanged();
}

void TqmTcpCommandClient::SetCharSet(const std::string& value) {
  if (value == charSet_) return;
  charSet_ = value;
  DoChanged();
}

void TqmTcpCommandClient::SetMaxReplySize(int64_t value) {
  if (value == maxReplySize_) return;
  maxReplySize_ = value;
  DoChanged();
}

void TqmTcpCommandClient::DoSendCommand(const std::string& text) {
  if (OnSendCommand) OnSendCommand(*this, text);
}

void TqmTcpCommandClient::DoReceiveResponse() {
  if (OnReceiveResponse) OnReceiveResponse(*this, response_);
}

void TqmTcpCommandClient::DoProgress(int64_t bytesProceed, int64_t totalBytes) {
  if (OnProgress) OnProgress(*this, bytesProceed, totalBytes);
}

std::string TqmTcpCommandClient::ResponseText() const {
  std::string text;
  for (size_t i = 0; i < response_.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += response_[i];
  }
  return text;
}

int TqmTcpCommandClient::GetResponseCode(const std::string& line) {
  int code = 0;
  if (OnGetResponseCode) OnGetResponseCode(*this, line, code);
  return code;
}

void TqmTcpCommandClient::SendCommand(std::string_view command) {
  CheckConnected();
  // A line break inside a value (a user name, say) would smuggle a second
  // command onto the wire.
  if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw EqmTcpClientError("A command must not contain a line break or a NUL character",
                            cInvalidCommand);
  std::string line(command);
  line += "\r\n";
  Connection().InitProgress(0, 0);
  std::string charSet = GetCommandCharSet();
  Connection().WriteText(charSet.empty() ? line : TqmTranslator::StringToByteString(line, charSet));
  DoSendCommand(line);
}

void TqmTcpCommandClient::SendCommandAndWait(std::string_view command, TqmAcceptedCodes accepted) {
  SendCommand(command);
  WaitResponse(accepted);
}

void TqmTcpCommandClient::SendCommandCheck(std::string_view command, TqmAcceptedCodes accepted) {
  TqmInProgressScope inProgress(*this);
  SendCommandAndWait(command, accepted);
}

void TqmTcpCommandClient::SendSecretCommandCheck(std::string_view command,
                                                 std::initializer_list<int> accepted) {
  commandIsSecret_ = true;
  try {
    TqmInProgressScope inProgress(*this);
    SendCommand(command);
    commandIsSecret_ = false;
    WaitResponse(TqmAcceptedCodes(accepted.begin(), accepted.size()));
  } catch (...) {
    commandIsSecret_ = false;
    throw;
  }
}

void TqmTcpCommandClient::SendSilentCommand(std::string_view command,
                                            std::initializer_list<int> accepted) {
  CheckConnected();
  try {
    SendCommandCheck(command, accepted);
  } catch (const EqmSocketError&) {
  } catch (const EqmSSPIError&) {
  }
}

void TqmTcpCommandClient::WaitResponse(TqmAcceptedCodes accepted) {
  response_.clear();
  replySize_ = 0;
  lastResponseCode_ = 0;
  WaitingResponse(CutAtZero(accepted));
  DoReceiveResponse();
}

size_t TqmTcpCommandClient::WaitingResponse(TqmAcceptedCodes accepted) {
  std::string line;
  for (;;) {
    while (!TakeLine(line)) {
      try {
        ReadChunk();
      } catch (const EqmSocketError& error) {
        // Lines that no rule knows, then silence or a hang-up: most likely not
        // a server of this protocol at all. Say so rather than only how it ended.
        if (response_.empty()) throw;
        throw EqmTcpClientError("The server's reply was not understood: \"" +
                                    response_.front().substr(0, 100) + "\" (" + error.what() + ")",
                                cInvalidReply);
      }
    }
    int code = GetResponseCode(line);
    response_.push_back(std::move(line));
    if (code == 0) continue;
    lastResponseCode_ = code;
    if (IsAccepted(code, accepted)) return response_.size() - 1;
    throw EqmTcpClientError(Trim(ResponseText()), code);
  }
}

void TqmTcpCommandClient::WaitMultiLineResponse(int64_t totalSize) {
  TqmTcpClientConnection& connection = Connection();
  TqmProgressEvent savedProgress = std::move(connection.OnProgress);
  connection.OnProgress = [this](TqmConnection&, int64_t bytesProceed, int64_t totalBytes) {
    if (bytesProceed <= totalBytes) DoProgress(bytesProceed, totalBytes);
  };
  TqmInProgressScope inProgress(*this);
  try {
    if (totalSize > 0)
      connection.InitProgress(totalSize, static_cast<int64_t>(GetTextSize(response_)));
    else
      connection.InitProgress(0, 0);
    if (!response_.empty()) response_.erase(response_.begin());
    replySize_ = 0;
    std::string line;
    for (;;) {
      while (!TakeLine(line)) ReadChunk();
      if (GetResponseCode(line) == cMultiLineEnd) break;
      // Dot-stuffing: a data line that begins with "." was sent with a second one.
      if (line.starts_with("..")) line.erase(0, 1);
      response_.push_back(std::move(line));
    }
    lastResponseCode_ = cMultiLineEnd;
  } catch (...) {
    connection.OnProgress = std::move(savedProgress);
    throw;
  }
  connection.OnProgress = std::move(savedProgress);
  if (totalSize > 0) DoProgress(totalSize, totalSize);
}

bool TqmTcpCommandClient::TakeLine(std::string& line) {
  const char* data = inbox_.data();
  size_t end = inbox_.size();
  size_t p = std::max(inboxScanned_, inboxStart_);
  while (p < end && data[p] != '\r' && data[p] != '\n') ++p;
  if (p == end) {
    inboxScanned_ = end;
    return false;
  }
  size_t next = p + 1;
  if (data[p] == '\r') {
    // A CR at the end of the data may be the first half of a CR LF.
    if (next == end) {
      inboxScanned_ = p;
      return false;
    }
    if (data[next] == '\n') ++next;
  }
  std::string_view bytes(data + inboxStart_, p - inboxStart_);
  std::string charSet = GetResponseCharSet();
  if (charSet.empty())
    line.assign(bytes);
  else
    line = TqmTranslator::BytesToString(bytes, charSet);
  replySize_ += static_cast<int64_t>(next - inboxStart_);
  inboxStart_ = inboxScanned_ = next;
  return true;
}

void TqmTcpCommandClient::ReadChunk() {
  if (inboxStart_ == inbox_.size()) {
    inbox_.clear();
    inboxStart_ = inboxScanned_ = 0;
  } else if (inboxStart_ >= cInboxCompactAt) {
    inbox_.erase(0, inboxStart_);
    inboxScanned_ -= inboxStart_;
    inboxStart_ = 0;
  }
  TqmTcpClientConnection& connection = Connection();
  if (!connection.Active()) {
    if (peerClosed_)
      throw EqmTcpClientError("The server closed the connection before its reply was complete",
                              cConnectionLost);
    RaiseSocketError(secNotActive);
  }
  chunk_.Clear();
  // A socket read takes all that is there; a server that sends faster than we
  // take it would keep one read going for ever. Each read stops after a block.
  int64_t savedLimit = connection.BytesToProceed();
  connection.SetBytesToProceed(connection.NetworkStream().BytesMoved() + cReadLimit);
  try {
    connection.ReadData(&chunk_);
  } catch (const EqmSocketError&) {
    connection.SetBytesToProceed(savedLimit);
    BreakConnection(std::current_exception());
  }
  connection.SetBytesToProceed(savedLimit);
  const std::string& received = chunk_.Data();
  // Closed while we waited: by the server, or by our own Close (from the
  // event loop that the wait keeps running).
  if (!connection.Active() && connection.Aborted()) RaiseSocketError(secNotActive);
  if (!connection.Active()) {
    peerClosed_ = true;
    if (received.empty())
      BreakConnection(std::make_exception_ptr(EqmTcpClientError(
          "The server closed the connection before its reply was complete", cConnectionLost)));
  }
  size_t start = inbox_.size();
  inbox_ += received;
  // NUL characters would end the text early further on; they become blanks.
  std::replace(inbox_.begin() + static_cast<std::ptrdiff_t>(start), inbox_.end(), '\0', ' ');
  CheckReplySize();
}

void TqmTcpCommandClient::CheckReplySize() {
  int64_t size = replySize_ + static_cast<int64_t>(inbox_.size() - inboxStart_);
  if (size <= maxReplySize_) return;
  BreakConnection(std::make_exception_ptr(EqmTcpClientError(
      "The server's reply is larger than the limit of " + std::to_string(maxReplySize_) + " octets",
      cReplyTooLarge)));
}

void TqmTcpCommandClient::BreakConnection(const std::exception_ptr& error) {
  {
    TqmInProgressScope inProgress(*this);
    try {
      TqmCommandClientBase::InternalClose(false);
    } catch (const EqmSocketError&) {
    }
  }
  inbox_.clear();
  inboxStart_ = inboxScanned_ = 0;
  std::rethrow_exception(error);
}

void TqmTcpCommandClient::InternalOpen() {
  peerClosed_ = false;
  inbox_.clear();
  inboxStart_ = inboxScanned_ = 0;
  response_.clear();
  lastResponseCode_ = 0;
  TqmCommandClientBase::InternalOpen();
  OpenSession();
}

void TqmTcpCommandClient::InternalClose(bool notifyPeer) {
  if (Active() && !InProgress()) {
    try {
      CloseSession();
    } catch (...) {
      TqmCommandClientBase::InternalClose(notifyPeer);
      throw;
    }
  }
  TqmCommandClientBase::InternalClose(notifyPeer);
}

}  // namespace qm
