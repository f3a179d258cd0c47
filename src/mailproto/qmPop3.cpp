#include "mailproto/qmPop3.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

#include "crypto/qmCryptHash.h"
#include "mailproto/qmSasl.h"
#include "text/qmStringUtils.h"

namespace qm {

namespace {

// The whole of text as a decimal number; nullopt for anything else.
template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

TqmPop3::TqmPop3() { InitDefaultPort(); }

TqmPop3::~TqmPop3() {
  // The base class's destructor can no longer reach CloseSession: say QUIT here.
  try {
    Close();
  } catch (const std::exception&) {
  }
}

int TqmPop3::GetResponseCode(const std::string& line) {
  if (int code = TqmCustomMail::GetResponseCode(line); code != 0) return code;
  if (line.starts_with("+ ") || TrimView(line) == "+") return cPop3Continue;
  if (line.starts_with("+OK")) return cPop3Ok;
  if (line.starts_with("-ERR")) return cPop3Err;
  if (line == ".") return cMultiLineEnd;
  return 0;
}

void TqmPop3::OpenSession() {
  messageCount_ = -1;
  mailBoxSize_ = -1;
  serverPipelines_ = -1;
  pipeline_.clear();
  WaitResponse({cPop3Ok});
  std::string greeting = ResponseText();
  size_t open = greeting.find('<');
  size_t close = greeting.find('>');
  timeStamp_ = open != std::string::npos && close != std::string::npos && open < close
                   ? greeting.substr(open, close - open + 1)
                   : std::string();
  StartTlsIfExplicit();
  Logon();
}

void TqmPop3::StartTls() {
  SendCommandCheck("STLS", {cPop3Ok});
  // Whatever came after the answer came in clear text: taken as a reply
  // after the handshake it would pass for a protected one.
  if (PendingReplyBytes() > 0)
    throw EqmTcpClientError("The server sent more than its answer to STLS", cInvalidReply);
  TqmCustomMail::StartTls();
}

void TqmPop3::CloseSession() {
  // QUIT's reply must not be taken from a message still on its way.
  try {
    DrainPipeline();
  } catch (const EqmSocketError&) {
  }
  pipeline_.clear();
  if (Active()) SendSilentCommand("QUIT", {cPop3Ok});
}

bool TqmPop3::AllowsCommand(std::string_view command) const {
  // Read-only by construction: the commands of RFC 1939, 2449, 2595 and
  // 5034 that leave the maildrop as it was; anything else, whoever asks,
  // never reaches the wire.
  static constexpr std::string_view kVerbs[] = {"USER", "PASS", "APOP", "AUTH", "CAPA",
                                                "STLS", "STAT", "LIST", "UIDL", "RETR",
                                                "TOP",  "NOOP", "RSET", "QUIT"};
  const std::string_view verb = command.substr(0, command.find(' '));
  return std::any_of(std::begin(kVerbs), std::end(kVerbs),
                     [verb](std::string_view known) { return SameText(verb, known); });
}

// resp-code = "[" resp-level *("/" resp-level) "]" after "-ERR " (RFC 2449 section 8)
void TqmPop3::RaiseUnaccepted(const std::string& text, int code) {
  if (code != cPop3Err) TqmCustomMail::RaiseUnaccepted(text, code);
  const std::string_view rest = text.size() > 5 ? std::string_view(text).substr(5) : "";
  throw EqmProtocolError("POP3", "-ERR", BracketedResponseCode(rest), text, code);
}

void TqmPop3::SendAnswerCheck(std::string_view line, std::initializer_list<int> accepted) {
  const TqmContinuationScope answering(*this);
  SendSecretCommandCheck(line, accepted);
}

void TqmPop3::DoKeepAlive() {
  // A tick may arrive while a reply is being read (the wait runs the event
  // loop): a NOOP then would land in the middle of the exchange.
  if (!Active() || InProgress() || !pipeline_.empty()) return;
  SendCommandCheck("NOOP", {cPop3Ok});
}

void TqmPop3::Logon() {
  const std::string mechanism = AskedMechanism();
  if (mechanism.empty() && UseSasl())
    SaslLogon();
  else if (mechanism.empty() || mechanism == "USER")
    PlainLogon();
  else if (mechanism == "APOP")
    ApopLogon();
  else
    Authenticate(mechanism);
}

void TqmPop3::PlainLogon() {
  SendCommandCheck("USER " + UserName(), {cPop3Ok});
  SendSecretCommandCheck("PASS " + Password(), {cPop3Ok});
}

void TqmPop3::SaslLogon() {
  if (!Authorization().empty()) {
    Authenticate("XOAUTH2");
    return;
  }
  SendCommandCheck("AUTH", {cPop3Ok, cPop3Err});
  if (LastResponseCode() == cPop3Ok) {
    WaitMultiLineResponse(0);
    auto listed = [this](std::string_view mechanism) {
      for (const std::string& line : Response())
        if (SameText(line, mechanism)) return true;
      return false;
    };
    if (listed("NTLM"))
      Authenticate("NTLM");
    else if (listed("CRAM-MD5"))
      Authenticate("CRAM-MD5");
    else if (SaslOnly())
      RaiseSecureLogonFailed();
    else
      ApopLogon();
    return;
  }
  if (SaslOnly()) RaiseSecureLogonFailed();
  ApopLogon();
}

void TqmPop3::RaiseSecureLogonFailed() {
  throw EqmTcpClientError(cSecureLogonFailedText, cSecureLogonFailed);
}

void TqmPop3::ApopLogon() {
  std::string digest = timeStamp_.empty() ? std::string() : Md5Hex(timeStamp_ + Password());
  SendSecretCommandCheck("APOP " + UserName() + " " + digest, {cPop3Ok});
}

void TqmPop3::Authenticate(std::string_view mechanism) {
  Authenticate(*MakeSaslMechanism(mechanism, *this));
}

void TqmPop3::Authenticate(TqmSaslMechanism& mechanism) {
  // RFC 5034: AUTH takes the initial response on its line.
  TqmSaslExchange exchange(cPop3SaslFraming, mechanism, true);
  try {
    if (exchange.CommandCarriesResponse())
      SendSecretCommandCheck(exchange.Command(), {cPop3Ok, cPop3Continue});
    else
      SendCommandCheck(exchange.Command(), {cPop3Ok, cPop3Continue});
    // continue-req = "+" SP [base64] CRLF
    while (LastResponseCode() == cPop3Continue) {
      const std::string& line = Response().back();
      SendAnswerCheck(exchange.Answer(line.size() > 2 ? std::string_view(line).substr(2) : ""),
                      {cPop3Ok, cPop3Continue});
    }
  } catch (const EqmError&) {
    exchange.RaiseMechanismFailure();
    throw;
  }
  exchange.RaiseMechanismFailure();
}

void TqmPop3::Stat() {
  SendCommandCheck("STAT", {cPop3Ok});
  std::string text = ResponseText();
  if (WordCount(text, " ") != 3) {
    messageCount_ = -1;
    mailBoxSize_ = -1;
    return;
  }
  // A count or size that is not a number, or is negative, counts as 0.
  messageCount_ = std::max(0, ParseNumber<int>(Trim(ExtractWord(1, text, " "))).value_or(0));
  mailBoxSize_ =
      std::max<int64_t>(0, ParseNumber<int64_t>(Trim(ExtractWord(2, text, " "))).value_or(0));
}

int TqmPop3::MessageCount() {
  if (messageCount_ < 0) Stat();
  return messageCount_;
}

int64_t TqmPop3::GetMessageSize(int index) {
  messageNumber_ = index;
  SendCommandCheck("LIST " + std::to_string(index), {cPop3Ok});
  std::string text;
  for (char c : ResponseText())
    if (c != '\r' && c != '\n') text += c;
  for (int field = 0; field < 2; ++field) {
    size_t blank = text.find(' ');
    text = blank == std::string::npos ? std::string() : text.substr(blank + 1, 100);
  }
  return std::max<int64_t>(0, ParseNumber<int64_t>(text).value_or(0));
}

void TqmPop3::Retrieve(int index) { Retrieve(index, MailMessage()); }

void TqmPop3::Retrieve(int index, TqmMailMessage* message) {
  messageNumber_ = index;
  int64_t total = OnProgress ? GetMessageSize(index) : 0;
  const int64_t limit = RetrieveLimit(message);
  const TqmInProgressScope inProgress(*this);
  SendCommand("RETR " + std::to_string(index));
  ReadRetrieveReply(total, limit);
  received_.Load(message);
}

void TqmPop3::ReadRetrieveReply(int64_t totalSize, int64_t limit, bool keep) {
  // Whatever the reply, the message before is no longer the one asked for.
  received_.Clear();
  try {
    WaitResponse({cPop3Ok});
  } catch (EqmProtocolError& error) {
    // The server will not send this message; the session is as it was.
    error.SetScope(TqmErrorScope::esMessage);
    throw;
  }
  ReadMessageData(totalSize, limit, keep);
}

void TqmPop3::ReadMessageData(int64_t totalSize, int64_t limit, bool keep) {
  // "+OK 1234 octets" names the size: its room is reserved at once. The
  // status line is the last: lines the server sent before it are not it.
  const TqmStrings words = SplitText(Response().empty() ? std::string() : Response().back(), " ");
  const int64_t claimed = words.size() >= 2 ? ParseNumber<int64_t>(words[1]).value_or(0) : 0;
  received_.Begin(limit, keep, claimed);
  WaitDataResponse([this](std::string_view octets) { received_.Append(octets); }, totalSize);
  received_.End();
}

}  // namespace qm
