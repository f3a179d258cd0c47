/*
 * Tests the DKIM helpers: the quoted-printable encoder for tag values, the DKIM time parser, the
 * header field list and the text of each DKIM error code. The field list unfolds fields, reads and
 * clears tag items, and finds fields by name from the bottom. TqmDkimHeaderFieldList can parse
 * from a pointer to lines, which it then edits for ClearFieldItem and InsertField, or from a
 * TqmMessageSource. GetNextFieldIndex keeps a position for each name, which ResetFieldIndexes
 * restarts at the bottom.
 */
#include "dkim/qmDkimUtils.h"

#include <gtest/gtest.h>

#include <utility>

namespace qm {
namespace {

struct QpCase {
  const char* name;
  std::string encoded;
  std::string decoded;
};

class DkimQuotedPrintableDecode : public testing::TestWithParam<QpCase> {};

TEST_P(DkimQuotedPrintableDecode, Decodes) {
  // Only upper-case hex after the equals sign is decoded: a lower-case or non-hex pair stays as
  // written, and an escape cut short at the end is dropped.
  EXPECT_EQ(TqmDkimQuotedPrintableEncoder::Decode(GetParam().encoded), GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(Cases, DkimQuotedPrintableDecode,
                         testing::Values(QpCase{"Escape", "a=3Db", "a=b"},
                                         QpCase{"LowerCaseDigitsBreakTheEscape", "x=3dy", "x=3dy"},
                                         QpCase{"NonHexAfterEquals", "a=Gb", "a=Gb"},
                                         QpCase{"CutShortAtTheEnd", "ab=", "ab"},
                                         QpCase{"CutShortAfterOneDigit", "ab=4", "ab"},
                                         QpCase{"EightBitOctet", "caf=C3=A9", "caf\xC3\xA9"},
                                         QpCase{"Empty", "", ""}),
                         [](const auto& info) { return info.param.name; });

TEST(DkimQuotedPrintableEncode, EscapesBlanksDelimitersAndEightBit) {
  // Blanks, the semicolon, the equals sign, control characters, 0x7F and octets above it are
  // escaped with upper-case hex. Other printable text, such as @, the vertical bar and angle
  // brackets, passes unchanged.
  EXPECT_EQ(TqmDkimQuotedPrintableEncoder::Encode("a b;c"), "a=20b=3Bc");
  EXPECT_EQ(TqmDkimQuotedPrintableEncoder::Encode("k=v\r\n\x7F\xE9"), "k=3Dv=0D=0A=7F=E9");
  EXPECT_EQ(TqmDkimQuotedPrintableEncoder::Encode("user@example.org|<x>"), "user@example.org|<x>");
  EXPECT_EQ(TqmDkimQuotedPrintableEncoder::Encode(""), "");
}

TEST(DkimTime, ReadsAtMostTwelveDigits) {
  EXPECT_EQ(DkimTimeValue(ParseDkimTime(" 1700000000 ")), 1700000000);
  // Only the first twelve digits are read, so 1234567890123456 gives 123456789012. Blanks around
  // the number are trimmed, and a non-digit or empty text gives the default TqmDkimTime{}.
  EXPECT_EQ(DkimTimeValue(ParseDkimTime("1234567890123456")), 123456789012);
  EXPECT_EQ(ParseDkimTime("12ab"), TqmDkimTime{});
  EXPECT_EQ(ParseDkimTime(""), TqmDkimTime{});
}

TEST(DkimHeaderFieldList, UnfoldsByTrimmingEveryLine) {
  TqmStrings lines{
      "DKIM-Signature: v=1; b=abc", "\tdef; h=From:", "   To ;", "Subject: x", "", "body"};
  TqmDkimHeaderFieldList list;
  list.Parse(0, &lines);
  // Unfolding trims each line and joins the lines with nothing between, so abc and def become
  // abcdef and the blanks before To vanish. Index 5, the body line, has no field value.
  EXPECT_EQ(list.GetRawFieldValue(0), "v=1; b=abcdef; h=From:To ;");
  // Item values are trimmed, so "From:To " becomes "From:To".
  EXPECT_EQ(list.GetFieldValueItem(list.GetFieldValue(0), "h"), "From:To");
  EXPECT_EQ(list.GetRawFieldValue(5), "");
}

TEST(DkimHeaderFieldList, ItemsAreSeparatedBySemicolonOnly) {
  TqmDkimHeaderFieldList list;
  // Only a semicolon separates items, so the comma stays in the value of z.
  EXPECT_EQ(list.GetFieldValueItem("z=a,b; x=1", "z"), "a,b");
}

// Clearing b= for the hash keeps the tag's name and "=" as the signer wrote
// them and takes the value with the white space around it.
TEST(DkimHeaderFieldList, ClearingBKeepsNameAndEquals) {
  const struct {
    const char* name;
    TqmStrings field;
    TqmStrings cleared;
  } cases[] = {
      {"Plain", {"DKIM-Signature: v=1; b=abc; bh=x"}, {"DKIM-Signature: v=1; b=; bh=x"}},
      {"BlankBeforeEquals", {"DKIM-Signature: v=1; b =abc"}, {"DKIM-Signature: v=1; b ="}},
      {"BlanksAroundValue",
       {"DKIM-Signature: v=1; b = abc ; bh=x"},
       {"DKIM-Signature: v=1; b =; bh=x"}},
      {"FoldBeforeEquals",
       {"DKIM-Signature: v=1; b", "	=abc"},
       {"DKIM-Signature: v=1; b", "	="}},
      {"FoldedValue",
       {"DKIM-Signature: v=1; b=ab", "	 cd;", " bh=x"},
       {"DKIM-Signature: v=1; b=;", " bh=x"}},
      {"UpperCaseTagIsAnother", {"DKIM-Signature: B=QUJD; b=abc"}, {"DKIM-Signature: B=QUJD; b="}},
  };
  for (const auto& c : cases) {
    TqmStrings lines = c.field;
    TqmDkimHeaderFieldList list;
    list.Parse(0, &lines);
    // ClearFieldItem edits the stored lines in place. A folded value loses its continuation lines
    // with it, while a fold before the equals sign is kept.
    list.ClearFieldItem(0, "b");
    EXPECT_EQ(lines, c.cleared) << c.name;
  }
}

TEST(DkimHeaderFieldList, NextFieldIndexWalksUpFromTheBottom) {
  // Names are matched without case after trimming the asked name, and each walk goes up from the
  // bottom. From, from and FROM share one walk, so each call returns the next match above the last
  // one, then -1.
  TqmStrings lines{"From: a", "To: b", "from: c", "FROM: d", "Subject : e", ""};
  TqmDkimHeaderFieldList list;
  list.Parse(0, &lines);
  EXPECT_EQ(list.GetNextFieldIndex(" From "), 3);
  EXPECT_EQ(list.GetNextFieldIndex("from"), 2);
  EXPECT_EQ(list.GetNextFieldIndex("FROM"), 0);
  EXPECT_EQ(list.GetNextFieldIndex("From"), -1);
  EXPECT_EQ(list.GetNextFieldIndex("From"), -1);
  EXPECT_EQ(list.GetNextFieldIndex("To"), 1);
  // The indexed name keeps the blank before the colon.
  EXPECT_EQ(list.GetNextFieldIndex("Subject"), -1);
  // ResetFieldIndexes restarts every walk at the bottom.
  list.ResetFieldIndexes();
  EXPECT_EQ(list.GetNextFieldIndex("from"), 3);

  // A new parse is read afresh, also where an edit re-parses the list.
  TqmStrings other{"To: x", "From: y", ""};
  const TqmMessageSource otherSource(other);
  list.Parse(0, otherSource);
  list.ResetFieldIndexes();
  EXPECT_EQ(list.GetNextFieldIndex("from"), 1);
  EXPECT_EQ(list.GetNextFieldIndex("To"), 0);
  list.ResetFieldIndexes();
  list.Parse(0, &other);
  // InsertField at index 2 adds a third line, a From field below the other one, and the walk for
  // from starts at it.
  list.InsertField(2, "From: z", false);
  EXPECT_EQ(list.GetNextFieldIndex("from"), 2);
  EXPECT_EQ(list.GetNextFieldIndex("from"), 1);
}

// Every name asked used to cost a scan of the whole header: a long h= list
// over a long header took minutes at this size.
TEST(DkimHeaderFieldList, NextFieldIndexOverManyFieldsAndNames) {
  // There are 200000 fields with From at the bottom. The loop makes 400000 lookups for an
  // exhausted name and for one that never occurs, each of which must return -1 without the cost of
  // a full scan.
  constexpr int kFields = 200000;
  TqmStrings lines(kFields, "X: y");
  lines.push_back("From: a");
  lines.emplace_back();
  const TqmMessageSource source(lines);
  TqmDkimHeaderFieldList list;
  list.Parse(0, source);
  EXPECT_EQ(list.GetNextFieldIndex("From"), kFields);
  int found = 0;
  for (int i = 0; i < kFields; ++i) {
    found += list.GetNextFieldIndex("From") >= 0;
    found += list.GetNextFieldIndex("To") >= 0;
  }
  EXPECT_EQ(found, 0);
  // x still finds the last X field at kFields - 1, since matching ignores case.
  EXPECT_EQ(list.GetNextFieldIndex("x"), kFields - 1);
}

// The texts are part of the interface: callers show and compare them as
// they stand, misspellings included.
TEST(DkimError, EveryCodeHasItsText) {
  // Each code maps to one fixed text, which the result tests also compare as literal strings.
  const std::pair<int, const char*> cases[] = {
      {-10, "The format of the DKIM-Signature header field is ivalid"},
      {-11, "There are errors in signature parameters"},
      {-12, "The SignatureAlgorithm is invalid"},
      {-13, "Body hash values differ"},
      {-14, "The version of the DKIM-Signature is unknown"},
      {-15, "The key is required to complete the operation"},
      {-16, "The signature names an unsupported algorithm or canonicalization"},
      {-18, "The key is revoked"},
      {-19, "The publik key is invalid or has wrong parameters"},
      {-20, "The DKIM-Signature has expired"},
  };
  for (const auto& [code, text] : cases) {
    try {
      RaiseDkimError(code);
    } catch (const EqmDkimError& error) {
      EXPECT_STREQ(error.what(), text) << code;
      EXPECT_EQ(error.ErrorCode(), code);
    }
  }
}

}  // namespace
}  // namespace qm
