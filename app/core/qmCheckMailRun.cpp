#include "core/qmCheckMailRun.h"

#include <charconv>
#include <optional>

#include "dns/qmDnsQuery.h"
#include "text/qmHeaderFieldList.h"
#include "text/qmScopeGuard.h"
#include "text/qmStringUtils.h"
#include "tls/qmTcpClientTls.h"

namespace qm {

namespace {

TqmClientTlsMode TlsMode(TqmTlsChoice tls) {
  switch (tls) {
    case TqmTlsChoice::tcNone:
      return TqmClientTlsMode::ctNone;
    case TqmTlsChoice::tcStls:
      return TqmClientTlsMode::ctExplicit;
    case TqmTlsChoice::tcImplicit:
      return TqmClientTlsMode::ctImplicit;
  }
  return TqmClientTlsMode::ctNone;
}

// A decimal number of at most 18 digits, nothing else.
std::optional<int64_t> Decimal(std::string_view word) {
  if (word.empty() || word.size() > 18 ||
      word.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t value = 0;
  std::from_chars(word.data(), word.data() + word.size(), value);
  return value;
}

// The message count of STAT, checked against the reply itself: the client
// takes what it can (a count it cannot read is -1, a negative or oversized
// one 0), and such a guess would pass a broken server off as an empty mailbox.
int CheckedMessageCount(TqmPop3& pop3) {
  const int count = pop3.MessageCount();
  const std::string reply = pop3.ResponseText();
  const TqmStrings words = SplitText(Trim(reply), " ");
  const bool readable = count >= 0 && words.size() == 3 && Decimal(words[2]) &&
                        Decimal(words[1]) == std::optional<int64_t>(count);
  if (!readable) {
    throw EqmTcpClientError(
        "The server's answer to STAT is not a message count: \"" + reply.substr(0, 100) + "\"",
        cInvalidReply);
  }
  return count;
}

// Whether a field of the header is a DKIM-Signature, the lines read one by
// one and nothing indexed: for a header refused for its number of fields.
bool CarriesDkimSignature(const TqmMessageSource& source) {
  for (size_t i = 0; i < source.LineCount(); ++i) {
    const std::string_view line = source.Line(i);
    if (line.empty()) break;
    if (TqmHeaderFieldList::IsContinuationLine(line)) continue;
    std::string_view name = line.substr(0, line.find(':'));
    if (name.size() == line.size()) continue;
    while (name.ends_with(' ') || name.ends_with('\t')) name.remove_suffix(1);
    if (SameText(name, "DKIM-Signature")) return true;
  }
  return false;
}

}  // namespace

TqmCheckMailRun::TqmCheckMailRun() {
  dkim_.SetSignatureAlgorithm("rsa-sha256");
  dkim_.SetSignedHeaderFields({"Date", "From", "To", "Subject", "MIME-Version", "Content-Type"});
  dkim_.SetPublicKeyLocation("dns/txt");
  dkim_.SetVerifyMode(TqmDkimVerifyMode::dvmVerifyUntilFail);
  mailMessage_.SetCharSet("iso-8859-1");
  mailMessage_.SetContentType("text/plain");
  mailMessage_.SetDkim(&dkim_);
  // The results show the header and the verdicts, never a part's text.
  mailMessage_.SetKeepBodyText(false);
  pop3_.SetCharSet("us-ascii");
  pop3_.SetMailMessage(&mailMessage_);
  pop3_.SetUsePipelining(true);
  // No charset for IMAP: a password or folder name goes out as its octets.
  imap_.SetMailMessage(&mailMessage_);
}

bool TqmCheckMailRun::Busy() { return running_ || pop3_.Active() || imap_.Active(); }

TqmCustomMail& TqmCheckMailRun::Client() {
  if (protocol_ == TqmProtocolChoice::pcImap) return imap_;
  return pop3_;
}

namespace {

// What both clients take alike from the settings.
void ApplyConnection(TqmCustomMail& client, const TqmCheckMailSettings& settings) {
  client.SetServer(settings.Server);
  client.SetPort(settings.Port);
  client.SetUserName(settings.UserName);
  client.SetPassword(settings.Password);
  client.SetUseTLS(TlsMode(settings.Tls));
  client.SetMinReplyRate(settings.MinReplyRate);
  // The library's default set stops at TLS 1.2; a mail program must reach
  // servers that speak only TLS 1.3.
  client.SetTLSFlags({TqmTlsFlag::tfUseTLS12, TqmTlsFlag::tfUseTLS13});
  client.SetCAFile(settings.CaFile);
  client.SetTrustSystemStore(settings.CaFile.empty() || settings.CaFileBesideSystemStore);
  TqmFirewallSettings& socks = client.FirewallSettings();
  socks.SetServer(settings.Socks == TqmSocksChoice::scNone ? std::string() : settings.SocksServer);
  socks.SetPort(settings.SocksPort);
  socks.SetFirewallType(settings.Socks == TqmSocksChoice::scSocks5    ? TqmFirewallType::ftSocks5
                        : settings.Socks == TqmSocksChoice::scSocks4a ? TqmFirewallType::ftSocks4a
                                                                      : TqmFirewallType::ftSocks4);
  socks.SetUserName(settings.SocksUserName);
  socks.SetPassword(settings.SocksPassword);
  if (settings.TimeOutSeconds > 0) client.SetTimeOut(settings.TimeOutSeconds * 1000);
}

// LOGIN unless asked otherwise; the SASL choices name their mechanism.
std::string ImapMechanism(TqmAuthChoice auth) {
  switch (auth) {
    case TqmAuthChoice::acCramMd5:
      return "CRAM-MD5";
    case TqmAuthChoice::acXOAuth2:
      return "XOAUTH2";
    case TqmAuthChoice::acPlain:
      return "PLAIN";
    case TqmAuthChoice::acNtlm:
      return "NTLM";
    default:
      return "LOGIN";
  }
}

}  // namespace

void TqmCheckMailRun::Apply(const TqmCheckMailSettings& settings) {
  protocol_ = settings.Protocol;
  folder_ = settings.Folder;
  ApplyConnection(pop3_, settings);
  ApplyConnection(imap_, settings);
  imap_.SetAuthMechanism(ImapMechanism(settings.Auth));
  imap_.SetAuthorization(settings.Auth == TqmAuthChoice::acXOAuth2 ? "Bearer " + settings.Token
                                                                   : std::string());

  // USER/PASS unless asked otherwise. With SASL the client takes the
  // strongest mechanism the server lists (NTLM, then CRAM-MD5, then APOP);
  // asking for CRAM-MD5 or NTLM forbids the fall-back to APOP.
  pop3_.SetAuthorization(settings.Auth == TqmAuthChoice::acXOAuth2 ? "Bearer " + settings.Token
                                                                   : std::string());
  pop3_.SetUseSasl(settings.Auth != TqmAuthChoice::acUser);
  pop3_.SetSaslOnly(settings.Auth == TqmAuthChoice::acCramMd5 ||
                    settings.Auth == TqmAuthChoice::acNtlm);

  dkim_.DnsQuery().SetServer(settings.DnsServer);
  if (!settings.DnsServer.empty()) dkim_.DnsQuery().SetPort(settings.DnsPort);
  if (settings.TimeOutSeconds > 0) {
    dkim_.DnsQuery().SetTimeOut(settings.TimeOutSeconds * 1000);
  }
}

void TqmCheckMailRun::Run(const TqmCheckMailEvents& events) {
  running_ = true;
  stopRequested_ = false;
  try {
    RunSteps(events);
  } catch (...) {
    running_ = false;
    throw;
  }
  running_ = false;
}

void TqmCheckMailRun::RunSteps(const TqmCheckMailEvents& events) {
  TqmCustomMail& client = Client();
  client.Open();
  try {
    if (events.OnOpened) events.OnOpened();
    if (protocol_ == TqmProtocolChoice::pcImap) {
      imap_.Examine(folder_);
      const std::vector<TqmImapMessageInfo> messages = imap_.ListMessages();
      // The next batch of messages is on the wire while one is verified.
      RunMessages(events, static_cast<int>(messages.size()), [this, &messages](int number) {
        imap_.RetrieveAhead(messages, static_cast<size_t>(number - 1), &mailMessage_);
      });
    } else {
      const int count = CheckedMessageCount(pop3_);
      // The next messages are on the wire while this one is verified, when
      // the server takes pipelined commands.
      RunMessages(events, count, [this, count](int number) { pop3_.RetrieveAhead(number, count); });
    }
  } catch (...) {
    // The error that ended the run is the one to report, not a second one
    // from closing the broken connection.
    try {
      client.Close();
    } catch (const EqmError&) {
    }
    throw;
  }
  client.Close();
}

void TqmCheckMailRun::RunMessages(const TqmCheckMailEvents& events, int count,
                                  const std::function<void(int number)>& retrieve) {
  if (events.OnCount) events.OnCount(count);
  for (int number = 1; number <= count; ++number) {
    // An abort that ended a wait inside a message (a key lookup) ends the
    // run too, not only that message.
    if (stopRequested_) throw EqmError("The check was stopped");
    if (events.OnMessageStart) events.OnMessageStart(number, count);
    const TqmMessageResult result = RetrieveMessage(number, retrieve);
    if (events.OnMessage) events.OnMessage(result);
  }
}

std::vector<std::string> TqmCheckMailRun::ListFolders() {
  running_ = true;
  const TqmScopeGuard done([this] { running_ = false; });
  imap_.Open();
  std::vector<std::string> folders;
  try {
    folders = imap_.ListFolders();
  } catch (...) {
    try {
      imap_.Close();
    } catch (const EqmError&) {
    }
    throw;
  }
  imap_.Close();
  return folders;
}

TqmMessageResult TqmCheckMailRun::RetrieveMessage(int number,
                                                  const std::function<void(int number)>& retrieve) {
  std::string failureText;
  // Nothing of the message before may stand in for this one, whatever fails.
  mailMessage_.Clear();
  dkim_.Signatures().Clear();
  dkim_.EndMessage();
  try {
    retrieve(number);
  } catch (const EqmError& e) {
    // One message's fault is that message's line; the run goes on.
    if (e.Scope() != TqmErrorScope::esMessage) throw;
    failureText = e.what();
  }
  const bool imap = protocol_ == TqmProtocolChoice::pcImap;
  TqmMessageResult result;
  result.Number = number;
  if (imap) {
    result.Uid = imap_.CurrentUid();
    result.Folder = folder_;
  }
  // The message has taken its header before the verifier raised, so a
  // failed line names the message that failed.
  result.Subject = mailMessage_.Subject();
  result.From = mailMessage_.From().FullAddress();
  result.Size = imap ? imap_.RetrievedSize() : pop3_.RetrievedSize();
  result.Error = failureText;
  result.Signatures = SignatureResults(dkim_.Signatures(), failureText);
  const TqmMessageSource& source = imap ? imap_.MessageSource() : pop3_.MessageSource();
  // A header refused for its size is not indexed again for the results.
  if (mailMessage_.HeaderFieldsWithinLimit(source)) {
    // The check the load began goes on: ARC and DMARC read its header and
    // look up within the time left of its one deadline.
    TqmMessageCheck* loaded = dkim_.Message();
    TqmMessageCheck& check =
        loaded && &loaded->Source() == &source ? *loaded : dkim_.BeginMessage(source);
    if (evaluateArc_) result.Arc = TqmArcVerifier(dkim_).Validate(check);
    AddDkimResults(result, check, dkim_.Signatures(), DefaultAuthServId(), evaluateDmarc_);
  } else if (CarriesDkimSignature(source)) {
    // A signature that was never checked is no pass and no absence.
    TqmSignatureResult& unread = result.Signatures.emplace_back();
    unread.FailureText = failureText;
    unread.AuthResult = TqmAuthResult::arPermError;
    unread.Reason = failureText;
  }
  KeepHeader(result, source);
  result.Status = MessageStatus(result.Signatures);
  return result;
}

void TqmCheckMailRun::Abort() {
  stopRequested_ = true;
  Client().Connection().Abort();
  dkim_.DnsQuery().Abort();
}

}  // namespace qm
