/*
 * Turns numeric address text into socket addresses and back, and resolves host names.
 * TqmIPAddress4 wraps a sockaddr_in filled by inet_addr. TqmIPAddress6 holds the getaddrinfo list
 * for numeric text of either family, so the factory methods build it for every family, and the
 * first list entry supplies the address, family, length and port. FormatIPv6 gives the IPv6 text
 * used here and in the stream code. GetIPAddress runs getaddrinfo on a detached thread and waits
 * on an eventfd, so a time-out or abort can free the caller while the lookup finishes on its own.
 */
#include "net/qmIpAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "text/qmUtils.h"

#include "net/qmSocketApi.h"
#include "text/qmByteReader.h"

namespace qm {

uint16_t CheckedPort(int port) {
  if (port < 0 || port > 65535) RaiseSocketError(secInvalidPort);
  return static_cast<uint16_t>(port);
}

// The base class only range-checks the port; the subclasses store it in their sockaddr.
void TqmIPAddress::SetPort(int port) { CheckedPort(port); }

std::unique_ptr<TqmIPAddress> TqmIPAddress::CreateAddress(int family) {
  auto address = std::make_unique<TqmIPAddress6>();
  address->SetFamily(family);
  return address;
}

std::unique_ptr<TqmIPAddress> TqmIPAddress::CreateAnyAddress(int family) {
  auto address = std::make_unique<TqmIPAddress6>();
  address->SetAnyAddress(family);
  return address;
}

std::unique_ptr<TqmIPAddress> TqmIPAddress::ParseAddress(std::string_view text) {
  // The list-backed class is tried first because numeric getaddrinfo accepts IPv4 and IPv6 text
  // alike; each object is discarded when its parse fails.
  if (auto v6 = std::make_unique<TqmIPAddress6>(); v6->Parse(text)) return v6;
  if (auto v4 = std::make_unique<TqmIPAddress4>(); v4->Parse(text)) return v4;
  RaiseSocketError(secInvalidHostAddress);
}

bool TqmIPAddress::IsIPAddress(std::string_view text) {
  if (text.empty()) return false;
  return TqmIPAddress6().Parse(text) || TqmIPAddress4().Parse(text);
}

std::unique_ptr<TqmIPAddress> TqmIPAddress::CreateBindAddress(std::string_view text, int family) {
  // Empty text binds to every local interface of the family.
  return text.empty() ? CreateAnyAddress(family) : ParseAddress(text);
}

// IPv4

const sockaddr* TqmIPAddress4::Address() const {
  return reinterpret_cast<const sockaddr*>(&address_);
}

int TqmIPAddress4::Port() const { return ntohs(address_.sin_port); }

void TqmIPAddress4::Clear() { std::memset(&address_, 0, sizeof address_); }

bool TqmIPAddress4::Parse(std::string_view text) {
  Clear();
  std::string zeroEnded(text);
  // c_str would cut the text at an embedded NUL and parse only its head, so such text is refused.
  if (zeroEnded.find('\0') != std::string::npos) return false;
  in_addr_t value = ::inet_addr(zeroEnded.c_str());
  if (value == INADDR_NONE) return false;
  address_.sin_family = AF_INET;
  address_.sin_addr.s_addr = value;
  return true;
}

void TqmIPAddress4::SetFamily(int family) {
  if (family != AF_INET) RaiseSocketError(secInvalidAddressFamily);
  Clear();
  address_.sin_family = AF_INET;
}

void TqmIPAddress4::SetAnyAddress(int family) {
  SetFamily(family);
  address_.sin_addr.s_addr = INADDR_ANY;
}

void TqmIPAddress4::SetPort(int port) { address_.sin_port = htons(CheckedPort(port)); }

std::string TqmIPAddress4::ToString() const {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address_.sin_addr, text, sizeof text);
  return text;
}

// IPv6 (and IPv4 through the system's address list)

void TqmIPAddress6::FreeList::operator()(addrinfo* list) const { ::freeaddrinfo(list); }

