/*
 * Checks the simple and relaxed DKIM canonicalizers against fixed expected texts. Parameterized
 * cases pass whole messages (header fields, the empty separator line, then body) to
 * CanonicalizeBody and CanonicalizeHeaders of two shared const instances. Further tests call
 * WriteBody, starting from BodyStart, with a byte limit and a sink callback. They check that the
 * pieces, joined, equal the one-shot text or its prefix. A seeded generator builds awkward bodies,
 * so that relaxed whole-text output is compared with CanonicalizeBodyLine applied to each line.
 */
#include "dkim/qmDkimCanonicalizer.h"

#include <gtest/gtest.h>

#include "dkim/qmDkimUtils.h"

namespace qm {
namespace {

// Both canonicalizers are const objects shared by every test, so every method called here must be
// const and can keep no per-message state between calls.
const TqmDkimSimpleCanonicalizer kSimple;
const TqmDkimRelaxedCanonicalizer kRelaxed;

// Puts two header fields and the empty separator line before the body, so body canonicalization
// starts after the separator; Message({"a"}) gives four lines.
TqmStrings Message(const TqmStrings& body) {
  TqmStrings lines{"From: a@example.org", "Subject: s", ""};
  lines.insert(lines.end(), body.begin(), body.end());
  return lines;
}

struct BodyCase {
  const char* name;
  TqmStrings lines;  // whole message
  std::string simple;
  std::string relaxed;
};

class DkimBodyCanonicalization : public testing::TestWithParam<BodyCase> {};

// Each case runs through both algorithms on the same lines; the expectations differ mainly for
// empty bodies, blank-only lines and runs of blanks.
TEST_P(DkimBodyCanonicalization, MatchesBothAlgorithms) {
  EXPECT_EQ(kSimple.CanonicalizeBody(GetParam().lines), GetParam().simple);
  EXPECT_EQ(kRelaxed.CanonicalizeBody(GetParam().lines), GetParam().relaxed);
}

// The naming lambda turns each case's name field into the test name, so names must be unique and
// use only characters valid in a test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DkimBodyCanonicalization,
    testing::Values(
        BodyCase{"TrailingEmptyLinesGo", Message({"a", "", ""}), "a\r\n", "a\r\n"},
        BodyCase{"InnerEmptyLinesStay", Message({"a", "", "b", ""}), "a\r\n\r\nb\r\n",
                 "a\r\n\r\nb\r\n"},
        // An empty body is CR LF under simple and nothing under relaxed.
        BodyCase{"EmptyBody", Message({}), "\r\n", ""},
        BodyCase{"EmptyLinesOnly", Message({"", "", ""}), "\r\n", ""},
        BodyCase{"BlankOnlyLine", Message({"   "}), "   \r\n", ""},
        BodyCase{"BlankLinesAfterText", Message({"a", "  ", "\t"}), "a\r\n  \r\n\t\r\n", "a\r\n"},
        BodyCase{"TabsAroundWord", Message({"\tx\t"}), "\tx\t\r\n", " x\r\n"},
        BodyCase{"InnerRunsOfBlanks", Message({"a  \t b  "}), "a  \t b  \r\n", "a b\r\n"},
        BodyCase{"EightBitOctetsUntouched", Message({"caf\xC3\xA9 \xFF"}), "caf\xC3\xA9 \xFF\r\n",
                 "caf\xC3\xA9 \xFF\r\n"},
        // Only blanks and TABs are white space; a bare CR is text.
        BodyCase{"BareCrIsNoBlank", Message({"0123456789abcdef a\r  b\t\r\tc  "}),
                 "0123456789abcdef a\r  b\t\r\tc  \r\n", "0123456789abcdef a\r b \r c\r\n"},
        BodyCase{"NoEmptyLineAfterHeader", TqmStrings{"From: a", "Subject: b"}, "\r\n", ""},
        BodyCase{"LeadingEmptyLineBelongsToBody", TqmStrings{"", "x"}, "\r\nx\r\n", "\r\nx\r\n"}),
    [](const auto& info) { return info.param.name; });

// CanonicalizeBodyLine works on one line without its CR LF: relaxed turns the leading TAB into one
// space and drops the trailing one, a line of only blanks becomes empty, and simple returns the
// line as given.
TEST(DkimBodyCanonicalization, LineHelpers) {
  EXPECT_EQ(kRelaxed.CanonicalizeBodyLine("\tx\t"), " x");
  EXPECT_EQ(kRelaxed.CanonicalizeBodyLine(" \t "), "");
  EXPECT_EQ(kSimple.CanonicalizeBodyLine(" a "), " a ");
}

// Bodies larger than one streaming chunk, with empty lines held back across
// chunk boundaries, come out as one text would.
TEST(DkimBodyCanonicalization, StreamsLargeBodiesInChunks) {
  TqmStrings body;
  std::string expected;
  for (int i = 0; i < 30000; ++i) {
    body.push_back("line  " + std::to_string(i) + " \t");
    expected += "line " + std::to_string(i) + "\r\n";
    if (i % 1000 == 999) {
      body.insert(body.end(), 3, "");
      if (i != 29999) expected += "\r\n\r\n\r\n";
    }
  }
  const TqmStrings lines = Message(body);
  std::string streamed;
  int pieces = 0;
  // A limit of -1 means no cut. Requiring more than one piece proves that the body crossed a chunk
  // boundary while held-back empty lines were still emitted in order.
  kRelaxed.WriteBody(lines, TqmDkimCanonicalizer::BodyStart(lines), -1,
                     [&](std::string_view piece) {
                       streamed += piece;
                       ++pieces;
                     });
  EXPECT_EQ(streamed, expected);
  EXPECT_GT(pieces, 1);
}

// The whole-text reading of a relaxed body (runs of blanks found sixteen
// characters at a time, with a window of lookahead) against the rule applied
// line by line, over bodies made to hit its edges: runs cut by the window,
// runs longer than it, lone CRs, TABs and trailing blanks.
TEST(DkimBodyCanonicalization, RelaxedWholeTextMatchesLineByLine) {
  // A linear congruential generator with a fixed seed makes every round reproducible; it returns
  // bits 16 and up, reduced modulo range, so next(10) picks one of the ten pieces.
  uint32_t state = 7;
  auto next = [&state](uint32_t range) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % range;
  };
  // The 40-blank and 17-TAB runs are longer than the sixteen-character window, and "\r" and "x\ry"
  // put lone CRs inside and between runs of blanks.
  const std::string pieces[] = {"a",
                                "word",
                                "  ",
                                " ",
                                "\t",
                                " \t ",
                                "\r",
                                "x\ry",
                                std::string(40, ' '),
                                std::string(17, '\t')};
  for (int round = 0; round < 200; ++round) {
    TqmStrings body;
    const uint32_t lineCount = 1 + next(12);
    for (uint32_t i = 0; i < lineCount; ++i) {
      std::string line;
      const uint32_t count = next(14);
      for (uint32_t k = 0; k < count; ++k) line += pieces[next(10)];
      body.push_back(line);
    }
    std::string expected;
    // keep marks the end of the last line that is still non-empty after canonicalization; resizing
    // to it drops trailing empty lines. For lines "a" and "  " this gives "a\r\n\r\n" cut to
    // "a\r\n". If every line is blank, keep stays 0 and nothing is expected.
    size_t keep = 0;
    for (const std::string& line : body) {
      expected += kRelaxed.CanonicalizeBodyLine(line) + "\r\n";
      if (!kRelaxed.CanonicalizeBodyLine(line).empty()) keep = expected.size();
    }
    expected.resize(keep);
    const TqmStrings lines = Message(body);
    // Each body is written once whole and once cut at 37 bytes; substr returns the whole text when
    // it is shorter than 37, so short bodies need no special case.
    for (const int64_t limit : {int64_t{-1}, int64_t{37}}) {
      std::string written;
      const TqmMessageSource source(lines);
      kRelaxed.WriteBody(source, TqmDkimCanonicalizer::BodyStart(source), limit,
                         [&](std::string_view piece) { written += piece; });
      EXPECT_EQ(written, limit < 0 ? expected : expected.substr(0, static_cast<size_t>(limit)))
          << "round " << round;
    }
  }
}

