/*
 * Resolves names by sending TqmDnsMessage requests over a UDP client, a TCP client, or both, each
 * created on first use and configured from the query's properties. A lookup runs through Resolve,
 * then ResolveWithServers, which picks the set server or autodetected system servers. Next comes
 * ResolveRecursive, which calls Exchange and then follows NS referrals, possibly resolving a name
 * server's address through ResolveWithServers again. ResolveTXT clears all result state, asks one
 * TXT question, and collects hosts, name servers, aliases and the joined TXT text from the reply.
 * Setters notify OnChanged only on a real change, and transport setters also push the new values
 * into clients that already exist. Abort may come from another thread: it sets a flag that each
 * step checks and aborts live connections under clientsLock_.
 */
#include "dns/qmDnsQuery.h"

#include <exception>
#include <fstream>
#include <sstream>

#include "net/qmSocketApi.h"
#include "text/qmIdnTranslator.h"
#include "text/qmScopeGuard.h"

namespace qm {

namespace {

constexpr int cUdpDatagramSize = 512;

// Marks the message as a query, sets its recursion-desired flag, and moves ownership of the
// question into the query list; the class is always Internet.
void AddQuestion(TqmDnsMessage& message, std::unique_ptr<TqmDnsRecord> question,
                 std::string_view name, bool recursionDesired) {
  message.Header().SetIsQuery(true);
  message.Header().SetIsRecursionDesired(recursionDesired);
  question->SetName(name);
  question->SetRecordClass(TqmDnsRecordClass::rcInternet);
  message.Queries().Add(std::move(question));
}

}  // namespace

// The returned reference stays valid for as long as the list owns the item.
TqmHostInfo& TqmHostList::Add(std::unique_ptr<TqmHostInfo> item) {
  items_.push_back(std::move(item));
  return *items_.back();
}

TqmStrings ParseResolvConf(std::string_view text) {
  TqmStrings servers;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string keyword, address;
    // Only lines whose first word is exactly "nameserver" and that have a second word count; a
    // line such as "options ndots:2" or a commented-out line is skipped.
    if (!(words >> keyword >> address) || keyword != "nameserver") continue;
    // An address that IndexOfText already finds in the list is not added twice, and file order is
    // kept.
    if (IndexOfText(address, servers) < 0) servers.push_back(address);
  }
  return servers;
}

// ---- Properties -----------------------------------------------------------

TqmDnsQuery::TqmDnsQuery() = default;

TqmDnsQuery::~TqmDnsQuery() = default;

namespace {

template <class T>
bool Change(T& member, const T& value) {
  // Returns whether anything changed, so the setters below notify only on a real change.
  if (member == value) return false;
  member = value;
  return true;
}

}  // namespace

void TqmDnsQuery::TransportSettingChanged() {
  // Settings are pushed into existing clients before listeners hear of the change, so a handler
  // already sees configured clients.
  ApplySettings();
  DoChanged();
}

void TqmDnsQuery::SetServer(const std::string& value) {
  if (Change(server_, value)) TransportSettingChanged();
}
void TqmDnsQuery::SetPort(int value) {
  if (Change(port_, value)) TransportSettingChanged();
}
void TqmDnsQuery::SetBatchSize(int value) {
  if (Change(batchSize_, value)) TransportSettingChanged();
}
void TqmDnsQuery::SetTimeOut(int value) {
  if (Change(timeOut_, value)) TransportSettingChanged();
}
void TqmDnsQuery::SetBitsPerSec(int value) {
  if (Change(bitsPerSec_, value)) TransportSettingChanged();
}
void TqmDnsQuery::SetUseIpV6(bool value) {
  if (Change(useIpV6_, value)) TransportSettingChanged();
}
void TqmDnsQuery::SetLocalBinding(const std::string& value) {
  if (Change(localBinding_, value)) TransportSettingChanged();
}
void TqmDnsQuery::SetDisableGuiProcessing(bool value) {
  if (Change(disableGuiProcessing_, value)) TransportSettingChanged();
}
void TqmDnsQuery::SetProtocol(TqmDnsProtocol value) {
  // Protocol, recursion and server-choice settings are read at each exchange and touch no client,
  // so these setters only notify.
  if (Change(protocol_, value)) DoChanged();
}
void TqmDnsQuery::SetIsRecursiveDesired(bool value) {
  if (Change(isRecursiveDesired_, value)) DoChanged();
}
void TqmDnsQuery::SetUseRecursiveQueries(bool value) {
  if (Change(useRecursiveQueries_, value)) DoChanged();
}
void TqmDnsQuery::SetMaxRecursiveQueries(int value) {
  if (Change(maxRecursiveQueries_, value)) DoChanged();
}
void TqmDnsQuery::SetAutodetectServer(bool value) {
  if (Change(autodetectServer_, value)) DoChanged();
}
void TqmDnsQuery::SetUsePrimaryServer(bool value) {
  if (Change(usePrimaryServer_, value)) DoChanged();
}
void TqmDnsQuery::SetTranslateIDN(bool value) {
  if (Change(translateIDN_, value)) DoChanged();
}

