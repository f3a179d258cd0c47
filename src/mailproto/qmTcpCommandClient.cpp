/*
 * Sends command lines and reads the replies of a line-based protocol over the TLS TCP client.
 * Commands are checked, joined with CR LF, converted to the command character set and written in
 * one piece. Replies come from a TqmReplyReader fed by ReadChunk, which reads one bounded block
 * per call and enforces the size, silence and rate limits. WaitResponse takes status lines until a
 * handler gives a non-zero code and then accepts it or raises; data replies are dot-decoded into a
 * sink. Every fatal condition goes through BreakConnection, which closes the socket and empties
 * the reader before rethrowing.
 */
#include "mailproto/qmTcpCommandClient.h"

#include <algorithm>
#include <exception>

#include "text/qmLineSplitter.h"
#include "text/qmScopeGuard.h"
#include "text/qmStringsUtils.h"
#include "text/qmTranslator.h"
#include "tls/qmSspi.h"

namespace qm {

namespace {

using TqmCommandClientBase = TqmTcpClientTls;

// The most one socket read takes in.
constexpr int64_t cReadLimit = 256 * 1024;

// The accepted codes up to the first 0.
TqmAcceptedCodes CutAtZero(TqmAcceptedCodes accepted) {
  // Zero marks the end of the list: {250, 0, 354} keeps only 250, and a list that starts with 0
  // accepts no code at all.
  auto end = std::find(accepted.begin(), accepted.end(), 0);
  return accepted.first(static_cast<size_t>(end - accepted.begin()));
}

bool IsAccepted(int code, TqmAcceptedCodes accepted) {
  return std::find(accepted.begin(), accepted.end(), code) != accepted.end();
}

}  // namespace

TqmTcpCommandClient::TqmTcpCommandClient() = default;

TqmTcpCommandClient::~TqmTcpCommandClient() = default;

void TqmTcpCommandClient::SetUserName(const std::string& value) {
  // Each setter here calls DoChanged only on a real change, so assigning the current value
  // notifies no one.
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

void TqmTcpCommandClient::SetMaxDataSize(int64_t value) {
  if (value == maxDataSize_) return;
  maxDataSize_ = value;
  DoChanged();
}

void TqmTcpCommandClient::SetMinReplyRate(int64_t value) {
  if (value == minReplyRate_) return;
  minReplyRate_ = value;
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

// No break follows the last line; an empty response gives an empty string.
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
  // Without an OnGetResponseCode handler every line reads as 0, which WaitingResponse treats as
  // "no status yet".
  if (OnGetResponseCode) OnGetResponseCode(*this, line, code);
  return code;
}

void TqmTcpCommandClient::SendCommand(std::string_view command) {
  SendCommands(std::span<const std::string_view>(&command, 1));
}

void TqmTcpCommandClient::SendCommands(std::span<const std::string_view> commands) {
  CheckConnected();
  std::string lines;
  for (const std::string_view command : commands) {
    // A line break inside a value (a user name, say) would smuggle a second
    // command onto the wire.
    if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      throw EqmTcpClientError("A command must not contain a line break or a NUL character",
                              cInvalidCommand);
    // While continuing_ is set, AllowsCommand is not consulted.
    if (!continuing_ && !AllowsCommand(command))
      throw EqmTcpClientError("Not a read-only command: " + std::string(command.substr(0, 40)),
                              cInvalidCommand);
    // Every command is checked before anything is written, so one bad command in a batch sends
    // none of them.
    lines.append(command).append("\r\n");
  }
  Connection().InitProgress(0, 0);
  std::string charSet = GetCommandCharSet();
  // An empty command character set sends the text as it stands.
  Connection().WriteText(charSet.empty() ? lines
                                         : TqmTranslator::StringToByteString(lines, charSet));
  // The events see each command with its CR LF, and only after the whole batch was written.
  for (const std::string_view command : commands) DoSendCommand(std::string(command) + "\r\n");
}

void TqmTcpCommandClient::SendCommandAndWait(std::string_view command, TqmAcceptedCodes accepted) {
  SendCommand(command);
  WaitResponse(accepted);
}

void TqmTcpCommandClient::SendCommandCheck(std::string_view command, TqmAcceptedCodes accepted) {
  TqmInProgressScope inProgress(*this);
  SendCommandAndWait(command, accepted);
}

void TqmTcpCommandClient::SendSecretCommand(std::string_view command) {
  commandIsSecret_ = true;
  // The guard clears the flag on every exit, so a failed send cannot leave later commands marked
  // secret.
  const TqmScopeGuard clear([this] { commandIsSecret_ = false; });
  SendCommand(command);
}

void TqmTcpCommandClient::SendSecretCommandCheck(std::string_view command,
                                                 std::initializer_list<int> accepted) {
  commandIsSecret_ = true;
  try {
    TqmInProgressScope inProgress(*this);
    SendCommand(command);
    // The flag covers only the send: it is cleared before waiting, and again in the catch when the
    // send or the wait throws.
    commandIsSecret_ = false;
    WaitResponse(TqmAcceptedCodes(accepted.begin(), accepted.size()));
  } catch (...) {
    commandIsSecret_ = false;
    throw;
  }
}

void TqmTcpCommandClient::SendSilentCommand(std::string_view command,
                                            std::initializer_list<int> accepted) {
  // Outside the try, so calling this without a connection still raises; only the three error kinds
  // caught below are dropped.
  CheckConnected();
  try {
    SendCommandCheck(command, accepted);
  } catch (const EqmSocketError&) {
  } catch (const EqmProtocolError&) {
  } catch (const EqmSSPIError&) {
  }
}

void TqmTcpCommandClient::RaiseUnaccepted(const std::string& text, int code) {
  throw EqmTcpClientError(text, code);
}

void TqmTcpCommandClient::WaitResponse(TqmAcceptedCodes accepted) {
  // Pace counters and the kept reply are reset first. OnReceiveResponse fires only for an accepted
  // status, since a refusal raises before it.
  BeginExchange();
  BeginReply();
  WaitingResponse(CutAtZero(accepted));
  DoReceiveResponse();
}

void TqmTcpCommandClient::BeginExchange(TqmExchangeProgress progress) {
  exchangeProgress_ = progress;
  // With exchangeStarted_ false, the first read of the exchange is not counted as waiting.
  exchangeStarted_ = false;
  spanWaited_ = {};
  spanProgress_ = 0;
}

void TqmTcpCommandClient::BeginReply() {
  response_.clear();
  droppedLines_ = 0;
  replySize_ = 0;
  lastResponseCode_ = 0;
}

void TqmTcpCommandClient::NextReplyLine(std::string& line) {
  // Reads only when no whole line waits, so lines already received are used before the socket is
  // touched.
  while (!TakeLine(line)) {
    try {
      ReadChunk();
    } catch (const EqmSocketError& error) {
      // Lines that no rule knows, then silence or a hang-up: most likely not
      // a server of this protocol at all. Say so rather than only how it ended.
      // Too many such lines is the size bound's own error.
      if (response_.empty() || error.ErrorCode() == secAborted ||
          error.ErrorCode() == cReplyTooLarge)
        throw;
      // Quotes at most 100 characters of the first kept line together with the socket error's own
      // text.
      throw EqmTcpClientError("The server's reply was not understood: \"" +
                                  response_.front().substr(0, 100) + "\" (" + error.what() + ")",
                              cInvalidReply);
    }
  }
  KeepReplyLine(line);
}

void TqmTcpCommandClient::KeepReplyLine(const std::string& line) {
  // A server may send lines without end before its status: kept whole, a
  // reply of empty lines would cost many times its size.
  if (response_.size() >= cMaxResponseLines) {
    // The second entry is erased, not the first, so the opening line stays for error messages
    // while later lines slide along.
    response_.erase(response_.begin() + 1);
    ++droppedLines_;
  }
  response_.push_back(line);
}

void TqmTcpCommandClient::ReceiveBlock(const TqmDataSink& sink) {
  // Reads only when nothing waits, then hands over everything waiting, as it is, with no dot
  // decoding.
  if (reader_.Pending() == 0) ReadChunk();
  uint64_t pending = reader_.Pending();
  reader_.TakeOctets(pending, sink);
}

void TqmTcpCommandClient::WaitingResponse(TqmAcceptedCodes accepted) {
  std::string line;
  for (;;) {
    NextReplyLine(line);
    int code = GetResponseCode(line);
    // A line without a status stays among the kept lines (NextReplyLine kept it) and the wait goes
    // on.
    if (code == 0) continue;
    lastResponseCode_ = code;
    if (IsAccepted(code, accepted)) return;
    // The line that said no, not everything the server sent before it.
    std::string text = Trim(response_.back());
    if (text.size() > cMaxReplyErrorText) text.resize(cMaxReplyErrorText);
    RaiseUnaccepted(text, code);
  }
}

void TqmTcpCommandClient::WithProgress(int64_t totalSize, const std::function<void()>& read) {
  TqmTcpClientConnection& connection = Connection();
  TqmProgressEvent savedProgress = std::move(connection.OnProgress);
  // The connection's own handler is put back by the guard even when read throws.
  const TqmScopeGuard restore([&] { connection.OnProgress = std::move(savedProgress); });
  connection.OnProgress = [this](TqmConnection&, int64_t bytesProceed, int64_t totalBytes) {
    // Counts past the announced total are not reported, since a server may send more than it
    // announced.
    if (bytesProceed <= totalBytes) DoProgress(bytesProceed, totalBytes);
  };
  TqmInProgressScope inProgress(*this);
  if (totalSize > 0)
    connection.InitProgress(totalSize, static_cast<int64_t>(GetTextSize(response_)));
  else
    connection.InitProgress(0, 0);
  read();
  // Reached only when read returned without raising.
  lastResponseCode_ = cMultiLineEnd;
  if (totalSize > 0) DoProgress(totalSize, totalSize);
}

void TqmTcpCommandClient::WaitDataResponse(const TqmDataSink& sink, int64_t totalSize) {
  // The limit is measured from this point, so octets of earlier replies do not count. It is
  // checked before each read, so the data may pass maxDataSize_ by what one read brings before the
  // error; 0 or less means no limit.
  const int64_t start = reader_.Taken();
  WithProgress(totalSize, [&] {
    while (!reader_.TakeData(sink)) {
      // The sink keeps what it wants; reading past the rest still ends.
      if (maxDataSize_ > 0 && reader_.Taken() - start > maxDataSize_)
        RaiseReplyTooLarge(maxDataSize_);
      ReadChunk();
    }
  });
}

void TqmTcpCommandClient::WaitMultiLineResponse(int64_t totalSize) {
  std::string data;
  // Collects the decoded reply in memory and breaks the connection as soon as it grows past
  // maxReplySize_; the rethrown error leaves through TakeData.
  const TqmDataSink keep = [this, &data](std::string_view octets) {
    data.append(octets);
    if (static_cast<int64_t>(data.size()) > maxReplySize_) {
      BreakConnection(std::make_exception_ptr(
          EqmTcpClientError("The server's reply is larger than the limit of " +
                                std::to_string(maxReplySize_) + " octets",
                            cReplyTooLarge)));
    }
  };
  WithProgress(totalSize, [&] {
    while (!reader_.TakeData(keep)) ReadChunk();
  });
  // The status line is replaced by the data's lines, split at CR LF breaks.
  response_.clear();
  droppedLines_ = 0;
  ForEachLine(data, TqmLineBreaks::lbCrLf,
              [this](std::string_view line) { response_.emplace_back(line); });
}

bool TqmTcpCommandClient::TakeLine(std::string& line) {
  const int64_t before = reader_.Taken();
  if (!reader_.TakeLine(line)) return false;
  // replySize_ grows by the octets the line used, line break included; CheckReplySize adds what is
  // still pending.
  replySize_ += reader_.Taken() - before;
  // A NUL would end the text early further on: status lines keep it as a blank.
  std::replace(line.begin(), line.end(), '\0', ' ');
  if (std::string charSet = GetResponseCharSet(); !charSet.empty())
    line = TqmTranslator::BytesToString(line, charSet);
  return true;
}

void TqmTcpCommandClient::ReadChunk() {
  TqmTcpClientConnection& connection = Connection();
  // A connection already gone raises cConnectionLost when the server had closed it during an
  // earlier read, else secNotActive.
  if (!connection.Active()) {
    if (peerClosed_)
      throw EqmTcpClientError("The server closed the connection before its reply was complete",
                              cConnectionLost);
    RaiseSocketError(secNotActive);
  }
  // The pace check runs before waiting and judges what the previous reads showed.
  CheckExchangePace();
  chunk_.Clear();
  // A socket read takes all that is there; a server that sends faster than we
  // take it would keep one read going for ever. Each read stops after a block.
  int64_t savedLimit = connection.BytesToProceed();
  // The bound is relative to the octets moved so far: after 1,000,000 octets it becomes 1,262,144,
  // holding this read to the next 262,144 octets.
  connection.SetBytesToProceed(connection.NetworkStream().BytesMoved() + cReadLimit);
  const auto waitStart = std::chrono::steady_clock::now();
  try {
    connection.ReadData(&chunk_);
  } catch (const EqmSocketError&) {
    connection.SetBytesToProceed(savedLimit);
    // The limit is restored first; BreakConnection rethrows, so the code below runs only after a
    // successful read.
    BreakConnection(std::current_exception());
  }
  connection.SetBytesToProceed(savedLimit);
  // Only reads after the first of an exchange count as waiting, so the time until the reply begins
  // is not charged.
  if (exchangeStarted_) spanWaited_ += std::chrono::steady_clock::now() - waitStart;
  exchangeStarted_ = true;
  const std::string& received = chunk_.Data();
  // Closed while we waited: by the server, or by our own Close (from the
  // event loop that the wait keeps running).
  if (!connection.Active() && connection.Aborted()) RaiseSocketError(secNotActive);
  if (!connection.Active()) {
    peerClosed_ = true;
    // Data that came with the close is still fed; only a close with nothing received breaks now,
    // and peerClosed_ makes the next read report the loss.
    if (received.empty())
      BreakConnection(std::make_exception_ptr(EqmTcpClientError(
          "The server closed the connection before its reply was complete", cConnectionLost)));
  }
  // In this file, octets count as progress only under epOctets.
  if (exchangeProgress_ == TqmExchangeProgress::epOctets)
    spanProgress_ += static_cast<int64_t>(received.size());
  reader_.Feed(received);
  CheckReplySize();
}

void TqmTcpCommandClient::CheckReplySize() {
  // With maxReplySize_ 4096, 4000 octets of lines taken and 200 pending make 4200, and the
  // connection is broken.
  int64_t size = replySize_ + static_cast<int64_t>(reader_.Pending());
  if (size <= maxReplySize_) return;
  RaiseReplyTooLarge();
}

void TqmTcpCommandClient::RaiseReplyTooLarge() { RaiseReplyTooLarge(maxReplySize_); }

void TqmTcpCommandClient::RaiseReplyTooLarge(int64_t limit) {
  BreakConnection(std::make_exception_ptr(EqmTcpClientError(
      "The server's reply is larger than the limit of " + std::to_string(limit) + " octets",
      cReplyTooLarge)));
}

void TqmTcpCommandClient::CheckExchangePace() {
  const int timeOut = TimeOut();
  if (timeOut <= 0) return;
  const int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(spanWaited_).count();
  // A span is judged only once its summed wait reaches the timeout; until then the counters keep
  // adding up.
  if (waited < timeOut) return;
  // Notices, keep-alive lines or a byte now and then are no answer.
  if (spanProgress_ == 0)
    BreakConnection(
        std::make_exception_ptr(EqmSocketError(SocketErrorText(secTimeout), secTimeout)));
  // Multiplied rather than divided to stay in integers. With 31,000 ms waited, 1,000 octets and
  // minReplyRate_ 50: 1,000,000 is below 1,550,000, so the reply is too slow.
  if (minReplyRate_ > 0 && spanProgress_ * 1000 < minReplyRate_ * waited) {
    BreakConnection(std::make_exception_ptr(
        EqmTcpClientError("The server's reply came too slowly: " + std::to_string(spanProgress_) +
                              " octets in " + std::to_string(waited / 1000) + " s, less than " +
                              std::to_string(minReplyRate_) + " octets a second",
                          cReplyTooSlow)));
  }
  // A span that passed starts over, so each later span is judged on its own octets.
  spanWaited_ = {};
  spanProgress_ = 0;
}

void TqmTcpCommandClient::BreakConnection(const std::exception_ptr& error) {
  {
    TqmInProgressScope inProgress(*this);
    try {
      // The base close is called directly, so CloseSession is skipped; a socket error while
      // closing is dropped so that the error passed in is the one raised.
      TqmCommandClientBase::InternalClose(false);
    } catch (const EqmSocketError&) {
    }
  }
  // Octets left from the broken exchange must not be read as part of a later reply.
  reader_.Clear();
  std::rethrow_exception(error);
}

void TqmTcpCommandClient::InternalOpen() {
  // State from an earlier connection is reset before the socket opens; OpenSession runs only once
  // the base open has returned.
  peerClosed_ = false;
  reader_.Clear();
  BeginExchange();
  BeginReply();
  TqmCommandClientBase::InternalOpen();
  OpenSession();
}

void TqmTcpCommandClient::InternalClose(bool notifyPeer) {
  // The session is closed with its protocol command only when connected and no exchange is
  // running; if that fails, the socket is still closed and the error is raised.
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
