#include "core/qmCheckMailRun.h"

#include <optional>

#include "dns/qmDnsQuery.h"
#include "mailstore/qmDiskStore.h"
#include "mailstore/qmServerStore.h"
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

// The logon asked for, by the name both clients take: each choice means the
// same over POP3 and IMAP.
std::string AuthMechanism(TqmAuthChoice auth) {
  switch (auth) {
    case TqmAuthChoice::acApop:
      return "APOP";
    case TqmAuthChoice::acCramMd5:
      return "CRAM-MD5";
    case TqmAuthChoice::acXOAuth2:
      return "XOAUTH2";
    case TqmAuthChoice::acPlain:
      return "PLAIN";
    case TqmAuthChoice::acNtlm:
      return "NTLM";
    case TqmAuthChoice::acUser:
      break;
  }
  return "USER";
}

// What both clients take alike from the settings.
void ApplyConnection(TqmCustomMail& client, const TqmCheckMailSettings& settings) {
  client.SetServer(settings.Server);
  client.SetPort(settings.Port);
  client.SetUserName(settings.UserName);
  client.SetPassword(settings.Password);
  client.SetAuthMechanism(AuthMechanism(settings.Auth));
  client.SetAuthorization(settings.Auth == TqmAuthChoice::acXOAuth2 ? "Bearer " + settings.Token
                                                                    : std::string());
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

}  // namespace

void TqmCheckMailRun::Apply(const TqmCheckMailSettings& settings) {
  protocol_ = settings.Protocol;
  folder_ = settings.Folder;
  localPath_ = settings.LocalPath;
  ApplyConnection(pop3_, settings);
  ApplyConnection(imap_, settings);

  dkim_.DnsQuery().SetServer(settings.DnsServer);
  if (!settings.DnsServer.empty()) dkim_.DnsQuery().SetPort(settings.DnsPort);
  if (settings.TimeOutSeconds > 0) {
    dkim_.DnsQuery().SetTimeOut(settings.TimeOutSeconds * 1000);
  }
}

void TqmCheckMailRun::Run(const TqmCheckMailEvents& events) {
  running_ = true;
  stopRequested_ = false;
  // A DNS server that failed in the last run may answer in this one.
  dkim_.KeyCache().ForgetFailures();
  try {
    RunSteps(events);
  } catch (...) {
    running_ = false;
    throw;
  }
  running_ = false;
}

std::unique_ptr<TqmMailStore> TqmCheckMailRun::MakeStore() {
  switch (protocol_) {
    case TqmProtocolChoice::pcImap:
      return std::make_unique<TqmImapStore>(imap_, folder_);
    case TqmProtocolChoice::pcLocal: {
      TqmDiskStoreOptions options;
      options.MaxSize = mailMessage_.MaxMessageSize();
      return std::make_unique<TqmDiskStore>(std::vector<std::string>{localPath_}, options);
    }
    case TqmProtocolChoice::pcPop3:
      break;
  }
  return std::make_unique<TqmPop3Store>(pop3_);
}

void TqmCheckMailRun::RunSteps(const TqmCheckMailEvents& events) {
  const std::unique_ptr<TqmMailStore> store = MakeStore();
  // A message is loaded and checked here, not by the client: the client
  // only applies the size limit.
  Client().SetMaxMessageSize(mailMessage_.MaxMessageSize());
  int count = -1;
  store->OnCount = [&](int value) {
    count = value;
    if (events.OnCount) events.OnCount(count);
  };
  store->OnMore = [&](int more) {
    count += more;
    if (events.OnCount) events.OnCount(count);
  };
  store->OnMissing = events.OnMissing;
  store->OnFetch = [&](int number) {
    // An abort that ended a wait inside a message (a key lookup) ends the
    // run too, not only that message.
    if (stopRequested_) throw EqmError("The check was stopped");
    if (events.OnMessageStart) events.OnMessageStart(number, count);
  };
  if (stopRequested_) throw EqmError("The check was stopped");
  store->Open();
  try {
    if (events.OnOpened) events.OnOpened();
    store->Read([&](TqmStoredMessage& message) {
      const TqmMessageResult result = CheckMessage(message);
      if (events.OnMessage) events.OnMessage(result);
    });
  } catch (...) {
    // The error that ended the run is the one to report, not a second one
    // from closing the broken connection.
    try {
      store->Close();
    } catch (const EqmError&) {
    }
    throw;
  }
  store->Close();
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

void TqmCheckMailRun::LoadMessage(TqmStoredMessage& message, const TqmMessageSource*& source) {
  source = &message.Read(localSource_, mailMessage_.MaxMessageSize());
  if (!message.Error.empty()) {
    // A message over the limit still names itself by its header.
    if (!source->empty()) mailMessage_.LoadHeader(*source);
    throw EqmMailError(message.Error);
  }
  if (!message.Origin.File.empty() && !LooksLikeMail(*source))
    throw EqmMailError("not a mail message");
  // The message's verifier is linked: loading it checks its signatures.
  mailMessage_.LoadFromSource(*source);
}

TqmMessageResult TqmCheckMailRun::CheckMessage(TqmStoredMessage& message) {
  std::string failureText;
  // Nothing of the message before may stand in for this one, whatever fails.
  mailMessage_.Clear();
  dkim_.Signatures().Clear();
  static const TqmMessageSource kNothing;
  const TqmMessageSource* loaded = &kNothing;
  dkim_.EndMessage();
  try {
    LoadMessage(message, loaded);
  } catch (const std::exception& e) {
    // One message's fault is that message's line; the run goes on.
    failureText = e.what();
  }
  const TqmMessageSource& source = *loaded;
  TqmMessageResult result;
  result.Number = message.Origin.Number;
  result.Uid = message.Origin.Uid;
  result.Folder = message.Origin.Folder;
  // The message has taken its header before the verifier raised, so a
  // failed line names the message that failed.
  result.Subject = mailMessage_.Subject();
  result.From = mailMessage_.From().FullAddress();
  result.Size = static_cast<int64_t>(message.Size);
  result.Error = failureText;
  result.Signatures = SignatureResults(dkim_.Signatures(), failureText);
  // A header refused for its size is not indexed again for the results.
  if (mailMessage_.HeaderFieldsWithinLimit(source)) {
    // The check the load began goes on: ARC and DMARC read its header and
    // look up within the time left of its one deadline.
    TqmMessageCheck* begun = dkim_.Message();
    TqmMessageCheck& check =
        begun && &begun->Source() == &source ? *begun : dkim_.BeginMessage(source);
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
  // A refusal brings no octets; a message over the limit brings its header.
  if (!message.Error.empty() && message.Received != nullptr && message.Received->empty()) {
    result.Unread = true;
    result.Status = TqmDkimCheckStatus::csFail;
  }
  if (!message.Origin.File.empty()) {
    // Mail on disk is named by its file, as verify names it.
    result.Origin = message.Origin;
    result.Verdict = result.Status == TqmDkimCheckStatus::csOk     ? "pass"
                     : result.Status == TqmDkimCheckStatus::csFail ? "fail"
                                                                   : "none";
  }
  return result;
}

void TqmCheckMailRun::Abort() {
  stopRequested_ = true;
  Client().Connection().Abort();
  dkim_.DnsQuery().Abort();
}

}  // namespace qm
