#include "mailproto/qmPop3.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

#include "crypto/qmCryptHash.h"
#include "mailproto/qmSasl.h"
#include "text/qmEncoder.h"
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

std::string Base64(std::string_view bytes) {
  return TqmEncoder::EncodeBytesNoCrlf(TqmByteArray(bytes.begin(), bytes.end()),
                                       TqmEncodeMethod::cmBase64);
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
  if (UseSasl())
    SaslLogon();
  else
    PlainLogon();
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

void TqmPop3::SendAnswerCheck(std::string_view line, std::initializer_list<int> accepted,
                              bool secret) {
  const TqmContinuationScope answering(*this);
  if (secret)
    SendSecretCommandCheck(line, accepted);
  else
    SendCommandCheck(line, accepted);
}

void TqmPop3::DoKeepAlive() {
  // A tick may arrive while a reply is being read (the wait runs the event
  // loop): a NOOP then would land in the middle of the exchange.
  if (!Active() || InProgress() || !pipeline_.empty()) return;
  SendCommandCheck("NOOP", {cPop3Ok});
}

void TqmPop3::PlainLogon() {
  SendCommandCheck("USER " + UserName(), {cPop3Ok});
  SendSecretCommandCheck("PASS " + Password(), {cPop3Ok});
}

void TqmPop3::SaslLogon() {
  if (!Authorization().empty()) {
    XOAuth2Logon();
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
      NtlmLogon();
    else if (listed("CRAM-MD5"))
      CramMd5Logon();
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

std::string TqmPop3::ServerPayload() const {
  std::string text = ResponseText();
  // As octets: a token is binary, and a NUL must not end it.
  TqmByteArray bytes = TqmEncoder::DecodeBytes(text.size() > 2 ? text.substr(2) : std::string(),
                                               TqmEncodeMethod::cmBase64);
  return std::string(bytes.begin(), bytes.end());
}

void TqmPop3::XOAuth2Logon() {
  const std::unique_ptr<TqmSaslMechanism> mechanism = MakeSaslXOAuth2(UserName(), Authorization());
  SendCommandCheck("AUTH XOAUTH2", {cPop3Continue});
  SendAnswerCheck(Base64(mechanism->InitialResponse().value_or("")), {cPop3Ok, cPop3Continue});
  if (LastResponseCode() == cPop3Continue) {
    // A refused token comes back as a continuation with the error details;
    // an empty line ends the exchange, and the server's final "-ERR" is the
    // error the caller gets.
    SendAnswerCheck(Base64(mechanism->Respond(ServerPayload()).value_or("")), {cPop3Ok}, false);
  }
}

void TqmPop3::ApopLogon() {
  std::string digest = timeStamp_.empty() ? std::string() : Md5Hex(timeStamp_ + Password());
  SendSecretCommandCheck("APOP " + UserName() + " " + digest, {cPop3Ok});
}

void TqmPop3::CramMd5Logon() {
  const std::unique_ptr<TqmSaslMechanism> mechanism = MakeSaslCramMd5(UserName(), Password());
  SendCommandCheck("AUTH CRAM-MD5", {cPop3Ok, cPop3Continue});
  SendAnswerCheck(Base64(mechanism->Respond(ServerPayload()).value_or("")), {cPop3Ok});
}

void TqmPop3::NtlmLogon() {
  const std::unique_ptr<TqmSaslMechanism> mechanism =
      MakeSaslNtlm(UserName(), Password(), Server());
  SendCommandCheck("AUTH NTLM", {cPop3Ok, cPop3Continue});
  // NEGOTIATE, then AUTHENTICATE for the server's CHALLENGE.
  SendAnswerCheck(Base64(mechanism->Respond("").value_or("")), {cPop3Continue});
  SendAnswerCheck(Base64(mechanism->Respond(ServerPayload()).value_or("")), {cPop3Ok});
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
  const int64_t limit = message ? message->MaxMessageSize() : 0;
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
  } catch (EqmTcpClientError& error) {
    // The server will not send this message; the session is as it was.
    if (error.ErrorCode() == cPop3Err) error.SetScope(TqmErrorScope::esMessage);
    throw;
  }
  ReadMessageData(totalSize, limit, keep);
}

void TqmPop3::ReadMessageData(int64_t totalSize, int64_t limit, bool keep) {
  // "+OK 1234 octets" names the size: its room is reserved at once.
  const TqmStrings words = SplitText(Response().empty() ? std::string() : Response()[0], " ");
  const int64_t claimed = words.size() >= 2 ? ParseNumber<int64_t>(words[1]).value_or(0) : 0;
  received_.Begin(limit, keep, claimed);
  WaitDataResponse([this](std::string_view octets) { received_.Append(octets); }, totalSize);
  received_.End();
}

}  // namespace qm