void TqmDnsQuery::DoChanged() {
  // Every event is optional; an unset handler makes the matching Do method do nothing.
  if (OnChanged) OnChanged(*this);
}

void TqmDnsQuery::DoSendPacket(TqmMemoryStream& data) {
  if (OnSendPacket) OnSendPacket(*this, data);
}

void TqmDnsQuery::DoReceivePacket(TqmMemoryStream& data) {
  if (OnReceivePacket) OnReceivePacket(*this, data);
}

void TqmDnsQuery::DoSetupUdpClient(TqmUdpClient& client) {
  if (OnSetupUdpClient) OnSetupUdpClient(*this, client);
}

void TqmDnsQuery::DoSetupTcpClient(TqmTcpClientTls& client) {
  if (OnSetupTcpClient) OnSetupTcpClient(*this, client);
}

// ---- Transports -----------------------------------------------------------

std::unique_ptr<TqmUdpClient> TqmDnsQuery::CreateUdpClient() {
  return std::make_unique<TqmUdpClient>();
}

std::unique_ptr<TqmTcpClientTls> TqmDnsQuery::CreateTcpClient() {
  return std::make_unique<TqmTcpClientTls>();
}

void TqmDnsQuery::ApplySettings() {
  // Only clients already created are updated; a client made later gets the current settings when
  // it is created.
  if (udpClient_) SetupUdpClient();
  if (tcpClient_) SetupTcpClient();
}

void TqmDnsQuery::SetupUdpClient() {
  TqmUdpClient& client = *udpClient_;
  client.SetServer(server_);
  client.SetPort(port_);
  // The UDP datagram size stays at 512 whatever the batch size; batchSize_ applies only to TCP.
  client.SetDatagramSize(cUdpDatagramSize);
  client.SetTimeOut(timeOut_);
  client.SetBitsPerSec(bitsPerSec_);
  client.SetUseIpV6(useIpV6_);
  client.SetLocalBinding(localBinding_);
  client.SetDisableGuiProcessing(disableGuiProcessing_);
  // The user hook runs last, so it can override any value set above.
  DoSetupUdpClient(client);
}

void TqmDnsQuery::SetupTcpClient() {
  TqmTcpClientTls& client = *tcpClient_;
  client.SetServer(server_);
  client.SetPort(port_);
  client.SetBatchSize(batchSize_);
  client.SetTimeOut(timeOut_);
  client.SetBitsPerSec(bitsPerSec_);
  client.SetUseIpV6(useIpV6_);
  client.SetLocalBinding(localBinding_);
  client.SetDisableGuiProcessing(disableGuiProcessing_);
  DoSetupTcpClient(client);
}

TqmUdpClient& TqmDnsQuery::UdpClient() {
  if (!udpClient_) {
    auto client = CreateUdpClient();
    {
      std::lock_guard lock(clientsLock_);
      udpClient_ = std::move(client);
    }
    SetupUdpClient();
  }
  return *udpClient_;
}

TqmTcpClientTls& TqmDnsQuery::TcpClient() {
  if (!tcpClient_) {
    auto client = CreateTcpClient();
    {
      std::lock_guard lock(clientsLock_);
      tcpClient_ = std::move(client);
    }
    SetupTcpClient();
  }
  return *tcpClient_;
}

void TqmDnsQuery::Abort() {
  // The flag is set before the lock is taken, so a step that starts after this point fails in
  // CheckAborted even if no connection exists yet.
  aborted_ = true;
  std::lock_guard lock(clientsLock_);
  if (udpClient_) udpClient_->Connection().Abort();
  if (tcpClient_) tcpClient_->Connection().Abort();
}

