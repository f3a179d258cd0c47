/*
 * Checks TqmDnsMessage against datagrams built by hand with Wire. Building must give the exact
 * octets expected. Parsing must recover the header flags, every record class, compressed names and
 * TXT data split over several strings. BuildBytes and ParseBytes pass each message through a
 * TqmMemoryStream. AddRecord gives each record a name and a TTL of 3600 before the list takes it.
 * The failure tests fix the error codes: malformed datagrams raise decSizeError, malformed fields
 * raise decServerFailure with nothing written, and a reply code is raised only after the whole
 * reply has been parsed.
 */
#include "dns/qmDnsMessage.h"

#include <gtest/gtest.h>

#include "support/qmErrorCode.h"

#include <functional>
#include <set>
#include <string>

#include "dnsTestUtils.h"

namespace qm {
namespace {

using test::Wire;

// Builds into a fresh memory stream and returns its octets. bufferSize goes straight to Build. The
// small messages here build with 0, while tests with texts of 511 or 600 octets pass 1024 or 4096,
// because a 600-octet TXT is refused at Build's default limit.
std::string BuildBytes(TqmDnsMessage& message, int bufferSize = 0) {
  TqmMemoryStream stream;
  message.Build(stream, bufferSize);
  return stream.Data();
}

// Errors from Parse propagate unchanged, and the failure tests rely on that to read the error
// code.
void ParseBytes(TqmDnsMessage& message, const std::string& bytes) {
  TqmMemoryStream stream(bytes);
  message.Parse(stream);
}

// The static_cast relies on Add returning the very record it was handed, which the list now owns.
// The TTL of 3600 is the value the round-trip test expects back.
template <class T>
T& AddRecord(TqmDnsRecordList& list, std::string_view name) {
  auto record = std::make_unique<T>();
  record->SetName(name);
  record->SetTTL(3600);
  return static_cast<T&>(list.Add(std::move(record)));
}

using testsupport::ErrorCodeOf;

// Flags 0x0100 set only the recursion-desired bit and leave the query bit at zero. 16 and 1 are
// TYPE TXT and CLASS IN. The name is given with a trailing dot but expected as the same labels as
// Wire's undotted form, so the dot adds no empty label.
TEST(DnsMessage, QueryIsWrittenInWireOrder) {
  TqmDnsMessage message;
  message.Header().SetID(0x1234);
  message.Header().SetIsQuery(true);
  message.Header().SetIsRecursionDesired(true);
  AddRecord<TqmDnsTXTRecord>(message.Queries(), "sel._domainkey.example.org.");

  const std::string expected = Wire()
                                   .Header(0x1234, 0x0100, 1, 0, 0, 0)
                                   .Name("sel._domainkey.example.org")
                                   .Word(16)
                                   .Word(1)
                                   .Data();
  EXPECT_EQ(BuildBytes(message), expected);
  EXPECT_EQ(message.Header().QueryCount(), 1);
}

// 0x96 reads as QR 1, opcode 2 (status) in bits 6 to 3, AA 1, TC 1 and RD 0. 0x80 is RA alone with
// reply code 0. Parsing the same octets must give back each flag, and RD must stay clear.
TEST(DnsMessage, HeaderFlagsRoundTrip) {
  TqmDnsMessage message;
  TqmDnsMessageHeader& header = message.Header();
  header.SetIsQuery(false);
  header.SetOpCode(TqmDnsOpCode::ocStatus);
  header.SetIsAuthoritativeAnswer(true);
  header.SetIsTruncated(true);
  header.SetIsRecursionAvailable(true);
  const std::string bytes = BuildBytes(message);
  EXPECT_EQ(static_cast<uint8_t>(bytes[2]), 0x96);
  EXPECT_EQ(static_cast<uint8_t>(bytes[3]), 0x80);

  TqmDnsMessage decoded;
  ParseBytes(decoded, bytes);
  EXPECT_EQ(decoded.Header().ID(), header.ID());
  EXPECT_FALSE(decoded.Header().IsQuery());
  EXPECT_EQ(decoded.Header().OpCode(), TqmDnsOpCode::ocStatus);
  EXPECT_TRUE(decoded.Header().IsAuthoritativeAnswer());
  EXPECT_TRUE(decoded.Header().IsTruncated());
  EXPECT_FALSE(decoded.Header().IsRecursionDesired());
  EXPECT_TRUE(decoded.Header().IsRecursionAvailable());
}

// 0x2800 sets flag bits 13 and 11, so the full four-bit opcode field would be 5. Reading only bits
// 11 and 12 gives 1, which must come out as ocIQuery.
TEST(DnsMessage, OnlyOpcodeBitsElevenAndTwelveAreRead) {
  TqmDnsMessage message;
  ParseBytes(message, Wire().Header(1, 0x2800, 0, 0, 0, 0).Data());
  EXPECT_EQ(message.Header().OpCode(), TqmDnsOpCode::ocIQuery);
}

// IDs tie replies to requests; the tick counter would repeat them within a
// millisecond and let anyone guess the next one.
TEST(DnsMessage, FreshHeadersGetUnpredictableIDs) {
  // A repeat among 64 random 16-bit IDs is unlikely. Requiring more than 48 distinct values leaves
  // room for chance collisions but still fails a source that repeats IDs in quick succession.
  std::set<uint16_t> ids;
  for (int i = 0; i < 64; ++i) ids.insert(TqmDnsMessageHeader().ID());
  EXPECT_GT(ids.size(), 48u);
}

// One record of each supported class is spread over the answer, authority and additional lists.
// Each must come back in the same list and order with its fields intact.
TEST(DnsMessage, EveryRecordClassSurvivesBuildAndParse) {
  TqmDnsMessage message;
  message.Header().SetIsQuery(false);
  AddRecord<TqmDnsARecord>(message.Answers(), "a.example").SetIPAddress("192.0.2.7");
  AddRecord<TqmDnsCNAMERecord>(message.Answers(), "alias.example").SetPrimaryName("a.example");
  AddRecord<TqmDnsPTRRecord>(message.Answers(), "7.2.0.192.in-addr.arpa")
      .SetDomainName("a.example");
  auto& mx = AddRecord<TqmDnsMXRecord>(message.Answers(), "example");
  mx.SetPreference(10);
  mx.SetMailServer("mx.example");
  AddRecord<TqmDnsTXTRecord>(message.Answers(), "t.example").SetText(std::string(600, 'k'));
  AddRecord<TqmDnsAAAARecord>(message.Answers(), "six.example").SetIPv6Address("::1");
  AddRecord<TqmDnsNSRecord>(message.NameServers(), "example").SetNameServer("ns.example");
  auto& soa = AddRecord<TqmDnsSOARecord>(message.NameServers(), "example");
  soa.SetPrimaryNameServer("ns.example");
  soa.SetResponsibleMailbox("hostmaster.example");
  soa.SetSerialNumber(2024010101u);
  soa.SetRefreshInterval(1);
  soa.SetRetryInterval(2);
  soa.SetExpirationLimit(3);
  soa.SetMinimumTTL(4);
  AddRecord<TqmDnsARecord>(message.AdditionalRecords(), "ns.example").SetIPAddress("10..1.2.3");

  TqmDnsMessage decoded;
  ParseBytes(decoded, BuildBytes(message, 4096));
  ASSERT_EQ(decoded.Answers().Count(), 6);
  ASSERT_EQ(decoded.NameServers().Count(), 2);
  ASSERT_EQ(decoded.AdditionalRecords().Count(), 1);
  const auto& answers = decoded.Answers();
  EXPECT_EQ(dynamic_cast<TqmDnsARecord&>(answers.Items(0)).IPAddress(), "192.0.2.7");
  EXPECT_EQ(answers.Items(0).TTL(), 3600);
  EXPECT_EQ(answers.Items(0).DataLength(), 4);
  EXPECT_EQ(dynamic_cast<TqmDnsCNAMERecord&>(answers.Items(1)).PrimaryName(), "a.example");
  EXPECT_EQ(dynamic_cast<TqmDnsPTRRecord&>(answers.Items(2)).DomainName(), "a.example");
  EXPECT_EQ(dynamic_cast<TqmDnsMXRecord&>(answers.Items(3)).Preference(), 10);
  EXPECT_EQ(dynamic_cast<TqmDnsMXRecord&>(answers.Items(3)).MailServer(), "mx.example");
  EXPECT_EQ(dynamic_cast<TqmDnsTXTRecord&>(answers.Items(4)).Text(), std::string(600, 'k'));
  // The 600 octets split into strings of 255, 255 and 90, each with one length octet: 600 + 3 =
  // 603.
  EXPECT_EQ(answers.Items(4).DataLength(), 603);
  EXPECT_EQ(dynamic_cast<TqmDnsAAAARecord&>(answers.Items(5)).IPv6Address(), "::1");
  EXPECT_EQ(dynamic_cast<TqmDnsNSRecord&>(decoded.NameServers().Items(0)).NameServer(),
            "ns.example");
  const auto& soaBack = dynamic_cast<TqmDnsSOARecord&>(decoded.NameServers().Items(1));
  EXPECT_EQ(soaBack.ResponsibleMailbox(), "hostmaster.example");
  EXPECT_EQ(soaBack.SerialNumber(), 2024010101u);
  EXPECT_EQ(soaBack.MinimumTTL(), 4u);
  // Runs of dots are one separator.
  EXPECT_EQ(dynamic_cast<TqmDnsARecord&>(decoded.AdditionalRecords().Items(0)).IPAddress(),
            "10.1.2.3");
  // FindItem matches the owner name regardless of letter case but also requires the type, so
  // asking for the same name as an A record gives nullptr.
  EXPECT_EQ(decoded.Answers().FindItem("T.EXAMPLE", drtTXT), &answers.Items(4));
  EXPECT_EQ(decoded.Answers().FindItem("t.example", drtA), nullptr);
}

// A key of 2048 bits does not fit one character-string: the record's text
// is all of its strings, and the writer never emits an empty one.
TEST(DnsMessage, TxtTextIsAllCharacterStringsJoined) {
  // 511 octets split into strings of 255, 255 and 1, so RDLENGTH is 3 + 511 = 514. The TXT RDATA
  // ends the message, so it is compared as the tail.
  TqmDnsMessage message;
  auto& txt = AddRecord<TqmDnsTXTRecord>(message.Answers(), "k");
  txt.SetText(std::string(255, 'a') + std::string(255, 'b') + "c");
  const std::string bytes = BuildBytes(message, 1024);
  const std::string expectedRdata = Wire()
                                        .Word(3 + 511)
                                        .Bytes({255})
                                        .Text(std::string(255, 'a'))
                                        .Bytes({255})
                                        .Text(std::string(255, 'b'))
                                        .Bytes({1})
                                        .Text("c")
                                        .Data();
  EXPECT_EQ(bytes.substr(bytes.size() - expectedRdata.size()), expectedRdata);

  // The first record's RDLENGTH of 9 covers "v=D", an empty string and "KIM" (1+3, 1, 1+3). The
  // empty string adds nothing to the joined text. Flags 0x8400 mark a response with AA set, and
  // there is no question section.
  const std::string reply = Wire()
                                .Header(7, 0x8400, 0, 2, 0, 0)
                                .Record("k", 16)
                                .Word(9)
                                .Bytes({3})
                                .Text("v=D")
                                .Bytes({0})
                                .Bytes({3})
                                .Text("KIM")
                                .Record("k", 16)
                                .Word(2)
                                .Bytes({1})
                                .Text("x")
                                .Data();
  TqmDnsMessage decoded;
  ParseBytes(decoded, reply);
  ASSERT_EQ(decoded.Answers().Count(), 2);
  EXPECT_EQ(dynamic_cast<TqmDnsTXTRecord&>(decoded.Answers().Items(0)).Text(), "v=DKIM");
  EXPECT_EQ(dynamic_cast<TqmDnsTXTRecord&>(decoded.Answers().Items(1)).Text(), "x");
}

// The question name takes octets 12 to 24, and its type and class take 25 to 28. Type 99 is
// unknown, so its 3 RDATA octets are skipped and the record stays a plain TqmDnsRecord. The
// CNAME's RDLENGTH of 6 is "ftp" (4 octets) plus a 2-octet pointer. The root owner parses as an
// empty name.
TEST(DnsMessage, CompressedNamesAndUnknownTypes) {
  // Offsets: header 12, question name "example.org" at 12.
  const std::string reply = Wire()
                                .Header(9, 0x8180, 1, 3, 0, 0)
                                .Question("example.org", 1)
                                .Pointer(12)  // owner name is a bare pointer
                                .Word(99)
                                .Word(1)
                                .DWord(60)
                                .Word(3)
                                .Text("xyz")  // skipped RDATA of an unknown type
                                .Labels("www")
                                .Pointer(12)
                                .Word(5)
                                .Word(1)
                                .DWord(60)
                                .Word(6)
                                .Labels("ftp")
                                .Pointer(12)
                                .Name("")  // the root: one zero octet
                                .Word(1)
                                .Word(1)
                                .DWord(60)
                                .Word(4)
                                .Bytes({127, 0, 0, 1})
                                .Data();
  TqmDnsMessage message;
  ParseBytes(message, reply);
  ASSERT_EQ(message.Queries().Count(), 1);
  EXPECT_EQ(message.Queries().Items(0).Name(), "example.org");
  ASSERT_EQ(message.Answers().Count(), 3);
  EXPECT_EQ(typeid(message.Answers().Items(0)), typeid(TqmDnsRecord));
  EXPECT_EQ(message.Answers().Items(0).RecordType(), 99);
  EXPECT_EQ(message.Answers().Items(0).Name(), "example.org");
  EXPECT_EQ(message.Answers().Items(1).Name(), "www.example.org");
  EXPECT_EQ(dynamic_cast<TqmDnsCNAMERecord&>(message.Answers().Items(1)).PrimaryName(),
            "ftp.example.org");
  EXPECT_EQ(message.Answers().Items(2).Name(), "");
  EXPECT_EQ(dynamic_cast<TqmDnsARecord&>(message.Answers().Items(2)).IPAddress(), "127.0.0.1");
}

// Flags 0x8403 are QR, AA and reply code 3. The SOA RDATA is two root names of one octet each plus
// five 32-bit fields, giving 2 + 20. The error comes only after parsing ends, so the SOA's last
// field, the minimum TTL of 5, can still be read from the message after the catch.
TEST(DnsMessage, ReplyCodeIsRaisedAfterTheWholeReplyIsRead) {
  const std::string reply = Wire()
                                .Header(5, 0x8403, 1, 0, 1, 0)
                                .Question("nope.example", 16)
                                .Record("example", 6)
                                .Word(2 + 20)
                                .Name("")
                                .Name("")
                                .DWord(1)
                                .DWord(2)
                                .DWord(3)
                                .DWord(4)
                                .DWord(5)
                                .Data();
  TqmDnsMessage message;
  try {
    ParseBytes(message, reply);
    FAIL() << "no error raised";
  } catch (const EqmDnsError& error) {
    EXPECT_EQ(error.ErrorCode(), 3);
    EXPECT_STREQ(error.what(), "No such name");
  }
  EXPECT_EQ(message.NameServers().Count(), 1);
  EXPECT_EQ(dynamic_cast<TqmDnsSOARecord&>(message.NameServers().Items(0)).MinimumTTL(), 5u);
}

// An empty stream is not an error, unlike a 7-octet header. Parsing it drops the records left from
// before, and the header counts go back to zero too.
TEST(DnsMessage, EmptyStreamGivesAnEmptyMessage) {
  TqmDnsMessage message;
  AddRecord<TqmDnsARecord>(message.Answers(), "old");
  ParseBytes(message, "");
  EXPECT_EQ(message.Answers().Count(), 0);
  EXPECT_EQ(message.Header().AnswerCount(), 0);
}

// No datagram may make the decoder read past its end or loop.
TEST(DnsMessage, MalformedDatagramsAreSizeErrors) {
  // head declares one question and oneAnswer declares one answer, but neither supplies it. Each
  // case therefore appends its broken part from offset 12 on. Every case must raise decSizeError
  // instead of reading past the datagram or following pointers forever.
  const Wire head = Wire().Header(1, 0x8000, 1, 0, 0, 0);
  const Wire oneAnswer = Wire().Header(1, 0x8000, 0, 1, 0, 0);
  // In the two-pointer loop, label "a" fills octets 12 to 13. The pointer at 14 leads to 16, and
  // the pointer at 16 leads back to 12, which reaches 14 again. In the cases past RDLENGTH, octets
  // remain after RDLENGTH, so the reader must stop at RDLENGTH and not at the end of the datagram.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"header cut short", Wire().Header(1, 0x8000, 0, 0, 0, 0).Data().substr(0, 7)},
      {"question missing", head.Data()},
      {"label past the end", Wire(head).Bytes({10}).Text("abc").Data()},
      {"name without its zero octet", Wire(head).Labels("abc").Data()},
      {"question without class", Wire(head).Name("a").Word(1).Data()},
      {"pointer past the end", Wire(head).Pointer(200).Word(1).Word(1).Data()},
      {"pointer cut in half", Wire(head).Bytes({0xC0}).Data()},
      {"pointer to itself", Wire(head).Pointer(12).Word(1).Word(1).Data()},
      {"two pointers in a loop",
       Wire(head).Labels("a").Pointer(16).Pointer(12).Word(1).Word(1).Data()},
      {"RDATA past the end", Wire(oneAnswer).Record("a", 1).Word(8).Bytes({1, 2, 3, 4}).Data()},
      {"RDATA reader past RDLENGTH",
       Wire(oneAnswer).Record("a", 1).Word(2).Bytes({1, 2, 3, 4}).Data()},
      {"TXT string past RDLENGTH",
       Wire(oneAnswer).Record("a", 16).Word(3).Bytes({5}).Text("abcdefgh").Data()},
      {"TTL cut short", Wire(oneAnswer).Name("a").Word(1).Word(1).Word(0).Data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmDnsMessage message;
    EXPECT_EQ(ErrorCodeOf<EqmDnsError>([&] { ParseBytes(message, c.bytes); }), decSizeError);
  }
}

// Each bad field must make Build raise decServerFailure and leave the stream empty, so nothing is
// written before the check fails. An empty A, NS, MX or TXT record counts as malformed, and so
// does an AAAA record given dotted IPv4 text.
TEST(DnsMessage, MalformedFieldsAreRefusedWhenBuilding) {
  struct Case {
    const char* name;
    std::function<void(TqmDnsRecordList&)> add;
  } cases[] = {
      {"A empty", [](auto& l) { AddRecord<TqmDnsARecord>(l, "a"); }},
      {"A with three numbers",
       [](auto& l) { AddRecord<TqmDnsARecord>(l, "a").SetIPAddress("10.1.2"); }},
      {"A with a word", [](auto& l) { AddRecord<TqmDnsARecord>(l, "a").SetIPAddress("1.x.2.3"); }},
      {"NS empty", [](auto& l) { AddRecord<TqmDnsNSRecord>(l, "a"); }},
      {"MX empty", [](auto& l) { AddRecord<TqmDnsMXRecord>(l, "a"); }},
      {"TXT empty", [](auto& l) { AddRecord<TqmDnsTXTRecord>(l, "a"); }},
      {"AAAA given IPv4 text",
       [](auto& l) { AddRecord<TqmDnsAAAARecord>(l, "a").SetIPv6Address("127.0.0.1"); }},
      {"name with an empty label", [](auto& l) { AddRecord<TqmDnsRecord>(l, "a..b"); }},
      {"label over 63 octets", [](auto& l) { AddRecord<TqmDnsRecord>(l, std::string(64, 'x')); }},
      {"name over 255 octets",
       [](auto& l) {
         // Five labels of 60 octets, each with its dot, make 305 octets. Every label is within 63,
         // so only the total is over 255.
         std::string name;
         for (int i = 0; i < 5; ++i) name += std::string(60, 'x') + ".";
         AddRecord<TqmDnsRecord>(l, name);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmDnsMessage message;
    c.add(message.Answers());
    TqmMemoryStream stream;
    EXPECT_EQ(ErrorCodeOf<EqmDnsError>([&] { message.Build(stream); }), decServerFailure);
    EXPECT_EQ(stream.Size(), 0);
  }
}

// Build refuses the 600-octet TXT with decSizeError at its default limit and writes nothing. The
// same message builds once the buffer size is 1024.
TEST(DnsMessage, MessageLargerThanTheBufferIsRefused) {
  TqmDnsMessage message;
  AddRecord<TqmDnsTXTRecord>(message.Answers(), "k").SetText(std::string(600, 'x'));
  TqmMemoryStream stream;
  EXPECT_EQ(ErrorCodeOf<EqmDnsError>([&] { message.Build(stream); }), decSizeError);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_NO_THROW(message.Build(stream, 1024));
}

// Clearing the source after Assign shows that the copy owns its own records. The TXT cast
// succeeding shows that each record keeps its class, and the plain record keeps type 41.
TEST(DnsMessage, AssignCopiesDeeplyKeepingRecordClasses) {
  TqmDnsMessage source;
  source.Header().SetID(77);
  AddRecord<TqmDnsTXTRecord>(source.Answers(), "k").SetText("v=DKIM1");
  AddRecord<TqmDnsRecord>(source.AdditionalRecords(), "plain").SetRecordType(41);

  TqmDnsMessage copy;
  copy.Assign(source);
  source.Clear();
  EXPECT_EQ(copy.Header().ID(), 77);
  ASSERT_EQ(copy.Answers().Count(), 1);
  EXPECT_EQ(dynamic_cast<TqmDnsTXTRecord&>(copy.Answers().Items(0)).Text(), "v=DKIM1");
  EXPECT_EQ(copy.AdditionalRecords().Items(0).RecordType(), 41);
}

// Reply codes 1 to 5 map to fixed texts, and 9, outside that range, maps to a general one.
// EqmDnsError must be an EqmSocketError, so code that catches the base also sees DNS failures. The
// cut header then shows that decSizeError is code -1 with its own text.
TEST(DnsError, ReplyCodeTexts) {
  const std::pair<int, const char*> cases[] = {
      {1, "Format error"},    {2, "Server failure"}, {3, "No such name"},
      {4, "Not implemented"}, {5, "Refused"},        {9, "Unspecified error"},
  };
  for (const auto& [code, text] : cases) {
    const EqmDnsError error(code);
    EXPECT_STREQ(error.what(), text);
    EXPECT_EQ(error.ErrorCode(), code);
    EXPECT_NE(dynamic_cast<const EqmSocketError*>(&error), nullptr);
  }
  TqmDnsMessage message;
  try {
    ParseBytes(message, Wire().Header(1, 0x8000, 0, 0, 0, 0).Data().substr(0, 7));
    FAIL() << "no error raised";
  } catch (const EqmDnsError& error) {
    EXPECT_STREQ(error.what(), "The size of the datagram is invalid");
    EXPECT_EQ(error.ErrorCode(), -1);
  }
}

}  // namespace
}  // namespace qm
