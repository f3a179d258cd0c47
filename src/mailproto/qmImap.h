#pragma once

// A read-only IMAP client (RFC 9051, RFC 3501): opening connects, reads the
// greeting, switches to TLS when asked and logs on (LOGIN, or AUTHENTICATE
// PLAIN, CRAM-MD5, XOAUTH2 or NTLM); a folder is opened with EXAMINE, its messages
// listed by UID and fetched with BODY.PEEK[] into the linked mail message;
// closing sends LOGOUT. Nothing here can change a mailbox: the client has
// no command that sets a flag, moves, copies, stores or deletes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mail/qmMailMessage.h"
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

  // The logon: empty chooses XOAUTH2 with a token, else CRAM-MD5 or PLAIN
  // (as listed) with UseSasl, else LOGIN; or one of "LOGIN", "PLAIN",
  // "CRAM-MD5", "XOAUTH2", "NTLM".
  const std::string& AuthMechanism() const { return authMechanism_; }
  void SetAuthMechanism(const std::string& value);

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
  // Every message of the examined folder, by UID in folder order.
  std::vector<TqmImapMessageInfo> ListMessages();

  // Fetches a message by UID into MessageSource, then loads it into
  // message (when given). As for POP3, the errors of this message alone
  // (the server's NO, a message gone, one over the message's MaxMessageSize,
  // its loading) carry the scope esMessage; anything else ends the exchange.
  void Retrieve(uint32_t uid, TqmMailMessage* message);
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

 private:
  enum class TqmReplyKind { rkUntagged, rkContinuation, rkTagged };
  struct TqmReply {
    TqmReplyKind Kind = TqmReplyKind::rkUntagged;
    std::string Tag;
    // After "* ", "+ " or the tag and SP; literals inline.
    std::string Text;
    // A FETCH's BODY[] went into the message source.
    bool StreamedBody = false;
  };
  using TqmUntaggedHandler = std::function<void(const TqmReply& reply)>;
  // Answers a continuation request with the next line, given its decoded
  // payload; nullopt cancels the exchange.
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
  // One reply with its literals; a FETCH's BODY[] streams into the source.
  void ReadReply(TqmReply& reply);
  void ReadLiteral(TqmReply& reply, uint64_t count);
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

  std::string authMechanism_;
  std::vector<std::string> capabilities_;
  uint32_t nextTag_ = 0;
  bool preAuth_ = false;
  bool tlsStarted_ = false;
  // LOGOUT's BYE is the answer, not a failure.
  bool loggingOut_ = false;
  std::string folder_;
  uint32_t uidValidity_ = 0;
  uint32_t exists_ = 0;
  // While a message is fetched: its literal goes into received_.
  bool fetching_ = false;
  bool fetched_ = false;
  int64_t limit_ = 0;
  uint32_t currentUid_ = 0;
  TqmMessageReceiver received_;
};

}  // namespace qm