TEST(DkimBodyCanonicalization, LimitCutsTheCanonicalText) {
  // 20000 lines of ten digits are 240000 bytes under simple. Limit 0 gives nothing, 10 cuts inside
  // the first line, 100001 cuts mid-line deep in the text, and 2^40 lies past the end, where
  // substr yields the whole text.
  TqmStrings body(20000, "0123456789");
  const TqmStrings lines = Message(body);
  const std::string whole = kSimple.CanonicalizeBody(lines);
  for (int64_t limit : {int64_t{0}, int64_t{10}, int64_t{100001}, int64_t{1} << 40}) {
    std::string cut;
    kSimple.WriteBody(lines, TqmDkimCanonicalizer::BodyStart(lines), limit,
                      [&](std::string_view piece) { cut += piece; });
    EXPECT_EQ(cut, whole.substr(0, static_cast<size_t>(limit))) << "limit " << limit;
  }
}

struct HeaderCase {
  const char* name;
  TqmStrings lines;
  TqmStrings names;
  std::string simple;
  std::string relaxed;
};

class DkimHeaderCanonicalization : public testing::TestWithParam<HeaderCase> {};

TEST_P(DkimHeaderCanonicalization, MatchesBothAlgorithms) {
  EXPECT_EQ(kSimple.CanonicalizeHeaders(GetParam().lines, GetParam().names), GetParam().simple);
  EXPECT_EQ(kRelaxed.CanonicalizeHeaders(GetParam().lines, GetParam().names), GetParam().relaxed);
}

