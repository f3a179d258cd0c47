#pragma once

// Sends one DNS request to a name server over UDP, TCP or UDP with a TCP
// fallback, optionally walks referrals, and exposes the reply.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dns/qmDnsMessage.h"
#include "dns/qmUdpClient.h"
#include "text/qmStream.h"
#include "text/qmUtils.h"
#include "tls/qmTcpClientTls.h"

namespace qm {

enum class TqmDnsProtocol { dpAutodetect, dpUseUdp, dpUseTcp };

class TqmHostInfo {
 public:
  TqmHostInfo(std::string_view ipAddress, std::string_view name)
      : ipAddress_(ipAddress), name_(name) {}
  const std::string& IPAddress() const { return ipAddress_; }
  const std::string& Name() const { return name_; }

 private:
  std::string ipAddress_;
  std::string name_;
};

// Owns its entries.
class TqmHostList {
 public:
  virtual ~TqmHostList() = default;
  TqmHostInfo& Add(std::unique_ptr<TqmHostInfo> item);
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  TqmHostInfo& Items(int index) const { return *items_.at(static_cast<size_t>(index)); }

 private:
  std::vector<std::unique_ptr<TqmHostInfo>> items_;
};

class TqmMailServerList : public TqmHostList {};

// The nameserver addresses of resolv.conf text, in order, without duplicates.
TqmStrings ParseResolvConf(std::string_view text);

class TqmDnsQuery;
using TqmDnsNotifyEvent = std::function<void(TqmDnsQuery& sender)>;
using TqmDnsPacketEvent = std::function<void(TqmDnsQuery& sender, TqmMemoryStream& data)>;
using TqmDnsSetupUdpClientEvent = std::function<void(TqmDnsQuery& sender, TqmUdpClient& client)>;
using TqmDnsSetupTcpClientEvent = std::function<void(TqmDnsQuery& sender, TqmTcpClientTls& client)>;

class TqmDnsQuery {
 public:
  TqmDnsQuery();
  virtual ~TqmDnsQuery();
  TqmDnsQuery(const TqmDnsQuery&) = delete;
  TqmDnsQuery& operator=(const TqmDnsQuery&) = delete;

  // The TXT records of name: the reply stays in ResponseMessage; the result
  // is their texts, each quoted and joined by commas (one text unquoted).
  std::string ResolveTXT(std::string_view name);
  // The TXT records of ResponseMessage that answer the question asked (see
  // AnswersFor): what a caller of ResolveTXT may take as the name's records.
  std::vector<const TqmDnsTXTRecord*> TXTAnswers() const;
  // Picks the server, exchanges request and reply, and decodes the reply.
  void Resolve(TqmDnsMessage& request, TqmDnsMessage& reply);
  void Resolve() { Resolve(queryMessage_, responseMessage_); }
  void Close();
  // Ends the lookup in progress for good: its current wait and each of its
  // later steps raise "The operation was aborted" (secAborted), with no
  // other server tried. Safe from the idle hook and from another thread; the
  // next lookup starts afresh.
  void Abort();

  const std::string& Server() const { return server_; }
  void SetServer(const std::string& value);
  int Port() const { return port_; }
  void SetPort(int value);
  int BatchSize() const { return batchSize_; }
  void SetBatchSize(int value);
  TqmDnsProtocol Protocol() const { return protocol_; }
  void SetProtocol(TqmDnsProtocol value);
  bool IsRecursiveDesired() const { return isRecursiveDesired_; }
  void SetIsRecursiveDesired(bool value);
  bool UseRecursiveQueries() const { return useRecursiveQueries_; }
  void SetUseRecursiveQueries(bool value);
  int MaxRecursiveQueries() const { return maxRecursiveQueries_; }
  void SetMaxRecursiveQueries(int value);
  bool AutodetectServer() const { return autodetectServer_; }
  void SetAutodetectServer(bool value);
  bool UsePrimaryServer() const { return usePrimaryServer_; }
  void SetUsePrimaryServer(bool value);
  // Servers tried in order when Server is empty.
  const TqmStrings& RootNameServers() const { return rootNameServers_; }
  void SetRootNameServers(const TqmStrings& value) { rootNameServers_ = value; }
  bool TranslateIDN() const { return translateIDN_; }
  void SetTranslateIDN(bool value);
  int TimeOut() const { return timeOut_; }
  void SetTimeOut(int value);
  int BitsPerSec() const { return bitsPerSec_; }
  void SetBitsPerSec(int value);
  bool UseIpV6() const { return useIpV6_; }
  void SetUseIpV6(bool value);
  const std::string& LocalBinding() const { return localBinding_; }
  void SetLocalBinding(const std::string& value);
  bool DisableGuiProcessing() const { return disableGuiProcessing_; }
  void SetDisableGuiProcessing(bool value);

