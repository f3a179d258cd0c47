#include "mailproto/qmImap.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "mailproto/qmImapSyntax.h"
#include "mailproto/qmPop3.h"
#include "mailproto/qmSasl.h"
#include "text/qmByteUtils.h"

namespace qm {

namespace {

// Whether word is one of text's blank-separated words, in any case.
bool HasWord(std::string_view text, std::string_view word) {
  for (size_t at = 0; at <= text.size();) {
    const size_t blank = std::min(text.find(' ', at), text.size());
    if (SameText(text.substr(at, blank - at), word)) return true;
    at = blank + 1;
  }
  return false;
}

}  // namespace

TqmImap::TqmImap() {
  InitDefaultPort();
  // The literal's count is the message's size: its room is reserved at once.
  bodySink_.Begin = [this](uint64_t count) {
    incoming_.Begin(limit_, true, static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX)));
  };
  bodySink_.Append = [this](std::string_view octets) {
    NoteProgress(static_cast<int64_t>(octets.size()));
    incoming_.Append(octets);
  };
  bodySink_.End = [this] { incoming_.End(); };
}

TqmImap::~TqmImap() {
  // The base class's destructor can no longer reach CloseSession: log out here.
  try {
    Close();
  } catch (const std::exception&) {
  }
}

bool TqmImap::HasCapability(std::string_view name) const {
  return std::any_of(capabilities_.begin(), capabilities_.end(),
                     [name](const std::string& listed) { return SameText(listed, name); });
}

bool TqmImap::TlsActive() const {
  return tlsStarted_ || UseTLS() == TqmClientTlsMode::ctImplicit ||
         (UseTLS() == TqmClientTlsMode::ctAutomatic && Port() != cDefaultPort);
}

// --- Commands and replies -------------------------------------------------

void TqmImap::AddArgument(TqmCommandLines& lines, std::string_view value) {
  if (std::optional<std::string> quoted = QuotedArgument(value)) {
    lines.back() += " " + *quoted;
    return;
  }
  // A synchronising literal: the server asks for the octets before they go.
  lines.back() += " {" + std::to_string(value.size()) + "}";
  lines.emplace_back(value);
}

void TqmImap::SendLine(const std::string& line, bool secret) {
  if (secret)
    SendSecretCommand(line);
  else
    SendCommand(line);
}

void TqmImap::SendContinuation(const std::string& line, bool secret) {
  const TqmContinuationScope continuing(*this);
  SendLine(line, secret);
}

bool TqmImap::AllowsCommand(std::string_view command) const {
  // Read-only by construction: whoever asks, through whichever call, no
  // command that could change a mailbox reaches the wire.
  const size_t blank = command.find(' ');
  return blank != std::string_view::npos && IsReadOnlyCommand(command.substr(blank + 1));
}

std::string TqmImap::NextTag() { return "A" + std::to_string(++nextTag_); }

void TqmImap::Run(TqmCommandLines lines, const TqmUntaggedHandler& untagged,
                  const TqmContinuationHandler& continuation, bool secret) {
  const std::string tag = NextTag();
  const TqmInProgressScope inProgress(*this);
  // Its answer comes after those of the fetches on the wire.
  DrainFetches();
  BeginExchange();
  BeginReply();
  SendLine(tag + " " + lines.front(), secret);
  size_t next = 1;
  TqmReply reply;
  // The answer as a whole is bounded as one reply is: a server that lists
  // without end is cut off.
  int64_t answered = 0;
  for (;;) {
    ReadReply(reply);
    answered += reply.Size;
    if (answered > MaxReplySize()) RaiseReplyTooLarge();
    switch (reply.Kind) {
      case TqmReplyKind::rkUntagged:
        NoteUntagged(reply);
        if (untagged) untagged(reply);
        break;
      case TqmReplyKind::rkContinuation:
        if (next < lines.size()) {
          SendContinuation(lines[next++], secret);
        } else if (continuation) {
          const std::optional<std::string> answer = continuation(reply.Text);
          SendContinuation(answer.value_or("*"), true);
        } else {
          RaiseInvalidReply("+ " + reply.Text);
        }
        break;
      case TqmReplyKind::rkTagged:
        CheckTagged(reply, tag);
        DoReceiveResponse();
        return;
    }
  }
}

void TqmImap::ReadReply(TqmReply& reply) {
  decoder_.SetLimits({.MaxReplySize = MaxReplySize(), .MaxBodySize = MaxDataSize()});
  while (!decoder_.Next(reply)) {
    if (const std::optional<TqmImapDecodeError>& error = decoder_.Error())
      BreakConnection(std::make_exception_ptr(EqmTcpClientError(error->Text, error->Code)));
    ReceiveBlock([this](std::string_view block) { decoder_.Feed(block); });
  }
  for (const std::string& line : reply.Lines) KeepReplyLine(line);
}

