#pragma once

// Settings of the SOCKS proxy a TCP client connects through.

#include <string>

namespace qm {

enum class TqmFirewallType { ftSocks4, ftSocks5, ftSocks4a };

class TqmFirewallSettings {
 public:
  TqmFirewallType FirewallType() const { return firewallType_; }
  void SetFirewallType(TqmFirewallType value) { firewallType_ = value; }
  const std::string& UserName() const { return userName_; }
  void SetUserName(const std::string& value) { userName_ = value; }
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& value) { password_ = value; }
  // Empty: no proxy.
  const std::string& Server() const { return server_; }
  void SetServer(const std::string& value) { server_ = value; }
  int Port() const { return port_; }
  void SetPort(int value) { port_ = value; }
  // True: the proxy resolves the target's name (SOCKS 4a and 5 send it);
  // false: the client resolves it and sends the address.
  bool NeedResolveIP() const { return needResolveIP_; }
  void SetNeedResolveIP(bool value) { needResolveIP_ = value; }

  // Copies all six properties.
  void Assign(const TqmFirewallSettings& source) { *this = source; }

 private:
  TqmFirewallType firewallType_ = TqmFirewallType::ftSocks4;
  std::string userName_;
  std::string password_;
  std::string server_;
  int port_ = 1080;
  bool needResolveIP_ = true;
};

}  // namespace qm
