#pragma once

// Everything a mailbox check needs to know before it starts: what the window
// or the command line collected.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mailproto/qmTcpCommandClient.h"

namespace qm {

enum class TqmTlsChoice { tcNone, tcStls, tcImplicit };
// acPlain: IMAP's AUTHENTICATE PLAIN.
enum class TqmAuthChoice { acUser, acApop, acCramMd5, acNtlm, acXOAuth2, acPlain };
enum class TqmSocksChoice { scNone, scSocks4, scSocks4a, scSocks5 };
// pcLocal: mail on disk (an mbox file, a Maildir, a folder of message
// files) instead of a server.
enum class TqmProtocolChoice { pcPop3, pcImap, pcLocal };

struct TqmCheckMailSettings {
  TqmProtocolChoice Protocol = TqmProtocolChoice::pcPop3;
  // The IMAP folder to check, in UTF-8.
  std::string Folder = "INBOX";
  // Mail on disk: the mbox file, Maildir or folder of message files.
  std::string LocalPath;
  std::string Server = "localhost";
  int Port = 110;
  std::string UserName;
  std::string Password;
  TqmTlsChoice Tls = TqmTlsChoice::tcNone;
  // A PEM file of trusted CA certificates, instead of the system's trust
  // store or beside it; empty: the system's trust store alone.
  std::string CaFile;
  bool CaFileBesideSystemStore = false;
  TqmAuthChoice Auth = TqmAuthChoice::acUser;
  // The bearer token of an XOAUTH2 logon.
  std::string Token;
  TqmSocksChoice Socks = TqmSocksChoice::scNone;
  std::string SocksServer;
  int SocksPort = 1080;
  std::string SocksUserName;
  std::string SocksPassword;
  // The DNS server for key records; empty: the system's nameservers.
  std::string DnsServer;
  int DnsPort = 53;
  // Seconds each network wait may take; 0 keeps the components' own.
  int TimeOutSeconds = 0;
  // Octets a second a command's answer must bring in every time-out's
  // worth of waiting (the client's own default; 0: no such bound).
  int64_t MinReplyRate = cDefaultMinReplyRate;
};

// The port text of the window or the command line as a number 1..65535.
// Raises EqmConvertError "'TEXT' is not a valid integer value" for text that
// is not a whole number and "Port TEXT is out of range (1 to 65535)" for a
// number outside.
int PortFromText(std::string_view text);

// A server named on a command line, the window's or dkimcheck's: the DNS
// server of the key records, or the SOCKS proxy.
struct TqmDnsServerOption {
  std::string Host;
  int Port = 53;
};

// "HOST", "HOST:PORT", "[IPv6]:PORT" or a bare IPv6 address; nothing for
// text that is none of these or a port outside 1..65535.
std::optional<TqmDnsServerOption> ParseDnsServerOption(std::string_view text);

// The usual port of a security choice: 995 for implicit TLS, else 110; for
// IMAP 993 and 143.
int DefaultPort(TqmTlsChoice tls, TqmProtocolChoice protocol = TqmProtocolChoice::pcPop3);

// True when host is this machine: "localhost", or an address in 127.0.0.0/8
// or ::1 (also as an IPv4-mapped address).
bool IsLoopbackHost(std::string_view host);

// True when the logon hands over the password (USER/PASS) or the bearer token
// (XOAUTH2) without TLS on a way that leaves this machine (to the server or to
// the SOCKS proxy): anyone on the way can read it. APOP, CRAM-MD5 and NTLM
// send a proof of the password, not the password.
bool SendsSecretInClear(const TqmCheckMailSettings& settings);

// What to tell the user about such a run; empty when SendsSecretInClear is not.
std::string ClearTextWarning(const TqmCheckMailSettings& settings);

// "none", "stls", "implicit" and back.
const char* TlsChoiceName(TqmTlsChoice tls);
std::optional<TqmTlsChoice> TlsChoiceFromName(std::string_view name);

}  // namespace qm
