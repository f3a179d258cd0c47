#pragma once

// The base of line-oriented request/reply protocol clients: one command line
// out, reply lines in, each line classified by a code the protocol defines
// (GetResponseCode) and checked against the codes the caller accepts. Multi-
// line replies end with a line "." and are dot-unstuffed. The protocol's
// session start (greeting, TLS upgrade, logon) and end (logout) plug into the
// TCP client's open and close.
//
// Replies are read in blocks into a reply reader (qmReplyReader.h) and cut
// into lines there; bytes that arrive after the line that ends a reply stay
// for the next reply. Dot-encoded data can go straight from the blocks into
// a consumer (WaitDataResponse) with its octets as sent. A reply held in
// Response may not grow beyond MaxReplySize, so a server that sends a line
// without end cannot exhaust memory; a command's exchange that trickles in
// slower than MinReplyRate, or brings nothing of use for TimeOut, is cut
// off, so a server cannot hold a run for ever.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mailproto/qmProtocolError.h"
#include "mailproto/qmReplyReader.h"
#include "net/qmTcpClient.h"
#include "text/qmStream.h"
#include "text/qmUtils.h"
#include "tls/qmTcpClientTls.h"

namespace qm {

class TqmTcpCommandClient;

using TqmTcpTextEvent = std::function<void(TqmTcpCommandClient& sender, const std::string& text)>;
using TqmTcpListEvent = std::function<void(TqmTcpCommandClient& sender, const TqmStrings& list)>;
using TqmTcpProgressEvent =
    std::function<void(TqmTcpCommandClient& sender, int64_t bytesProceed, int64_t totalBytes)>;
using TqmTcpResponseCodeEvent = std::function<void(TqmTcpCommandClient& sender,
                                                   const std::string& response, int& responseCode)>;

// Reply codes a caller accepts; the list ends at its end or at the first 0,
// so 0 is never accepted.
using TqmAcceptedCodes = std::span<const int>;

// The code a multi-line reply's terminating line "." must get.
inline constexpr int cMultiLineEnd = 1;
// EqmTcpClientError codes of the command client's own.
inline constexpr int cReplyTooLarge = -401;
inline constexpr int cConnectionLost = -402;
inline constexpr int cInvalidCommand = -403;
inline constexpr int cInvalidReply = -404;
inline constexpr int cReplyTooSlow = -405;
inline constexpr int64_t cDefaultMaxReplySize = 100 * 1024 * 1024;
// The default of MaxDataSize: 16 times the largest message a mail message
// takes by default.
inline constexpr int64_t cDefaultMaxDataSize = int64_t{4} << 30;
// The least average rate of a reply, in octets a second, once TimeOut has
// passed since its first octet.
inline constexpr int64_t cDefaultMinReplyRate = 1024;
// The longest error text taken from a server's reply line.
inline constexpr size_t cMaxReplyErrorText = 512;
// The most lines Response keeps of a status reply: its first and its last.
inline constexpr size_t cMaxResponseLines = 64;

class TqmTcpCommandClient : public TqmTcpClientTls {
 public:
  TqmTcpCommandClient();
  ~TqmTcpCommandClient() override;

  const std::string& UserName() const { return userName_; }
  void SetUserName(const std::string& value);
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& value);
  // A bearer token for a token logon.
  const std::string& Authorization() const { return authorization_; }
  virtual void SetAuthorization(const std::string& value);
  // Charset of command lines on the wire and of reply bytes; empty leaves the
  // bytes as they are.
  const std::string& CharSet() const { return charSet_; }
  void SetCharSet(const std::string& value);
  // The largest reply (its lines with their line breaks) this client takes
  // in, in octets; a larger one ends the exchange and the connection.
  int64_t MaxReplySize() const { return maxReplySize_; }
  void SetMaxReplySize(int64_t value);
  // The most octets of data one reply may stream into a consumer
  // (WaitDataResponse, a message literal), kept or read past: a server that
  // sends without end is cut off (cReplyTooLarge). 0 or less: no bound.
  int64_t MaxDataSize() const { return maxDataSize_; }
  void SetMaxDataSize(int64_t value);
  // A command's exchange, from its first octet to its last reply, is cut
  // into spans of TimeOut milliseconds spent waiting for the server; each
  // span must bring this many octets a second, or the exchange ends
  // (cReplyTooSlow); one that brings nothing of use ends with the time-out
  // error (secTimeout). 0 or less: no rate, only the time-out. TimeOut alone
  // bounds each wait, not an exchange that keeps sending a byte at a time;
  // spans rather than one average, so that a fast start buys no hours of
  // trickle. The client's own time between reads is not counted.
  int64_t MinReplyRate() const { return minReplyRate_; }
  void SetMinReplyRate(int64_t value);