  TqmDnsNotifyEvent OnChanged;
  TqmDnsPacketEvent OnSendPacket;
  TqmDnsPacketEvent OnReceivePacket;
  TqmDnsSetupUdpClientEvent OnSetupUdpClient;
  TqmDnsSetupTcpClientEvent OnSetupTcpClient;

  TqmDnsMessage& QueryMessage() { return queryMessage_; }
  TqmDnsMessage& ResponseMessage() { return responseMessage_; }
  TqmHostList& IPAddresses() { return ipAddresses_; }
  TqmHostList& IPv6Addresses() { return ipv6Addresses_; }
  TqmMailServerList& MailServers() { return mailServers_; }
  const TqmStrings& NameServerNames() const { return nameServerNames_; }
  const TqmStrings& Aliases() const { return aliases_; }
  // The server a referral was sent to, or nullptr.
  const TqmHostInfo* CurrentNameServer() const { return currentNameServer_.get(); }

 protected:
  virtual std::unique_ptr<TqmUdpClient> CreateUdpClient();
  // The TLS-capable client, left at its default of no TLS.
  virtual std::unique_ptr<TqmTcpClientTls> CreateTcpClient();
  // The operating system's name servers, in order, without duplicates.
  virtual TqmStrings GetSystemNameServers();
  virtual void DoChanged();
  virtual void DoSendPacket(TqmMemoryStream& data);
  virtual void DoReceivePacket(TqmMemoryStream& data);
  virtual void DoSetupUdpClient(TqmUdpClient& client);
  virtual void DoSetupTcpClient(TqmTcpClientTls& client);

 private:
  void TransportSettingChanged();
  void ApplySettings();
  void SetupUdpClient();
  void SetupTcpClient();
  TqmUdpClient& UdpClient();
  TqmTcpClientTls& TcpClient();
  void CheckAborted() const;
  void ResolveWithServers(TqmDnsMessage& request, TqmDnsMessage& reply);
  void ResolveRecursive(TqmDnsMessage& request, TqmDnsMessage& reply, int level);
  void Exchange(TqmDnsMessage& request, TqmDnsMessage& reply);
  void ExchangeTcp(TqmDnsMessage& request, TqmDnsMessage& reply);
  bool FollowReferral(const TqmDnsRecord& authority, TqmDnsMessage& request, TqmDnsMessage& reply,
                      int level);

  std::string server_;
  int port_ = 53;
  int batchSize_ = 16384;
  TqmDnsProtocol protocol_ = TqmDnsProtocol::dpAutodetect;
  bool isRecursiveDesired_ = true;
  bool useRecursiveQueries_ = false;
  int maxRecursiveQueries_ = 4;
  bool autodetectServer_ = true;
  bool usePrimaryServer_ = false;
  TqmStrings rootNameServers_;
  bool translateIDN_ = true;
  int timeOut_ = 5000;
  int bitsPerSec_ = 0;
  bool useIpV6_ = false;
  std::string localBinding_;
  bool disableGuiProcessing_ = false;

  TqmDnsMessage queryMessage_;
  TqmDnsMessage responseMessage_;
  TqmHostList ipAddresses_;
  TqmHostList ipv6Addresses_;
  TqmMailServerList mailServers_;
  TqmStrings nameServerNames_;
  TqmStrings aliases_;
  std::unique_ptr<TqmHostInfo> currentNameServer_;
  std::atomic<bool> aborted_{false};
  // Abort may come from another thread while a client is being made.
  std::mutex clientsLock_;
  std::unique_ptr<TqmUdpClient> udpClient_;
  std::unique_ptr<TqmTcpClientTls> tcpClient_;
};

}  // namespace qm