// A client's open forgets an abort of its connection: the query's own flag
// is checked before each step.
void TqmDnsQuery::CheckAborted() const {
  if (aborted_) RaiseSocketError(secAborted);
}

void TqmDnsQuery::Close() {
  if (udpClient_) udpClient_->Close();
  if (tcpClient_) tcpClient_->Close();
}

TqmStrings TqmDnsQuery::GetSystemNameServers() {
  std::ifstream file("/etc/resolv.conf");
  // A missing or unreadable file gives an empty list rather than an error.
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return ParseResolvConf(text.str());
}

// ---- Lookups --------------------------------------------------------------

std::string TqmDnsQuery::ResolveTXT(std::string_view name) {
  // All results are reset before the lookup, so nothing from an earlier lookup survives if this
  // one throws.
  queryMessage_.Clear();
  responseMessage_.Clear();
  ipAddresses_.Clear();
  ipv6Addresses_.Clear();
  mailServers_.Clear();
  nameServerNames_.clear();
  aliases_.clear();
  currentNameServer_.reset();

  // With translateIDN_ set, the encoded name is both asked and later matched against the answers.
  const std::string queried =
      translateIDN_ ? TqmIdnTranslator::EncodeDomain(name) : std::string(name);
  AddQuestion(queryMessage_, std::make_unique<TqmDnsTXTRecord>(), queried, isRecursiveDesired_);
  Resolve(queryMessage_, responseMessage_);

  const TqmDnsRecordList& answers = responseMessage_.Answers();
  const TqmDnsRecordList& additional = responseMessage_.AdditionalRecords();
  // Address records from the additional section are kept as hosts together with their owner names.
  for (int i = 0; i < additional.Count(); ++i) {
    const TqmDnsRecord& record = additional.Items(i);
    if (auto* a = dynamic_cast<const TqmDnsARecord*>(&record)) {
      ipAddresses_.Add(std::make_unique<TqmHostInfo>(a->IPAddress(), a->Name()));
    } else if (auto* aaaa = dynamic_cast<const TqmDnsAAAARecord*>(&record)) {
      ipv6Addresses_.Add(std::make_unique<TqmHostInfo>(aaaa->IPv6Address(), aaaa->Name()));
    }
  }
  const TqmDnsRecordList& authority = responseMessage_.NameServers();
  for (int i = 0; i < authority.Count(); ++i) {
    if (auto* ns = dynamic_cast<const TqmDnsNSRecord*>(&authority.Items(i))) {
      nameServerNames_.push_back(ns->NameServer());
    }
  }
  // The owner names of CNAME records in the answer and additional sections are collected as
  // aliases.
  for (const TqmDnsRecordList* list : {&answers, &additional}) {
    for (int i = 0; i < list->Count(); ++i) {
      if (dynamic_cast<const TqmDnsCNAMERecord*>(&list->Items(i))) {
        aliases_.push_back(list->Items(i).Name());
      }
    }
  }

  std::string result;
  // Several texts are joined with commas, each passed through GetQuotedString; with exactly one,
  // ExtractQuotedString takes the quoting off again, and with none the result is empty.
  const auto texts = TXTAnswers();
  for (const TqmDnsTXTRecord* txt : texts) {
    if (!result.empty()) result += ',';
    result += GetQuotedString(txt->Text());
  }
  return texts.size() == 1 ? ExtractQuotedString(result) : result;
}

std::vector<const TqmDnsTXTRecord*> TqmDnsQuery::TXTAnswers() const {
  std::vector<const TqmDnsTXTRecord*> texts;
  // The first question's name, as it was sent, decides which answers count, so TXT records owned
  // by other names are ignored.
  if (queryMessage_.Queries().Count() == 0) return texts;
  const std::string& asked = queryMessage_.Queries().Items(0).Name();
  for (const TqmDnsRecord* record : AnswersFor(responseMessage_.Answers(), asked, drtTXT)) {
    if (auto* txt = dynamic_cast<const TqmDnsTXTRecord*>(record)) texts.push_back(txt);
  }
  return texts;
}

// Differs from walking the server list to its end whatever happens: a server
// that says the name does not exist has answered, and when no server answers
// the last failure is raised, so that a failed lookup is never mistaken for
// a missing record.
void TqmDnsQuery::Resolve(TqmDnsMessage& request, TqmDnsMessage& reply) {
  // Clears any earlier Abort, so only an abort during this lookup can stop it.
  aborted_ = false;
  ResolveWithServers(request, reply);
}

