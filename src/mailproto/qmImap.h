#pragma once

// A read-only IMAP client (RFC 9051, RFC 3501): opening connects, reads the
// greeting, switches to TLS when asked and logs on (LOGIN, or AUTHENTICATE
// PLAIN, CRAM-MD5, XOAUTH2 or NTLM); a folder is opened with EXAMINE, its messages
// listed by UID and fetched with BODY.PEEK[] into the linked mail message;
// closing sends LOGOUT. Nothing here can change a mailbox: the client has
// no command that sets a flag, moves, copies, stores or deletes.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mail/qmMailMessage.h"
#include "mailproto/qmImapDecoder.h"
#include "mailproto/qmMC.h"
#include "mailproto/qmMessageReceiver.h"
#include "mailproto/qmSasl.h"

namespace qm {

// EqmTcpClientError codes of IMAP's status replies.
inline constexpr int cImapNo = 120;
inline constexpr int cImapBad = 130;
inline constexpr int cImapBye = 140;
// LOGIN refused here: the server takes no password in clear text.
inline constexpr int cImapLoginDisabled = -407;

// One message of the examined folder.
struct TqmImapMessageInfo {
  uint32_t Uid = 0;
  uint64_t Size = 0;
};

class TqmImap : public TqmCustomMail {
 public:
  static constexpr int cDefaultPort = 143;
  static constexpr int cDefaultTlsPort = 993;

  TqmImap();
  ~TqmImap() override;

  // The logon is AuthMechanism's ("APOP" is not IMAP's); empty chooses
  // XOAUTH2 with a token, else CRAM-MD5 or PLAIN (as listed) with UseSasl,
  // else LOGIN.

  // The server's capabilities, upper case, as last announced.
  const std::vector<std::string>& Capabilities() const { return capabilities_; }
  bool HasCapability(std::string_view name) const;

  // The selectable folders, names in UTF-8.
  std::vector<std::string> ListFolders();
  // Opens a folder (name in UTF-8) read-only.
  void Examine(const std::string& folder);
  // The examined folder's UTF-8 name; empty before Examine.
  const std::string& Folder() const { return folder_; }
  uint32_t UidValidity() const { return uidValidity_; }
  // The messages of the examined folder, as its EXISTS says.
  uint32_t MessageCount() const { return exists_; }
  // Every message of the examined folder the server lists, by UID in folder
  // order; MissingMessages then says how many of EXISTS it left out.
  std::vector<TqmImapMessageInfo> ListMessages();
  uint32_t MissingMessages() const { return missing_; }

  // Fetches a message by UID into MessageSource, then loads it into
  // message (when given). As for POP3, the errors of this message alone
  // (the server's NO, a message gone, one over the message's MaxMessageSize,
  // its loading) carry the scope esMessage; anything else ends the exchange.
  void Retrieve(uint32_t uid, TqmMailMessage* message);
  // Retrieve for the message at index of a listing fetched in its order:
  // the messages are asked for in batches (one UID FETCH of RFC822.SIZE and
  // BODY.PEEK[] for up to cFetchBatchMessages of them), and the next batch's
  // command is on the wire before this batch's messages are handed out, one
  // at a time. A message the batch's answer leaves out gets its own error,
  // as for Retrieve. Asked out of order, the batches on the wire are read
  // to their end first.
  void RetrieveAhead(const std::vector<TqmImapMessageInfo>& messages, size_t index,
                     TqmMailMessage* message);
  static constexpr size_t cFetchBatchMessages = 48;
  // A batch also ends once its messages' listed sizes reach this.
  static constexpr uint64_t cFetchBatchOctets = 8 * 1024 * 1024;
  const TqmMessageSource& MessageSource() const { return received_.Source(); }
  int64_t RetrievedSize() const { return received_.Size(); }
  // The UID last asked for by Retrieve; 0 before.
  uint32_t CurrentUid() const { return currentUid_; }

  // STARTTLS, then the TLS handshake on the open connection.
  void StartTls() override;

 protected:
  int GetDefaultPort() override { return cDefaultPort; }
  void OpenSession() override;
  void CloseSession() override;
  void DoKeepAlive() override;
  // Only read-only commands (and the continuations of one) are written.
  bool AllowsCommand(std::string_view command) const override;

