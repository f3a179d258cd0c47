// IMAP's reply framing without a socket: a server's octets in, replies out,
// each scenario also fed in pieces of 1, 2 and 3 octets. "C:" lines only
// say what the client asked; "S:" lines are the server's octets, exactly.

#include "mailproto/qmImapDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailproto/qmTcpCommandClient.h"

namespace qm {
namespace {

using namespace std::string_literals;

// Tight enough that every bound is reached by a small scenario, loose
// enough for a line of 200,000 "(".
constexpr TqmImapDecoder::TqmLimits kLimits{.MaxLineSize = 250000,
                                            .MaxLiterals = 3,
                                            .MaxReplySize = 300000,
                                            .MaxBodySize = 100,
                                            .MaxListDepth = 1000};

// A status as "tag|STATUS|code|text", data and requests as on the wire.
std::string Render(const TqmImapReply& reply) {
  switch (reply.Kind) {
    case TqmImapReplyKind::rkContinuation:
      return "+ " + reply.Text;
    case TqmImapReplyKind::rkTagged:
      return reply.Tag + "|" + reply.Status + "|" + reply.Code + "|" + reply.StatusText;
    case TqmImapReplyKind::rkUntagged:
      break;
  }
  if (!reply.Status.empty()) return "*|" + reply.Status + "|" + reply.Code + "|" + reply.StatusText;
  return "* " + reply.Text;
}

// Each reply on a line of its own, a streamed body as "<body n:octets>"
// before its reply; then "error <code>", or "..." when the octets stop
// inside a reply.
std::string Decode(std::string_view wire, size_t step) {
  TqmImapDecoder decoder;
  decoder.SetLimits(kLimits);
  std::string out;
  const TqmImapBodySink sink{
      [&out](uint64_t count) { out += "<body " + std::to_string(count) + ":"; },
      [&out](std::string_view octets) { out.append(octets); }, [&out] { out += ">"; }};
  decoder.SetBodySink(&sink);
  TqmImapReply reply;
  for (size_t at = 0;; at += step) {
    while (decoder.Next(reply)) out += Render(reply) + "\n";
    if (at >= wire.size()) break;
    decoder.Feed(wire.substr(at, step));
  }
  if (decoder.Error())
    out += "error " + std::to_string(decoder.Error()->Code);
  else if (decoder.InReply() || decoder.Pending() > 0)
    out += "...";
  return out;
}

struct Scenario {
  const char* name;
  std::vector<std::string> script;
  std::string replies;
};

std::string ServerOctets(const std::vector<std::string>& script) {
  std::string wire;
  for (const std::string& line : script)
    if (line.starts_with("S: ")) wire += line.substr(3);
  return wire;
}

void Check(const Scenario& c) {
  const std::string wire = ServerOctets(c.script);
  for (size_t step : {wire.size() + 1, size_t{1}, size_t{2}, size_t{3}}) {
    SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
    EXPECT_EQ(Decode(wire, step), c.replies);
  }
}

TEST(ImapDecoder, Replies) {
  const Scenario scenarios[] = {
      {"status, data and a tagged status with a code",
       {"C: A2 EXAMINE INBOX", "S: * 2 EXISTS\r\n", "S: * OK [UIDVALIDITY 7] ok\r\n",
        "S: A2 OK [READ-ONLY] done\r\n"},
       "* 2 EXISTS\n*|OK|UIDVALIDITY 7|ok\nA2|OK|READ-ONLY|done\n"},
      {"tagged NO with a response code",
       {"C: A3 UID FETCH 9 (BODY.PEEK[])", "S: A3 NO [UNAVAILABLE] cannot read\r\n"},
       "A3|NO|UNAVAILABLE|cannot read\n"},
      {"continuation requests, with text and bare",
       {"C: A1 AUTHENTICATE PLAIN", "S: + YWJj\r\n", "S: +\r\n"},
       "+ YWJj\n+ \n"},
      {"status text is text: brackets, parens and quotes",
       {"S: * OK [ALERT] (unbalanced \" {5}\r\n"},
       "*|OK|ALERT|(unbalanced \" {5}\n"},
      {"BODY[] streams, the reply keeps an empty literal",
       {"C: A3 UID FETCH 9 (RFC822.SIZE BODY.PEEK[])",
        "S: * 2 FETCH (UID 9 RFC822.SIZE 5 BODY[] {5}\r\n", "S: a)\r\nb", "S: )\r\n",
        "S: A3 OK done\r\n"},
       "<body 5:a)\r\nb>* 2 FETCH (UID 9 RFC822.SIZE 5 BODY[] {0}\r\n)\nA3|OK||done\n"},
      {"other literals stay in the reply, NUL and all",
       {"S: * LIST () \"/\" {5}\r\n", "S: IN\0OX\r\n"s},
       "* LIST () \"/\" {5}\r\nIN\0OX\n"s},
      {"BODY[] as a value announces nothing",
       {"S: * 1 FETCH (X-NOTE BODY[] {2}\r\n", "S: hi)\r\n"},
       "* 1 FETCH (X-NOTE BODY[] {2}\r\nhi)\n"},
      {"BODY[] inside a nested list is no message",
       {"S: * 1 FETCH (X-NOTE (BODY[] {2}\r\n", "S: hi))\r\n"},
       "* 1 FETCH (X-NOTE (BODY[] {2}\r\nhi))\n"},
      {"a section with a list, then the message; one message a reply",
       {"S: * 1 FETCH (BODY[HEADER.FIELDS (FROM)] {1}\r\n", "S: x BODY[] {1}\r\n",
        "S: y BODY[] {1}\r\n", "S: z)\r\n"},
       "<body 1:y>* 1 FETCH (BODY[HEADER.FIELDS (FROM)] {1}\r\nx BODY[] {0}\r\n BODY[] "
       "{1}\r\nz)\n"},
      // The msg-att list is the first of the 1000.
      {"lists nested to the limit",
       {"S: * 1 FETCH (X " + std::string(999, '(') + std::string(999, ')') + ")\r\n"},
       "* 1 FETCH (X " + std::string(999, '(') + std::string(999, ')') + ")\n"},
      {"a literal cut off", {"S: * 1 FETCH (UID 1 BODY[] {10}\r\n", "S: abc"}, "<body 10:abc..."},
      {"a line cut off", {"S: * 2 EXI"}, "..."},
  };
  for (const Scenario& c : scenarios) Check(c);
}

// Each reply the decoder must refuse: the error is the first one, nothing
// after it is decoded, and no octet of an oversized literal is taken.
TEST(ImapDecoder, HostileReplies) {
  const std::string invalid = "error " + std::to_string(cInvalidReply);
  const std::string tooLarge = "error " + std::to_string(cReplyTooLarge);
  const Scenario scenarios[] = {
      {"lists nested 200,000 deep",
       {"C: A3 UID FETCH 1:* (RFC822.SIZE)", "S: * 1 FETCH (" + std::string(200000, '(') + "\r\n",
        "S: A3 OK done\r\n"},
       invalid},
      {"lists nested one past the limit",
       {"S: * 1 FETCH (X " + std::string(1000, '(') + std::string(1000, ')') + ")\r\n"},
       invalid},
      {"a count past 64 bits", {"S: * 1 FETCH (BODY[] {99999999999999999999}\r\n"}, tooLarge},
      {"a literal past the reply limit", {"S: * LIST () \"/\" {300000}\r\n", "S: INBOX"}, tooLarge},
      {"a message literal past its limit", {"S: * 1 FETCH (BODY[] {101}\r\n", "S: x"}, tooLarge},
      {"more literals than allowed",
       {"S: * 1 FETCH (A {1}\r\n", "S: a B {1}\r\n", "S: b C {1}\r\n", "S: c D {1}\r\n"},
       tooLarge},
      {"a line past the limit", {"S: * " + std::string(250001, 'x') + "\r\n"}, tooLarge},
      {"a line without end past the limit", {"S: * " + std::string(250001, 'x')}, tooLarge},
      {"a NUL in a line", {"S: * OK a\0b\r\n"s}, invalid},
      {"a tag with a parenthesis", {"S: A(1 OK done\r\n"}, invalid},
      {"no tag", {"S:  OK done\r\n"}, invalid},
      {"a tag alone", {"S: A1\r\n"}, invalid},
      {"an empty line", {"S: \r\n"}, invalid},
      {"an empty untagged reply", {"S: * \r\n"}, invalid},
      {"another protocol's greeting", {"S: +OK POP3 ready\r\n"}, invalid},
      {"a tagged reply that is no status", {"S: A1 MAYBE later\r\n"}, invalid},
      {"a list closed twice", {"S: * 1 FETCH (UID 1))\r\n"}, invalid},
      {"a list never closed", {"S: * 1 FETCH (UID 1\r\n", "S: A1 OK done\r\n"}, invalid},
      {"a quoted string without end", {"S: * LIST () \"/ INBOX\r\n"}, invalid},
      {"the first error stays",
       {"S: * 1 EXISTS\r\n", "S: A1 MAYBE\r\n", "S: A1 OK done\r\n", "S: * 1 FETCH ((\r\n"},
       "* 1 EXISTS\n" + invalid},
  };
  for (const Scenario& c : scenarios) Check(c);
}

// What follows a reply stays undecoded: octets after STARTTLS's answer must
// not pass for replies protected by TLS.
TEST(ImapDecoder, OctetsAfterAReplyStayUntaken) {
  TqmImapDecoder decoder;
  decoder.Feed("A1 OK begin TLS\r\n* 1 EXISTS\r\n");
  TqmImapReply reply;
  ASSERT_TRUE(decoder.Next(reply));
  EXPECT_EQ(reply.Lines, std::vector<std::string>{"A1 OK begin TLS"});
  EXPECT_EQ(decoder.Pending(), 12u);
  decoder.Clear();
  EXPECT_EQ(decoder.Pending(), 0u);
  EXPECT_FALSE(decoder.Next(reply));
}

}  // namespace
}  // namespace qm
