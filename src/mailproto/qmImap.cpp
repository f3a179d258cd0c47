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

// Whether the literal a FETCH line announces is the message: the line so far
// ends with the item name BODY[] (the client asks for nothing else of that
// shape).
bool AnnouncesBody(std::string_view text) {
  text = text.substr(0, text.rfind('{'));
  while (text.ends_with(' ')) text.remove_suffix(1);
  if (text.size() < 7 || !SameText(text.substr(text.size() - 6), "BODY[]")) return false;
  const char before = text[text.size() - 7];
  return before == ' ' || before == '(';
}

}  // namespace

TqmImap::TqmImap() { InitDefaultPort(); }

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
  BeginReply();
  SendLine(tag + " " + lines.front(), secret);
  size_t next = 1;
  TqmReply reply;
  for (;;) {
    ReadReply(reply);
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

// response = *(continue-req / response-data) response-done
// continue-req = "+" SP (resp-text / base64) CRLF
// response-data = "*" SP (resp-cond-state / resp-cond-bye / mailbox-data /
//                 message-data / capability-data) CRLF
// response-tagged = tag SP resp-cond-state CRLF
void TqmImap::ReadReply(TqmReply& reply) {
  reply = TqmReply();
  std::string line;
  NextReplyLine(line);
  if (line == "+" || line.starts_with("+ ")) {
    reply.Kind = TqmReplyKind::rkContinuation;
    reply.Text = line.size() > 2 ? line.substr(2) : std::string();
    return;
  }
  if (line.starts_with("* ")) {
    reply.Text = line.substr(2);
  } else {
    const size_t blank = line.find(' ');
    if (blank == 0 || blank == std::string::npos) RaiseInvalidReply(line);
    reply.Kind = TqmReplyKind::rkTagged;
    reply.Tag = line.substr(0, blank);
    reply.Text = line.substr(blank + 1);
  }
  // A line that ends with "{n}" goes on after n octets.
  while (const std::optional<uint64_t> count = TrailingLiteral(line)) {
    ReadLiteral(reply, *count);
    NextReplyLine(line);
    reply.Text += line;
  }
}

void TqmImap::ReadLiteral(TqmReply& reply, uint64_t count) {
  const bool body = fetching_ && !reply.StreamedBody && reply.Kind == TqmReplyKind::rkUntagged &&
                    AnnouncesBody(reply.Text);
  if (!body) {
    reply.Text += "\r\n";
    ReadOctets(
        count, [&reply](std::string_view octets) { reply.Text.append(octets); }, true);
    return;
  }
  // The message goes to a source of its own, not into the reply: the reply
  // keeps an empty literal in its place.
  if (MaxDataSize() > 0 && count > static_cast<uint64_t>(MaxDataSize()))
    RaiseReplyTooLarge(MaxDataSize());
  reply.Text.erase(reply.Text.rfind('{'));
  reply.Text += "{0}\r\n";
  reply.StreamedBody = true;
  // The literal's count is the message's size: its room is reserved at once.
  incoming_.Begin(limit_, true, static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX)));
  ReadOctets(
      count, [this](std::string_view octets) { incoming_.Append(octets); }, false);
  incoming_.End();
}

// resp-cond-bye = "BYE" SP resp-text
// resp-cond-state = ("OK" / "NO" / "BAD") SP resp-text
// resp-text-code = ... / capability-data / "UIDVALIDITY" SP nz-number / ...
// mailbox-data = ... / number SP "EXISTS"
// The count is the server's last EXISTS; other message data (flag updates,
// messages the server drops meanwhile) is not counted: the UID listing says
// which messages there are.
void TqmImap::NoteUntagged(const TqmReply& reply) {
  TqmImapCursor cursor(reply.Text);
  if (cursor.TakeWord("BYE")) {
    if (loggingOut_) return;
    BreakConnection(std::make_exception_ptr(
        EqmTcpClientError("The server ended the session: " + reply.Text.substr(0, 200), cImapBye)));
  }
  if (cursor.TakeWord("OK") || cursor.TakeWord("NO") || cursor.TakeWord("BAD") ||
      cursor.TakeWord("PREAUTH")) {
    cursor.Take(' ');
    const std::string_view code = ResponseCode(cursor.Rest());
    TqmImapCursor codeCursor(code);
    if (codeCursor.TakeWord("UIDVALIDITY") && codeCursor.Take(' '))
      uidValidity_ = codeCursor.Number(true).value_or(0);
    else if (std::vector<std::string> listed = CapabilityList(code); !listed.empty())
      capabilities_ = std::move(listed);
    return;
  }
  if (std::vector<std::string> listed = CapabilityList(reply.Text); !listed.empty()) {
    capabilities_ = std::move(listed);
    return;
  }
  const std::optional<uint32_t> number = cursor.Number();
  if (!number || !cursor.Take(' ')) return;
  if (cursor.TakeWord("EXISTS")) exists_ = *number;
}

void TqmImap::CheckTagged(const TqmReply& reply, const std::string& tag) {
  if (reply.Tag != tag) RaiseInvalidReply(reply.Tag + " " + reply.Text);
  TqmImapCursor cursor(reply.Text);
  if (cursor.TakeWord("OK")) {
    // A capability list may come with the OK (after a logon, say).
    cursor.Take(' ');
    if (std::vector<std::string> listed = CapabilityList(ResponseCode(cursor.Rest()));
        !listed.empty())
      capabilities_ = std::move(listed);
    return;
  }
  const int code = cursor.TakeWord("NO") ? cImapNo : cursor.TakeWord("BAD") ? cImapBad : 0;
  if (code == 0) RaiseInvalidReply(reply.Tag + " " + reply.Text);
  cursor.Take(' ');
  std::string text = Trim(reply.Text);
  if (text.size() > cMaxReplyErrorText) text.resize(cMaxReplyErrorText);
  throw EqmProtocolError("IMAP", code == cImapNo ? "NO" : "BAD",
                         BracketedResponseCode(cursor.Rest()), text, code);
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
  BeginReply();
  TqmReply reply;
  ReadReply(reply);
  TqmImapCursor cursor(reply.Text);
  if (reply.Kind != TqmReplyKind::rkUntagged) RaiseInvalidReply(reply.Text);
  if (cursor.TakeWord("BYE")) {
    BreakConnection(std::make_exception_ptr(EqmTcpClientError(
        "The server refused the session: " + reply.Text.substr(0, 200), cImapBye)));
  }
  preAuth_ = cursor.TakeWord("PREAUTH");
  if (!preAuth_ && !cursor.TakeWord("OK")) RaiseInvalidReply("* " + reply.Text);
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
  if (PendingReplyBytes() > 0)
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

void TqmImap::Examine(const std::string& folder) {
  folder_.clear();
  exists_ = uidValidity_ = 0;
  TqmCommandLines lines{"EXAMINE"};
  AddArgument(lines, EncodeMailboxName(folder));
  Run(std::move(lines));
  folder_ = folder;
}

std::vector<TqmImapMessageInfo> TqmImap::ListMessages() {
  std::vector<TqmImapMessageInfo> messages;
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
  return messages;
}

}  // namespace qm
