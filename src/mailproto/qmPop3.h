#pragma once

// A POP3 client (RFC 1939): opening connects, reads the greeting, switches to
// TLS when asked and logs on (USER/PASS, APOP, or AUTH with a SASL mechanism:
// PLAIN, CRAM-MD5, NTLM, XOAUTH2); messages are counted with STAT and fetched with RETR into
// the linked mail message; closing sends QUIT. It never deletes a message.

#include <cstdint>
#include <deque>
#include <string>

#include "mail/qmMailMessage.h"
#include "mailproto/qmMC.h"
#include "mailproto/qmMessageReceiver.h"
#include "mailproto/qmSasl.h"

namespace qm {

// Reply codes of POP3 lines.
inline constexpr int cPop3Ok = 10;
inline constexpr int cPop3Err = 20;
inline constexpr int cPop3Continue = 30;

class TqmPop3 : public TqmCustomMail {
 public:
  static constexpr int cDefaultPort = 110;

  TqmPop3();
  ~TqmPop3() override;

  // Sends STAT when no count is known yet; -1 when the reply had no count.
  int MessageCount();
  // From the last STAT; -1 before one was understood.
  int64_t MailBoxSize() const { return mailBoxSize_; }
  // The message last asked for by Retrieve or GetMessageSize; -1 before.
  int MessageNumber() const { return messageNumber_; }
  // The APOP time stamp of the greeting, angle brackets included; empty when
  // the greeting had none.
  const std::string& TimeStamp() const { return timeStamp_; }

  // LIST for one message; 0 when the reply carries no number.
  int64_t GetMessageSize(int index);
  // RETR into the linked MailMessage.
  void Retrieve(int index);
  // RETR into MessageSource, then loaded into message (when given). Errors
  // that concern this message alone leave with the scope esMessage and the
  // connection usable: the server's "-ERR" to RETR, a message larger than
  // the message's MaxMessageSize (read to its end but not kept: only its
  // header is loaded), and every error of the message's loading (its MIME
  // reading, its DKIM verdict). Anything else ends the exchange.
  void Retrieve(int index, TqmMailMessage* message);
  // The message last retrieved, octets as the server sent them but for the
  // dot-stuffing; of a message over the limit, only its header; empty when
  // the server refused to send it.
  const TqmMessageSource& MessageSource() const { return received_.Source(); }
  // The octets the last retrieved message had, kept or not; 0 when refused.
  int64_t RetrievedSize() const { return received_.Size(); }

  // Pipelined retrieval (RFC 2449), off by default. With it on and a server
  // whose CAPA lists PIPELINING, RetrieveAhead keeps up to PipelineWindow
  // RETR commands on the wire, so the next message arrives while one is
  // being verified; otherwise RetrieveAhead is a plain Retrieve.
  bool UsePipelining() const { return usePipelining_; }
  void SetUsePipelining(bool value) { usePipelining_ = value; }
  int PipelineWindow() const { return pipelineWindow_; }
  void SetPipelineWindow(int value) { pipelineWindow_ = value < 1 ? 1 : value; }
  // Asks CAPA once per session: whether the server takes pipelined commands.
  bool ServerPipelines();
  // Retrieve(index) for messages fetched in order up to last.
  void RetrieveAhead(int index, int last);
  void RetrieveAhead(int index, int last, TqmMailMessage* message);

  int GetResponseCode(const std::string& line) override;
  // STLS, then the TLS handshake on the open connection.
  void StartTls() override;

 protected:
  int GetDefaultPort() override { return cDefaultPort; }
  void OpenSession() override;
  void CloseSession() override;
  void DoKeepAlive() override;
  // The maildrop is only read: only the commands that read it, log on or
  // end the session are written, whoever asks.
  bool AllowsCommand(std::string_view command) const override;
  // "-ERR" is the server's refusal: EqmProtocolError.
  [[noreturn]] void RaiseUnaccepted(const std::string& text, int code) override;

 private:
  void Stat();
  // The logon AuthMechanism names; without one, SaslLogon or PlainLogon.
  void Logon();
  void PlainLogon();
  // The strongest the server lists: NTLM, then CRAM-MD5, then APOP (unless
  // SaslOnly); with a token, XOAUTH2 without asking.
  void SaslLogon();
  void ApopLogon();
  // AUTH (RFC 5034) driven by the mechanism.
  void Authenticate(TqmSaslMechanism& mechanism);
  void Authenticate(std::string_view mechanism);
  [[noreturn]] void RaiseSecureLogonFailed();
  // A logon's answer line (base64, or "*"): part of the AUTH command that
  // was let through, not a command of its own.
  void SendAnswerCheck(std::string_view line, std::initializer_list<int> accepted);
  // Reads and drops the replies of RETR commands sent ahead.
  void DrainPipeline();
  // The reply to a RETR: status line, then the message into received_ (up to
  // limit octets; 0: no limit), or nowhere when not kept.
  void ReadRetrieveReply(int64_t totalSize, int64_t limit, bool keep = true);
  void ReadMessageData(int64_t totalSize, int64_t limit, bool keep);

  int messageCount_ = -1;
  int64_t mailBoxSize_ = -1;
  int messageNumber_ = -1;
  std::string timeStamp_;
  bool usePipelining_ = false;
  int pipelineWindow_ = 8;
  // -1: not asked yet in this session.
  int serverPipelines_ = -1;
  // Messages whose RETR is on the wire, oldest first.
  std::deque<int> pipeline_;
  TqmMessageReceiver received_;
};

}  // namespace qm
