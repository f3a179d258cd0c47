// The TCP client through SOCKS proxies on loopback: Dante (4, 5, 5 with user
// and password), a Perl IO::Socket::Socks proxy (4a, and a second opinion on
// 4 and 5), and a scripted proxy of our own for the replies neither will give.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "net/qmTcpClient.h"
#include "support/qmErrorCode.h"
#include "support/qmSocksProxy.h"
#include "support/qmTestSupport.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::ReadExactly;
using testsupport::TqmChildProcess;
using testsupport::TqmScriptedServer;
using testsupport::TqmTempDir;
using testsupport::WriteAll;

// What the target says first. Reading exactly this after the tunnel opens shows that no octets of
// the proxy's reply leaked into the data.
constexpr const char* cGreeting = "+OK target here\r\n";

// Greets, then echoes each chunk it receives until the peer closes or a write fails.
void EchoHandler(int socket) {
  WriteAll(socket, cGreeting);
  char buffer[4096];
  for (ssize_t n; (n = ::recv(socket, buffer, sizeof buffer, 0)) > 0;)
    if (!WriteAll(socket, buffer, n)) return;
}

// Stops once at least want octets have arrived or the connection is no longer active, so the
// result may be longer or shorter than want.
std::string ReadUntil(TqmTcpClient& client, size_t want) {
  TqmMemoryStream data;
  while (static_cast<size_t>(data.Size()) < want && client.Active())
    client.Connection().ReadData(&data);
  return data.Data();
}

// Greeting, one echo round, close.
void ExpectConversation(TqmTcpClient& client, int proxyPort) {
  client.Open();
  ASSERT_TRUE(client.Active());
  // The socket must be connected to the proxy's port, not the target's.
  EXPECT_EQ(client.Connection().RemotePort(), proxyPort);
  EXPECT_EQ(ReadUntil(client, strlen(cGreeting)), cGreeting);
  client.Connection().WriteText("ping through the tunnel\r\n");
  // 25 is the length of the ping line, CR LF included.
  EXPECT_EQ(ReadUntil(client, 25), "ping through the tunnel\r\n");
  client.Close();
  EXPECT_FALSE(client.Active());
}

// needResolveIP goes to SetNeedResolveIP; withUser decides whether Configure sets the user name
// and password.
struct Route {
  const char* name;
  TqmFirewallType type;
  const char* target;
  bool needResolveIP;
  bool withUser;
};

// The target is what the proxy is asked to reach, and the proxy is always on 127.0.0.1.
// Credentials are set only for routes with withUser.
void Configure(TqmTcpClient& client, const Route& route, int proxyPort, int targetPort,
               const std::string& user, const std::string& password) {
  client.SetServer(route.target);
  client.SetPort(targetPort);
  client.SetTimeOut(5000);
  TqmFirewallSettings settings;
  settings.SetFirewallType(route.type);
  settings.SetServer("127.0.0.1");
  settings.SetPort(proxyPort);
  settings.SetNeedResolveIP(route.needResolveIP);
  if (route.withUser) {
    settings.SetUserName(user);
    settings.SetPassword(password);
  }
  client.SetFirewallSettings(settings);
}

// Returns a copy of the error when the action throws EqmSocksFirewallError, and nullopt when it
// does not throw. Other exceptions pass through.
template <class F>
std::optional<EqmSocksFirewallError> SocksErrorOf(F&& action) {
  try {
    action();
  } catch (const EqmSocksFirewallError& error) {
    return error;
  }
  return std::nullopt;
}

// Dante checks user names and passwords against the system's accounts.
constexpr const char* cSocksUser = "qmsockstest";
constexpr const char* cSocksPassword = "Tunnel-Pass-7";