TqmIPAddress6::TqmIPAddress6() = default;
TqmIPAddress6::~TqmIPAddress6() = default;

const sockaddr* TqmIPAddress6::Address() const { return list_ ? list_->ai_addr : nullptr; }

int TqmIPAddress6::Family() const { return list_ ? list_->ai_family : 0; }

socklen_t TqmIPAddress6::AddressLength() const { return list_ ? list_->ai_addrlen : 0; }

int TqmIPAddress6::Port() const {
  // Only the first list entry counts; an empty list reports port 0.
  if (Family() == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(list_->ai_addr)->sin_port);
  if (Family() == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6*>(list_->ai_addr)->sin6_port);
  return 0;
}

void TqmIPAddress6::Clear() { list_.reset(); }

bool TqmIPAddress6::Parse(std::string_view text) {
  Clear();
  std::string zeroEnded(text);
  if (zeroEnded.empty() || zeroEnded.find('\0') != std::string::npos) return false;
  addrinfo hints{};
  // AI_NUMERICHOST keeps this from doing a name lookup; the other hints are zero, so either family
  // is accepted.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (::getaddrinfo(zeroEnded.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  // list_ owns the list from here, and FreeList releases it on Clear, on a new parse or on
  // destruction.
  list_.reset(list);
  return true;
}

void TqmIPAddress6::SetFamily(int family) {
  if (family != AF_INET && family != AF_INET6) RaiseSocketError(secInvalidAddressFamily);
  if (!Parse(family == AF_INET6 ? "::" : "0.0.0.0")) RaiseSocketError(secInvalidHostAddress);
}

void TqmIPAddress6::SetAnyAddress(int family) { SetFamily(family); }

void TqmIPAddress6::SetPort(int port) {
  const uint16_t networkPort = htons(CheckedPort(port));
  // The port is written into the list's own sockaddr, so Address() returns it ready for connect or
  // bind; an empty object raises.
  if (Family() == AF_INET)
    reinterpret_cast<sockaddr_in*>(list_->ai_addr)->sin_port = networkPort;
  else if (Family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(list_->ai_addr)->sin6_port = networkPort;
  else
    RaiseSocketError(secInvalidHostAddress);
}

std::string TqmIPAddress6::ToString() const {
  if (Family() == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list_->ai_addr)->sin_addr, text,
                sizeof text);
    return text;
  }
  if (Family() == AF_INET6)
    return FormatIPv6(reinterpret_cast<sockaddr_in6*>(list_->ai_addr)->sin6_addr.s6_addr);
  return {};
}

// Worked cases: for 1:2:0:0:0:0:0:3 the code counts five zeros, then writes "::" at group 3.
// Because append adds no colon after "::", the result is "1:2::3". For 1:0:2:0:0:0:0:3 the result
// is "1:0:2:0:0:0:0:3", since its first run has a single zero. All zeros give "::".
std::string FormatIPv6(const uint8_t (&address)[16]) {
  std::string text;
  auto append = [&text](const std::string& group) {
    if (!text.empty() && !text.ends_with("::")) text += ':';
    text += group;
  };
  auto hex = [](unsigned value) {
    std::string group;
    // The do-while makes a zero group still yield "0". Digits come out low nibble first and are
    // inserted at the front.
    do {
      group.insert(group.begin(), kHexDigits[value & 15]);
      value >>= 4;
    } while (value);
    return group;
  };
  bool runHandled = false;
  int zeroRun = 0;
  // Groups are read big-endian, two octets each, in address order.
  TqmByteReader groups{std::span<const uint8_t>(address)};
  for (int i = 0; i < 8; ++i) {
    const unsigned group = groups.ReadU16BE();
    if (!runHandled && group == 0) {
      ++zeroRun;
      continue;
    }
    // The first nonzero group after a run closes that run, so later zero groups are printed one by
    // one.
    if (!runHandled && zeroRun > 0) {
      runHandled = true;
      if (zeroRun == 1)
        append("0");
      else
        text += "::";
    }
    append(hex(group));
  }
  // A trailing first run is not covered by the rules above; "::" and "1::"
  // parse back to the same address.
  if (!runHandled && zeroRun > 0) {
    if (zeroRun == 1)
      append("0");
    else
      text += "::";
  }
  return text;
}