// resp-cond-bye = "BYE" SP resp-text
// resp-cond-state = ("OK" / "NO" / "BAD") SP resp-text
// resp-text-code = ... / capability-data / "UIDVALIDITY" SP nz-number / ...
// mailbox-data = ... / number SP "EXISTS"
// The count is the server's last EXISTS: the UID listing must name that
// many, and a message removed meanwhile is one the listing leaves out.
void TqmImap::NoteUntagged(const TqmReply& reply) {
  if (reply.Status == "BYE") {
    if (loggingOut_) return;
    BreakConnection(std::make_exception_ptr(
        EqmTcpClientError("The server ended the session: " + reply.Text.substr(0, 200), cImapBye)));
  }
  if (!reply.Status.empty()) {
    TqmImapCursor codeCursor(reply.Code);
    if (codeCursor.TakeWord("UIDVALIDITY") && codeCursor.Take(' '))
      uidValidity_ = codeCursor.Number(true).value_or(0);
    else if (std::vector<std::string> listed = CapabilityList(reply.Code); !listed.empty())
      capabilities_ = std::move(listed);
    return;
  }
  if (std::vector<std::string> listed = CapabilityList(reply.Text); !listed.empty()) {
    capabilities_ = std::move(listed);
    return;
  }
  TqmImapCursor cursor(reply.Text);
  const std::optional<uint32_t> number = cursor.Number();
  if (!number || !cursor.Take(' ')) return;
  if (cursor.TakeWord("EXISTS") && cursor.AtEnd()) exists_ = *number;
}

void TqmImap::CheckTagged(const TqmReply& reply, const std::string& tag) {
  if (reply.Tag != tag) RaiseInvalidReply(reply.Tag + " " + reply.Text);
  if (reply.Status == "OK") {
    // A capability list may come with the OK (after a logon, say).
    if (std::vector<std::string> listed = CapabilityList(reply.Code); !listed.empty())
      capabilities_ = std::move(listed);
    return;
  }
  // The decoder lets through no other tagged status.
  const int code = reply.Status == "NO" ? cImapNo : cImapBad;
  std::string text = Trim(reply.Text);
  if (text.size() > cMaxReplyErrorText) text.resize(cMaxReplyErrorText);
  // The code's first atom: AUTHENTICATIONFAILED, say.
  throw EqmProtocolError("IMAP", reply.Status, reply.Code.substr(0, reply.Code.find(' ')), text,
                         code);
}

void TqmImap::RaiseInvalidReply(const std::string& line) {
  BreakConnection(std::make_exception_ptr(EqmTcpClientError(
      "The server's reply was not understood: \"" + line.substr(0, 100) + "\"", cInvalidReply)));
}

// --- Session ---------------------------------------------------------------

// greeting = "*" SP (resp-cond-auth / resp-cond-bye) CRLF
// resp-cond-auth = ("OK" / "PREAUTH") SP resp-text
void TqmImap::Greeting() {
  const TqmInProgressScope inProgress(*this);
  BeginExchange();
  BeginReply();
  TqmReply reply;
  ReadReply(reply);
  if (reply.Kind != TqmReplyKind::rkUntagged) RaiseInvalidReply(reply.Text);
  if (reply.Status == "BYE") {
    BreakConnection(std::make_exception_ptr(EqmTcpClientError(
        "The server refused the session: " + reply.Text.substr(0, 200), cImapBye)));
  }
  preAuth_ = reply.Status == "PREAUTH";
  if (!preAuth_ && reply.Status != "OK") RaiseInvalidReply("* " + reply.Text);
  NoteUntagged(reply);
  DoReceiveResponse();
}

void TqmImap::OpenSession() {
  capabilities_.clear();
  nextTag_ = 0;
  preAuth_ = tlsStarted_ = loggingOut_ = false;
  folder_.clear();
  exists_ = uidValidity_ = 0;
  ResetFetches();
  decoder_.Clear();
  Greeting();
  StartTlsIfExplicit();
  if (capabilities_.empty()) AskCapabilities();
  if (!preAuth_) Logon();
}

void TqmImap::AskCapabilities() { Run("CAPABILITY"); }

void TqmImap::StartTls() {
  Run("STARTTLS");
  // Whatever came after the answer came in clear text: taken as a reply
  // after the handshake it would pass for a protected one.
  if (PendingReplyBytes() + decoder_.Pending() > 0)
    throw EqmTcpClientError("The server sent more than its answer to STARTTLS", cInvalidReply);
  TqmCustomMail::StartTls();
  tlsStarted_ = true;
  // What the server said before TLS may have been forged on the way.
  capabilities_.clear();
  AskCapabilities();
}

void TqmImap::CloseSession() {
  if (!Active()) return;
  try {
    // LOGOUT's answer comes after every fetch answer still on the wire.
    DrainFetches();
    loggingOut_ = true;
    Run("LOGOUT");
  } catch (const EqmSocketError&) {
  } catch (const EqmProtocolError&) {
  }
}

