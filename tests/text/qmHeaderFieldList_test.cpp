/*
 * Tests TqmHeaderFieldList, which indexes header fields in a caller-owned TqmStrings bound by
 * Parse. Indexing runs from a start line up to the first empty line, and each field is recorded
 * with a lower-cased name and its first line. Lookups read names, raw or unfolded values and line
 * spans from that index. Edits write lines into the bound source, and most edits then reparse, so
 * field indexes and HeaderEnd can shift after every call. A second group of tests covers the
 * text-level helpers that find, remove, clear and add "name=value" items inside a field value.
 */
#include "text/qmHeaderFieldList.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

using Fields = std::vector<std::pair<std::string, int>>;

// Yields (lower-cased name, first line) pairs in header order.
Fields FieldsOf(const TqmHeaderFieldList& list) {
  Fields fields;
  for (const TqmHeaderField& field : list.FieldList()) fields.emplace_back(field.Name, field.Line);
  return fields;
}

// ---- Parsing and field lookup ---------------------------------------------

struct ParseCase {
  const char* name;
  TqmStrings lines;
  // First line that Parse examines; lines above it are ignored.
  int startIndex;
  // Index of the first empty line at or after the start, or the line count when no such line
  // exists.
  int headerEnd;
  Fields fields;
};

class HeaderParse : public testing::TestWithParam<ParseCase> {};

// Parse returns the header end, HeaderEnd() reports the same value, and parsing never changes the
// source lines.
TEST_P(HeaderParse, IndexesFieldsUpToTheEmptyLine) {
  const ParseCase& c = GetParam();
  TqmStrings lines = c.lines;
  TqmHeaderFieldList list;
  EXPECT_EQ(list.Parse(c.startIndex, &lines), c.headerEnd);
  EXPECT_EQ(list.HeaderEnd(), c.headerEnd);
  EXPECT_EQ(FieldsOf(list), c.fields);
  EXPECT_EQ(lines, c.lines);
}

