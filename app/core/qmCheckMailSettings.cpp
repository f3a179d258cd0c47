/*
 * Turns the port and server text a user typed into checked values, picks the default port for a
 * protocol and TLS choice, and judges whether a logon would send its secret unprotected.
 * PortFromText raises an error on bad input, while ParseDnsServerOption returns nothing.
 * IsLoopbackHost backs SendsSecretInClear, and ClearTextWarning turns that judgement into the text
 * shown to the user.
 */
#include "core/qmCheckMailSettings.h"

#include <charconv>

#include "net/qmIpAddress.h"
#include "text/qmDateUtils.h"
#include "text/qmStringUtils.h"

namespace qm {

// Only spaces are trimmed, so a tab makes the text invalid. "70000" and "-5" get the range error,
// because from_chars accepts a minus sign. "+5" is not a valid integer, because from_chars takes
// no plus sign. A number too big for long long also gets the range error.
int PortFromText(std::string_view text) {
  std::string_view digits = text;
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error == std::errc::invalid_argument ||
      end != digits.data() + digits.size()) {
    throw EqmConvertError("'" + std::string(text) + "' is not a valid integer value");
  }
  if (error != std::errc() || value < 1 || value > 65535) {
    throw EqmConvertError("Port " + std::string(digits) + " is out of range (1 to 65535)");
  }
  return static_cast<int>(value);
}

namespace {

// Digits only (no sign, no blanks), 1..65535.
std::optional<int> PortNumber(std::string_view text) {
  // A minus sign parses here but then fails the range test, and a value that overflows int fails
  // the error check.
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  if (value < 1 || value > 65535) return {};
  return value;
}

}  // namespace

// Brackets mark an IPv6 host that may carry a port, as in "[::1]:5353". Without brackets, a single
// colon splits host and port, while two or more colons leave the whole text as the host, so "::1"
// is a host on port 53. The result is nothing for an empty host, an empty port after a colon, text
// after "]" that is not ":PORT", or a bad port.
std::optional<TqmDnsServerOption> ParseDnsServerOption(std::string_view text) {
  TqmDnsServerOption option;
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return {};
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return {};
      port = rest.substr(1);
      if (port.empty()) return {};
    }
  } else if (const size_t colon = text.find(':');
             colon != std::string_view::npos &&
             text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return {};
  }
  if (host.empty()) return {};
  if (!port.empty()) {
    const auto number = PortNumber(port);
    if (!number) return {};
    option.Port = *number;
  }
  option.Host = host;
  return option;
}

// STLS starts in the clear, so it shares the plain port. Any protocol other than IMAP, mail on
// disk included, falls through to the POP3 ports.
int DefaultPort(TqmTlsChoice tls, TqmProtocolChoice protocol) {
  if (protocol == TqmProtocolChoice::pcImap) return tls == TqmTlsChoice::tcImplicit ? 993 : 143;
  return tls == TqmTlsChoice::tcImplicit ? 995 : 110;
}

// Only "localhost" (in any case, with or without a trailing dot) and literal addresses can count
// as local. Other names are not resolved, so they count as leaving the machine.
bool IsLoopbackHost(std::string_view host) {
  if (SameText(host, "localhost") || SameText(host, "localhost.")) return true;
  if (!TqmIPAddress::IsIPAddress(host)) return false;
  const std::unique_ptr<TqmIPAddress> address = TqmIPAddress::ParseAddress(host);
  const sockaddr* socketAddress = address->Address();
  if (socketAddress->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(socketAddress);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(socketAddress)->sin6_addr;
  // Anything that is not IPv4 is read as IPv6. It is local if it is ::1, or ::ffff:127.x.x.x,
  // whose last four bytes hold the IPv4 address.
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

bool SendsSecretInClear(const TqmCheckMailSettings& settings) {
  // No server yet (a window's empty field), or mail on disk: nothing goes
  // anywhere.
  if (settings.Tls != TqmTlsChoice::tcNone || settings.Server.empty() ||
      settings.Protocol == TqmProtocolChoice::pcLocal)
    return false;
  if (settings.Auth != TqmAuthChoice::acUser && settings.Auth != TqmAuthChoice::acXOAuth2 &&
      settings.Auth != TqmAuthChoice::acPlain)
    return false;
  const bool viaProxy = settings.Socks != TqmSocksChoice::scNone;
  return !IsLoopbackHost(settings.Server) || (viaProxy && !IsLoopbackHost(settings.SocksServer));
}

std::string ClearTextWarning(const TqmCheckMailSettings& settings) {
  if (!SendsSecretInClear(settings)) return {};
  // PLAIN and USER both hand over the password, and only XOAUTH2 sends a token.
  const char* secret = settings.Auth == TqmAuthChoice::acXOAuth2 ? "token" : "password";
  std::string where = settings.Server;
  if (settings.Socks != TqmSocksChoice::scNone) where += " through " + settings.SocksServer;
  return std::string("the ") + secret + " goes to " + where +
         " in clear text (no TLS): anyone on the way can read it";
}

const char* TlsChoiceName(TqmTlsChoice tls) {
  switch (tls) {
    case TqmTlsChoice::tcNone:
      return "none";
    case TqmTlsChoice::tcStls:
      return "stls";
    case TqmTlsChoice::tcImplicit:
      return "implicit";
  }
  return "";
}

std::optional<TqmTlsChoice> TlsChoiceFromName(std::string_view name) {
  for (TqmTlsChoice tls : {TqmTlsChoice::tcNone, TqmTlsChoice::tcStls, TqmTlsChoice::tcImplicit}) {
    if (name == TlsChoiceName(tls)) return tls;
  }
  return {};
}

}  // namespace qm
