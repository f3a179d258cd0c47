// The DNS query against NSD on loopback: DKIM key records of every size, the
// TCP retry of a truncated answer, and the replies for missing names.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "dns/qmDnsQuery.h"
#include "dnsPeer.h"

namespace qm {
namespace {

class DnsAgainstNsd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = std::make_unique<test::TqmNsdPeer>(); }
  static void TearDownTestSuite() { peer_.reset(); }

  void SetUp() override {
    query_.SetServer("127.0.0.1");
    query_.SetPort(peer_->Port());
    query_.SetTimeOut(2000);
    query_.OnSetupTcpClient = [this](TqmDnsQuery&, TqmTcpClientTls& client) {
      usedTcp_ = true;
      tcpTls_ = client.UseTLS();
    };
  }

  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    const TqmDnsRecordList& answers = query_.ResponseMessage().Answers();
    for (int i = 0; i < answers.Count(); ++i) {
      if (auto* txt = dynamic_cast<TqmDnsTXTRecord*>(&answers.Items(i))) {
        texts.push_back(txt->Text());
      }
    }
    return texts;
  }

  static std::unique_ptr<test::TqmNsdPeer> peer_;
  TqmDnsQuery query_;
  bool usedTcp_ = false;
  TqmClientTlsMode tcpTls_ = TqmClientTlsMode::ctImplicit;
};

std::unique_ptr<test::TqmNsdPeer> DnsAgainstNsd::peer_;

TEST_F(DnsAgainstNsd, KeyRecordsOfEverySizeArriveWhole) {
  struct Case {
    const char* selector;
    bool overTcp;
  } cases[] = {
      {"rsa1024", false},
      {"rsa2048", false},  // several character-strings
      {"rsa4096", true},   // truncated over UDP, asked again over TCP
      {"revoked", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    usedTcp_ = false;
    const std::string record = test::TqmNsdPeer::KeyRecord(c.selector);
    EXPECT_EQ(query_.ResolveTXT(std::string(c.selector) + "._domainkey.example.test"), record);
    EXPECT_EQ(Texts(), std::vector<std::string>{record});
    EXPECT_EQ(usedTcp_, c.overTcp);
    // DNS over TCP goes through the TLS-capable client, without TLS.
    if (c.overTcp) {
      EXPECT_EQ(tcpTls_, TqmClientTlsMode::ctNone);
    }
  }
}

TEST_F(DnsAgainstNsd, TwoRecordsOfOneNameAreTwoCandidates) {
  const std::string result = query_.ResolveTXT("two._domainkey.example.test");
  const auto texts = Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(result, "\"" + texts[0] + "\",\"" + texts[1] + "\"");
  EXPECT_NE(std::find(texts.begin(), texts.end(), test::TqmNsdPeer::KeyRecord("rsa1024")),
            texts.end());
}

// The answer holds the CNAME and the record of its target, owned by the
// target's name: the alias leads to it.
TEST_F(DnsAgainstNsd, AliasOfAKeyRecordLeadsToIt) {
  EXPECT_EQ(query_.ResolveTXT("alias._domainkey.example.test"),
            test::TqmNsdPeer::KeyRecord("rsa1024"));
  EXPECT_EQ(query_.ResponseMessage().Answers().Items(0).RecordType(), drtCNAME);
  ASSERT_EQ(query_.TXTAnswers().size(), 1u);
  EXPECT_EQ(query_.TXTAnswers()[0]->Name(), "rsa1024._domainkey.example.test");
}

TEST_F(DnsAgainstNsd, TruncatedAnswerStaysTruncatedOverUdpOnly) {
  query_.SetProtocol(TqmDnsProtocol::dpUseUdp);
  EXPECT_EQ(query_.ResolveTXT("rsa4096._domainkey.example.test"), "");
  EXPECT_TRUE(query_.ResponseMessage().Header().IsTruncated());
  EXPECT_FALSE(usedTcp_);
}

TEST_F(DnsAgainstNsd, TcpOnlyGivesTheSameRecord) {
  query_.SetProtocol(TqmDnsProtocol::dpUseTcp);
  EXPECT_EQ(query_.ResolveTXT("rsa2048._domainkey.example.test"),
            test::TqmNsdPeer::KeyRecord("rsa2048"));
}

TEST_F(DnsAgainstNsd, MissingNamesAndRecords) {
  try {
    query_.ResolveTXT("nobody._domainkey.example.test");
    FAIL() << "no error raised";
  } catch (const EqmDnsError& error) {
    EXPECT_EQ(error.ErrorCode(), decNameError);
    EXPECT_STREQ(error.what(), "No such name");
  }
  // The SOA of the zone came with the refusal and was decoded.
  ASSERT_EQ(query_.ResponseMessage().NameServers().Count(), 1);
  EXPECT_EQ(query_.ResponseMessage().NameServers().Items(0).RecordType(), drtSOA);

  EXPECT_EQ(query_.ResolveTXT("ns.example.test"), "");
  EXPECT_EQ(query_.ResponseMessage().Answers().Count(), 0);
  EXPECT_EQ(query_.Server(), "127.0.0.1");
}

TEST_F(DnsAgainstNsd, NameOutsideTheZoneIsRefused) {
  try {
    query_.ResolveTXT("sel._domainkey.elsewhere.test");
    FAIL() << "no error raised";
  } catch (const EqmDnsError& error) {
    EXPECT_EQ(error.ErrorCode(), decRefused);
  }
}

}  // namespace
}  // namespace qm