// A continuation line before any field is skipped. A blank before the colon stays in the name. A
// blank-only line continues the header instead of ending it, and a line without a colon is not
// indexed but does not end the header either. A start past the end gives an empty index, with the
// header end at the line count.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderParse,
    testing::Values(
        ParseCase{
            "NoEmptyLineEndsAtLineCount", {"From: a", "To: b"}, 0, 2, {{"from", 0}, {"to", 1}}},
        ParseCase{"EmptyLineEndsHeader", {"From: a", "", "X-Body: no"}, 0, 1, {{"from", 0}}},
        ParseCase{"LeadingContinuationSkipped", {" junk", "From: a", ""}, 0, 2, {{"from", 1}}},
        ParseCase{"BlankBeforeColonKept", {"Subject : x"}, 0, 1, {{"subject ", 0}}},
        ParseCase{"BlankOnlyLineContinues",
                  {"A: 1", "   ", "B: 2", "", "C: 3"},
                  0,
                  3,
                  {{"a", 0}, {"b", 2}}},
        ParseCase{
            "LineWithoutColonNotIndexed", {"A: 1", "garbage", "B: 2"}, 0, 3, {{"a", 0}, {"b", 2}}},
        ParseCase{"ColonFirstGivesEmptyName", {":x"}, 0, 1, {{"", 0}}},
        ParseCase{"StartIndexSkipsLinesAbove", {"X: 0", "", "A: 1", "", "B: 2"}, 2, 3, {{"a", 2}}},
        ParseCase{"StartPastEndIsEmpty", {"A: 1"}, 5, 1, {}},
        ParseCase{"EmptySourceIsEmpty", {}, 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Name matching ignores case, and for duplicates the topmost field wins. Names are not trimmed, so
// "Subject" misses while "SUBJECT " finds "Subject ". GetFieldName returns the name as written,
// and values lose the blank after the colon.
TEST(HeaderFieldList, LookupByNameIsCaseInsensitiveTopmostFirstAndUntrimmed) {
  TqmStrings lines = {"Received: 1", "RECEIVED: 2", "Subject : x", ""};
  TqmHeaderFieldList list;
  list.Parse(0, &lines);
  EXPECT_EQ(list.FieldList().size(), 3u);
  EXPECT_EQ(list.GetFieldIndex("received"), 0);
  EXPECT_EQ(list.GetFieldName(1), "RECEIVED");
  EXPECT_EQ(list.GetFieldValue(1), "2");
  EXPECT_EQ(list.GetFieldIndex("Subject"), -1);
  EXPECT_EQ(list.GetFieldIndex("SUBJECT "), 2);
  EXPECT_EQ(list.GetFieldName(2), "Subject ");
  EXPECT_EQ(list.GetFieldValue("subject "), "x");
}

TEST(HeaderFieldList, FieldEndAndLinesFollowContinuations) {
  TqmStrings lines = {"A: 1", "\t2", " 3", "B: x", "C: y", "   ", "", " body"};
  TqmHeaderFieldList list;
  list.Parse(0, &lines);
  EXPECT_EQ(list.GetFieldStart(0), 0);
  EXPECT_EQ(list.GetFieldEnd(0), 2);
  EXPECT_EQ(list.GetFieldEnd(1), 3);
  EXPECT_EQ(list.GetFieldEnd(2), 5);
  TqmStrings field = {"stale"};
  list.GetFieldLines(0, field);
  EXPECT_EQ(field, (TqmStrings{"A: 1", "\t2", " 3"}));

  TqmStrings last = {"A: 1", "B: 2"};
  list.Parse(0, &last);
  EXPECT_EQ(list.GetFieldEnd(1), 1);
  list.GetFieldLines(1, field);
  EXPECT_EQ(field, (TqmStrings{"B: 2"}));
}

TEST(HeaderFieldList, BadIndexesGiveEmptyResultsAndChangeNothing) {
  TqmStrings lines = {"A: 1", "", "body"};
  const TqmStrings original = lines;
  TqmHeaderFieldList list;
  list.Parse(0, &lines);
  // 1 is bad because only one field exists. Getters give "" or -1, GetFieldLines leaves its output
  // alone, and every edit leaves the source unchanged.
  for (int bad : {-1, 1, 99}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(list.GetFieldName(bad), "");
    EXPECT_EQ(list.GetFieldStart(bad), -1);
    EXPECT_EQ(list.GetFieldEnd(bad), -1);
    EXPECT_EQ(list.GetRawFieldValue(bad), "");
    EXPECT_EQ(list.GetFieldValue(bad), "");
    TqmStrings untouched = {"keep"};
    list.GetFieldLines(bad, untouched);
    EXPECT_EQ(untouched, TqmStrings{"keep"});
    list.AddFieldItem(bad, "a", "1");
    list.RemoveFieldItem(bad, "a");
    list.ClearFieldItem(bad, "a");
    list.DeleteFieldLines(bad);
  }
  EXPECT_EQ(list.GetFieldValue("missing"), "");
  list.AddFieldItem("missing", "a", "1");
  EXPECT_EQ(lines, original);
}

// Before Parse no source is bound, so additions do nothing, InsertField returns 0 and the index
// stays empty.
TEST(HeaderFieldList, UnboundListIgnoresEdits) {
  TqmHeaderFieldList list;
  list.AddField("A", "1");
  list.AddEndOfHeader();
  EXPECT_EQ(list.InsertField(0, "B: 2", false), 0);
  EXPECT_EQ(list.Source(), nullptr);
  EXPECT_TRUE(list.FieldList().empty());
}

// ---- Unfolding ------------------------------------------------------------

struct UnfoldCase {
  const char* name;
  TqmStrings lines;
  // GetRawFieldValue result: lines joined as written, apart from the characters dropped during
  // unfolding.
  std::string raw;
  // GetFieldValue result: the raw value trimmed at both ends.
  std::string value;
};

class HeaderUnfold : public testing::TestWithParam<UnfoldCase> {};

// After the colon, one leading blank or tab is dropped. A continuation line loses a leading tab
// but keeps a leading blank, and only one tab is removed, as "\t\ty" shows. Unfolding stops at the
// empty line.
TEST_P(HeaderUnfold, JoinsContinuationLinesExactly) {
  const UnfoldCase& c = GetParam();
  TqmStrings lines = c.lines;
  TqmHeaderFieldList list;
  list.Parse(0, &lines);
  EXPECT_EQ(list.GetRawFieldValue(0), c.raw);
  EXPECT_EQ(list.GetFieldValue(0), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderUnfold,
    testing::Values(
        UnfoldCase{"TabContinuationLosesTab", {"Subject: abc", "\tdef"}, "abcdef", "abcdef"},
        UnfoldCase{"BlankContinuationKeepsBlank", {"Subject: abc", " def"}, "abc def", "abc def"},
        UnfoldCase{"OnlyOneTabDropped", {"A: x", "\t\ty"}, "x\ty", "x\ty"},
        UnfoldCase{"NoBlankAfterColon", {"A:abc"}, "abc", "abc"},
        UnfoldCase{"OneLeadingTabDropped", {"A:\t\tabc "}, "\tabc ", "abc"},
        UnfoldCase{"EmptyValue", {"A:", ""}, "", ""},
        UnfoldCase{"StopsAtEmptyLine", {"A: 1", "", "\t2"}, "1", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Folding --------------------------------------------------------------

// A line of the given length with blanks in it, so cuts may fall on them.
std::string LongLine(std::size_t length) {
  // Starts from an 8-character prefix and appends letters with a blank at every seventh position,
  // so it begins "X-Long: abcdef hijklm".
  std::string line = "X-Long: ";
  for (std::size_t i = 0; line.size() < length; ++i)
    line += (i % 7 == 6) ? ' ' : char('a' + i % 26);
  return line;
}

struct FoldCase {
  const char* name;
  // Total length of the unfolded line, prefix included.
  std::size_t length;
  // Folding width; 0 turns folding off.
  int charsPerLine;
  std::vector<std::size_t> pieces;  // piece lengths, prefixes not counted
};

class HeaderFold : public testing::TestWithParam<FoldCase> {};

// InsertField with folding on puts the line before the empty line and returns the new header end,
// which is 1 plus the number of pieces. The tabs stripped from continuation lines are the only
// characters folding adds. The pieces therefore rejoin to the exact line, and the raw value equals
// the line minus its 8-character prefix.
TEST_P(HeaderFold, CutsIntoEqualPiecesAndUnfoldsBack) {
  const FoldCase& c = GetParam();
  const std::string line = LongLine(c.length);
  TqmStrings lines = {"From: a", "", "body"};
  TqmHeaderFieldList list;
  list.SetCharsPerLine(c.charsPerLine);
  list.Parse(0, &lines);
  EXPECT_EQ(list.InsertField(list.HeaderEnd(), line, true), 1 + static_cast<int>(c.pieces.size()));

  std::vector<std::size_t> pieces;
  std::string joined;
  for (int i = 1; i < list.HeaderEnd(); ++i) {
    std::string_view piece = lines[i];
    if (i > 1) {
      ASSERT_EQ(piece.front(), '\t');
      piece.remove_prefix(1);
    }
    pieces.push_back(piece.size());
    joined += piece;
  }
  EXPECT_EQ(pieces, c.pieces);
  EXPECT_EQ(joined, line);
  EXPECT_EQ(list.GetRawFieldValue(1), line.substr(8));
  EXPECT_EQ(lines.back(), "body");
}

// At width 76, 75 characters stay whole while 76 already split in two. 151 still fits in two
// pieces (76+75), and 152 needs three (51+51+50). The length is spread evenly, and earlier pieces
// take the remainder.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderFold,
                         testing::Values(FoldCase{"Width76Keeps75", 75, 76, {75}},
                                         FoldCase{"Width76Halves76", 76, 76, {38, 38}},
                                         FoldCase{"Width76Halves100", 100, 76, {50, 50}},
                                         FoldCase{"TwoPiecesUpTo151", 151, 76, {76, 75}},
                                         FoldCase{"ThreePiecesFrom152", 152, 76, {51, 51, 50}},
                                         FoldCase{"NoWidthNoFold", 300, 0, {300}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A lone final piece that is ';' or '"' is appended to the piece above instead of getting a line
// of its own. A letter gets its own "\tt" line. In all three cases the raw value still unfolds to
// the line without "X:".
TEST(HeaderFieldList, LoneSpecialPieceIsGluedToTheLineAbove) {
  // Width 10 cuts 22 characters into 7 + 7 + 7 + 1.
  struct Case {
    const char* name;
    std::string line;
    TqmStrings expected;
  };
  const Case cases[] = {
      {"Semicolon", "X:abcdefghijklmnopqrs;", {"X:abcde", "\tfghijkl", "\tmnopqrs;"}},
      {"Quote", "X:abcdefghijklmnopqrs\"", {"X:abcde", "\tfghijkl", "\tmnopqrs\""}},
      {"Letter", "X:abcdefghijklmnopqrst", {"X:abcde", "\tfghijkl", "\tmnopqrs", "\tt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmStrings lines = {"A: 1", "B: 2"};
    TqmHeaderFieldList list;
    list.SetCharsPerLine(10);
    list.Parse(0, &lines);
    list.InsertField(2, c.line, true);
    EXPECT_EQ(TqmStrings(lines.begin() + 2, lines.end()), c.expected);
    EXPECT_EQ(list.GetRawFieldValue(2), c.line.substr(2));
  }
}

// ---- Adding whole fields --------------------------------------------------

TEST(HeaderFieldList, AddingFieldsGoesToTheHeaderEndAndReparses) {
  TqmStrings lines = {"A: 1", "", "body"};
  TqmHeaderFieldList list;
  list.SetCharsPerLine(76);
  list.Parse(0, &lines);
  // An empty value adds no line at all, as the unchanged size shows.
  list.AddField("B", "");
  EXPECT_EQ(lines.size(), 3u);
  list.AddField("B", "2");
  // AddEmptyField writes "C:" with no blank after the colon.
  list.AddEmptyField("C");
  list.InsertEmptyField(0, "DKIM-Signature");
  // The empty string in the list is skipped, so only D and E are added.
  list.AddFields({"D: 4", "", "E: 5"});
  // A negative position is clamped to the top. The result is the new header end: 6 lines before
  // the empty line plus F makes 7.
  EXPECT_EQ(list.InsertField(-7, "F: 6", false), 7);
  // A position past the end goes to the end of the header, just before the empty line.
  EXPECT_EQ(list.InsertField(99, "G: 7", false), 8);
  // An empty line inserts nothing and the header end stays 8.
  EXPECT_EQ(list.InsertField(0, "", true), 8);
  EXPECT_EQ(lines, (TqmStrings{"F: 6", "DKIM-Signature:", "A: 1", "B: 2", "C:", "D: 4", "E: 5",
                               "G: 7", "", "body"}));
  EXPECT_EQ(list.GetFieldIndex("c"), 4);
  EXPECT_EQ(list.GetFieldStart(list.GetFieldIndex("g")), 7);
}

// AddEndOfHeader appends an empty line only when the header has none. Calling it twice checks that
// the second call adds nothing, and an empty source stays empty.
TEST(HeaderFieldList, AddEndOfHeaderClosesTheHeaderOnce) {
  struct Case {
    const char* name;
    TqmStrings lines;
    TqmStrings expected;
  };
  const Case cases[] = {
      {"EmptySourceStaysEmpty", {}, {}},
      {"HeaderOnlyGetsEmptyLine", {"A: 1"}, {"A: 1", ""}},
      {"ClosedHeaderUnchanged", {"A: 1", "", "body"}, {"A: 1", "", "body"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmStrings lines = c.lines;
    TqmHeaderFieldList list;
    list.Parse(0, &lines);
    list.AddEndOfHeader();
    list.AddEndOfHeader();
    EXPECT_EQ(lines, c.expected);
  }
  // Lines added below the header after parsing are pushed under the end.
  TqmStrings lines = {"A: 1"};
  TqmHeaderFieldList list;
  list.Parse(0, &lines);
  lines.push_back("body");
  // The header end found by Parse was 1, so the empty line goes in at index 1, above the appended
  // "body".
  list.AddEndOfHeader();
  EXPECT_EQ(lines, (TqmStrings{"A: 1", "", "body"}));
}

// ---- Item search ----------------------------------------------------------

struct LocateCase {
  const char* name;
  std::string text;
  std::string item;
  bool found;
  std::string value;
  // Offset of the item's name in text.
  std::size_t pos;
  // Length from the start of the name through the end of the raw value.
  std::size_t len;
};

class ItemLocate : public testing::TestWithParam<LocateCase> {};

// An empty item name selects the main value before the first delimiter. A named item matches
// case-insensitively only where the name starts an item and is followed by '='. Value, Pos and Len
// keep blanks, quotes and folded breaks exactly as written.
TEST_P(ItemLocate, FindsItemsWhereTheyStart) {
  const LocateCase& c = GetParam();
  TqmHeaderFieldList list;
  const TqmFieldItem item = list.LocateFieldItem(c.text, c.item);
  EXPECT_EQ(item.Found, c.found);
  EXPECT_EQ(item.Value, c.value);
  EXPECT_EQ(item.Pos, c.pos);
  EXPECT_EQ(item.Len, c.len);
}

// Names inside longer names ("bh", "filename") and inside a Base64 value ending in '=' are not
// matched. Text inside quotes is also skipped, and an unclosed quote runs to the end. "b=abc\r\n\t
// def" is 12 characters long at offset 7. A miss reports Found false with Pos and Len 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ItemLocate,
    testing::Values(
        LocateCase{"MainValue", "text/plain; charset=us-ascii", "", true, "text/plain", 0, 10},
        LocateCase{"MainValueOfAddressList", "a@b.c, d@e.f", "", true, "a@b.c", 0, 5},
        LocateCase{"MainValueEmptyBeforeDelimiter", "; a=1", "", true, "", 0, 0},
        LocateCase{"NamedItemAnyCase", "text/plain; Charset=US-ASCII", "CHARSET", true, "US-ASCII",
                   12, 16},
        LocateCase{"BlanksAroundEqualsKept", "a = 1 ; b=2", "a", true, " 1 ", 0, 6},
        LocateCase{"QuotedValueWithDelimiter", "attachment; filename=\"a;b.txt\"; size=3",
                   "filename", true, "\"a;b.txt\"", 12, 18},
        LocateCase{"UnclosedQuoteRunsToEnd", "a=\"x; b=2", "a", true, "\"x; b=2", 0, 9},
        LocateCase{"NameWithoutEqualsSkipped", "charset; charset=x", "charset", true, "x", 9, 9},
        LocateCase{"HNotInsideBh", "bh=abc; h=from:to", "h", true, "from:to", 8, 9},
        LocateCase{"HAloneInBhIsAbsent", "bh=abc", "h", false, "", 0, 0},
        LocateCase{"NameNotInsideFilename", "attachment; filename=a.txt; name=b.txt", "name", true,
                   "b.txt", 28, 10},
        LocateCase{"TagNotAtEndOfBase64", "b=abcd=; d=example.com", "d", true, "example.com", 9,
                   13},
        LocateCase{"NameInsideQuotesSkipped", "x; filename=\"a; name=b\"; name=c", "name", true,
                   "c", 25, 6},
        LocateCase{"FoldedValueKeepsBreaks", "v=1;\r\n\tb=abc\r\n\t def; d=x", "b", true,
                   "abc\r\n\t def", 7, 12},
        LocateCase{"Absent", "a=1; b=2", "c", false, "", 0, 0},
        LocateCase{"EmptyText", "", "", false, "", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// GetFieldValueItem trims blanks and removes one surrounding pair of quotes, even when the two
// quote characters differ. A lone quote gives "", and so does a missing item.
TEST(HeaderFieldList, FieldValueItemTrimsAndUnquotes) {
  struct Case {
    const char* name;
    std::string text;
    std::string item;
    std::string expected;
  };
  const Case cases[] = {
      {"QuotedFileNameWithSemicolon", "attachment; filename=\"a;b.txt\"; size=3", "filename",
       "a;b.txt"},
      {"ItemAfterQuotedOne", "attachment; filename=\"a;b.txt\"; size=3", "size", "3"},
      {"MainValue", "attachment; filename=\"a;b.txt\"; size=3", "", "attachment"},
      {"MixedQuotePairRemoved", "a='x\"", "a", "x"},
      {"EmptyQuotes", "a=\"\"", "a", ""},
      {"LoneQuote", "a=\"", "a", ""},
      {"BlanksTrimmed", "a=  x  ; b", "a", "x"},
      {"Missing", "a=1", "b", ""},
  };
  TqmHeaderFieldList list;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list.GetFieldValueItem(c.text, c.item), c.expected);
  }
}

// The DKIM header list separates tags by ";" alone.
class SemicolonOnlyList : public TqmHeaderFieldList {
 public:
  // Replaces the item delimiter set used by the item helpers; with ';' alone a comma no longer
  // splits items.
  std::string_view GetItemDelimiters() const override { return ";"; }
};

TEST(HeaderFieldList, ItemSearchFollowsOverriddenDelimiters) {
  SemicolonOnlyList list;
  EXPECT_EQ(list.GetFieldValueItem("h=from,to; d=x", "h"), "from,to");
  // "b=1" follows a comma, which is not a delimiter here, so "b" does not start an item.
  EXPECT_FALSE(list.LocateFieldItem("a=x, b=1; c=2", "b").Found);
  EXPECT_EQ(list.GetFieldValueItem("a=x, b=1; c=2", "c"), "2");
}

// ---- Removing and clearing items ------------------------------------------

struct ItemEditCase {
  const char* name;
  std::string text;
  std::string item;
  // Expected RemoveItemText result.
  std::string removed;
  // Expected ClearItemText result.
  std::string cleared;
};

class ItemEdit : public testing::TestWithParam<ItemEditCase> {};

// Removing an item takes its following delimiter, or the one before it when the item is last,
// including any folded line breaks, and leaves the next item's leading blank. Clearing keeps the
// name and '=' as written and drops only the value. An absent item leaves the text unchanged.
TEST_P(ItemEdit, RemovesOrEmptiesTheItem) {
  const ItemEditCase& c = GetParam();
  TqmHeaderFieldList list;
  EXPECT_EQ(list.RemoveItemText(c.text, c.item), c.removed);
  EXPECT_EQ(list.ClearItemText(c.text, c.item), c.cleared);
}

// In FoldedLastValue the trailing CR LF is dropped by both calls. Removing b also takes the ';'
// and the break before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ItemEdit,
    testing::Values(ItemEditCase{"Middle", "v=1; b=abc; d=x", "b", "v=1; d=x", "v=1; b=; d=x"},
                    ItemEditCase{"LastTakesDelimiterBefore", "text/plain; charset=x", "charset",
                                 "text/plain", "text/plain; charset="},
                    ItemEditCase{"FirstKeepsFollowingBlank", "a=1; b=2", "a", " b=2", "a=; b=2"},
                    ItemEditCase{"FoldedValueWithBreaks", "v=1; b=abc\r\n\t def; d=x", "b",
                                 "v=1; d=x", "v=1; b=; d=x"},
                    ItemEditCase{"FoldedLastValue", "v=1; a=x;\r\n\tb=abc\r\n\t def\r\n", "b",
                                 "v=1; a=x", "v=1; a=x;\r\n\tb="},
                    ItemEditCase{"BNotInsideBh", "bh=xyz; b=abc", "b", "bh=xyz", "bh=xyz; b="},
                    ItemEditCase{"HNotInsideBh", "x; bh=b; h=a", "h", "x; bh=b", "x; bh=b; h="},
                    ItemEditCase{"QuotedValue", "a=\"x;y\"; b=1", "a", " b=1", "a=; b=1"},
                    ItemEditCase{"NameCaseOfText", "v=1; B=abc", "b", "v=1", "v=1; B="},
                    ItemEditCase{"Absent", "a=1", "z", "a=1", "a=1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Adding items to a field ------------------------------------------------

struct AddItemCase {
  const char* name;
  TqmStrings field;
  int charsPerLine;
  // Performs the addition on the parsed list; the callbacks use both name and index overloads.
  std::function<void(TqmHeaderFieldList&)> add;
  TqmStrings expected;
};

class AddItem : public testing::TestWithParam<AddItemCase> {};

// An empty line and "body" are appended to both the field and the expected lines, so the header
// end must equal the number of field lines after the edit.
TEST_P(AddItem, WritesTheItemBehindOneDelimiter) {
  const AddItemCase& c = GetParam();
  TqmStrings lines = c.field;
  lines.insert(lines.end(), {"", "body"});
  TqmHeaderFieldList list;
  list.SetCharsPerLine(c.charsPerLine);
  list.Parse(0, &lines);
  c.add(list);
  TqmStrings expected = c.expected;
  expected.insert(expected.end(), {"", "body"});
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(list.HeaderEnd(), static_cast<int>(c.expected.size()));
}

const char kCt[] = "Content-Type";

// Values are trimmed and a blank-only value adds nothing. A true last argument moves the item onto
// a new "\t" line. An existing trailing ';' is reused, so no second one is written. A name already
// ending in '=' gets no second '='. Quoted values are wrapped in double quotes, with "" for an
// empty value, and a value already quoted is not quoted again. "Content-Type: text/plain;
// charset=us-ascii" is 42 characters: it stays on one line at width 43, but at width 42 the item
// moves below. At width 20 a long value is cut, and its continuation starts with a tab and a
// blank. After a field whose last line is a continuation, the new item goes on a line of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddItem,
    testing::Values(AddItemCase{"SameLine",
                                {"Content-Type: text/plain"},
                                0,
                                [](auto& l) { l.AddFieldItem(kCt, "charset", " us-ascii "); },
                                {"Content-Type: text/plain; charset=us-ascii"}},
                    AddItemCase{"NewLineWithoutFolding",
                                {"Content-Type: text/plain"},
                                0,
                                [](auto& l) { l.AddFieldItem(kCt, "charset", "us-ascii", true); },
                                {"Content-Type: text/plain;", "\tcharset=us-ascii"}},
                    AddItemCase{"NoSecondSemicolon",
                                {"Content-Type: text/plain; "},
                                0,
                                [](auto& l) { l.AddFieldItem(kCt, "charset", "x"); },
                                {"Content-Type: text/plain;  charset=x"}},
                    AddItemCase{"NoSemicolonAfterColon",
                                {"key:"},
                                0,
                                [](auto& l) { l.AddEmptyFieldItem("key", "p"); },
                                {"key: p="}},
                    AddItemCase{"EmptyValueAddsNothing",
                                {"X: v"},
                                0,
                                [](auto& l) { l.AddFieldItem("X", "a", "  "); },
                                {"X: v"}},
                    AddItemCase{"NameWithEquals",
                                {"X: v"},
                                0,
                                [](auto& l) { l.AddFieldItem(0, "a=", "1"); },
                                {"X: v; a=1"}},
                    AddItemCase{"QuotedEmptyValueWritten",
                                {"X: v"},
                                0,
                                [](auto& l) { l.AddQuotedFieldItem("X", "name", ""); },
                                {"X: v; name=\"\""}},
                    AddItemCase{"QuotedValue",
                                {"X: v"},
                                0,
                                [](auto& l) {
                                  l.AddQuotedFieldItem("X", "a", "b c");
                                  l.AddQuotedFieldItem(0, "d", "\"e\"");
                                },
                                {"X: v; a=\"b c\"; d=\"e\""}},
                    AddItemCase{"FitsAtWidth",
                                {"Content-Type: text/plain"},
                                43,
                                [](auto& l) { l.AddFieldItem(kCt, "charset", "us-ascii"); },
                                {"Content-Type: text/plain; charset=us-ascii"}},
                    AddItemCase{"OneOverWidthGoesBelow",
                                {"Content-Type: text/plain"},
                                42,
                                [](auto& l) { l.AddFieldItem(kCt, "charset", "us-ascii"); },
                                {"Content-Type: text/plain;", "\tcharset=us-ascii"}},
                    AddItemCase{"LongItemFoldedWithTabBlank",
                                {"X: v"},
                                20,
                                [](auto& l) {
                                  l.AddFieldItem("X", "b", "012345678901234567890123456789", true);
                                },
                                {"X: v;", "\tb=01234567890123", "\t 4567890123456789"}},
                    AddItemCase{"AfterFoldedItemGoesBelow",
                                {"DKIM-Signature: v=1;", "\t b=abc"},
                                76,
                                [](auto& l) { l.AddFieldItem(0, "d", "x"); },
                                {"DKIM-Signature: v=1;", "\t b=abc;", "\td=x"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Editing items of a field in place ------------------------------------

const TqmStrings kSigned = {
    "DKIM-Signature: v=1; a=rsa-sha256; bh=xyz;",
    "\th=from:to; b=abc",
    "\t def",
    "From: a@b.c",
    "",
    "body",
};

struct FieldEditCase {
  const char* name;
  std::function<void(TqmHeaderFieldList&)> edit;
  TqmStrings header;
};

class FieldEdit : public testing::TestWithParam<FieldEditCase> {};

// Each edit rewrites the signature lines and reparses, so From starts right after the rewritten
// field and the header end follows it.
TEST_P(FieldEdit, RewritesTheFieldLinesAndReparses) {
  const FieldEditCase& c = GetParam();
  TqmStrings lines = kSigned;
  TqmHeaderFieldList list;
  list.SetCharsPerLine(76);
  list.Parse(0, &lines);
  c.edit(list);
  TqmStrings expected = c.header;
  expected.insert(expected.end(), {"From: a@b.c", "", "body"});
  EXPECT_EQ(lines, expected);
  const int from = list.GetFieldIndex("from");
  EXPECT_EQ(list.GetFieldStart(from), static_cast<int>(c.header.size()));
  EXPECT_EQ(list.HeaderEnd(), static_cast<int>(c.header.size()) + 1);
}

// Clearing or removing b also drops its " def" continuation. Removing v leaves "a=" right after
// the colon's blank. Removing h, which starts a continuation line, moves b onto the first line.
// Clearing bh leaves h and b alone, and an absent item leaves all three lines unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldEdit,
    testing::Values(
        FieldEditCase{"ClearFoldedSignature",
                      [](auto& l) { l.ClearFieldItem(0, "b"); },
                      {"DKIM-Signature: v=1; a=rsa-sha256; bh=xyz;", "\th=from:to; b="}},
        FieldEditCase{"RemoveFoldedSignature",
                      [](auto& l) { l.RemoveFieldItem("dkim-signature", "b"); },
                      {"DKIM-Signature: v=1; a=rsa-sha256; bh=xyz;", "\th=from:to"}},
        FieldEditCase{"RemoveFirstItemAfterColon",
                      [](auto& l) { l.RemoveFieldItem(0, "v"); },
                      {"DKIM-Signature: a=rsa-sha256; bh=xyz;", "\th=from:to; b=abc", "\t def"}},
        FieldEditCase{"RemoveItemStartingContinuation",
                      [](auto& l) { l.RemoveFieldItem(0, "h"); },
                      {"DKIM-Signature: v=1; a=rsa-sha256; bh=xyz; b=abc", "\t def"}},
        FieldEditCase{"ClearBodyHashOnly",
                      [](auto& l) { l.ClearFieldItem(0, "bh"); },
                      {"DKIM-Signature: v=1; a=rsa-sha256; bh=;", "\th=from:to; b=abc", "\t def"}},
        FieldEditCase{"AbsentItemKeepsLines",
                      [](auto& l) { l.ClearFieldItem(0, "z"); },
                      {kSigned[0], kSigned[1], kSigned[2]}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderFieldList, DeleteAndInsertFieldLinesWithoutReparse) {
  TqmStrings lines = kSigned;
  TqmHeaderFieldList list;
  list.Parse(0, &lines);
  list.DeleteFieldLines(0);
  EXPECT_EQ(lines, (TqmStrings{"From: a@b.c", "", "body"}));
  // The index is stale until the next Parse; a start past the end reads as bad.
  EXPECT_EQ(list.GetFieldStart(1), -1);

  list.Parse(0, &lines);
  list.InsertFieldLines(1, {"X: 1", "\t2"});
  EXPECT_EQ(lines, (TqmStrings{"From: a@b.c", "X: 1", "\t2", "", "body"}));
  EXPECT_EQ(list.HeaderEnd(), 3);
}

}  // namespace
}  // namespace qm
