/*
 * Checks the SOCKS 4, 4a and 5 client streams without a network. Each fixture wraps a stream
 * around a socket-less network stream inside a client connection and sets the target and
 * credentials. The tests then call BuildRequest and ParseReply by hand, in the order a handshake
 * would. BuildRequest returns the octets for the current state, and ParseReply returns false while
 * a reply is too short and moves State and PendingAction on once it is complete. Proxy refusals
 * surface as EqmSocksFirewallError carrying the proxy's code and text, and unusable addresses and
 * batch sizes surface as EqmSocketError.
 */
#include "net/qmSocks.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace std::string_literals;

// A SOCKS stream on a connection that has no socket: enough to build requests
// and parse replies.
template <class TStream>
struct SocksFixture {
  TqmTcpClientConnection connection;
  // Non-owning: the connection owns the stream after the constructor, so this pointer is valid
  // only as long as connection lives.
  TStream* socks;

  SocksFixture(const std::string& target, uint16_t port, const std::string& user = "",
               const std::string& password = "") {
    // The SOCKS stream wraps a plain TqmNetworkStream that never opens a socket.
    auto stream = std::make_unique<TStream>(std::make_unique<TqmNetworkStream>());
    socks = stream.get();
    socks->SetTargetServer(target);
    socks->SetTargetPort(port);
    socks->SetUserName(user);
    socks->SetPassword(password);
    connection.SetNetworkStream(std::move(stream));
  }
};

TEST(Socks4, RequestLayouts) {
  SocksFixture<TqmSocks4NetworkStream> byAddress("192.0.2.7", 0x1234, "bob");
  EXPECT_EQ(byAddress.socks->BuildRequest(),
            "\x04\x01\x12\x34\xC0\x00\x02\x07"
            "bob\0"s);
  // SOCKS 4 resolves the name itself, to IPv4 even when IPv6 is preferred.
  SocksFixture<TqmSocks4NetworkStream> byName("localhost", 110);
  byName.connection.SetUseIpV6(true);
  // localhost becomes 7F 00 00 01 and port 110 is 0x006E; an empty user leaves just the closing
  // NUL.
  EXPECT_EQ(byName.socks->BuildRequest(), "\x04\x01\x00\x6E\x7F\x00\x00\x01\0"s);
  SocksFixture<TqmSocks4NetworkStream> ipv6("::1", 110);
  // An IPv6 literal has no SOCKS 4 form, so building the request throws.
  EXPECT_THROW(ipv6.socks->BuildRequest(), EqmSocketError);
}

TEST(Socks4a, NameGoesAfterTheUserAndAddressesStayNumeric) {
  SocksFixture<TqmSocks4aNetworkStream> byName("mail.example", 995, "u");
  EXPECT_EQ(byName.socks->BuildRequest(), "\x04\x01\x03\xE3\x00\x00\x00\x01u\0mail.example\0"s);
  SocksFixture<TqmSocks4aNetworkStream> byAddress("10.0.0.9", 995);
  // A numeric target is sent as in SOCKS 4, with no name appended.
  EXPECT_EQ(byAddress.socks->BuildRequest(), "\x04\x01\x03\xE3\x0A\x00\x00\x09\0"s);
}

TEST(Socks4, ReplyNeedsEightOctetsAndCode90) {
  SocksFixture<TqmSocks4NetworkStream> f("192.0.2.7", 25);
  f.socks->ClearPendingAction();  // as the read of the reply does
  // Three octets of eight: the reply is incomplete, so the stream asks to read again.
  EXPECT_FALSE(f.socks->ParseReply("\x00\x5A\x00"s));
  EXPECT_EQ(f.socks->PendingAction(), TqmPendingAction::paRead);
  EXPECT_TRUE(f.socks->ParseReply("\x00\x5A\x00\x19\xC0\x00\x02\x07"s));
  EXPECT_EQ(f.socks->State(), TqmSocksState::ssTunnel);

  SocksFixture<TqmSocks4NetworkStream> badVersion("192.0.2.7", 25);
  try {
    // A first octet other than 0 throws even though the code octet is 90; the error keeps that
    // code and its text.
    badVersion.socks->ParseReply("\x04\x5A\0\0\0\0\0\0"s);
    FAIL() << "no error";
  } catch (const EqmSocksFirewallError& error) {
    EXPECT_EQ(error.ErrorCode(), 90);
    EXPECT_STREQ(error.what(), "Request granted");
  }
}