  // After a command line was written; the text is the line with its CR LF,
  // exactly as sent. CommandIsSecret tells a tracer when to mask it.
  TqmTcpTextEvent OnSendCommand;
  // After a reply was accepted; the list is Response.
  TqmTcpListEvent OnReceiveResponse;
  // Progress of a multi-line reply of known size.
  TqmTcpProgressEvent OnProgress;
  // Lets the application classify a reply line; the code starts at 0.
  TqmTcpResponseCodeEvent OnGetResponseCode;

  // The reply lines of the current exchange, without line breaks. Of a
  // status reply (one read line by line) only the first line and the last
  // cMaxResponseLines - 1 are kept, the status line among them; the lines
  // between are counted in DroppedResponseLines.
  TqmStrings& Response() { return response_; }
  const TqmStrings& Response() const { return response_; }
  int64_t DroppedResponseLines() const { return droppedLines_; }
  // Response's lines joined with CR LF.
  std::string ResponseText() const;
  // The last non-zero code seen in the current reply.
  int LastResponseCode() const { return lastResponseCode_; }
  // True while OnSendCommand runs for a line that carries a password, a
  // digest, a token or a logon message.
  bool CommandIsSecret() const { return commandIsSecret_; }

  // Writes command and CR LF (raises "The connection to the server is not
  // active" when closed), then fires OnSendCommand. A command with CR, LF or
  // NUL in it is refused before anything is sent.
  void SendCommand(std::string_view command);
  // Several commands in one write, as a pipelining client sends them; each
  // is checked and traced as SendCommand does, before anything is sent.
  void SendCommands(std::span<const std::string_view> commands);
  // SendCommand and WaitResponse with InProgress set.
  void SendCommandCheck(std::string_view command, TqmAcceptedCodes accepted);
  void SendCommandCheck(std::string_view command, std::initializer_list<int> accepted) {
    SendCommandCheck(command, TqmAcceptedCodes(accepted.begin(), accepted.size()));
  }
  // As SendCommand for a line that carries a secret (see CommandIsSecret).
  void SendSecretCommand(std::string_view command);
  // As SendCommandCheck for a line that carries a secret (see CommandIsSecret).
  void SendSecretCommandCheck(std::string_view command, std::initializer_list<int> accepted);
  // SendCommandCheck after CheckConnected, swallowing socket-class errors,
  // protocol refusals and TLS errors; for the logout command.
  void SendSilentCommand(std::string_view command, std::initializer_list<int> accepted);
  // Reads reply lines into a fresh Response until a line with an accepted
  // code; a line with another non-zero code raises RaiseUnaccepted's error
  // with that line (cut to cMaxReplyErrorText) and that code. Lines of code
  // 0 are kept and waited past.
  virtual void WaitResponse(TqmAcceptedCodes accepted);
  void WaitResponse(std::initializer_list<int> accepted) {
    WaitResponse(TqmAcceptedCodes(accepted.begin(), accepted.size()));
  }
  // Reads the rest of a multi-line reply whose status line is in Response:
  // Response then holds the data lines (each ended by CR LF on the wire),
  // dot-unstuffed, without the status line and the final ".". totalSize > 0
  // reports progress against it.
  virtual void WaitMultiLineResponse(int64_t totalSize);
  // Reads the rest of a multi-line reply straight into sink, dot-unstuffed,
  // with every other octet as the server sent it (lone CR or LF, NUL and
  // 8-bit octets included, no charset conversion); Response keeps the
  // status line. Nothing bounds the size here: the sink decides what it
  // keeps.
  void WaitDataResponse(const TqmDataSink& sink, int64_t totalSize);
  // Fires OnGetResponseCode; subclasses use their own table when it gives 0.
  virtual int GetResponseCode(const std::string& line);

 protected:
  // Sets InProgress for the life of a scope, restoring it also on an
  // exception: an exchange of several steps is not interrupted by a
  // keep-alive command.
  class TqmInProgressScope {
   public:
    explicit TqmInProgressScope(TqmTcpClient& client)
        : client_(client), saved_(client.InProgress()) {
      client_.SetInProgress(true);
    }
    ~TqmInProgressScope() { client_.SetInProgress(saved_); }
    TqmInProgressScope(const TqmInProgressScope&) = delete;
    TqmInProgressScope& operator=(const TqmInProgressScope&) = delete;

   private:
    TqmTcpClient& client_;
    bool saved_;
  };

