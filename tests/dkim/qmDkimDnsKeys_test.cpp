// Key lookups that fail end only their signature, with a DKIM error that
// names the DNS failure; they never escape as a transport error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../dns/dnsTestServer.h"
#include "dkim/qmDkim.h"

namespace qm {
namespace {

// A UDP port on loopback where nobody ever answers.
class SilentPort {
 public:
  SilentPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The body hash is right (an empty body), so verification reaches the key.
TqmStrings SignedMessage() {
  return {"DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.test; s=sel;",
          " h=from; bh=frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=; b=AAAA",
          "From: a@example.test", ""};
}

TEST(DkimDnsKeys, TimedOutLookupFailsTheSignatureOnly) {
  SilentPort silent;
  TqmDkim dkim;
  dkim.DnsQuery().SetServer("127.0.0.1");
  dkim.DnsQuery().SetPort(silent.Port());
  dkim.DnsQuery().SetTimeOut(200);

  dkim.SetVerifyMode(TqmDkimVerifyMode::dvmVerifyAll);
  EXPECT_NO_THROW(dkim.Verify(SignedMessage()));
  ASSERT_EQ(dkim.Signatures().Count(), 1);
  const TqmDkimSignatureVerifyStatus& status = dkim.Signatures().Items(0).VerifyStatus();
  EXPECT_EQ(status.Status(), TqmDkimSignatureStatus::dvsFailed);
  EXPECT_EQ(status.ErrorCode(), kDkimKeyLookupFailed);
  EXPECT_EQ(status.ErrorText(),
            "The DNS lookup of the key record sel._domainkey.example.test failed: "
            "Timeout error occured");

  dkim.SetVerifyMode(TqmDkimVerifyMode::dvmVerifyUntilFail);
  try {
    dkim.Verify(SignedMessage());
    FAIL() << "no error raised";
  } catch (const EqmDkimError& error) {
    EXPECT_EQ(error.ErrorCode(), kDkimKeyLookupFailed);
  }
}

// A name or record that does not exist is a missing key (-15); a server
// that fails or refuses is a failed lookup (-17) that names its reply.
TEST(DkimDnsKeys, ReplyCodesDecideBetweenMissingKeyAndFailedLookup) {
  struct Case {
    const char* name;
    int replyCode;
    int status;
    std::string text;
  } cases[] = {
      {"no such name", 3, kDkimKeyRequired, "The key is required to complete the operation"},
      {"no TXT answer", 0, kDkimKeyRequired, "The key is required to complete the operation"},
      {"server failure", 2, kDkimKeyLookupFailed,
       "The DNS lookup of the key record sel._domainkey.example.test failed: Server failure"},
      {"refused", 5, kDkimKeyLookupFailed,
       "The DNS lookup of the key record sel._domainkey.example.test failed: Refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedUdpServer server([&](const std::string& request, test::UdpReplier& reply) {
      reply.Send(test::TxtReply(request, {}, c.replyCode));
    });
    TqmDkim dkim;
    dkim.DnsQuery().SetServer("127.0.0.1");
    dkim.DnsQuery().SetPort(server.Port());
    dkim.DnsQuery().SetTimeOut(2000);
    dkim.SetVerifyMode(TqmDkimVerifyMode::dvmVerifyAll);
    EXPECT_NO_THROW(dkim.Verify(SignedMessage()));
    ASSERT_EQ(dkim.Signatures().Count(), 1);
    const TqmDkimSignatureVerifyStatus& status = dkim.Signatures().Items(0).VerifyStatus();
    EXPECT_EQ(status.Status(), TqmDkimSignatureStatus::dvsFailed);
    EXPECT_EQ(status.ErrorCode(), c.status);
    EXPECT_EQ(status.ErrorText(), c.text);
  }
}

// A key record owned by another name, put in the answer to our question,
// is no key of the signer's.
TEST(DkimDnsKeys, KeyRecordOfAnotherOwnerIsNoKey) {
  test::ScriptedUdpServer server([&](const std::string& request, test::UdpReplier& reply) {
    reply.Send(test::TxtReply(request, {"v=DKIM1; k=rsa; p=AAAA"}, 0, false, "evil.test"));
  });
  TqmDkim dkim;
  dkim.DnsQuery().SetServer("127.0.0.1");
  dkim.DnsQuery().SetPort(server.Port());
  dkim.DnsQuery().SetTimeOut(2000);
  dkim.SetVerifyMode(TqmDkimVerifyMode::dvmVerifyAll);
  EXPECT_NO_THROW(dkim.Verify(SignedMessage()));
  ASSERT_EQ(dkim.Signatures().Count(), 1);
  EXPECT_EQ(dkim.Signatures().Items(0).VerifyStatus().ErrorCode(), kDkimKeyRequired);
}

}  // namespace
}  // namespace qm