TEST(Socks5, MethodAuthenticationAndConnectRequests) {
  SocksFixture<TqmSocks5NetworkStream> anonymous("mail.example", 110);
  // Greeting: version 5, one method, method 0 when no user is set.
  EXPECT_EQ(anonymous.socks->BuildRequest(), "\x05\x01\x00"s);
  EXPECT_EQ(anonymous.socks->GetReplySize(), 2);
  // The proxy may still pick user/password: two empty fields are sent.
  EXPECT_TRUE(anonymous.socks->ParseReply("\x05\x02"s));
  EXPECT_EQ(anonymous.socks->State(), TqmSocksState::ssAuthenticate);
  EXPECT_EQ(anonymous.socks->PendingAction(), TqmPendingAction::paWrite);
  // Subnegotiation version 1 followed by two zero lengths.
  EXPECT_EQ(anonymous.socks->BuildRequest(), "\x01\x00\x00"s);
  EXPECT_TRUE(anonymous.socks->ParseReply("\x01\x00"s));
  EXPECT_EQ(anonymous.socks->State(), TqmSocksState::ssConnect);
  // Connect with address type 3: length 12, the name, then port 110.
  EXPECT_EQ(anonymous.socks->BuildRequest(), "\x05\x01\x00\x03\x0Cmail.example\x00\x6E"s);
  // 10 octets fit a reply with an IPv4 bound address; ConnectReplies shows the size growing for
  // IPv6.
  EXPECT_EQ(anonymous.socks->GetReplySize(), 10);

  SocksFixture<TqmSocks5NetworkStream> user("192.0.2.7", 443, "alice", "secret");
  // With a user set, method 2 is the only one offered.
  EXPECT_EQ(user.socks->BuildRequest(), "\x05\x01\x02"s);
  user.socks->ParseReply("\x05\x02"s);
  EXPECT_EQ(user.socks->BuildRequest(),
            "\x01\x05"
            "alice\x06"
            "secret"s);
  user.socks->ParseReply("\x01\x00"s);
  EXPECT_EQ(user.socks->BuildRequest(), "\x05\x01\x00\x01\xC0\x00\x02\x07\x01\xBB"s);

  SocksFixture<TqmSocks5NetworkStream> ipv6("2001:db8::1", 443);
  ipv6.socks->BuildRequest();
  ipv6.socks->ParseReply("\x05\x00"s);
  // Address type 4 and the sixteen octets of 2001:db8::1.
  EXPECT_EQ(ipv6.socks->BuildRequest(),
            "\x05\x01\x00\x04\x20\x01\x0D\xB8\0\0\0\0\0\0\0\0\0\0\0\x01\x01\xBB"s);
}

TEST(Socks5, OverlongFieldsAreRefusedBeforeSending) {
  // A 256-octet host or user cannot fit the one-octet length field.
  SocksFixture<TqmSocks5NetworkStream> f(std::string(256, 'h'), 25, std::string(256, 'u'));
  f.socks->BuildRequest();
  f.socks->ParseReply("\x05\x02"s);
  // The user name is refused in the authentication request; the host is refused below, in the
  // connect request.
  EXPECT_THROW(f.socks->BuildRequest(), EqmSocksFirewallError);
  f.socks->ParseReply("\x01\x00"s);
  EXPECT_THROW(f.socks->BuildRequest(), EqmSocksFirewallError);
}

// Drives a SOCKS 5 stream to the connect state.
void ToConnectState(SocksFixture<TqmSocks5NetworkStream>& f) {
  f.socks->BuildRequest();
  f.socks->ParseReply("\x05\x00"s);
  f.socks->BuildRequest();
}

