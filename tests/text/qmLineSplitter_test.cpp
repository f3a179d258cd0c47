/*
 * Runs SplitLines over a table of texts, one row per rule, chosen so that each rule splits
 * differently from the others. It also checks that ForEachLine passes only lines that have a break
 * after them. Its return value counts the bytes up to and including the last break, and an unended
 * tail is left for the caller.
 */
#include "text/qmLineSplitter.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// One table row: a label for SCOPED_TRACE, the rule under test, the input, and the exact lines
// expected.
struct SplitCase {
  const char* name;
  TqmLineRule rule;
  std::string_view text;
  TqmStrings lines;
};

// Each rule against the texts that tell the rules apart.
const SplitCase kSplitCases[] = {
    {"text: every kind of break", lrTextLines, "a\r\nb\nc\rd", {"a", "b", "c", "d"}},
    {"text: final break adds nothing", lrTextLines, "a\r\n", {"a"}},
    {"text: empty lines inside stay", lrTextLines, "a\n\n\rb", {"a", "", "", "b"}},
    {"text: empty text", lrTextLines, "", {}},
    {"text: NUL is text", lrTextLines, std::string_view("a\0b", 3), {std::string("a\0b", 3)}},
    {"stream: NUL ends a line", lrStreamText, std::string_view("a\0b", 3), {"a", "b"}},
    {"file: CR before LF dropped", lrFileLines, "a\r\nb\n", {"a", "b"}},
    {"file: lone CR is text", lrFileLines, "a\rb\n", {"a\rb"}},
    {"file: CR CR LF keeps one CR", lrFileLines, "a\r\r\n", {"a\r"}},
    {"file: no final break", lrFileLines, "a\nb", {"a", "b"}},
    {"pieces: only CR LF breaks", lrCrLfPieces, "a\nb\r\nc", {"a\nb", "c"}},
    {"pieces: final break adds an empty piece", lrCrLfPieces, "a\r\n", {"a", ""}},
    {"pieces: empty text is one piece", lrCrLfPieces, "", {""}},
    {"field: final break adds an empty line", lrFieldLines, "a\rb\r", {"a", "b", ""}},
};

TEST(LineSplitter, SplitsByNamedRule) {
  for (const SplitCase& c : kSplitCases) {
    // Tags any failure inside this iteration with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitLines(c.text, c.rule), c.lines);
  }
}

TEST(LineSplitter, ForEachLineLeavesTheUnendedRest) {
  TqmStrings lines;
  const auto collect = [&lines](std::string_view line) { lines.emplace_back(line); };
  // Only "a" reaches collect. The return is 3, the length of "a\r\n", so the unended "b" is not
  // handed over. Below, "c\n" gives 2 in the same way.
  EXPECT_EQ(ForEachLine("a\r\nb", TqmLineBreaks::lbCrOrLf, collect), 3u);
  EXPECT_EQ(ForEachLine("c\n", TqmLineBreaks::lbLf, collect), 2u);
  EXPECT_EQ(lines, (TqmStrings{"a", "c"}));
}

}  // namespace
}  // namespace qm