void TqmImap::DoKeepAlive() {
  if (!Active() || InProgress()) return;
  Run("NOOP");
}

// --- Logon -----------------------------------------------------------------

void TqmImap::Logon() {
  std::string mechanism = AskedMechanism();
  if (mechanism.empty()) {
    if (!Authorization().empty())
      mechanism = "XOAUTH2";
    else if (UseSasl() && HasCapability("AUTH=CRAM-MD5"))
      mechanism = "CRAM-MD5";
    else if (UseSasl() && HasCapability("AUTH=PLAIN"))
      mechanism = "PLAIN";
    else if (UseSasl() && SaslOnly())
      throw EqmTcpClientError(cSecureLogonFailedText, cSecureLogonFailed);
    else
      mechanism = "USER";
  }
  if (mechanism == "USER")
    Login();
  else
    Authenticate(*MakeSaslMechanism(mechanism, *this));
}

void TqmImap::Login() {
  // The server says it will not take a password in clear text.
  if (HasCapability("LOGINDISABLED") && !TlsActive())
    throw EqmTcpClientError("The server refuses LOGIN without TLS", cImapLoginDisabled);
  TqmCommandLines lines{"LOGIN"};
  AddArgument(lines, UserName());
  AddArgument(lines, Password());
  Run(std::move(lines), {}, {}, true);
}

void TqmImap::Authenticate(TqmSaslMechanism& mechanism) {
  TqmSaslExchange exchange(cImapSaslFraming, mechanism, HasCapability("SASL-IR"));
  const TqmContinuationHandler answer = [&exchange](std::string_view text) {
    return std::optional<std::string>(exchange.Answer(text));
  };
  try {
    Run(TqmCommandLines{exchange.Command()}, {}, answer, exchange.CommandCarriesResponse());
  } catch (const EqmError&) {
    exchange.RaiseMechanismFailure();
    throw;
  }
  exchange.RaiseMechanismFailure();
}

// --- Folders and messages --------------------------------------------------

std::vector<std::string> TqmImap::ListFolders() {
  std::vector<std::string> names;
  Run("LIST \"\" \"*\"", [&names](const TqmReply& reply) {
    TqmImapCursor cursor(reply.Text);
    if (!cursor.TakeWord("LIST") || !cursor.Take(' ')) return;
    const std::optional<TqmImapListData> list = ParseList(cursor.Rest());
    if (!list) return;
    for (const std::string& flag : list->Flags)
      if (flag == "\\NOSELECT" || flag == "\\NONEXISTENT") return;
    names.push_back(DecodeMailboxName(list->Name).value_or(list->Name));
  });
  return names;
}

// mailbox-data = ... / number SP "EXISTS"
// Without a count it can read the client would take the folder for empty
// and check nothing: the answer must hold one, and nothing else that
// claims to be one.
void TqmImap::Examine(const std::string& folder) {
  folder_.clear();
  exists_ = uidValidity_ = 0;
  TqmCommandLines lines{"EXAMINE"};
  AddArgument(lines, EncodeMailboxName(folder));
  bool counted = false;
  std::optional<std::string> unreadable;
  Run(std::move(lines), [&counted, &unreadable](const TqmReply& reply) {
    if (!reply.Status.empty() || !HasWord(reply.Text, "EXISTS")) return;
    TqmImapCursor cursor(reply.Text);
    if (cursor.Number() && cursor.Take(' ') && cursor.TakeWord("EXISTS") && cursor.AtEnd())
      counted = true;
    else if (!unreadable)
      unreadable = reply.Text;
  });
  if (unreadable || !counted) {
    throw EqmTcpClientError(
        "The server's answer to EXAMINE is not a message count: " +
            (unreadable ? "\"* " + unreadable->substr(0, 100) + "\"" : std::string("no EXISTS")),
        cInvalidReply);
  }
  folder_ = folder;
}

std::vector<TqmImapMessageInfo> TqmImap::ListMessages() {
  std::vector<TqmImapMessageInfo> messages;
  missing_ = 0;
  if (exists_ == 0) return messages;
  // Every UID counts once, with or without its size: a server that leaves
  // the size out, or repeats a message with a flag update, hides none.
  std::unordered_map<uint32_t, size_t> listed;
  Run("UID FETCH 1:* (RFC822.SIZE)", [&messages, &listed](const TqmReply& reply) {
    const std::optional<TqmImapFetchData> data = ParseFetch(reply.Text);
    if (!data || !data->Uid) return;
    const auto [at, added] = listed.try_emplace(*data->Uid, messages.size());
    if (added) messages.push_back({*data->Uid, 0});
    if (data->Size) messages[at->second].Size = *data->Size;
  });
  // A message the listing leaves out (or names by an unreadable UID) cannot
  // be fetched; the caller counts it, so that it is not passed over unseen.
  missing_ = messages.size() < exists_ ? exists_ - static_cast<uint32_t>(messages.size()) : 0;
  return messages;
}

}  // namespace qm
