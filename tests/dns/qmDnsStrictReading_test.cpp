// The decoder reads as strictly as the encoder writes: one test per way a
// reply can be malformed, each reply written out octet by octet.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "dns/qmDnsMessage.h"
#include "dnsTestUtils.h"
#include "support/qmErrorCode.h"

namespace qm {
namespace {

using test::Wire;
using testsupport::ErrorCodeOf;

template <size_t N>
std::string Datagram(const uint8_t (&bytes)[N]) {
  return std::string(reinterpret_cast<const char*>(bytes), N);
}

void Parse(TqmDnsMessage& message, const std::string& bytes) {
  TqmMemoryStream stream(bytes);
  message.Parse(stream);
}

int ParseError(const std::string& bytes) {
  TqmDnsMessage message;
  return ErrorCodeOf<EqmDnsError>([&] { Parse(message, bytes); });
}

// ---- Names ----------------------------------------------------------------

// The top two bits of a length octet are its type: 00 a label, 11 a pointer;
// 01 (extended, retired) and 10 are refused rather than read as a length,
// here with enough octets after them to pass for a label of 64 or 128.
TEST(DnsStrictReading, ReservedLabelTypesAreRefused) {
  for (const int lengthOctet : {0x40, 0x80}) {
    SCOPED_TRACE(lengthOctet);
    const std::string reply = Wire()
                                  .Header(1, 0x8180, 1, 0, 0, 0)  // ID 1, QR RD RA, one question
                                  .Bytes({lengthOctet})           // label type 01 or 10
                                  .Text(std::string(lengthOctet, 'a'))
                                  .Bytes({0})  // end of name
                                  .Word(16)    // QTYPE TXT
                                  .Word(1)     // QCLASS IN
                                  .Data();
    EXPECT_EQ(ParseError(reply), decSizeError);
  }
}

// A name has at most 255 octets on the wire, its zero octet included.
TEST(DnsStrictReading, NameOverTwoHundredFiftyFiveOctetsIsRefused) {
  auto replyWithName = [](int lastLabel) {
    return Wire()
        .Header(1, 0x8180, 1, 0, 0, 0)  // ID 1, QR RD RA, one question
        .Bytes({63})
        .Text(std::string(63, 'a'))  // 64 octets
        .Bytes({63})
        .Text(std::string(63, 'b'))  // 128
        .Bytes({63})
        .Text(std::string(63, 'c'))  // 192
        .Bytes({lastLabel})
        .Text(std::string(lastLabel, 'd'))  // 193 + lastLabel
        .Bytes({0})                         // 194 + lastLabel
        .Word(16)                           // QTYPE TXT
        .Word(1)                            // QCLASS IN
        .Data();
  };
  TqmDnsMessage message;
  Parse(message, replyWithName(61));  // 255 octets: the longest name
  EXPECT_EQ(message.Queries().Items(0).Name().size(), 253u);
  EXPECT_EQ(ParseError(replyWithName(62)), decSizeError);  // 256 octets
}

// Compression must not make a name longer than it could be written.
TEST(DnsStrictReading, NameMadeTooLongThroughAPointerIsRefused) {
  const std::string reply = Wire()
                                .Header(1, 0x8180, 2, 0, 0, 0)  // two questions
                                // question 1 at offset 12: 3 x 64 + 1 = 193 octets
                                .Bytes({63})
                                .Text(std::string(63, 'a'))
                                .Bytes({63})
                                .Text(std::string(63, 'b'))
                                .Bytes({63})
                                .Text(std::string(63, 'c'))
                                .Bytes({0})
                                .Word(16)  // QTYPE TXT
                                .Word(1)   // QCLASS IN
                                // question 2: 64 octets, then the 193 of question 1
                                .Bytes({63})
                                .Text(std::string(63, 'x'))
                                .Pointer(12)
                                .Word(16)  // QTYPE TXT
                                .Word(1)   // QCLASS IN
                                .Data();
  EXPECT_EQ(ParseError(reply), decSizeError);
}

// The dotted text of "a.b" as one label would read as the two labels a, b:
// another name than the one on the wire.
TEST(DnsStrictReading, DotInsideALabelIsRefused) {
  const uint8_t reply[] = {
      0x00, 0x01,  // ID
      0x81, 0x80,  // flags: QR RD RA, RCODE 0
      0x00, 0x00,  // QDCOUNT 0
      0x00, 0x01,  // ANCOUNT 1
      0x00, 0x00,  // NSCOUNT 0
      0x00, 0x00,  // ARCOUNT 0
      // answer
      0x03, 'a', '.', 'b',     // one label "a.b"
      0x00,                    // end of name
      0x00, 0x10,              // TYPE TXT
      0x00, 0x01,              // CLASS IN
      0x00, 0x00, 0x01, 0x2C,  // TTL 300
      0x00, 0x02,              // RDLENGTH 2
      0x01, 'x',               // character-string "x"
  };
  EXPECT_EQ(ParseError(Datagram(reply)), decSizeError);
}

// ---- Record data ----------------------------------------------------------

TEST(DnsStrictReading, AddressRecordLongerThanAnAddressIsMalformed) {
  const uint8_t reply[] = {
      0x00, 0x01,  // ID
      0x81, 0x80,  // flags: QR RD RA, RCODE 0
      0x00, 0x00,  // QDCOUNT 0
      0x00, 0x01,  // ANCOUNT 1
      0x00, 0x00,  // NSCOUNT 0
      0x00, 0x00,  // ARCOUNT 0
      // answer
      0x01, 'a', 0x00,         // owner "a"
      0x00, 0x01,              // TYPE A
      0x00, 0x01,              // CLASS IN
      0x00, 0x00, 0x01, 0x2C,  // TTL 300
      0x00, 0x05,              // RDLENGTH 5: one more than an address
      0x7F, 0x00, 0x00, 0x01,  // 127.0.0.1
      0x00,                    // left over
  };
  EXPECT_EQ(ParseError(Datagram(reply)), decSizeError);
}

TEST(DnsStrictReading, AddressRecordShorterThanAnAddressIsMalformed) {
  const uint8_t reply[] = {
      0x00, 0x01,  // ID
      0x81, 0x80,  // flags: QR RD RA, RCODE 0
      0x00, 0x00,  // QDCOUNT 0
      0x00, 0x02,  // ANCOUNT 2
      0x00, 0x00,  // NSCOUNT 0
      0x00, 0x00,  // ARCOUNT 0
      // answer 1
      0x01, 'a', 0x00,         // owner "a"
      0x00, 0x01,              // TYPE A
      0x00, 0x01,              // CLASS IN
      0x00, 0x00, 0x01, 0x2C,  // TTL 300
      0x00, 0x03,              // RDLENGTH 3: one short of an address
      0x7F, 0x00, 0x00,        // 127.0.0
      // answer 2, whose first octet the A record must not take
      0x01, 'b', 0x00,         // owner "b"
      0x00, 0x01,              // TYPE A
      0x00, 0x01,              // CLASS IN
      0x00, 0x00, 0x01, 0x2C,  // TTL 300
      0x00, 0x04,              // RDLENGTH 4
      0x7F, 0x00, 0x00, 0x02,  // 127.0.0.2
  };
  EXPECT_EQ(ParseError(Datagram(reply)), decSizeError);
}

TEST(DnsStrictReading, IPv6RecordOfFifteenOctetsIsMalformed) {
  const uint8_t reply[] = {
      0x00, 0x01,  // ID
      0x81, 0x80,  // flags: QR RD RA, RCODE 0
      0x00, 0x00,  // QDCOUNT 0
      0x00, 0x01,  // ANCOUNT 1
      0x00, 0x00,  // NSCOUNT 0
      0x00, 0x00,  // ARCOUNT 0
      // answer
      0x01, 'a', 0x00,                                 // owner "a"
      0x00, 0x1C,                                      // TYPE AAAA
      0x00, 0x01,                                      // CLASS IN
      0x00, 0x00, 0x01, 0x2C,                          // TTL 300
      0x00, 0x0F,                                      // RDLENGTH 15: one short of an address
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // address ...
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // ... cut short
  };
  EXPECT_EQ(ParseError(Datagram(reply)), decSizeError);
}

TEST(DnsStrictReading, OctetsAfterTheNameOfANameRecordAreMalformed) {
  const uint8_t reply[] = {
      0x00, 0x01,  // ID
      0x81, 0x80,  // flags: QR RD RA, RCODE 0
      0x00, 0x00,  // QDCOUNT 0
      0x00, 0x01,  // ANCOUNT 1
      0x00, 0x00,  // NSCOUNT 0
      0x00, 0x00,  // ARCOUNT 0
      // answer
      0x01, 'a', 0x00,         // owner "a"
      0x00, 0x05,              // TYPE CNAME
      0x00, 0x01,              // CLASS IN
      0x00, 0x00, 0x01, 0x2C,  // TTL 300
      0x00, 0x05,              // RDLENGTH 5
      0x01, 'b', 0x00,         // PrimaryName "b"
      'x', 'y',                // left over
  };
  EXPECT_EQ(ParseError(Datagram(reply)), decSizeError);
}

// The name in the data runs on into the next record: its labels must come
// from the data's own octets (a pointer may then lead anywhere before).
TEST(DnsStrictReading, NameRunningPastTheRecordDataIsMalformed) {
  const uint8_t reply[] = {
      0x00, 0x01,  // ID
      0x81, 0x80,  // flags: QR RD RA, RCODE 0
      0x00, 0x00,  // QDCOUNT 0
      0x00, 0x01,  // ANCOUNT 1
      0x00, 0x00,  // NSCOUNT 0
      0x00, 0x00,  // ARCOUNT 0
      // answer
      0x01, 'a', 0x00,         // owner "a"
      0x00, 0x0F,              // TYPE MX
      0x00, 0x01,              // CLASS IN
      0x00, 0x00, 0x01, 0x2C,  // TTL 300
      0x00, 0x04,              // RDLENGTH 4
      0x00, 0x0A,              // Preference 10
      0x02, 'm',               // MailServer: a label of 2 cut at the RDATA end ...
      'x', 0x00,               // ... and finished outside it
  };
  EXPECT_EQ(ParseError(Datagram(reply)), decSizeError);
}

TEST(DnsStrictReading, SoaRecordWithOctetsLeftOverIsMalformed) {
  const std::string reply = Wire()
                                .Header(1, 0x8180, 0, 0, 1, 0)  // one authority record
                                .Record("example", 6)           // owner, SOA, IN, TTL 300
                                .Word(2 + 20 + 1)               // RDLENGTH: one too many
                                .Name("")                       // PrimaryNameServer (root)
                                .Name("")                       // ResponsibleMailbox (root)
                                .DWord(1)                       // SerialNumber
                                .DWord(2)                       // RefreshInterval
                                .DWord(3)                       // RetryInterval
                                .DWord(4)                       // ExpirationLimit
                                .DWord(5)                       // MinimumTTL
                                .Bytes({0})                     // left over
                                .Data();
  EXPECT_EQ(ParseError(reply), decSizeError);
}

// Types without a class of their own keep being passed over whole, and a
// name in record data may still point back into the message.
TEST(DnsStrictReading, UnknownDataIsSkippedAndPointersLeadOutOfTheData) {
  const uint8_t reply[] = {
      0x00, 0x01,  // ID
      0x81, 0x80,  // flags: QR RD RA, RCODE 0
      0x00, 0x00,  // QDCOUNT 0
      0x00, 0x02,  // ANCOUNT 2
      0x00, 0x00,  // NSCOUNT 0
      0x00, 0x00,  // ARCOUNT 0
      // answer 1 at offset 12
      0x01, 'a', 0x00,         // owner "a"
      0x00, 0x63,              // TYPE 99, unknown
      0x00, 0x01,              // CLASS IN
      0x00, 0x00, 0x01, 0x2C,  // TTL 300
      0x00, 0x03,              // RDLENGTH 3
      'x', 'y', 'z',           // data passed over
      // answer 2
      0xC0, 0x0C,              // owner: pointer to "a"
      0x00, 0x05,              // TYPE CNAME
      0x00, 0x01,              // CLASS IN
      0x00, 0x00, 0x01, 0x2C,  // TTL 300
      0x00, 0x04,              // RDLENGTH 4
      0x01, 'b',               // PrimaryName: label "b" ...
      0xC0, 0x0C,              // ... then a pointer to "a"
  };
  TqmDnsMessage message;
  Parse(message, Datagram(reply));
  ASSERT_EQ(message.Answers().Count(), 2);
  EXPECT_EQ(message.Answers().Items(0).RecordType(), 99);
  EXPECT_EQ(dynamic_cast<TqmDnsCNAMERecord&>(message.Answers().Items(1)).PrimaryName(), "b.a");
}

// ---- Answers for the name asked --------------------------------------------

struct AnswerCase {
  const char* name;
  // Owner, type and (TXT text or CNAME target) of each answer.
  std::vector<std::tuple<std::string, int, std::string>> answers;
  std::vector<std::string> expected;
};

class DnsAnswersFor : public testing::TestWithParam<AnswerCase> {};

TEST_P(DnsAnswersFor, OnlyRecordsOfTheNameAskedOrItsAlias) {
  TqmDnsRecordList answers;
  for (const auto& [owner, type, value] : GetParam().answers) {
    if (type == drtCNAME) {
      auto record = std::make_unique<TqmDnsCNAMERecord>();
      record->SetPrimaryName(value);
      answers.Add(std::move(record)).SetName(owner);
    } else {
      auto record = std::make_unique<TqmDnsTXTRecord>();
      record->SetText(value);
      answers.Add(std::move(record)).SetName(owner);
    }
  }
  std::vector<std::string> texts;
  for (const TqmDnsRecord* record : AnswersFor(answers, "sel._domainkey.example.test.", drtTXT)) {
    texts.push_back(dynamic_cast<const TqmDnsTXTRecord&>(*record).Text());
  }
  EXPECT_EQ(texts, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DnsAnswersFor,
    testing::Values(
        AnswerCase{"OwnName", {{"sel._domainkey.example.test", drtTXT, "key"}}, {"key"}},
        AnswerCase{"CaseIgnored", {{"SEL._domainkey.Example.TEST", drtTXT, "key"}}, {"key"}},
        AnswerCase{
            "OtherOwnerIgnored",
            {{"evil.test", drtTXT, "forged"}, {"sel._domainkey.example.test", drtTXT, "key"}},
            {"key"}},
        AnswerCase{"OnlyAnotherOwner", {{"evil.test", drtTXT, "forged"}}, {}},
        AnswerCase{"ChainOfAliases",
                   {{"sel._domainkey.example.test", drtCNAME, "mid.example.test"},
                    {"mid.example.test", drtCNAME, "keys.example.net"},
                    {"keys.example.net", drtTXT, "key"},
                    {"elsewhere.example.net", drtTXT, "forged"}},
                   {"key"}},
        // Once aliased, the name's own data is not the answer.
        AnswerCase{"AliasedNameOwnDataIgnored",
                   {{"sel._domainkey.example.test", drtCNAME, "keys.example.net"},
                    {"sel._domainkey.example.test", drtTXT, "forged"},
                    {"keys.example.net", drtTXT, "key"}},
                   {"key"}},
        AnswerCase{"AliasLoopEnds",
                   {{"sel._domainkey.example.test", drtCNAME, "b.test"},
                    {"b.test", drtCNAME, "sel._domainkey.example.test"}},
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm
