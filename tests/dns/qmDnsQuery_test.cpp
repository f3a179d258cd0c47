/*
 * Runs TqmDnsQuery against servers on loopback whose scripts run on their own threads, so each
 * test decides exactly which datagrams or TCP frames come back. The tests fix which replies are
 * accepted: the ID, question, source port and response flag must all match. They also fix how
 * reply codes and broken replies become EqmSocketError codes, how TXT results are joined and
 * filtered by owner, and how server lists, referrals, TCP framing, truncation and aborts are
 * handled. PointAt is the usual set-up before ResolveTXT. ParseResolvConf and TqmUdpClient are
 * checked directly at the end.
 */
#include "dns/qmDnsQuery.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include "support/qmErrorCode.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "dnsTestServer.h"
#include "dnsTestUtils.h"
#include "support/qmTestSupport.h"

namespace qm {
namespace {

using test::ScriptedUdpServer;
using test::TxtReply;
using test::UdpReplier;
using test::Wire;

// Scripts answer within milliseconds; a short time-out keeps the waits for
// ignored replies cheap.
constexpr int cTimeOut = 400;

void PointAt(TqmDnsQuery& query, int port) {
  query.SetServer("127.0.0.1");
  query.SetPort(port);
  query.SetTimeOut(cTimeOut);
}

using testsupport::ErrorCodeOf;

// Only a reply with our ID, our question, from the server's address and
// port is taken; a forged key record sent first must not win.
TEST(DnsQuery, RepliesThatDoNotAnswerTheRequestAreIgnored) {
  // The script sends five replies in order, and only the last is genuine. Octet 1 is the low half
  // of the ID. Octet 13 is the first letter of the question name, and the two XORs turn 's' (0x73)
  // into 'R' (0x52), a different letter rather than only a change of case. Clearing bit 0x80 of
  // octet 2 marks the reply as a query.
  ScriptedUdpServer server([](const std::string& request, UdpReplier& reply) {
    std::string wrongId = TxtReply(request, {"p=FORGED"});
    wrongId[1] = static_cast<char>(wrongId[1] ^ 0x01);
    reply.Send(wrongId);
    reply.SendFromOtherPort(TxtReply(request, {"p=FORGED"}));
    std::string otherQuestion = TxtReply(request, {"p=FORGED"});
    otherQuestion[13] = static_cast<char>(otherQuestion[13] ^ 0x20 ^ 0x01);
    reply.Send(otherQuestion);
    std::string notAResponse = TxtReply(request, {"p=FORGED"});
    notAResponse[2] = static_cast<char>(notAResponse[2] & 0x7F);
    reply.Send(notAResponse);
    reply.Send(TxtReply(request, {"p=GENUINE"}));
  });
  TqmDnsQuery query;
  PointAt(query, server.Port());
  EXPECT_EQ(query.ResolveTXT("sel._domainkey.example.test"), "p=GENUINE");
  // A single answer shows that the response kept is the genuine reply and not a forged one.
  EXPECT_EQ(query.ResponseMessage().Answers().Count(), 1);
}

// With no acceptable reply, the lookup waits out cTimeOut and raises secTimeout. The response
// stays empty and the configured server is not cleared. XOR 0x10 on octet 0 changes the high half
// of the ID.
TEST(DnsQuery, OnlyForgedRepliesEndInATimeOut) {
  ScriptedUdpServer server([](const std::string& request, UdpReplier& reply) {
    reply.SendFromOtherPort(TxtReply(request, {"p=FORGED"}));
    std::string wrongId = TxtReply(request, {"p=FORGED"});
    wrongId[0] = static_cast<char>(wrongId[0] ^ 0x10);
    reply.Send(wrongId);
  });
  TqmDnsQuery query;
  PointAt(query, server.Port());
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { query.ResolveTXT("k.example.test"); }), secTimeout);
  EXPECT_EQ(query.ResponseMessage().Answers().Count(), 0);
  EXPECT_EQ(query.Server(), "127.0.0.1");
}

// Reply codes 2, 5 and 3 are raised as EqmSocketError codes equal to the reply code. A reply cut
// 40 octets into its 100-octet text, and one with a looping pointer, are raised as decSizeError.
// After each failure the server stays set.
TEST(DnsQuery, ReplyCodesAndBrokenRepliesRaise) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> reply;
    int code;
  } cases[] = {
      {"server failure", [](auto& r) { return TxtReply(r, {}, 2); }, 2},
      {"refused", [](auto& r) { return TxtReply(r, {}, 5); }, 5},
      {"no such name", [](auto& r) { return TxtReply(r, {}, 3); }, 3},
      {"answer cut short",
       [](auto& r) {
         const std::string full = TxtReply(r, {std::string(100, 'k')});
         return full.substr(0, full.size() - 40);
       },
       decSizeError},
      {"compression pointer loop",
       [](auto& r) {
         // The answer's owner name points at itself.
         std::string full = TxtReply(r, {}, 0);
         // Octets 6 and 7 hold ANCOUNT, which TxtReply left at 0 because it was given no texts.
         // Setting the low octet to 1 declares the record appended below, and since at is where
         // that record starts, its owner pointer points at itself.
         full[7] = 1;  // ANCOUNT
         const size_t at = full.size();
         return Wire()
             .Text(full)
             .Pointer(static_cast<int>(at))
             .Word(16)
             .Word(1)
             .DWord(1)
             .Word(2)
             .Bytes({1, 'x'})
             .Data();
       },
       decSizeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server. The script captures c by reference, which stays valid because
    // the server's destructor joins its thread before the next case begins.
    ScriptedUdpServer server(
        [&](const std::string& request, UdpReplier& reply) { reply.Send(c.reply(request)); });
    TqmDnsQuery query;
    PointAt(query, server.Port());
    EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { query.ResolveTXT("k.example.test"); }), c.code);
    EXPECT_EQ(query.Server(), "127.0.0.1");
  }
}

// One record is returned as it is. Several records are each put in double quotes and joined by
// commas, and a text that already has quotes is not quoted twice. No record gives an empty string.
TEST(DnsQuery, TxtResultQuotesSeveralRecordsOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string result;
  } cases[] = {
      {"one record", {"v=DKIM1; p=abc"}, "v=DKIM1; p=abc"},
      {"two records", {"a", "b"}, "\"a\",\"b\""},
      {"quoted text kept", {"\"q\"", "b"}, "\"q\",\"b\""},
      {"none", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUdpServer server([&](const std::string& request, UdpReplier& reply) {
      reply.Send(TxtReply(request, c.texts));
    });
    TqmDnsQuery query;
    PointAt(query, server.Port());
    EXPECT_EQ(query.ResolveTXT("k.example.test"), c.result);
  }
}

// The reply answers our question, but a record of another owner in it is
// not the name's record; an alias is followed to its target.
TEST(DnsQuery, OnlyRecordsOfTheNameAskedAreItsRecords) {
  const std::string asked = "sel._domainkey.example.test";
  ScriptedUdpServer server([&](const std::string& request, UdpReplier& reply) {
    // The decoded request keeps its ID and question, so setting the response flag turns it into a
    // matching reply. Its three answers are a TXT of another owner, a CNAME from the name asked,
    // and the TXT at the CNAME's target.
    TqmDnsMessage message;
    test::DecodeRequest(request, message);
    message.Header().SetIsQuery(false);
    auto forged = std::make_unique<TqmDnsTXTRecord>();
    forged->SetName("evil.test");
    forged->SetText("p=FORGED");
    message.Answers().Add(std::move(forged));
    auto alias = std::make_unique<TqmDnsCNAMERecord>();
    alias->SetName(asked);
    alias->SetPrimaryName("keys.example.net");
    message.Answers().Add(std::move(alias));
    auto genuine = std::make_unique<TqmDnsTXTRecord>();
    genuine->SetName("keys.example.net");
    genuine->SetText("p=GENUINE");
    message.Answers().Add(std::move(genuine));
    TqmMemoryStream stream;
    message.Build(stream);
    reply.Send(stream.Data());
  });
  TqmDnsQuery query;
  PointAt(query, server.Port());
  EXPECT_EQ(query.ResolveTXT(asked), "p=GENUINE");
  ASSERT_EQ(query.TXTAnswers().size(), 1u);
  EXPECT_EQ(query.TXTAnswers()[0]->Text(), "p=GENUINE");
  EXPECT_EQ(query.ResponseMessage().Answers().Count(), 3);  // the reply itself stays whole

  // The same query object is used again against a second server, and TXTAnswers from the first
  // lookup must not carry over. A reply whose only TXT belongs to evil.test gives an empty result.
  ScriptedUdpServer onlyForged([](const std::string& request, UdpReplier& reply) {
    reply.Send(TxtReply(request, {"p=FORGED"}, 0, false, "evil.test"));
  });
  PointAt(query, onlyForged.Port());
  EXPECT_EQ(query.ResolveTXT(asked), "");
  EXPECT_TRUE(query.TXTAnswers().empty());
}

