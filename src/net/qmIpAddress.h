#pragma once

// IPv4 and IPv6 socket addresses: parsing, formatting, and host resolution.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct addrinfo;

namespace qm {

class TqmIPAddress {
 public:
  virtual ~TqmIPAddress() = default;

  virtual bool IsIPv6() const = 0;
  // The socket address, or nullptr when there is none.
  virtual const sockaddr* Address() const = 0;
  virtual int Family() const = 0;
  virtual socklen_t AddressLength() const = 0;
  // Host byte order.
  virtual int Port() const = 0;
  virtual void Clear() = 0;
  // Clears, then parses numeric text; false when it is not an address.
  virtual bool Parse(std::string_view text) = 0;
  // AF_INET or AF_INET6 (the IPv4 class: AF_INET only), else "Invalid address
  // family" (-7).
  virtual void SetFamily(int family) = 0;
  virtual void SetAnyAddress(int family) = 0;
  // A port outside 0..65535 raises "Invalid port number" (-3).
  virtual void SetPort(int port);
  virtual std::string ToString() const = 0;

  static bool IsIPv6Supported() { return true; }
  static std::unique_ptr<TqmIPAddress> CreateAddress(int family);
  static std::unique_ptr<TqmIPAddress> CreateAnyAddress(int family);
  // Raises "Invalid host address" (-2) for text that is no IPv4 or IPv6 address.
  static std::unique_ptr<TqmIPAddress> ParseAddress(std::string_view text);
  static bool IsIPAddress(std::string_view text);
  // The any-address of family for empty text, else ParseAddress.
  static std::unique_ptr<TqmIPAddress> CreateBindAddress(std::string_view text, int family);
};

class TqmIPAddress4 : public TqmIPAddress {
 public:
  TqmIPAddress4() { Clear(); }

  bool IsIPv6() const override { return false; }
  const sockaddr* Address() const override;
  int Family() const override { return address_.sin_family; }
  socklen_t AddressLength() const override { return sizeof address_; }
  int Port() const override;
  void Clear() override;
  // The all-ones address 255.255.255.255 does not parse here (the IPv6 class
  // takes it).
  bool Parse(std::string_view text) override;
  void SetFamily(int family) override;
  void SetAnyAddress(int family) override;
  void SetPort(int port) override;
  std::string ToString() const override;

 private:
  sockaddr_in address_;
};

// Holds the system's address list for numeric IPv4 or IPv6 text.
class TqmIPAddress6 : public TqmIPAddress {
 public:
  TqmIPAddress6();
  ~TqmIPAddress6() override;

  bool IsIPv6() const override { return Family() == AF_INET6; }
  const sockaddr* Address() const override;
  int Family() const override;
  socklen_t AddressLength() const override;
  int Port() const override;
  void Clear() override;
  bool Parse(std::string_view text) override;
  void SetFamily(int family) override;
  void SetAnyAddress(int family) override;
  void SetPort(int port) override;
  std::string ToString() const override;

 private:
  struct FreeList {
    void operator()(addrinfo* list) const;
  };
  std::unique_ptr<addrinfo, FreeList> list_;
};

// Eight 16-bit groups as upper-case hex; the first run of two or more zero
// groups becomes "::", a first run of one stays "0", later runs stay as zeros.
std::string FormatIPv6(const uint8_t (&address)[16]);

// A port as a 16-bit number; outside 0..65535 raises "Invalid port number"
// (-3). Every port that reaches the wire passes here.
uint16_t CheckedPort(int port);

// How long a host lookup may keep the caller, and what else wakes it.
struct TqmResolveOptions {
  int TimeOut = 5000;          // ms; negative waits for ever
  int AbortFd = -1;            // readable = give up (the connection's abort event)
  bool IdleProcessing = true;  // call the idle hook while waiting
};

// Address text for host: numeric text unchanged, otherwise the first IPv6
// (useIpV6) or IPv4 result of getaddrinfo, else its first result. The lookup
// runs on a helper thread so the caller can give up at the time-out ("Timeout
// error occured", -1) or on abort (empty result); the helper then finishes
// alone and its answer is dropped. Lookup failures raise EqmSocketError with the
// getaddrinfo code and its text.
std::string GetIPAddress(std::string_view host, bool useIpV6,
                         const TqmResolveOptions& options = {});

}  // namespace qm