  virtual void OpenSession() {}
  virtual void CloseSession() {}
  virtual void SendCommandAndWait(std::string_view command, TqmAcceptedCodes accepted);
  virtual std::string GetCommandCharSet() { return charSet_; }
  virtual std::string GetResponseCharSet() { return charSet_; }
  virtual void DoSendCommand(const std::string& text);
  // Every command line SendCommand and SendCommands would write is asked
  // here first; one refused raises EqmTcpClientError (cInvalidCommand) and
  // nothing is written. A client that may only read a mailbox refuses
  // whatever would change it. Lets all pass.
  virtual bool AllowsCommand(std::string_view /*command*/) const { return true; }
  // A status line with a code the caller did not accept: EqmTcpClientError
  // with that code. A protocol raises EqmProtocolError for its refusals.
  [[noreturn]] virtual void RaiseUnaccepted(const std::string& text, int code);
  // While one lives, the lines written continue a command already let
  // through (a literal's octets, a logon's answers): AllowsCommand is not
  // asked for them.
  class TqmContinuationScope {
   public:
    explicit TqmContinuationScope(TqmTcpCommandClient& client) : client_(client) {
      client_.continuing_ = true;
    }
    ~TqmContinuationScope() { client_.continuing_ = false; }
    TqmContinuationScope(const TqmContinuationScope&) = delete;
    TqmContinuationScope& operator=(const TqmContinuationScope&) = delete;

   private:
    TqmTcpCommandClient& client_;
  };
  virtual void DoReceiveResponse();
  virtual void DoProgress(int64_t bytesProceed, int64_t totalBytes);

  void InternalOpen() override;
  void InternalClose(bool notifyPeer) override;
  // Received octets not yet taken as reply lines.
  size_t PendingReplyBytes() const { return reader_.Pending(); }

  // What counts as progress of an exchange: every octet received, or only
  // what the protocol notes (NoteProgress) as bringing it nearer its end.
  enum class TqmExchangeProgress { epOctets, epNoted };
  // Starts a command's exchange: the time-out and rate floor bound it as a
  // whole from its first octet, whatever number of replies it takes.
  void BeginExchange(TqmExchangeProgress progress = TqmExchangeProgress::epOctets);
  // Octets that brought an exchange of epNoted nearer its end.
  void NoteProgress(int64_t octets) { spanProgress_ += octets; }

  // For protocols that decode their replies themselves (IMAP's tagged
  // replies with literals): BeginReply starts a reply (a fresh Response,
  // its size bound); ReceiveBlock passes the received octets not yet
  // taken, or when there are none the next block from the connection, to
  // sink at once.
  void BeginReply();
  void ReceiveBlock(const TqmDataSink& sink);
  // The next reply line, read as it comes and kept in Response.
  void NextReplyLine(std::string& line);
  // Keeps a line of the current reply in Response, within cMaxResponseLines.
  void KeepReplyLine(const std::string& line);
  // The exchange cannot go on (time-out, lost connection, oversized reply):
  // the connection is closed without a logout command and error raised.
  [[noreturn]] void BreakConnection(const std::exception_ptr& error);
  [[noreturn]] void RaiseReplyTooLarge();
  [[noreturn]] void RaiseReplyTooLarge(int64_t limit);

 private:
  // Appends lines to Response until one has an accepted code.
  void WaitingResponse(TqmAcceptedCodes accepted);
  // The next whole status line as text; false when none is complete.
  bool TakeLine(std::string& line);
  // Runs read with the connection's progress reported as this client's.
  void WithProgress(int64_t totalSize, const std::function<void()>& read);
  // One block from the connection into the reply reader.
  void ReadChunk();
  void CheckReplySize();
  // Before a wait: ends the exchange when its last span of TimeOut brought
  // nothing of use, or too little; else starts the next span.
  void CheckExchangePace();

  std::string userName_, password_, authorization_, charSet_;
  int64_t maxReplySize_ = cDefaultMaxReplySize;
  int64_t minReplyRate_ = cDefaultMinReplyRate;
  int64_t maxDataSize_ = cDefaultMaxDataSize;
  TqmStrings response_;
  int64_t droppedLines_ = 0;
  int lastResponseCode_ = 0;
  bool commandIsSecret_ = false;
  TqmReplyReader reader_;
  // Octets of the current reply held in Response.
  int64_t replySize_ = 0;
  // The current exchange: whether its first read has returned (the wait
  // for the first octet is the server's work, bounded by TimeOut alone),
  // and the current span's time waited and progress.
  TqmExchangeProgress exchangeProgress_ = TqmExchangeProgress::epOctets;
  bool exchangeStarted_ = false;
  std::chrono::steady_clock::duration spanWaited_{};
  int64_t spanProgress_ = 0;
  // The server ended the connection of this open.
  bool peerClosed_ = false;
  // A TqmContinuationScope lives.
  bool continuing_ = false;
  TqmMemoryStream chunk_;
};

}  // namespace qm