TEST(DnsQuery, RequestCarriesRecursionFlagAndTheIdnForm) {
  // The script runs on the server thread, so the lock guards the values it records until the test
  // thread reads them after ResolveTXT returns.
  std::mutex lock;
  std::string asked;
  bool recursionDesired = false;
  ScriptedUdpServer server([&](const std::string& request, UdpReplier& reply) {
    TqmDnsMessage decoded;
    test::DecodeRequest(request, decoded);
    {
      std::lock_guard guard(lock);
      asked = decoded.Queries().Items(0).Name();
      recursionDesired = decoded.Header().IsRecursionDesired();
    }
    reply.Send(TxtReply(request, {"x"}));
  });
  TqmDnsQuery query;
  PointAt(query, server.Port());
  // The UTF-8 name must go out in the ACE form expected below. The recursion-desired flag must be
  // set even though no setter was called for it.
  query.ResolveTXT(
      "sel._domainkey.b\xC3\xBC"
      "cher.example");
  std::lock_guard guard(lock);
  EXPECT_EQ(asked, "sel._domainkey.xn--bcher-kva.example");
  EXPECT_TRUE(recursionDesired);
}

// Replaces the system's name-server list with a fixed one, so the test decides the order and the
// duplicates the query sees.
class SystemServersQuery : public TqmDnsQuery {
 public:
  explicit SystemServersQuery(TqmStrings servers) : servers_(std::move(servers)) {}

 protected:
  TqmStrings GetSystemNameServers() override { return servers_; }

 private:
  TqmStrings servers_;
};

// 127.0.0.2 has nobody on the port: its turn ends in the time-out, and the
// next server's answer makes that server the one used from then on.
TEST(DnsQuery, SystemServersAreTriedInOrderAndTheAnsweringOneKept) {
  ScriptedUdpServer server([](const std::string& request, UdpReplier& reply) {
    reply.Send(TxtReply(request, {"found"}));
  });
  SystemServersQuery query({"127.0.0.2", "127.0.0.1", "127.0.0.2"});
  query.SetPort(server.Port());
  query.SetTimeOut(cTimeOut);
  EXPECT_EQ(query.ResolveTXT("k.example.test"), "found");
  EXPECT_EQ(query.RootNameServers(), (TqmStrings{"127.0.0.2", "127.0.0.1"}));
  EXPECT_EQ(query.Server(), "127.0.0.1");
}

TEST(DnsQuery, WhenNoServerAnswersTheLastFailureIsRaised) {
  ScriptedUdpServer server(
      [](const std::string& request, UdpReplier& reply) { reply.Send(TxtReply(request, {}, 2)); });
  TqmDnsQuery query;
  query.SetRootNameServers({"127.0.0.2", "127.0.0.1"});
  query.SetPort(server.Port());
  query.SetTimeOut(cTimeOut);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { query.ResolveTXT("k.example.test"); }),
            decServerFailure);
  EXPECT_EQ(query.Server(), "");
}

TEST(DnsQuery, MissingNameFromAListedServerIsAnAnswer) {
  ScriptedUdpServer server(
      [](const std::string& request, UdpReplier& reply) { reply.Send(TxtReply(request, {}, 3)); });
  TqmDnsQuery query;
  query.SetRootNameServers({"127.0.0.1", "127.0.0.2"});
  query.SetPort(server.Port());
  query.SetTimeOut(cTimeOut);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { query.ResolveTXT("k.example.test"); }), decNameError);
  EXPECT_EQ(query.Server(), "127.0.0.1");
  EXPECT_EQ(server.Requests(), 1);
}

