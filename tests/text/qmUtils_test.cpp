/*
 * Tests the text and byte helpers. SplitText splits text on any of a set of delimiter characters,
 * and SplitQuoted splits only outside quotes and nested parentheses. Words are counted, located
 * and extracted by zero-based index. Quotes are added and removed, and substrings are searched
 * forward from an offset and backward. Byte arrays are printed as hex, compared, and read or
 * written as big-endian fields that advance an index.
 */
#include "text/qmUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

struct SplitCase {
  const char* name;
  std::string text;
  std::string delimiters;
  TqmStrings expected;
};

class SplitTextTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitTextTest, Splits) {
  EXPECT_EQ(SplitText(GetParam().text, GetParam().delimiters), GetParam().expected);
}

// Each delimiter ends a piece, so two in a row or a trailing one give empty pieces, while empty
// text gives none. A run of control characters such as CR LF 0x01 ends a piece once, and a tab
// stays text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTextTest,
    testing::Values(SplitCase{"EmptyPieceBetweenDelimiters", "a..b", ".", {"a", "", "b"}},
                    SplitCase{"TrailingDelimiterAddsEmptyPiece", "a.", ".", {"a", ""}},
                    SplitCase{"EmptyText", "", ".", {}},
                    SplitCase{"AnyOfSeveralDelimiters", "a,b c", ", ", {"a", "b", "c"}},
                    SplitCase{"ControlRunEndsPiece", "a\r\n\x01z", ",", {"a", "z"}},
                    SplitCase{"TabIsKept", "a\tb,c", ",", {"a\tb", "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct QuotedCase {
  const char* name;
  std::string text;
  bool keepQuotes;
  TqmStrings expected;
};

class SplitQuotedTest : public testing::TestWithParam<QuotedCase> {};

TEST_P(SplitQuotedTest, SplitsOutsideQuotes) {
  // The open characters '"' and '(' pair with the closing '"' and ')'.
  EXPECT_EQ(SplitQuoted(GetParam().text, ',', GetParam().keepQuotes, "\"(", "\")"),
            GetParam().expected);
}

// With quotes dropped, only the outer pair goes, so "(b, (c) e)" keeps its inner parentheses. A
// second quoted section starts a new piece without a delimiter, and the space before it stays in
// the first piece. A backslash keeps the next quote or parenthesis inside, and the backslash
// itself is kept. An unclosed quote takes the rest of the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitQuotedTest,
    testing::Values(
        QuotedCase{
            "DelimiterInsideQuotes", "\"Doe, J\" <j@x>,k@y", true, {"\"Doe, J\" <j@x>", "k@y"}},
        QuotedCase{"QuotesDropped", "\"Doe, J\" <j@x>,k@y", false, {"Doe, J <j@x>", "k@y"}},
        QuotedCase{"NestedParentheses", "a (b, (c, d) e) f,g", true, {"a (b, (c, d) e) f", "g"}},
        QuotedCase{"NestedParenthesesDropped", "(b, (c) e),g", false, {"b, (c) e", "g"}},
        QuotedCase{"SecondQuotedSectionStartsPiece",
                   "\"A\" <a@x> \"B\" <b@x>",
                   true,
                   {"\"A\" <a@x> ", "\"B\" <b@x>"}},
        QuotedCase{"EscapedQuoteStaysInside",
                   "\"say \\\"hi, you\\\"\" <a@x>,b@y",
                   true,
                   {"\"say \\\"hi, you\\\"\" <a@x>", "b@y"}},
        QuotedCase{"EscapedParenthesisInComment", "a (x\\), y) b,c", true, {"a (x\\), y) b", "c"}},
        QuotedCase{"UnclosedQuoteKeepsRest", "a,\"b, c", true, {"a", "\"b, c"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WordTest, CountsPositionsAndExtracts) {
  const std::string text = "  alpha  beta gamma ";
  EXPECT_EQ(WordCount(text, " "), 3u);
  // Index 1 is the second word, "beta", which starts at offset 9 after "  alpha  ".
  EXPECT_EQ(WordPosition(1, text, " "), 9u);
  EXPECT_EQ(ExtractWord(2, text, " "), "gamma");
  // A word index past the last word gives npos and empty text.
  EXPECT_EQ(WordPosition(3, text, " "), npos);
  EXPECT_EQ(ExtractWord(3, text, " "), "");
  EXPECT_EQ(WordCount("", " "), 0u);
}

TEST(QuotedStringTest, GetQuotedString) {
  EXPECT_EQ(GetQuotedString(""), "\"\"");
  EXPECT_EQ(GetQuotedString("a b"), "\"a b\"");
  // Text that already starts or ends with a quote comes back unchanged, while the empty string is
  // quoted.
  EXPECT_EQ(GetQuotedString("\"a"), "\"a");
  EXPECT_EQ(GetQuotedString("a\""), "a\"");
}

TEST(QuotedStringTest, ExtractQuotedString) {
  EXPECT_EQ(ExtractQuotedString("\"a b\""), "a b");
  EXPECT_EQ(ExtractQuotedString("\"\""), "");
  // Quotes are removed only when both ends hold the pair, so a lone quote, an unclosed quote and
  // "(c(" come back as they are.
  EXPECT_EQ(ExtractQuotedString("\""), "\"");
  EXPECT_EQ(ExtractQuotedString("\"a"), "\"a");
  EXPECT_EQ(ExtractQuotedString("(c)", '(', ')'), "c");
  EXPECT_EQ(ExtractQuotedString("(c(", '(', ')'), "(c(");
}

TEST(PositionTest, PosFromAndRTextPos) {
  EXPECT_EQ(PosFrom("ab", "abxab", 0), 0u);
  EXPECT_EQ(PosFrom("ab", "abxab", 1), 3u);
  // At offset 4 only "b" is left, so there is no match. An empty pattern never matches.
  EXPECT_EQ(PosFrom("ab", "abxab", 4), npos);
  EXPECT_EQ(PosFrom("", "abc", 0), npos);
  // The last match is found, ignoring case. With 2 as the third argument the match at 3 is out of
  // reach and the one at 0 is found, while 3 reaches it.
  EXPECT_EQ(RTextPos("AB", "abxab"), 3u);
  EXPECT_EQ(RTextPos("ab", "abxab", 2), 0u);
  EXPECT_EQ(RTextPos("ab", "abxab", 3), 3u);
  EXPECT_EQ(RTextPos("abc", "ab"), npos);
}

TEST(IndexOfTextTest, IgnoresCase) {
  // Case is ignored, and the result is -1 when no entry matches.
  EXPECT_EQ(IndexOfText("RSA-sha256", {"rsa-sha1", "rsa-sha256"}), 1);
  EXPECT_EQ(IndexOfText("x", TqmStrings{"a", "b"}), -1);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(BytesTest, HexAndComparisons) {
  EXPECT_EQ(BytesToHex(TqmByteArray{0x0A, 0xFF}, ":"), "0A:FF");
  // Hex digits are upper case, and the separator appears only between bytes.
  EXPECT_EQ(BytesToHex(TqmByteArray{0x00, 0x1b}), "001B");
  EXPECT_EQ(BytesToHex(TqmByteArray{}, ":"), "");
  const uint8_t raw[] = {0xDE, 0xAD};
  EXPECT_EQ(MemToHex(raw, 2), "DEAD");
  EXPECT_EQ(ReverseBytes(TqmByteArray{1, 2, 3}), (TqmByteArray{3, 2, 1}));
  EXPECT_EQ(TrimLeadingZeros(TqmByteArray{0, 0, 5, 0}), (TqmByteArray{5, 0}));
  // An all-zero array is returned whole rather than emptied.
  EXPECT_EQ(TrimLeadingZeros(TqmByteArray{0, 0}), (TqmByteArray{0, 0}));
  EXPECT_TRUE(BytesEqual(TqmByteArray{}, TqmByteArray{}));
  EXPECT_FALSE(BytesEqual(TqmByteArray{1, 2}, TqmByteArray{1}));
  EXPECT_FALSE(BytesEqual(TqmByteArray{1, 2}, TqmByteArray{1, 3}));
}

TEST(BigEndianTest, WritesAndReadsFieldsAndAdvances) {
  const TqmByteArray two = {0x01, 0x02};
  size_t index = 0;
  // 0x01 × 256 + 0x02 = 258, and the index moves past the two bytes read.
  EXPECT_EQ(GetWord(two, index), 258);
  EXPECT_EQ(index, 2u);

  TqmByteArray buffer;
  index = 0;
  // Writing grows the empty buffer as needed and advances the index by 2 and then by 4.
  PutWord(0xABCD, buffer, index);
  PutDWord(0x01020304, buffer, index);
  EXPECT_EQ(buffer, (TqmByteArray{0xAB, 0xCD, 1, 2, 3, 4}));
  EXPECT_EQ(index, 6u);
  index = 2;
  EXPECT_EQ(GetDWord(buffer, index), 0x01020304u);
  EXPECT_EQ(MakeWord(0x12, 0x34), 0x1234);
}

TEST(BigEndianTest, ReadPastEndRaises) {
  const TqmByteArray three = {1, 2, 3};
  size_t index = 2;
  // A read that needs more bytes than remain after the index, or that starts past the end, throws
  // EqmRangeError.
  EXPECT_THROW(GetWord(three, index), EqmRangeError);
  index = 0;
  EXPECT_THROW(GetDWord(three, index), EqmRangeError);
  index = 9;
  EXPECT_THROW(GetWord(three, index), EqmRangeError);
}

TEST(SystemErrorTest, TextComesFromTheSystem) {
  EXPECT_EQ(GetSystemErrorText(ECONNREFUSED), "Connection refused");
}

}  // namespace
}  // namespace qm
