/*
 * Tests how text is cut into lines of a TqmStrings list. AddTextStr adds one block of text to a
 * list. TqmStringsUtils loads a stream in batches into the list it was built on. Each
 * parameterized case starts from a copy of its lines, makes one call and compares the whole list
 * afterwards. IndexOf, GetTextSize and TqmBinaryData are checked last.
 */
#include "text/qmStringsUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "text/qmBinaryData.h"

namespace qm {
namespace {

struct AddCase {
  const char* name;
  TqmStrings before;
  std::string text;
  bool appendToLast;
  TqmStrings after;
  // In these cases this is 0 when the text is empty or ends in LF, and the text's full length
  // otherwise, so a nonzero value marks a last line left open.
  size_t result;
};

class AddTextStrTest : public testing::TestWithParam<AddCase> {};

TEST_P(AddTextStrTest, SplitsIntoLines) {
  TqmStrings lines = GetParam().before;
  EXPECT_EQ(AddTextStr(lines, GetParam().text, GetParam().appendToLast), GetParam().result);
  EXPECT_EQ(lines, GetParam().after);
}

// In "CrLfSplitBetweenBlocksJoins" a leading LF closes the appended line "a" rather than adding an
// empty one. In "ZeroAndLoneCrBreak" a NUL and a lone CR each end a line.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddTextStrTest,
    testing::Values(AddCase{"LastLineIncomplete", {}, "a\r\nb", false, {"a", "b"}, 4},
                    AddCase{"EndsWithCrLf", {}, "a\r\n", false, {"a"}, 0},
                    AddCase{"OneLf", {}, "\n", false, {""}, 0},
                    AddCase{"LoneCrAtEndIsIncomplete", {}, "a\r", false, {"a"}, 2},
                    AddCase{"CrLfSplitBetweenBlocksJoins", {"a"}, "\nb", true, {"a", "b"}, 2},
                    AddCase{"AppendExtendsLastLine", {"x"}, "yz\nw\n", true, {"xyz", "w"}, 0},
                    AddCase{"NoAppendStartsNewLine", {"x"}, "y", false, {"x", "y"}, 1},
                    AddCase{"ZeroAndLoneCrBreak",
                            {},
                            std::string("a\0b\rc\n\nd", 8),
                            false,
                            {"a", "b", "c", "", "d"},
                            8},
                    AddCase{"Empty", {"x"}, "", true, {"x"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct LoadCase {
  const char* name;
  std::string source;
  std::string charSet;
  TqmStrings lines;
};

class LoadFromStreamTest : public testing::TestWithParam<LoadCase> {};

// Every block size gives the same lines: breaks and characters cut between
// blocks join up.
TEST_P(LoadFromStreamTest, SameLinesForEveryBatchSize) {
  // Sizes from 0 up to the source length put a block boundary at every position of the source for
  // some size.
  for (size_t batch = 0; batch <= GetParam().source.size(); ++batch) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    TqmStrings lines;
    TqmStringsUtils utils(lines);
    utils.SetBatchSize(batch);
    utils.SetCharSet(GetParam().charSet);
    TqmMemoryStream stream(GetParam().source);
    utils.LoadFromStream(stream);
    EXPECT_EQ(lines, GetParam().lines);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFromStreamTest,
    testing::Values(
        LoadCase{"CrLfLines", "ab\r\ncd\r\n\r\nef", "", {"ab", "cd", "", "ef"}},
        LoadCase{"LoneCrIsABreak", "ab\rcd\r", "", {"ab", "cd"}},
        LoadCase{"ZeroBecomesBlank", std::string("a\0b\r\n", 5), "", {"a b"}},
        LoadCase{"Utf8CharactersCut", "\xD0\xB0\xD0\xB1\r\n\xF0\x9F\x98\x80", "utf-8", {"аб", "😀"}},
        LoadCase{"Koi8R", "\xC1\xC2\r\n", "koi8-r", {"аб"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadFromStreamTest, ReportsProgressAndStopsAtMaxBytes) {
  TqmStrings lines = {"x"};
  TqmStringsUtils utils(lines);
  utils.SetBatchSize(3);
  std::vector<std::pair<int64_t, int64_t>> progress;
  utils.OnProgress = [&](TqmStringsUtils&, int64_t done, int64_t total) {
    progress.emplace_back(done, total);
  };
  // Reading starts at position 2 with a 7-byte limit, so "2345678" extends the open line "x" and
  // "\r\nlast" is never read, leaving the position at 2 + 7 = 9.
  TqmMemoryStream stream("0123456789\r\nlast");
  stream.SetPosition(2);
  EXPECT_EQ(utils.LoadFromStream(stream, true, 7), 1u);
  EXPECT_EQ(lines, (TqmStrings{"x2345678"}));
  // There is one report before each batch of 3, 3 and 1 bytes, giving 0, 3 and 6 done of 7, and
  // there is none for 7.
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{0, 7}, {3, 7}, {6, 7}}));
  EXPECT_EQ(stream.Position(), 9);
}

TEST(StringsTest, IndexOfAndTextSize) {
  const TqmStrings lines = {"From: a", "Subject: Hello", "subject"};
  // With true the whole line must match, ignoring case, so "subject" at 2 is found. With false a
  // line that starts with the text matches, so "Subject: Hello" at 1 comes first.
  EXPECT_EQ(IndexOf(lines, "SUBJECT", true), 2);
  EXPECT_EQ(IndexOf(lines, "SUBJECT", false), 1);
  EXPECT_EQ(IndexOf(lines, "To", false), -1);
  // Each line adds 2 for its CR LF: 7 + 14 + 7 + 3 × 2 = 34.
  EXPECT_EQ(GetTextSize(lines), 7u + 14u + 7u + 6u);
}

TEST(BinaryDataTest, SetReduceAndRead) {
  TqmBinaryData data;
  EXPECT_EQ(data.Data(), nullptr);
  const TqmByteArray bytes = {'h', 0, 'i', 0, 0, 0};
  // Offset 4 keeps only the 2 bytes left of the 10 asked for. On the next call offset 6 is the end
  // and leaves nothing.
  data.SetBytes(bytes, 4, 10);
  EXPECT_EQ(data.ToBytes(), (TqmByteArray{0, 0}));
  data.SetBytes(bytes, 6, 1);
  EXPECT_EQ(data.DataSize(), 0u);
  data.SetBytes(bytes);
  // The pairs, read low byte first, give 'h', 'i' and a zero unit, and the zero unit is left out
  // of the text.
  EXPECT_EQ(data.ToWideString(), u"hi");
  data.Reduce(3);
  // A Reduce above the current size changes nothing.
  data.Reduce(5);
  EXPECT_EQ(data.ToBytes(), (TqmByteArray{'h', 0, 'i'}));
  data.Allocate(2);
  EXPECT_EQ(data.ToBytes(), (TqmByteArray{0, 0}));
  data.Clear();
  EXPECT_EQ(data.DataSize(), 0u);
}

}  // namespace
}  // namespace qm