// Host resolution

namespace {

// What the lookup thread and the caller share; whoever leaves last frees it.
struct TqmLookup {
  std::string host;
  int result = 0;
  int systemError = 0;
  // finished is set with release after the fields above are written and read with acquire by the
  // caller, so a true value means result, systemError and list are complete.
  std::atomic<bool> finished{false};
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list{nullptr, ::freeaddrinfo};
  // This is a non-blocking eventfd that the helper writes 1 to. It becomes readable when the
  // lookup ends, and that is what the caller polls.
  TqmFileHandle done{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
};

// EAI_SYSTEM means the cause is in errno, which the helper captured right after its call. For
// example, a getaddrinfo code of -2 is raised as 11002 with gai_strerror's text.
[[noreturn]] void RaiseLookupError(int result, int systemError) {
  if (result == EAI_SYSTEM) RaiseSystemSocketError(systemError);
  // getaddrinfo's codes are negative and would clash with the library's own.
  throw EqmSocketError(::gai_strerror(result), 11000 - result);
}

// Picks the first entry of the wanted family, else the list's first entry of any family; a null
// list gives empty text. IPv6 goes through FormatIPv6 so its text matches the rest of the library,
// and other families are printed numerically by getnameinfo.
std::string PickAddress(const addrinfo* list, bool useIpV6) {
  int wanted = useIpV6 ? AF_INET6 : AF_INET;
  const addrinfo* chosen = list;
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    if (entry->ai_family == wanted) {
      chosen = entry;
      break;
    }
  }
  if (!chosen) return {};
  char text[NI_MAXHOST] = {};
  if (chosen->ai_family == AF_INET6)
    return FormatIPv6(reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr.s6_addr);
  ::getnameinfo(chosen->ai_addr, chosen->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  return text;
}

}  // namespace

std::string GetIPAddress(std::string_view host, bool useIpV6, const TqmResolveOptions& options) {
  // Numeric text needs no lookup and comes back as given.
  if (TqmIPAddress::IsIPAddress(host)) return std::string(host);
  // The helper thread keeps its own reference. If the caller leaves first, the lookup object, its
  // list and its eventfd stay alive until the helper has finished writing.
  auto lookup = std::make_shared<TqmLookup>();
  lookup->host = host;
  // The eventfd is created in TqmLookup's constructor; a failed creation raises with errno before
  // any thread starts.
  if (lookup->done.Get() < 0) RaiseLastSocketError();
  std::thread([lookup] {
    // Zeroed hints ask for any family and socket type.
    addrinfo hints{};
    addrinfo* list = nullptr;
    lookup->result = ::getaddrinfo(lookup->host.c_str(), nullptr, &hints, &list);
    // errno is read at once, on the helper's own thread, for EAI_SYSTEM reports.
    lookup->systemError = errno;
    lookup->list.reset(list);
    lookup->finished.store(true, std::memory_order_release);
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(lookup->done.Get(), &one, sizeof one);
  }).detach();

  // Waits on the eventfd together with the abort descriptor, with the time-out counted from now.
  short ready = WaitForEvents(lookup->done.Get(), POLLIN, options.AbortFd, TickCount(),
                              options.TimeOut, options.IdleProcessing);
  // No event, or a wake that did not come from the helper, gives empty text. The helper's answer
  // is then dropped along with the last reference.
  if (!ready || !lookup->finished.load(std::memory_order_acquire)) return {};
  if (lookup->result != 0) RaiseLookupError(lookup->result, lookup->systemError);
  return PickAddress(lookup->list.get(), useIpV6);
}

}  // namespace qm
