#include "text/qmMessageSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qm {
namespace {

// A text fed in two blocks, cut at every position, reads as fed in one:
// lines and CR LF pairs cut between blocks join up, and the held text is
// every line followed by CR LF, lines that came with CR LF among others too.
TEST(MessageSource, BlocksCutAnywhereReadAsOneText) {
  const std::string texts[] = {"A: 1\r\n\r\nbody\r\nline\r\n", "A: 1\n\nx\ry\n\nlast",
                               "\r\n\r\r\n\n", "a\r", "a\r\nb\nc\r\n\r\nd\ne\r\r\nf"};
  for (const TqmLineRule rule : {lrFileLines, lrTextLines, lrWireLines, lrCrLfPieces}) {
    for (const std::string& text : texts) {
      const TqmMessageSource whole(text, rule);
      EXPECT_EQ(whole.ToStrings(), SplitLines(text, rule)) << text;
      std::string wireForm;
      for (const std::string& line : whole.ToStrings()) wireForm += line + "\r\n";
      EXPECT_EQ(whole.Text(), wireForm) << text;
      for (size_t cut = 0; cut <= text.size(); ++cut) {
        TqmMessageSource source;
        source.Clear(rule);
        source.AppendBytes(std::string_view(text).substr(0, cut));
        source.AppendBytes(std::string_view(text).substr(cut));
        source.EndBytes();
        EXPECT_EQ(source.ToStrings(), whole.ToStrings()) << "cut at " << cut << " of " << text;
        EXPECT_EQ(source.Text(), wireForm) << "cut at " << cut << " of " << text;
      }
    }
  }
}

// Blocks read in place (AppendRoom, AppendWritten) read as blocks handed
// over, cut anywhere and mixed with them: a CR LF cut between blocks, a CR
// held back by AppendBytes, and lines that need a CR added all join up.
TEST(MessageSource, BlocksReadInPlaceReadAsOneText) {
  const std::string texts[] = {"A: 1\r\n\r\nbody\r\nline\r\n",
                               "A: 1\n\nx\ry\n\nlast",
                               "\r\n\r\r\n\n",
                               "a\r",
                               "a\r\nb\nc\r\n\r\nd\ne\r\r\nf",
                               std::string(40, 'x') + "\r\n" + std::string(20, 'y') + "\n\r\nz"};
  const auto written = [](TqmMessageSource& source, std::string_view bytes) {
    char* room = source.AppendRoom(bytes.size() + 7);
    std::copy(bytes.begin(), bytes.end(), room);
    source.AppendWritten(bytes.size());
  };
  for (const TqmLineRule rule : {lrFileLines, lrTextLines, lrWireLines, lrCrLfPieces}) {
    for (const std::string& text : texts) {
      const TqmMessageSource whole(text, rule);
      for (size_t cut = 0; cut <= text.size(); ++cut) {
        const std::string_view head = std::string_view(text).substr(0, cut);
        const std::string_view tail = std::string_view(text).substr(cut);
        for (const bool headCopied : {false, true}) {
          TqmMessageSource source;
          source.Clear(rule);
          if (headCopied) {
            source.AppendBytes(head);
          } else {
            written(source, head);
          }
          written(source, tail);
          source.EndBytes();
          EXPECT_EQ(source.ToStrings(), whole.ToStrings()) << "cut at " << cut << " of " << text;
          EXPECT_EQ(source.Text(), whole.Text()) << "cut at " << cut << " of " << text;
        }
      }
    }
  }
}

// Lines that end in CR LF are indexed where the reader put them.
TEST(MessageSource, CrLfLinesReadInPlaceAreNotMoved) {
  TqmMessageSource source;
  source.Clear(lrFileLines);
  const std::string text = "A: 1\r\n\r\nbody\r\n";
  char* room = source.AppendRoom(text.size());
  std::copy(text.begin(), text.end(), room);
  source.AppendWritten(text.size());
  source.EndBytes();
  EXPECT_EQ(source.Text().data(), room);
  EXPECT_EQ(source.ToStrings(), (TqmStrings{"A: 1", "", "body"}));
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

// A view reads a run of the outer lines where they are, and a view of a
// view reads the same octets; changing a view leaves the outer source alone.
TEST(MessageSource, ViewsReadTheOuterLinesInPlace) {
  const TqmMessageSource outer("A: 1\n\n--b\nB: 2\n\nx\ny\n--b--\n", lrFileLines);
  const TqmMessageSource part = TqmMessageSource::View(outer, 3, 7);
  EXPECT_EQ(part.ToStrings(), (TqmStrings{"B: 2", "", "x", "y"}));
  EXPECT_EQ(part.Text(), "B: 2\r\n\r\nx\r\ny\r\n");
  EXPECT_EQ(part.Text().data(), outer.Lines(3, 3).data());
  EXPECT_EQ(part.LineOffset(2), 8u);

  const TqmMessageSource inner = TqmMessageSource::View(part, 2, 4);
  EXPECT_EQ(inner.Text(), "x\r\ny\r\n");
  EXPECT_EQ(inner.Text().data(), outer.Lines(5, 5).data());
  EXPECT_EQ(inner.LineOffset(1), 3u);
  EXPECT_TRUE(TqmMessageSource::View(inner, 1, 1).empty());

  TqmMessageSource changed = inner;
  changed.AppendLine("z");
  EXPECT_EQ(changed.ToStrings(), (TqmStrings{"x", "y", "z"}));
  EXPECT_EQ(outer.LineCount(), 8u);
  EXPECT_EQ(outer[7], "--b--");
}

}  // namespace
}  // namespace qm