void TqmDnsQuery::ResolveWithServers(TqmDnsMessage& request, TqmDnsMessage& reply) {
  // System servers are read only while the list is empty, so the list is filled once and kept for
  // later lookups.
  if (autodetectServer_ && server_.empty() && rootNameServers_.empty()) {
    for (const std::string& address : GetSystemNameServers()) {
      if (IndexOfText(address, rootNameServers_) < 0) rootNameServers_.push_back(address);
    }
  }
  if (!server_.empty() || rootNameServers_.empty()) {
    if (server_.empty()) {
      throw EqmDnsError("No name server is set and none was found", secInvalidHostAddress);
    }
    // Referrals change server_, so the guard puts the chosen server back however the lookup ends.
    const TqmScopeGuard restoreServer([this, saved = server_] { SetServer(saved); });
    ResolveRecursive(request, reply, 0);
    return;
  }

  std::exception_ptr lastFailure;
  // The loop walks a copy of the list, and each pass sets server_ to the entry it tries.
  const TqmStrings servers = rootNameServers_;
  for (const std::string& entry : servers) {
    SetServer(entry);
    try {
      ResolveRecursive(request, reply, 0);
      SetServer(entry);
      return;
    } catch (const EqmDnsError& error) {
      // A name error is an answer rather than a failure, so it stops the walk with server_ left on
      // the server that gave it.
      if (error.ErrorCode() == decNameError) {
        SetServer(entry);
        throw;
      }
      lastFailure = std::current_exception();
    } catch (const EqmSocketError&) {
      if (aborted_) throw;
      lastFailure = std::current_exception();
    }
    // server_ is cleared between tries, so a failed server is not left selected.
    SetServer("");
  }
  // The list cannot be empty here, so either some server answered or its last failure is raised.
  if (lastFailure) std::rethrow_exception(lastFailure);
}

void TqmDnsQuery::ResolveRecursive(TqmDnsMessage& request, TqmDnsMessage& reply, int level) {
  // Past the depth limit the reply is left as it is. Example: with maxRecursiveQueries_ 0, a
  // referral reaches level 1 and returns without an exchange, so FollowReferral copies an empty
  // message into reply.
  if (maxRecursiveQueries_ < level) return;
  Exchange(request, reply);
  // Recursion follows referrals only when a reply has no answers.
  if (!useRecursiveQueries_ || reply.Answers().Count() > 0) return;

  TqmDnsRecordList authority;
  // FollowReferral overwrites reply, so the authority records are copied first to keep the loop's
  // list intact.
  authority.Assign(reply.NameServers());
  for (int i = 0; i < authority.Count(); ++i) {
    if (!dynamic_cast<const TqmDnsNSRecord*>(&authority.Items(i))) continue;
    try {
      if (FollowReferral(authority.Items(i), request, reply, level)) return;
    } catch (const EqmSocketError&) {
      if (aborted_) throw;
    }
  }
}

bool TqmDnsQuery::FollowReferral(const TqmDnsRecord& authority, TqmDnsMessage& request,
                                 TqmDnsMessage& reply, int level) {
  const std::string target = static_cast<const TqmDnsNSRecord&>(authority).NameServer();
  // Glue is an A record in the additional section owned by the referred server's name, compared
  // ignoring case.
  auto* glue = dynamic_cast<TqmDnsARecord*>(reply.AdditionalRecords().FindItem(target, drtA));
  if (glue) {
    SetServer(glue->IPAddress());
  } else {
    TqmDnsMessage addressRequest;
    TqmDnsMessage addressReply;
    // With server_ cleared, the address lookup goes through the root server list, or raises when
    // that list is empty.
    SetServer("");
    AddQuestion(addressRequest, std::make_unique<TqmDnsARecord>(), target, isRecursiveDesired_);
    ResolveWithServers(addressRequest, addressReply);
    const auto addresses = AnswersFor(addressReply.Answers(), target, drtA);
    auto* a = addresses.empty() ? nullptr : dynamic_cast<const TqmDnsARecord*>(addresses.front());
    // A name server whose address cannot be found is passed over, and the caller tries the next NS
    // record.
    if (!a) return false;
    SetServer(a->IPAddress());
  }
  // Records which server and address the referred answer came from.
  currentNameServer_ = std::make_unique<TqmHostInfo>(server_, target);
  TqmDnsMessage referred;
  ResolveRecursive(request, referred, level + 1);
  // The referred result replaces the referral, so the caller sees the final answers.
  reply.Assign(referred);
  return true;
}

