// Key lookups that fail end only their signature, with a DKIM error that
// names the DNS failure; they never escape as a transport error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "../dns/dnsTestServer.h"
#include "dkim/qmArc.h"
#include "dkim/qmDkim.h"
#include "dkim/qmDkimResult.h"
#include "dkim/qmDmarc.h"
#include "dns/qmDnsQuery.h"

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

// However many signatures a message has, its key lookups together wait no
// longer than KeyLookupTimeLimit: the first lookup is cut short, the later
// ones are not made, each failing its own signature.
TEST(DkimDnsKeys, LookupsOfOneMessageShareOneDeadline) {
  SilentPort silent;
  TqmDkim dkim;
  dkim.DnsQuery().SetServer("127.0.0.1");
  dkim.DnsQuery().SetPort(silent.Port());
  dkim.DnsQuery().SetTimeOut(60000);
  dkim.SetKeyLookupTimeLimit(300);
  dkim.SetVerifyMode(TqmDkimVerifyMode::dvmVerifyAll);
  EXPECT_EQ(dkim.KeyLookupTimeLimit(), 300);

  TqmStrings lines = SignedMessage();
  for (const char* selector : {"two", "three"}) {
    TqmStrings more = SignedMessage();
    more[0].replace(more[0].find("s=sel"), 5, std::string("s=") + selector);
    lines.insert(lines.begin(), more.begin(), more.begin() + 2);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(dkim.Verify(lines));
  // Far below the 60 s a single lookup may wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  ASSERT_EQ(dkim.Signatures().Count(), 3);
  EXPECT_EQ(dkim.Signatures().Items(0).VerifyStatus().ErrorText(),
            "The DNS lookup of the key record three._domainkey.example.test failed: "
            "Timeout error occured");
  EXPECT_EQ(dkim.Signatures().Items(1).VerifyStatus().ErrorText(),
            "The DNS lookup of the key record two._domainkey.example.test was not made: the "
            "key lookups of this message took longer than 300 ms");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dkim.Signatures().Items(i).VerifyStatus().ErrorCode(), kDkimKeyLookupFailed);
  }
  // The query keeps its own time-out for other work.
  EXPECT_EQ(dkim.DnsQuery().TimeOut(), 60000);
}

// DKIM, ARC and DMARC of one message wait within one KeyLookupTimeLimit
// together: once the DKIM key lookup has used the time up, the key lookup
// of the ARC set and the policy lookup are not made at all.
TEST(DkimDnsKeys, DkimArcAndDmarcOfOneMessageShareOneDeadline) {
  SilentPort silent;
  TqmDkim dkim;
  dkim.DnsQuery().SetServer("127.0.0.1");
  dkim.DnsQuery().SetPort(silent.Port());
  dkim.DnsQuery().SetTimeOut(60000);
  dkim.SetKeyLookupTimeLimit(1000);
  dkim.SetVerifyMode(TqmDkimVerifyMode::dvmVerifyAll);

  TqmStrings lines = SignedMessage();
  // One ARC set whose shape is sound and whose body hash is right, so that
  // its check comes to the key lookup.
  lines.insert(lines.begin() + 2,
               {"ARC-Seal: i=1; a=rsa-sha256; cv=none; d=arc.test; s=seal; b=AAAA",
                "ARC-Message-Signature: i=1; a=rsa-sha256; c=simple/simple; d=arc.test;",
                " s=ams; h=from; bh=frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=; b=AAAA",
                "ARC-Authentication-Results: i=1; mx.arc.test; dkim=pass"});
  const TqmMessageSource source(lines);

  const auto start = std::chrono::steady_clock::now();
  TqmMessageCheck& check = dkim.BeginMessage(source);
  dkim.Verify(check);
  const TqmArcResult arc = TqmArcVerifier(dkim).Validate(check);
  const TqmDmarcResult dmarc =
      EvaluateDmarc(check, DkimResults(check.Header(), dkim.Signatures(), "example.test"));
  // One limit, not one for each of the three.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));

  ASSERT_EQ(dkim.Signatures().Count(), 1);
  EXPECT_EQ(dkim.Signatures().Items(0).VerifyStatus().ErrorText(),
            "The DNS lookup of the key record sel._domainkey.example.test failed: "
            "Timeout error occured");
  const std::string notMade =
      " was not made: the key lookups of this message took longer than "
      "1000 ms";
  EXPECT_EQ(arc.Result, TqmAuthResult::arFail);
  EXPECT_EQ(arc.Reason,
            "ARC-Message-Signature 1: The DNS lookup of the key record ams._domainkey.arc.test" +
                notMade);
  EXPECT_EQ(dmarc.Result, TqmAuthResult::arTempError);
  EXPECT_EQ(dmarc.Reason,
            "the lookup of the policy record _dmarc.example.test failed: The DNS lookup of the "
            "policy record _dmarc.example.test" +
                notMade);
}

// What a lookup came to is kept for the run, as a key is: a server that
// fails or stays silent, or a name that does not exist, costs one query
// for all the messages of a domain, key and policy alike, and each message
// gets the same result. A wait that the message's deadline cut short
// proves nothing about the server and is made again.
TEST(DkimDnsKeys, FailedAndMissingLookupsAreMadeOnce) {
  struct Case {
    const char* name;
    int replyCode;    // -1: no answer
    int lookupLimit;  // the message's deadline; -1: none
    bool askedAgain;
  };
  const Case cases[] = {
      {"no answer", -1, -1, false},
      {"server failure", 2, -1, false},
      {"no such name", 3, -1, false},
      {"no answer within the message's deadline", -1, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedUdpServer server([&](const std::string& request, test::UdpReplier& reply) {
      if (c.replyCode >= 0) reply.Send(test::TxtReply(request, {}, c.replyCode));
    });
    TqmDkim dkim;
    dkim.DnsQuery().SetServer("127.0.0.1");
    dkim.DnsQuery().SetPort(server.Port());
    dkim.DnsQuery().SetTimeOut(c.lookupLimit < 0 ? 300 : 60000);
    dkim.SetKeyLookupTimeLimit(c.lookupLimit);
    dkim.SetVerifyMode(TqmDkimVerifyMode::dvmVerifyAll);
    const TqmMessageSource source(SignedMessage());
    std::vector<std::string> keyErrors, policyReasons;
    std::vector<int> requests;
    for (int message = 0; message < 2; ++message) {
      TqmMessageCheck& check = dkim.BeginMessage(source);
      dkim.Verify(check);
      const TqmDmarcResult dmarc =
          EvaluateDmarc(check, DkimResults(check.Header(), dkim.Signatures(), "example.test"));
      ASSERT_EQ(dkim.Signatures().Count(), 1);
      keyErrors.push_back(dkim.Signatures().Items(0).VerifyStatus().ErrorText());
      policyReasons.push_back(dmarc.Reason);
      requests.push_back(server.Requests());
    }
    EXPECT_GT(requests[0], 0);
    EXPECT_EQ(requests[1] > requests[0], c.askedAgain) << requests[0] << " then " << requests[1];
    EXPECT_EQ(keyErrors[1], keyErrors[0]);
    EXPECT_NE(keyErrors[0], "");
    if (!c.askedAgain) {
      EXPECT_EQ(policyReasons[1], policyReasons[0]);
    }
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
