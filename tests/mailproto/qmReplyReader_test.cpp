// The reply reader without a socket: dot-encoded data and status lines cut
// from blocks split anywhere.

#include "mailproto/qmReplyReader.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using namespace std::string_literals;

struct DataCase {
  const char* name;
  std::string wire;  // data after the status line, terminator included, then what follows
  std::string data;  // what the consumer must get
  std::string rest;  // what must stay for the next reply
};

const DataCase kDataCases[] = {
    {"plain lines", "a\r\nb\r\n.\r\n", "a\r\nb\r\n", ""},
    {"empty data", ".\r\n", "", ""},
    {"stuffed dots", "..a\r\n..\r\n...\r\n.\r\n", ".a\r\n.\r\n..\r\n", ""},
    {"a lone dot stuffed wrongly loses it", ".x\r\n.\r\n", "x\r\n", ""},
    // The forgery: a lone CR before "." must not end the data.
    {"lone CR before a dot line", "x\r.\r\nSubject: forged\r\n.\r\n", "x\r.\r\nSubject: forged\r\n",
     ""},
    {"lone LF before a dot line", "x\n.\r\ny\r\n.\r\n", "x\n.\r\ny\r\n", ""},
    {"dot and lone CR at a line start", ".\rx\r\n.\r\n", "\rx\r\n", ""},
    {"dot, CR, CR LF", ".\r\r\n.\r\n", "\r\r\n", ""},
    // Only CR LF ends a line: the "." after a lone LF is inside the line.
    {"dot then LF alone", ".\n.\r\n.\r\n", "\n.\r\n", ""},
    {"CR CR LF ends a line", "a\r\r\n.\r\n", "a\r\r\n", ""},
    {"NUL and 8-bit octets kept", "n\0ul\xff\r\n.\r\n"s, "n\0ul\xff\r\n"s, ""},
    {"next reply stays", "a\r\n.\r\n+OK next\r\n", "a\r\n", "+OK next\r\n"},
    {"terminator needs its own line", "a.\r\n.\r\n", "a.\r\n", ""},
};

// Feeds wire in pieces of at most step octets, taking data after each,
// until the data ends; then feeds the rest.
std::string Decode(const std::string& wire, size_t step, TqmReplyReader& reader, bool& ended) {
  std::string data;
  const TqmDataSink sink = [&data](std::string_view octets) { data.append(octets); };
  ended = false;
  size_t at = 0;
  for (; at < wire.size() && !ended; at += step) {
    reader.Feed(std::string_view(wire).substr(at, step));
    ended = reader.TakeData(sink);
  }
  if (at < wire.size()) reader.Feed(std::string_view(wire).substr(at));
  return data;
}

TEST(ReplyReader, DataCutAtEveryOctetDecodesTheSame) {
  for (const DataCase& c : kDataCases) {
    for (size_t step : {c.wire.size(), size_t{1}, size_t{2}, size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      TqmReplyReader reader;
      bool ended = false;
      const std::string data = Decode(c.wire, step, reader, ended);
      EXPECT_TRUE(ended);
      EXPECT_EQ(data, c.data);
      std::string rest;
      if (!c.rest.empty()) {
        ASSERT_TRUE(reader.TakeLine(rest));
        EXPECT_EQ(rest + "\r\n", c.rest);
      }
      EXPECT_EQ(reader.Pending(), 0u);
    }
  }
}

TEST(ReplyReader, DataWithoutItsEndWaitsForMore) {
  for (const std::string& wire : {"a\r\n."s, "a\r\n.\r"s, "a\r\n..\r\n"s, "a\r.\r\n"s}) {
    SCOPED_TRACE(wire);
    TqmReplyReader reader;
    bool ended = true;
    Decode(wire, 1, reader, ended);
    EXPECT_FALSE(ended);
  }
}

TEST(ReplyReader, StatusLinesEndAtLfWithOrWithoutCr) {
  TqmReplyReader reader;
  std::string line;
  reader.Feed("+OK one\r\n-ERR two\n+OK th");
  ASSERT_TRUE(reader.TakeLine(line));
  EXPECT_EQ(line, "+OK one");
  ASSERT_TRUE(reader.TakeLine(line));
  EXPECT_EQ(line, "-ERR two");
  EXPECT_FALSE(reader.TakeLine(line));
  reader.Feed("r\ree\r\n");
  ASSERT_TRUE(reader.TakeLine(line));
  EXPECT_EQ(line, "+OK thr\ree");
  EXPECT_EQ(reader.Taken(), 30);
}

// A status line, then data, then the next status line, all in one block.
TEST(ReplyReader, RepliesFollowEachOtherInOneBlock) {
  TqmReplyReader reader;
  reader.Feed("+OK\r\nx\r\n.\r\n+OK\r\n.\r\n-ERR gone\r\n");
  std::string line, data;
  const TqmDataSink sink = [&data](std::string_view octets) { data.append(octets); };
  ASSERT_TRUE(reader.TakeLine(line));
  ASSERT_TRUE(reader.TakeData(sink));
  ASSERT_TRUE(reader.TakeLine(line));
  ASSERT_TRUE(reader.TakeData(sink));
  ASSERT_TRUE(reader.TakeLine(line));
  EXPECT_EQ(line, "-ERR gone");
  EXPECT_EQ(data, "x\r\n");
}

// A literal is taken by its count: CR LF, a "." line and NUL inside it are
// content, a literal of 0 takes nothing, and the line after it follows.
TEST(ReplyReader, CountedOctetsIgnoreWhatTheyHold) {
  const std::string literal = "a\r\n.\r\n\0* OK\r\n"s;
  const std::string wire = "* 1 FETCH (BODY[] {" + std::to_string(literal.size()) + "}\r\n" +
                           literal + " BODY[1] {0}\r\n)\r\n";
  for (size_t step : {size_t{1}, size_t{3}, wire.size()}) {
    SCOPED_TRACE(step);
    TqmReplyReader reader;
    std::string line, data;
    const TqmDataSink sink = [&data](std::string_view octets) { data.append(octets); };
    size_t fed = 0;
    const auto feedUntil = [&](const auto& taken) {
      while (!taken()) {
        ASSERT_LT(fed, wire.size());
        reader.Feed(wire.substr(fed, step));
        fed += step;
      }
    };
    feedUntil([&] { return reader.TakeLine(line); });
    EXPECT_EQ(line, "* 1 FETCH (BODY[] {" + std::to_string(literal.size()) + "}");
    uint64_t remaining = literal.size();
    feedUntil([&] { return reader.TakeOctets(remaining, sink); });
    EXPECT_EQ(data, literal);
    feedUntil([&] { return reader.TakeLine(line); });
    EXPECT_EQ(line, " BODY[1] {0}");
    remaining = 0;
    EXPECT_TRUE(reader.TakeOctets(remaining, sink));
    feedUntil([&] { return reader.TakeLine(line); });
    EXPECT_EQ(line, ")");
    EXPECT_EQ(reader.Pending(), 0u);
  }
}

}  // namespace
}  // namespace qm