// First reply: no answer, a referral to ns.example.test with glue pointing
// back at the same scripted server; second reply: the answer.
std::string ReferralReply(const std::string& requestBytes) {
  // The reply copies the request's ID and question but carries no answer, only an NS record for
  // example.test and glue for its target.
  TqmDnsMessage request;
  test::DecodeRequest(requestBytes, request);
  TqmDnsMessage reply;
  reply.Header().SetID(request.Header().ID());
  reply.Queries().Assign(request.Queries());
  auto ns = std::make_unique<TqmDnsNSRecord>();
  ns->SetName("example.test");
  ns->SetNameServer("ns.example.test");
  reply.NameServers().Add(std::move(ns));
  auto glue = std::make_unique<TqmDnsARecord>();
  // The glue owner differs from the NS target only in letter case. Its address sends the follow-up
  // request to this same scripted server.
  glue->SetName("NS.example.test");
  glue->SetIPAddress("127.0.0.1");
  reply.AdditionalRecords().Add(std::move(glue));
  TqmMemoryStream stream;
  reply.Build(stream);
  return stream.Data();
}

// The first request gets the referral and later ones get the answer. With a maximum of 4 the
// referral is followed, giving two requests and one answer. With 0, the referral reply is the
// final response. In both cases CurrentNameServer is the referral's NS record.
TEST(DnsQuery, ReferralsAreFollowedUpToTheDeepestLevel) {
  struct Case {
    const char* name;
    int maxLevel;
    int answers;
    int requests;
  } cases[] = {{"followed", 4, 1, 2}, {"level 1 not allowed", 0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{0};
    ScriptedUdpServer server([&](const std::string& request, UdpReplier& reply) {
      reply.Send(seen++ == 0 ? ReferralReply(request) : TxtReply(request, {"deep"}));
    });
    TqmDnsQuery query;
    PointAt(query, server.Port());
    query.SetUseRecursiveQueries(true);
    query.SetMaxRecursiveQueries(c.maxLevel);
    query.ResolveTXT("k.example.test");
    EXPECT_EQ(query.ResponseMessage().Answers().Count(), c.answers);
    EXPECT_EQ(server.Requests(), c.requests);
    EXPECT_EQ(query.Server(), "127.0.0.1");
    ASSERT_NE(query.CurrentNameServer(), nullptr);
    EXPECT_EQ(query.CurrentNameServer()->Name(), "ns.example.test");
  }
}

// Over TCP a frame for another request is skipped, and a reply that comes
// in pieces is read until it is whole.
TEST(DnsQuery, TcpRepliesAreFramedAndMatched) {
  // The script reads one framed request, then sends a frame with another ID (octet 0 XOR 0x55)
  // before the real reply. The real frame is 747 octets or more and goes out in three writes of at
  // most 300 octets with 20 ms pauses. The reader must skip the stranger and keep reading until
  // its own frame is complete.
  testsupport::TqmScriptedServer server([](int socket) {
    uint8_t prefix[2];
    if (!testsupport::ReadExactly(socket, prefix, 2)) return;
    std::string request(MakeWord(prefix[0], prefix[1]), '\0');
    if (!testsupport::ReadExactly(socket, request.data(), request.size())) return;
    auto framed = [](const std::string& message) {
      return Wire().Word(static_cast<int>(message.size())).Text(message).Data();
    };
    std::string stranger = TxtReply(request, {"p=FORGED"});
    stranger[0] = static_cast<char>(stranger[0] ^ 0x55);
    testsupport::WriteAll(socket, framed(stranger));
    const std::string ours = framed(TxtReply(request, {std::string(700, 'k')}));
    for (size_t at = 0; at < ours.size(); at += 300) {
      testsupport::WriteAll(socket, ours.substr(at, 300));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  TqmDnsQuery query;
  PointAt(query, server.Port());
  query.SetProtocol(TqmDnsProtocol::dpUseTcp);
  EXPECT_EQ(query.ResolveTXT("k.example.test"), std::string(700, 'k'));
}

// An abort from the idle hook ends a lookup to servers that never answer at
// once, and no further server is tried: the error is the abort's, not the
// next server's refusal.
TEST(DnsQuery, AbortEndsTheLookupForGood) {
  const int silentUdp = test::BoundUdpSocket("127.0.0.1", 0);
  testsupport::TqmScriptedServer silentTcp([](int socket) {
    char buffer[512];
    while (::recv(socket, buffer, sizeof buffer, 0) > 0) {
    }
  });
  for (TqmDnsProtocol protocol : {TqmDnsProtocol::dpUseUdp, TqmDnsProtocol::dpUseTcp}) {
    const bool udp = protocol == TqmDnsProtocol::dpUseUdp;
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    TqmDnsQuery query;
    query.SetRootNameServers({"127.0.0.1", "127.0.0.2"});
    query.SetPort(udp ? test::LocalPort(silentUdp) : silentTcp.Port());
    query.SetTimeOut(5000);
    query.SetProtocol(protocol);
    const auto start = std::chrono::steady_clock::now();
    SetIdleHook([&] {
      if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100)) query.Abort();
    });
    EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { query.ResolveTXT("k.example.test"); }), secAborted);
    SetIdleHook(nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  ::close(silentUdp);
}

// With TCP ruled out, the reply with the truncation bit set is accepted as it is. Its partial text
// is returned and the flag stays visible in the response.
TEST(DnsQuery, TruncatedUdpReplyIsKeptWhenTcpIsNotAllowed) {
  ScriptedUdpServer server([](const std::string& request, UdpReplier& reply) {
    reply.Send(TxtReply(request, {"part"}, 0, true));
  });
  TqmDnsQuery query;
  PointAt(query, server.Port());
  query.SetProtocol(TqmDnsProtocol::dpUseUdp);
  EXPECT_EQ(query.ResolveTXT("k.example.test"), "part");
  EXPECT_TRUE(query.ResponseMessage().Header().IsTruncated());
}

TEST(ResolvConf, NameserverLinesInOrderWithoutDuplicates) {
  const char* text =
      "# generated\n"
      "search example.test\n"
      "nameserver 192.0.2.1\n"
      "  nameserver\t2001:db8::1  # trailing\n"
      ";nameserver 192.0.2.9\n"
      "nameserver 192.0.2.1\n"
      "nameserver\n"
      "options ndots:2\n"
      "nameserver 192.0.2.2";
  EXPECT_EQ(ParseResolvConf(text), (TqmStrings{"192.0.2.1", "2001:db8::1", "192.0.2.2"}));
}

// With a datagram size of 512, Send sends one 512-octet datagram from the 600-octet stream and
// leaves the other 88 octets unread in the stream.
TEST(UdpClient, DatagramIsNeverSplit) {
  const int receiver = test::BoundUdpSocket("127.0.0.1", 0);
  TqmUdpClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(test::LocalPort(receiver));
  client.SetDatagramSize(512);
  client.Open();
  TqmMemoryStream stream(std::string(600, 'd'));
  client.Send(stream);
  char buffer[2048];
  const ssize_t received = ::recv(receiver, buffer, sizeof buffer, 0);
  EXPECT_EQ(received, 512);
  EXPECT_EQ(stream.Size() - stream.Position(), 88);
  client.Close();
  ::close(receiver);
}

// The setter and Open both accept a datagram size of 0, and only Send raises EqmSocketError with
// code -4.
TEST(UdpClient, DatagramSizeBelowOneIsRefused) {
  const int receiver = test::BoundUdpSocket("127.0.0.1", 0);
  TqmUdpClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(test::LocalPort(receiver));
  client.SetDatagramSize(0);
  client.Open();
  TqmMemoryStream stream(std::string("d"));
  try {
    client.Send(stream);
    FAIL() << "no error raised";
  } catch (const EqmSocketError& error) {
    EXPECT_STREQ(error.what(), "Invalid Batch Size");
    EXPECT_EQ(error.ErrorCode(), -4);
  }
  client.Close();
  ::close(receiver);
}

}  // namespace
}  // namespace qm