// Idempotent, and safe when two test processes run it at once (the account
// files are locked: retry).
bool EnsureSocksUser() {
  // Without root the account cannot be created.
  if (::geteuid() != 0) return false;
  std::string exists = "id -u "s + cSocksUser + " >/dev/null 2>&1";
  std::string create = "useradd -M -N -s /usr/sbin/nologin "s + cSocksUser + " >/dev/null 2>&1";
  std::string password =
      "echo '"s + cSocksUser + ":" + cSocksPassword + "' | chpasswd >/dev/null 2>&1";
  // Up to 20 tries, 100 ms apart. A failed useradd is ignored because the next check decides, and
  // the password is set again on every success, which keeps repeated runs consistent.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (std::system(exists.c_str()) != 0) std::system(create.c_str());
    if (std::system(exists.c_str()) == 0 && std::system(password.c_str()) == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

using ProxyProcess = testsupport::TqmProxyProcess;
using DanteProxy = testsupport::TqmDanteProxy;

// Starts the Perl SOCKS server on the port the ProxyProcess base chose. Any credentials are passed
// as further arguments, user name first.
class PerlProxy : public ProxyProcess {
 public:
  explicit PerlProxy(const std::vector<std::string>& credentials = {}) {
    std::vector<std::string> argv{"perl", QM_PEERS_DIR "/socks_server.pl", std::to_string(port_)};
    argv.insert(argv.end(), credentials.begin(), credentials.end());
    Start(argv, "socks.log");
  }
};

TEST(SocksThroughDante, EachVersionReachesTheTarget) {
  ASSERT_FALSE(testsupport::FindProgram("danted").empty()) << "dante-server is not installed";
  // Without the account only the user-and-password route fails; the other routes still run.
  bool haveUser = EnsureSocksUser();
  TqmScriptedServer target(EchoHandler);
  DanteProxy dante;
  ASSERT_TRUE(dante.Ready());
  for (const Route& route : {
           Route{"Socks4", TqmFirewallType::ftSocks4, "localhost", true, false},
           Route{"Socks5ProxyResolves", TqmFirewallType::ftSocks5, "localhost", true, false},
           Route{"Socks5ResolvedHere", TqmFirewallType::ftSocks5, "localhost", false, false},
           Route{"Socks5UserPassword", TqmFirewallType::ftSocks5, "127.0.0.1", true, true},
       }) {
    SCOPED_TRACE(route.name);
    if (route.withUser && !haveUser) {
      ADD_FAILURE() << "cannot create the SOCKS test user (needs root)";
      continue;
    }
    TqmTcpClient client;
    Configure(client, route, dante.Port(), target.Port(), cSocksUser, cSocksPassword);
    ExpectConversation(client, dante.Port());
  }
}

// Each refusal must come back as EqmSocksFirewallError with the proxy's own reply code and text.
// The client stays closed, and OnClose never fires for the failed open.
TEST(SocksThroughDante, RefusalsCarryTheProxysCode) {
  ASSERT_FALSE(testsupport::FindProgram("danted").empty()) << "dante-server is not installed";
  EnsureSocksUser();
  DanteProxy dante;
  ASSERT_TRUE(dante.Ready());
  // Nothing listens on this port, so the proxy's connect to the target is refused.
  int closedPort = testsupport::FreeTcpPort();
  struct Case {
    const char* name;
    Route route;
    const char* password;
    int code;
    const char* text;
  };
  for (const Case& c : {
           Case{"WrongPassword",
                {"", TqmFirewallType::ftSocks5, "127.0.0.1", true, true},
                "wrong",
                1,
                "SOCKS error: authentication failed"},
           Case{"Socks5TargetRefuses",
                {"", TqmFirewallType::ftSocks5, "127.0.0.1", true, false},
                "",
                5,
                "SOCKS error: Connection refused"},
           Case{"Socks4TargetRefuses",
                {"", TqmFirewallType::ftSocks4, "127.0.0.1", true, false},
                "",
                91,
                "SOCKS error: request rejected or failed"},
       }) {
    SCOPED_TRACE(c.name);
    TqmTcpClient client;
    Configure(client, c.route, dante.Port(), closedPort, cSocksUser, c.password);
    int closes = 0;
    client.OnClose = [&](TqmTcpClient&) { ++closes; };
    auto error = SocksErrorOf([&] { client.Open(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->ErrorCode(), c.code);
    EXPECT_STREQ(error->what(), c.text);
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(closes, 0);
  }
}

// Two Perl proxies run: one open, and one that demands credentials. Routes with withUser go to the
// guarded one.
TEST(SocksThroughPerlProxy, Socks4aAndASecondOpinionOn4And5) {
  TqmScriptedServer target(EchoHandler);
  PerlProxy open;
  PerlProxy guarded({"carol", "s3cret"});
  ASSERT_TRUE(open.Ready() && guarded.Ready()) << "perl IO::Socket::Socks proxy did not start";
  for (const Route& route : {
           Route{"Socks4aByName", TqmFirewallType::ftSocks4a, "localhost", true, false},
           Route{"Socks4aByAddress", TqmFirewallType::ftSocks4a, "127.0.0.1", true, false},
           Route{"Socks4", TqmFirewallType::ftSocks4, "localhost", true, false},
           Route{"Socks5", TqmFirewallType::ftSocks5, "localhost", true, false},
           Route{"Socks5UserPassword", TqmFirewallType::ftSocks5, "localhost", true, true},
       }) {
    SCOPED_TRACE(route.name);
    const PerlProxy& proxy = route.withUser ? guarded : open;
    TqmTcpClient client;
    Configure(client, route, proxy.Port(), target.Port(), "carol", "s3cret");
    ExpectConversation(client, proxy.Port());
  }
}

// A proxy that answers from a script: reads the client's requests and writes
// the scripted replies, then (if the script says so) greets as the target.
struct ScriptedSocks {
  std::string reply;        // the connect reply, octet for octet
  std::string secondPiece;  // sent after a pause, if not empty
  std::string afterReply;   // what the "target" then says
  // When set, the greeting is answered with method 2, and the user-and-password request is read
  // and recorded before it is accepted.
  bool chooseUserPassword = false;
  std::string authRequest;  // recorded
};

// After the 4-octet head, the address type decides the rest: 1 means 4 address and 2 port octets
// (6), 4 means 16 and 2 (18), and 3 means a length octet followed by that many octets and the
// port. For "mail.test" that is 4 + 1 + 9 + 2 = 16 octets in all. Any other type reads nothing
// more.
bool ReadSocks5Request(int socket) {
  uint8_t head[4];
  if (!ReadExactly(socket, head, 4)) return false;
  size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
  if (head[3] == 3) {
    uint8_t length;
    if (!ReadExactly(socket, &length, 1)) return false;
    rest = length + 2;
  }
  std::string skip(rest, '\0');
  return ReadExactly(socket, skip.data(), rest);
}

bool ReadSocks4Request(int socket) {
  char head[8];
  if (!ReadExactly(socket, head, 8)) return false;
  // An address of the form 0.0.0.x with x non-zero marks SOCKS 4a, where a host name follows the
  // user id, so two zero-terminated strings are read instead of one. Example: an empty user id and
  // "mail.test" make 8 + 1 + 10 = 19 octets; by address, 8 + 1 = 9.
  int zeros = head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0 ? 2 : 1;
  for (char c; zeros > 0;) {
    if (!ReadExactly(socket, &c, 1)) return false;
    if (c == 0) --zeros;
  }
  return true;
}

void PlayScript(int socket, ScriptedSocks& script, bool socks5) {
  if (socks5) {
    uint8_t greeting[3];
    // Exactly three greeting octets are read, which fits a client that offers a single method.
    if (!ReadExactly(socket, greeting, 3)) return;
    if (script.chooseUserPassword) {
      WriteAll(socket, "\x05\x02"s);
      char head[2];
      if (!ReadExactly(socket, head, 2)) return;
      std::string user(static_cast<uint8_t>(head[1]), '\0');
      char passwordLength;
      if (!ReadExactly(socket, user.data(), user.size()) ||
          !ReadExactly(socket, &passwordLength, 1))
        return;
      std::string password(static_cast<uint8_t>(passwordLength), '\0');
      if (!ReadExactly(socket, password.data(), password.size())) return;
      // The sub-negotiation is recorded octet for octet, as the client sent it.
      script.authRequest = std::string(head, 2) + user + passwordLength + password;
      WriteAll(socket, "\x01\x00"s);
    } else {
      WriteAll(socket, "\x05\x00"s);
    }
    if (!ReadSocks5Request(socket)) return;
  } else if (!ReadSocks4Request(socket)) {
    return;
  }
  WriteAll(socket, script.reply);
  // The pause between the two pieces makes the client take a reply that arrives over more than one
  // read.
  if (!script.secondPiece.empty()) {
    std::this_thread::sleep_for(150ms);
    WriteAll(socket, script.secondPiece);
  }
  if (!script.afterReply.empty()) {
    WriteAll(socket, script.afterReply);
    char c;
    ::recv(socket, &c, 1, 0);  // until the client closes
  }
}

// An 8-octet SOCKS 4 reply with the given code and zero port and address; 90 grants the request.
// Socks5Reply builds a 10-octet reply: version, code, reserved octet, address type 1, four address
// octets and two port octets.
std::string Socks4Reply(int code) { return "\x00"s + static_cast<char>(code) + "\0\0\0\0\0\0"s; }
std::string Socks5Reply(int code) {
  return "\x05"s + static_cast<char>(code) + "\x00\x01\x7F\x00\x00\x01\x04\x00"s;
}

// Every refusal code of both protocols, plus one unknown code for each. The target address and
// port are never contacted, because the scripted proxy answers for them.
TEST(SocksScriptedProxy, EveryRefusalCodeOfBothTables) {
  struct Case {
    const char* name;
    TqmFirewallType type;
    std::string reply;
    int code;
    const char* text;
  };
  const auto s4 = TqmFirewallType::ftSocks4;
  const auto s5 = TqmFirewallType::ftSocks5;
  for (const Case& c : {
           Case{"Socks4Rejected", s4, Socks4Reply(91), 91,
                "SOCKS error: request rejected or failed"},
           Case{"Socks4NoIdentd", s4, Socks4Reply(92), 92,
                "SOCKS error: request rejected becasue SOCKS server cannot connect to identd on "
                "the client"},
           Case{"Socks4IdentdMismatch", s4, Socks4Reply(93), 93,
                "SOCKS error: request rejected because the client program and identd report "
                "different user-ids"},
           Case{"Socks4Unknown", s4, Socks4Reply(94), 94, "Unknown SOCKS error occured"},
           Case{"Socks5GeneralFailure", s5, Socks5Reply(1), 1, "General SOCKS server failure"},
           Case{"Socks5Ruleset", s5, Socks5Reply(2), 2,
                "SOCKS error: connection not allowed by ruleset"},
           Case{"Socks5NetworkUnreachable", s5, Socks5Reply(3), 3,
                "SOCKS error: Network unreachable"},
           Case{"Socks5HostUnreachable", s5, Socks5Reply(4), 4, "SOCKS error: Host unreachable"},
           Case{"Socks5ConnectionRefused", s5, Socks5Reply(5), 5,
                "SOCKS error: Connection refused"},
           Case{"Socks5TtlExpired", s5, Socks5Reply(6), 6, "SOCKS error: TTL expired"},
           Case{"Socks5CommandNotSupported", s5, Socks5Reply(7), 7,
                "SOCKS error: Command not supported"},
           Case{"Socks5AddressTypeNotSupported", s5, Socks5Reply(8), 8,
                "SOCKS error: Address type not supported"},
           Case{"Socks5Unknown", s5, Socks5Reply(9), 9, "Unknown SOCKS error occured"},
           Case{"Socks5DomainBoundAddress", s5, "\x05\x00\x00\x03\x09localhost\x00\x19"s, 3,
                "SOCKS error: Address type not supported"},
       }) {
    SCOPED_TRACE(c.name);
    ScriptedSocks script;
    script.reply = c.reply;
    bool socks5 = c.type == s5;
    TqmScriptedServer proxy([&](int socket) { PlayScript(socket, script, socks5); });
    TqmTcpClient client;
    Configure(client, {"", c.type, "192.0.2.1", true, false}, proxy.Port(), 110, "", "");
    auto error = SocksErrorOf([&] { client.Open(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->ErrorCode(), c.code);
    EXPECT_STREQ(error->what(), c.text);
    EXPECT_FALSE(client.Active());
  }
}

TEST(SocksScriptedProxy, RepliesInPiecesAndLongBoundAddresses) {
  struct Case {
    const char* name;
    TqmFirewallType type;
    std::string reply, secondPiece;
  };
  // Address type 4: fifteen zero octets and \x01 make the 16-octet address, and the last two
  // octets are the port. The whole reply is 4 + 16 + 2 = 22 octets.
  std::string ipv6Reply = "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\x00\x6E"s;
  for (const Case& c : {
           Case{"Socks5SplitReply", TqmFirewallType::ftSocks5, Socks5Reply(0).substr(0, 6),
                Socks5Reply(0).substr(6)},
           Case{"Socks4SplitReply", TqmFirewallType::ftSocks4, Socks4Reply(90).substr(0, 3),
                Socks4Reply(90).substr(3)},
           // The 22-octet reply is read whole: the target's greeting arrives clean.
           Case{"Socks5IPv6BoundAddress", TqmFirewallType::ftSocks5, ipv6Reply, ""},
           Case{"Socks5IPv6BoundAddressSplit", TqmFirewallType::ftSocks5, ipv6Reply.substr(0, 12),
                ipv6Reply.substr(12)},
       }) {
    SCOPED_TRACE(c.name);
    ScriptedSocks script;
    script.reply = c.reply;
    script.secondPiece = c.secondPiece;
    script.afterReply = cGreeting;
    bool socks5 = c.type == TqmFirewallType::ftSocks5;
    TqmScriptedServer proxy([&](int socket) { PlayScript(socket, script, socks5); });
    TqmTcpClient client;
    Configure(client, {"", c.type, "192.0.2.1", true, false}, proxy.Port(), 110, "", "");
    client.Open();
    EXPECT_TRUE(client.Active());
    EXPECT_EQ(ReadUntil(client, strlen(cGreeting)), cGreeting);
  }
}

// The route has no credentials, but the proxy still selects user and password. The client then
// answers with version 1 and a zero-length user name and password, which is three octets.
TEST(SocksScriptedProxy, AnonymousClientAskedForAPasswordSendsEmptyFields) {
  ScriptedSocks script;
  script.reply = Socks5Reply(0);
  script.afterReply = cGreeting;
  script.chooseUserPassword = true;
  TqmScriptedServer proxy([&](int socket) { PlayScript(socket, script, true); });
  TqmTcpClient client;
  Configure(client, {"", TqmFirewallType::ftSocks5, "192.0.2.1", true, false}, proxy.Port(), 110,
            "", "");
  client.Open();
  EXPECT_EQ(ReadUntil(client, strlen(cGreeting)), cGreeting);
  client.Close();
  EXPECT_EQ(script.authRequest, "\x01\x00\x00"s);
}

// What a proxy reads and writes before it hangs up: each step reads that
// many octets of the client's requests, then writes its text.
struct HangUpStep {
  size_t read;
  std::string write;
};

// The prefix that every failure while talking to the proxy must start with.
std::string ProxyName(int port) { return "SOCKS proxy 127.0.0.1:" + std::to_string(port); }

// The time an open took and the error it ended with.
std::pair<std::chrono::milliseconds, std::optional<EqmSocketError>> TimedOpen(
    TqmTcpClient& client) {
  // Only EqmSocketError is caught; any other exception passes through to the test.
  auto start = std::chrono::steady_clock::now();
  std::optional<EqmSocketError> failure;
  try {
    client.Open();
  } catch (const EqmSocketError& error) {
    failure = error;
  }
  return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                start),
          failure};
}

// A hang-up in the middle of the negotiation ends the open at once, with an
// error that names the proxy, whatever the version and wherever it happens.
TEST(SocksScriptedProxy, HangUpDuringTheNegotiationEndsTheOpen) {
  const auto s4 = TqmFirewallType::ftSocks4;
  const auto s4a = TqmFirewallType::ftSocks4a;
  const auto s5 = TqmFirewallType::ftSocks5;
  // Requests for target "mail.test": SOCKS 4 by address (9 octets), 4a by
  // name (19), SOCKS 5 greeting (3), connect by name (16), user and password (7).
  struct Case {
    const char* name;
    TqmFirewallType type;
    bool withUser;
    std::vector<HangUpStep> steps;
  };
  // Empty steps mean the proxy accepts and hangs up at once. Steps that write a partial reply make
  // it hang up in the middle of that reply.
  for (const Case& c : {
           Case{"Socks4AtOnce", s4, false, {}},
           Case{"Socks4AfterTheRequest", s4, false, {{9, ""}}},
           Case{"Socks4InTheReply", s4, false, {{9, "\x00\x5A\x00"s}}},
           Case{"Socks4aAfterTheRequest", s4a, false, {{19, ""}}},
           Case{"Socks4aInTheReply", s4a, false, {{19, "\x00"s}}},
           Case{"Socks5AtOnce", s5, false, {}},
           Case{"Socks5AfterTheGreeting", s5, false, {{3, ""}}},
           Case{"Socks5InTheMethodReply", s5, false, {{3, "\x05"s}}},
           Case{"Socks5AfterTheConnectRequest", s5, false, {{3, "\x05\x00"s}, {16, ""}}},
           Case{
               "Socks5InTheConnectReply", s5, false, {{3, "\x05\x00"s}, {16, "\x05\x00\x00\x01"s}}},
           Case{"Socks5AfterThePassword", s5, true, {{3, "\x05\x02"s}, {7, ""}}},
       }) {
    SCOPED_TRACE(c.name);
    TqmScriptedServer proxy([&](int socket) {
      for (const HangUpStep& step : c.steps) {
        std::string request(step.read, '\0');
        if (!ReadExactly(socket, request.data(), step.read)) return;
        WriteAll(socket, step.write);
      }
    });
    TqmTcpClient client;
    // SOCKS 4 targets an address and the others a name. The credentials "ab" and "cd" make a 1 + 1
    // + 2 + 1 + 2 = 7 octet request.
    Configure(client, {"", c.type, c.type == s4 ? "127.0.0.1" : "mail.test", true, c.withUser},
              proxy.Port(), 110, "ab", "cd");
    client.SetTimeOut(5000);
    auto [took, error] = TimedOpen(client);
    ASSERT_TRUE(error);
    // rfind with position 0 checks only whether the message starts with the proxy's name.
    EXPECT_EQ(std::string(error->what()).rfind(ProxyName(proxy.Port()) + ": ", 0), 0u)
        << error->what();
    // With a 5000 ms time-out, finishing in under a second shows that the hang-up, not the
    // time-out, ended the open.
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(client.Active());
  }
}

// A proxy whose name does not resolve, that cannot be reached, or that says
// nothing is named as the proxy; the silent one is bounded by the time-out.
TEST(SocksScriptedProxy, UnknownRefusedOrSilentProxyIsNamed) {
  TqmTcpClient unknown;
  Configure(unknown, {"", TqmFirewallType::ftSocks5, "mail.test", true, false}, 1080, 110, "", "");
  TqmFirewallSettings settings = unknown.FirewallSettings();
  // Names under .invalid are reserved never to resolve.
  settings.SetServer("proxy.invalid");
  unknown.SetFirewallSettings(settings);
  unknown.SetTimeOut(2000);
  auto [unknownTook, lookup] = TimedOpen(unknown);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(std::string(lookup->what()).rfind("SOCKS proxy proxy.invalid:1080: ", 0), 0u)
      << lookup->what();

  const int closedPort = testsupport::FreeTcpPort();
  TqmTcpClient refused;
  Configure(refused, {"", TqmFirewallType::ftSocks5, "mail.test", true, false}, closedPort, 110, "",
            "");
  auto [refusedTook, refusal] = TimedOpen(refused);
  ASSERT_TRUE(refusal);
  // The refusal keeps the system's error code, and its text is the proxy's name plus the system's
  // message.
  EXPECT_EQ(refusal->ErrorCode(), ECONNREFUSED);
  EXPECT_EQ(std::string(refusal->what()), ProxyName(closedPort) + ": Connection refused");

  TqmScriptedServer silent([](int socket) {
    char c;
    ::recv(socket, &c, 1, MSG_WAITALL);
    std::this_thread::sleep_for(1s);
  });
  TqmTcpClient waiting;
  Configure(waiting, {"", TqmFirewallType::ftSocks4, "127.0.0.1", true, false}, silent.Port(), 110,
            "", "");
  waiting.SetTimeOut(300);
  auto [silentTook, timeOut] = TimedOpen(waiting);
  ASSERT_TRUE(timeOut);
  EXPECT_EQ(timeOut->ErrorCode(), secTimeout);
  EXPECT_EQ(std::string(timeOut->what()), ProxyName(silent.Port()) + ": Timeout error occured");
  // The 300 ms time-out must end the open: not before it elapses, and well before the proxy hangs
  // up.
  EXPECT_GE(silentTook, 300ms);
  EXPECT_LT(silentTook, 900ms);
}

// An abort while the proxy keeps silent ends the open as an abort (not as a
// fault of the proxy), and the connection stays aborted.
TEST(SocksScriptedProxy, AbortDuringTheNegotiationEndsIt) {
  TqmScriptedServer silent([](int socket) {
    char buffer[256];
    // Reads and discards everything until the client closes, and never replies.
    while (::recv(socket, buffer, sizeof buffer, 0) > 0) {
    }
  });
  TqmTcpClient client;
  Configure(client, {"", TqmFirewallType::ftSocks5, "mail.test", true, false}, silent.Port(), 110,
            "", "");
  // A long time-out, so that only the abort can end the open quickly.
  client.SetTimeOut(20000);
  const auto start = std::chrono::steady_clock::now();
  // The idle hook aborts the connection once more than 100 ms have passed since start.
  SetIdleHook([&] {
    if (std::chrono::steady_clock::now() - start > 100ms) client.Connection().Abort();
  });
  auto [took, error] = TimedOpen(client);
  // Removed before the checks, so the hook no longer touches the client.
  SetIdleHook(nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->ErrorCode(), secAborted);
  EXPECT_STREQ(error->what(), "The operation was aborted");
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(client.Active());
  TqmMemoryStream data;
  // After the abort, even a read fails with secAborted.
  EXPECT_EQ(testsupport::ErrorCodeOf<EqmSocketError>([&] { client.Connection().ReadData(&data); }),
            secAborted);
}

TEST(SocksSettings, UnsupportedFirewallTypeIsRefusedBeforeConnecting) {
  TqmScriptedServer proxy([](int) {});
  TqmTcpClient client;
  // 7 is cast to a firewall type the client does not support. The error must come before any
  // connection, and the proxy's Accepted count of 0 shows that none was made.
  Configure(client, {"", static_cast<TqmFirewallType>(7), "127.0.0.1", true, false}, proxy.Port(),
            110, "", "");
  try {
    client.Open();
    FAIL() << "opened";
  } catch (const EqmTcpClientError& error) {
    EXPECT_EQ(error.ErrorCode(), -101);
    EXPECT_STREQ(error.what(), "Unsupported firewall type");
  }
  EXPECT_EQ(proxy.Accepted(), 0);
  EXPECT_FALSE(client.Active());
}

}  // namespace
}  // namespace qm
