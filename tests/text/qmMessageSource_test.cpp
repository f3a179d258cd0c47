#include "text/qmMessageSource.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// A text fed in two blocks, cut at every position, reads as fed in one:
// lines and CR LF pairs cut between blocks join up.
TEST(MessageSource, BlocksCutAnywhereReadAsOneText) {
  const std::string texts[] = {"A: 1\r\n\r\nbody\r\nline\r\n", "A: 1\n\nx\ry\n\nlast",
                               "\r\n\r\r\n\n", "a\r"};
  for (const TqmLineRule rule : {lrFileLines, lrTextLines, lrCrLfPieces}) {
    for (const std::string& text : texts) {
      const TqmMessageSource whole(text, rule);
      EXPECT_EQ(whole.ToStrings(), SplitLines(text, rule)) << text;
      for (size_t cut = 0; cut <= text.size(); ++cut) {
        TqmMessageSource source;
        source.Clear(rule);
        source.AppendBytes(std::string_view(text).substr(0, cut));
        source.AppendBytes(std::string_view(text).substr(cut));
        source.EndBytes();
        EXPECT_EQ(source.ToStrings(), whole.ToStrings()) << "cut at " << cut << " of " << text;
      }
    }
  }
}

// Every line is held followed by CR LF, whatever end it came with, so runs
// of lines read as wire-form text.
TEST(MessageSource, HoldsLinesInWireForm) {
  const TqmMessageSource source("From: a\n\nbody\nend", lrFileLines);
  ASSERT_EQ(source.LineCount(), 4u);
  EXPECT_EQ(source[2], "body");
  EXPECT_EQ(source.Text(), "From: a\r\n\r\nbody\r\nend\r\n");
  EXPECT_EQ(source.Lines(2, 4), "body\r\nend\r\n");
  EXPECT_EQ(source.Lines(1, 1), "");
  EXPECT_EQ(source.LineOffset(2), 11u);
  EXPECT_FALSE(source.LinesHoldCrLf());
}

TEST(MessageSource, LinesAddedWholeKeepTheirBytes) {
  const TqmStrings lines{"A: 1", "", "x\r\ny", "\r", ""};
  TqmMessageSource source(lines);
  EXPECT_TRUE(source == lines);
  EXPECT_TRUE(source.LinesHoldCrLf());
  // Clear makes the source ready for the next message.
  source.Clear();
  EXPECT_TRUE(source.empty());
  EXPECT_FALSE(source.LinesHoldCrLf());
  source.AppendLine("B: 2");
  EXPECT_EQ(source.ToStrings(), TqmStrings{"B: 2"});
}

}  // namespace
}  // namespace qm