void TqmDnsQuery::Exchange(TqmDnsMessage& request, TqmDnsMessage& reply) {
  // Both transports close when the exchange ends, however it ends; a failed
  // close must not hide the reply.
  const TqmScopeGuard closeClients([this] {
    try {
      Close();
    } catch (const EqmSocketError&) {
    }
  });
  CheckAborted();
  bool truncated = false;
  // UDP is tried first unless the protocol is TCP only.
  if (protocol_ != TqmDnsProtocol::dpUseTcp) {
    UdpClient().Open();
    TqmMemoryStream sent;
    // A size of 0 builds into a 512-octet buffer, matching the UDP datagram size.
    request.Build(sent, 0);
    sent.SetPosition(0);
    UdpClient().Send(sent);
    DoSendPacket(sent);

    TqmMemoryStream received;
    UdpClient().ReceiveFromServer(
        received, [&request](std::string_view datagram) { return IsReplyTo(request, datagram); });
    DoReceivePacket(received);
    received.SetPosition(0);
    truncated = IsTruncatedReply(received.Data());
    // A cut reply that is about to be asked again over TCP need not decode.
    if (!(truncated && protocol_ == TqmDnsProtocol::dpAutodetect)) reply.Parse(received);
  }
  // Any other protocol keeps the UDP reply as parsed, even when it was truncated.
  if (protocol_ == TqmDnsProtocol::dpUseTcp ||
      (protocol_ == TqmDnsProtocol::dpAutodetect && truncated)) {
    CheckAborted();
    ExchangeTcp(request, reply);
  }
}

void TqmDnsQuery::ExchangeTcp(TqmDnsMessage& request, TqmDnsMessage& reply) {
  TqmTcpClientTls& client = TcpClient();
  client.Open();
  TqmMemoryStream sent;
  // Two zero octets reserve room for the TCP length prefix, which is overwritten once the message
  // size is known.
  sent.Write(std::string_view("\0\0", 2));
  // Two octets of the batch size go to the prefix. Example: a batch size of 514 leaves 512 octets
  // for the message.
  request.Build(sent, batchSize_ - 2);
  const auto length = static_cast<uint16_t>(sent.Size() - 2);
  sent.SetPosition(0);
  // The length is written high octet first. Example: a 45-octet message gives the octets 0x00 and
  // 0x2D.
  sent.Write(std::string{static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)});
  sent.SetPosition(0);
  client.Connection().WriteData(&sent);
  DoSendPacket(sent);

  // Replies that answer another request are skipped; the wait for ours is
  // bounded by one TimeOut as a whole.
  const int64_t start = TickCount();
  std::string pending;
  for (;;) {
    auto readMore = [&] {
      // The timeout is measured from the send, not from each read, and a negative timeOut_ waits
      // without a limit.
      if (timeOut_ >= 0 && TickCount() - start >= timeOut_) RaiseSocketError(secTimeout);
      if (!client.Active()) RaiseSocketError(secNotActive);
      TqmMemoryStream chunk;
      client.Connection().ReadData(&chunk);
      pending += chunk.Data();
    };
    while (pending.size() < 2) readMore();
    // The first two octets of the buffered data give the length of the frame that follows them.
    const size_t frameLength =
        MakeWord(static_cast<uint8_t>(pending[0]), static_cast<uint8_t>(pending[1]));
    while (pending.size() < frameLength + 2) readMore();
    TqmMemoryStream received(pending.substr(0, frameLength + 2));
    // Octets beyond this frame stay buffered and are read as the start of the next frame.
    pending.erase(0, frameLength + 2);
    DoReceivePacket(received);
    const std::string_view frame = std::string_view(received.Data()).substr(2);
    // Frames that do not answer this request are dropped, and the loop reads the next one.
    if (!IsReplyTo(request, frame)) continue;
    // Parsing starts after the 2-octet prefix, so Parse sees only the DNS message.
    received.SetPosition(2);
    reply.Parse(received);
    return;
  }
}

}  // namespace qm