// Relaxed lowercases the name, unfolds continuation lines, turns runs of blanks and TABs into one
// space and drops them around the value. Simple keeps the field's lines as written, joined by CR
// LF. Names match regardless of case, and lines after the first empty line are body, so "To: b"
// there yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DkimHeaderCanonicalization,
    testing::Values(
        HeaderCase{"InnerBlanks",
                   {"Subject: Hello  World", ""},
                   {"Subject"},
                   "Subject: Hello  World\r\n",
                   "subject:Hello World\r\n"},
        HeaderCase{"FoldedValue",
                   {"To: ann,", "\tbob  ", "Subject: x", ""},
                   {"to"},
                   "To: ann,\r\n\tbob  \r\n",
                   "to:ann, bob\r\n"},
        HeaderCase{"BlanksAroundValue",
                   {"X-A:  \t v  w \t", ""},
                   {"x-a"},
                   "X-A:  \t v  w \t\r\n",
                   "x-a:v w\r\n"},
        // Repeated names take the fields bottom-up; extra names add nothing.
        HeaderCase{"RepeatedFromBottomUp",
                   {"From: top", "To: t", "From: bottom", ""},
                   {"From", "From", "From"},
                   "From: bottom\r\nFrom: top\r\n",
                   "from:bottom\r\nfrom:top\r\n"},
        HeaderCase{
            "MissingNameAddsNothing", {"From: a", ""}, {"Cc", "from"}, "From: a\r\n", "from:a\r\n"},
        HeaderCase{"ControlCharactersAreNoBlanks",
                   {"X-A: \f v\rw \f ", ""},
                   {"x-a"},
                   "X-A: \f v\rw \f \r\n",
                   "x-a:\f v\rw \f\r\n"},
        HeaderCase{"BodyLinesAreNoFields", {"From: a", "", "To: b"}, {"To"}, "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(DkimHeaderCanonicalization, NameWithBlankBeforeColon) {
  TqmStrings lines{"Subject :x", ""};
  TqmDkimHeaderFieldList list;
  list.Parse(0, &lines);
  EXPECT_EQ(kRelaxed.CanonicalizeField(list, 0), "subject:x\r\n");
  EXPECT_EQ(kSimple.CanonicalizeField(list, 0), "Subject :x\r\n");
  // The indexed name keeps its blank, so the name alone does not find it.
  EXPECT_EQ(kRelaxed.CanonicalizeHeader(lines, "Subject"), "");
}

}  // namespace
}  // namespace qm
