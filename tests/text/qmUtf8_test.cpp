/*
 * Tests the strict UTF-8 helpers. DecodeUtf8 reads one character at an offset and reports its code
 * point, its length, whether it is valid, and whether the input ended inside it. IsValidUtf8,
 * SanitizeUtf8 and the UTF-32 and UTF-16 converters are checked against the same rules.
 */
#include "text/qmUtf8.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

struct DecodeCase {
  const char* name;
  std::string_view bytes;
  char32_t codePoint;
  // This is the count of bytes consumed. It is 1 for any invalid start, so decoding resumes at the
  // next byte, but it covers the whole cut tail when Truncated is set.
  size_t length;
  bool valid;
  bool truncated;
};

TEST(Utf8, DecodesStrictly) {
  const DecodeCase cases[] = {
      {"ASCII", "a", 'a', 1, true, false},
      {"two bytes", "\xC3\xA9", 0xE9, 2, true, false},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true, false},
      {"overlong two bytes", "\xC0\xAF", kReplacementChar, 1, false, false},
      {"overlong three bytes", "\xE0\x80\xAF", kReplacementChar, 1, false, false},
      {"surrogate", "\xED\xA0\x80", kReplacementChar, 1, false, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kReplacementChar, 1, false, false},
      {"stray continuation byte", "\x80", kReplacementChar, 1, false, false},
      {"cut short", "\xE2\x82", kReplacementChar, 2, false, true},
      {"bad second byte", "\xE2(", kReplacementChar, 1, false, false},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TqmUtf8Char decoded = DecodeUtf8(c.bytes, 0);
    EXPECT_EQ(decoded.CodePoint, c.codePoint);
    EXPECT_EQ(decoded.Length, c.length);
    EXPECT_EQ(decoded.Valid, c.valid);
    EXPECT_EQ(decoded.Truncated, c.truncated);
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid);
  }
}

TEST(Utf8, SanitizesAndConverts) {
  std::string out;
  // With true, 0xFF becomes U+FFFD, the cut tail "\xE2\x82" is left out, and 3 input bytes are
  // reported used ("a", 0xFF, "b").
  EXPECT_EQ(SanitizeUtf8("a\xFF"
                         "b\xE2\x82",
                         out, true),
            3u);
  EXPECT_EQ(out,
            "a\xEF\xBF\xBD"
            "b");
  out.clear();
  // With false, the cut tail becomes one U+FFFD instead.
  SanitizeUtf8("a\xE2\x82", out, false);
  EXPECT_EQ(out, "a\xEF\xBF\xBD");

  const std::string text = "x\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(Utf8ToCodePoints(text), (std::u32string{U'x', 0xE9, 0x1F600}));
  EXPECT_EQ(Utf8ToUtf16(text), (std::u16string{u'x', 0xE9, 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
  // A lone high surrogate becomes U+FFFD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'a'}),
            "\xEF\xBF\xBD"
            "a");
}

}  // namespace
}  // namespace qm