 private:
  using TqmReplyKind = TqmImapReplyKind;
  using TqmReply = TqmImapReply;
  using TqmUntaggedHandler = std::function<void(const TqmReply& reply)>;
  // Answers a continuation request with the next line, given its text as
  // sent (after "+ "); nullopt cancels the exchange.
  using TqmContinuationHandler = std::function<std::optional<std::string>(std::string_view)>;

  // A command's lines: after each but the last the server must ask for the
  // literal that the line announces.
  using TqmCommandLines = std::vector<std::string>;
  // Appends value to the command as an astring, quoted or as a literal.
  static void AddArgument(TqmCommandLines& lines, std::string_view value);

  // Sends a command under a fresh tag and reads to its tagged reply, which
  // must be OK (NO and BAD raise cImapNo or cImapBad; BYE ends the exchange).
  void Run(TqmCommandLines lines, const TqmUntaggedHandler& untagged = {},
           const TqmContinuationHandler& continuation = {}, bool secret = false);
  void Run(std::string command, const TqmUntaggedHandler& untagged = {}) {
    Run(TqmCommandLines{std::move(command)}, untagged);
  }
  void SendLine(const std::string& line, bool secret);
  // A line that continues the command on the wire.
  void SendContinuation(const std::string& line, bool secret);
  // One reply with its literals, from the decoder fed with what the
  // connection brings; while bodySink_ is set, a FETCH's BODY[] streams
  // into incoming_.
  void ReadReply(TqmReply& reply);
  // Keeps what every reply tells: capabilities, EXISTS, BYE.
  void NoteUntagged(const TqmReply& reply);
  // The tagged reply of tag: OK passes, the rest raises.
  void CheckTagged(const TqmReply& reply, const std::string& tag);
  [[noreturn]] void RaiseInvalidReply(const std::string& why);

  void Greeting();
  void AskCapabilities();
  void Logon();
  void Login();
  // AUTHENTICATE driven by a SASL mechanism, its initial response on the
  // command line when the server lists SASL-IR.
  void Authenticate(TqmSaslMechanism& mechanism);
  bool TlsActive() const;

  // A fetch command on the wire and what its answer brought so far.
  struct TqmFetchBatch {
    std::string Tag;
    // The listing's messages it asks for: [First, End).
    size_t First = 0, End = 0;
    bool Answered = false;
    // The server's NO: the error of the messages it did not send.
    std::optional<EqmProtocolError> Refusal;
  };
  std::string NextTag();
  // Sends the next batch of the listing from aheadSent_.
  void SendFetchBatch(const std::string& items);
  // Reads replies until the message of index has arrived, or its batch's
  // tagged reply (then with wholeBatch also past the message).
  void AwaitMessage(size_t index, bool wholeBatch);
  // One reply of the fetches: a message goes to arrived_, a tagged reply
  // answers its batch.
  void ReadFetchReply();
  // Keeps a FETCH's message; true when it was one asked for and not yet had.
  bool KeepFetched(const TqmReply& reply);
  // Moves the message of index into received_, or raises its own error.
  void HandOut(size_t index);
  // Reads the batches on the wire to their end, dropping their messages.
  void DrainFetches();
  void ResetFetches();
  // The batch that asked for the listing's message index; null when none.
  TqmFetchBatch* BatchOf(size_t index);

  std::vector<std::string> capabilities_;
  uint32_t nextTag_ = 0;
  bool preAuth_ = false;
  bool tlsStarted_ = false;
  // LOGOUT's BYE is the answer, not a failure.
  bool loggingOut_ = false;
  std::string folder_;
  uint32_t uidValidity_ = 0;
  uint32_t exists_ = 0;
  uint32_t missing_ = 0;
  TqmImapDecoder decoder_;
  // While fetch replies are read, the decoder hands a BODY[] literal here.
  TqmImapBodySink bodySink_;
  int64_t limit_ = 0;
  uint32_t currentUid_ = 0;
  TqmMessageReceiver received_;
  TqmMessageReceiver incoming_;
  // The listing being fetched, the batches on the wire (oldest first), how
  // many of the listing's messages have been asked for and handed out.
  std::vector<TqmImapMessageInfo> ahead_;
  std::deque<TqmFetchBatch> batches_;
  size_t aheadSent_ = 0;
  size_t aheadNext_ = 0;
  // The UIDs asked for and not handed out, with their message once it has
  // arrived: a server may answer a batch in any order.
  std::unordered_map<uint32_t, std::optional<TqmMessageReceiver>> pending_;
};

}  // namespace qm