TEST(Socks5, ConnectReplies) {
  SocksFixture<TqmSocks5NetworkStream> ipv4("mail.example", 110);
  ToConnectState(ipv4);
  // Five octets of ten: not yet complete.
  EXPECT_FALSE(ipv4.socks->ParseReply("\x05\x00\x00\x01\x7F"s));
  EXPECT_TRUE(ipv4.socks->ParseReply("\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x6E"s));
  EXPECT_EQ(ipv4.socks->State(), TqmSocksState::ssTunnel);

  // An IPv6 bound address: the reply is read whole before the hand-over.
  SocksFixture<TqmSocks5NetworkStream> ipv6("mail.example", 110);
  ToConnectState(ipv6);
  std::string reply = "\x05\x00\x00\x04"s + std::string(16, '\0') + "\x00\x6E"s;
  // The first ten octets reveal type 4, so the needed size grows to 22 (4 header, 16 address, 2
  // port) and the state stays ssConnect.
  EXPECT_FALSE(ipv6.socks->ParseReply(reply.substr(0, 10)));
  EXPECT_EQ(ipv6.socks->GetReplySize(), 22);
  EXPECT_EQ(ipv6.socks->State(), TqmSocksState::ssConnect);
  EXPECT_TRUE(ipv6.socks->ParseReply(reply));
  EXPECT_EQ(ipv6.socks->State(), TqmSocksState::ssTunnel);

  struct Refusal {
    const char* name;
    std::string reply;
    int code;
    const char* text;
  };
  for (const Refusal& r : {
           // A domain-name bound address is refused with code 3; a wrong version octet throws with
           // code 0.
           Refusal{"DomainAddressType", "\x05\x00\x00\x03\x04host\x00"s, 3,
                   "SOCKS error: Address type not supported"},
           Refusal{"Refused", "\x05\x05\x00\x01\0\0\0\0\0\0"s, 5,
                   "SOCKS error: Connection refused"},
           Refusal{"WrongVersion", "\x04\x00\x00\x01\0\0\0\0\0\0"s, 0, "Succeeded"},
       }) {
    SCOPED_TRACE(r.name);
    SocksFixture<TqmSocks5NetworkStream> f("mail.example", 110);
    ToConnectState(f);
    try {
      f.socks->ParseReply(r.reply);
      ADD_FAILURE() << "no error";
    } catch (const EqmSocksFirewallError& error) {
      EXPECT_EQ(error.ErrorCode(), r.code);
      EXPECT_STREQ(error.what(), r.text);
    }
  }
}

TEST(Socks5, MethodAndAuthenticationRefusals) {
  SocksFixture<TqmSocks5NetworkStream> method("h", 1);
  method.socks->BuildRequest();
  try {
    method.socks->ParseReply("\x05\xFF"s);
    FAIL() << "no error";
  } catch (const EqmSocksFirewallError& error) {
    EXPECT_EQ(error.ErrorCode(), 255);
    EXPECT_STREQ(error.what(), "SOCKS error: No acceptable authentication methods");
  }
  SocksFixture<TqmSocks5NetworkStream> auth("h", 1, "u", "p");
  auth.socks->BuildRequest();
  auth.socks->ParseReply("\x05\x02"s);
  auth.socks->BuildRequest();
  try {
    auth.socks->ParseReply("\x01\x01"s);
    FAIL() << "no error";
  } catch (const EqmSocksFirewallError& error) {
    EXPECT_EQ(error.ErrorCode(), 1);
    EXPECT_STREQ(error.what(), "SOCKS error: authentication failed");
  }
}

TEST(SocksStream, NewStreamAsksToWriteAndPassesThroughOnceOpen) {
  SocksFixture<TqmSocks4NetworkStream> f("192.0.2.7", 25);
  EXPECT_EQ(f.socks->PendingAction(), TqmPendingAction::paWrite);
  f.connection.SetBatchSize(4096);
  // The read batch size comes from the owning connection.
  EXPECT_EQ(f.socks->GetReadBatchSize(), 4096);
  f.socks->ParseReply("\x00\x5A\0\0\0\0\0\0"s);
  // After the SOCKS 4 reply the stream is a tunnel and wants no action of its own.
  EXPECT_EQ(f.socks->PendingAction(), TqmPendingAction::paNone);
  f.connection.SetBatchSize(0);
  // A batch size of 0 is refused when it is read.
  EXPECT_THROW(f.socks->GetReadBatchSize(), EqmSocketError);
}

}  // namespace
}  // namespace qm
