/*
 * Tests TqmTranslator, which turns bytes in a named charset into UTF-8 text and back.
 * BytesToString decodes, StringToByteString encodes and GetByteCount gives the encoded length.
 * DecodePrefix decodes only whole characters and appends them. Utf8ToWide and WideToUtf8 move
 * between UTF-8 and UTF-16. Round trips, aliases, names in either case, unknown names, bad input
 * and the zero byte are each checked.
 */
#include "text/qmTranslator.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// Both ends are included, so Range(0xC0, 0xFF) gives 64 bytes.
std::string Range(int from, int to) {
  std::string bytes;
  for (int b = from; b <= to; ++b) bytes += static_cast<char>(b);
  return bytes;
}

struct RoundTripCase {
  const char* name;
  std::string charSet;
  std::string bytes;  // every one a character of the charset
  std::string text;   // the first few of them as UTF-8
};

class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

// Only a prefix of the text is compared, but encoding the whole text must give back every byte. So
// each byte of the range must decode to a character that the charset encodes back to that byte.
TEST_P(RoundTripTest, BytesToTextAndBack) {
  const auto& c = GetParam();
  const std::string text = TqmTranslator::BytesToString(c.bytes, c.charSet);
  EXPECT_EQ(text.substr(0, c.text.size()), c.text);
  EXPECT_EQ(TqmTranslator::StringToByteString(text, c.charSet), c.bytes);
  EXPECT_EQ(TqmTranslator::GetByteCount(text, c.charSet), c.bytes.size());
}

// Alias names such as x-mac-cyrillic, ks_c_5601-1987 and x-sjis are accepted and round-trip. In
// "ShiftJisIsCp932" the byte 0x5C comes back as a backslash.
INSTANTIATE_TEST_SUITE_P(
    Charsets, RoundTripTest,
    testing::Values(RoundTripCase{"Koi8R", "koi8-r", Range(0xC0, 0xFF), "юаб"},
                    RoundTripCase{"Koi8RUpperCaseName", "KOI8-R", Range(0xC0, 0xC2), "юаб"},
                    RoundTripCase{"Iso8859_2", "ISO-8859-2", Range(0xA0, 0xFF), "\u00A0Ą˘Ł"},
                    RoundTripCase{"Windows1251", "windows-1251", Range(0xC0, 0xFF), "АБВ"},
                    RoundTripCase{"Utf8", "UTF-8", "a\xC3\xA9\xF0\x9F\x98\x80", "aé😀"},
                    RoundTripCase{"MacCyrillicAlias", "x-mac-cyrillic", Range(0x80, 0x82), "АБВ"},
                    RoundTripCase{"KoreanAlias", "ks_c_5601-1987", "\xC7\xD1", "한"},
                    RoundTripCase{"ShiftJisIsCp932", "Shift_JIS", "\\\x82\xA0", "\\あ"},
                    RoundTripCase{"SjisAlias", "x-sjis", "\x82\xA0", "あ"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TranslatorTest, TableNamesAllConvert) {
  for (const char* name :
       {"ISO-8859-1", "ISO-8859-2", "Windows-1250", "ibm866", "ISO-8859-5", "koi8-r", "koi8-u",
        "KOI8-WIN", "WIN-KOI8", "Windows-1251", "x-mac-cyrillic", "Latin1"}) {
    SCOPED_TRACE(name);
    // Each name in the list selects a one-byte table in which 0xE0 is a non-ASCII letter that
    // encodes back to 0xE0.
    const std::string text = TqmTranslator::BytesToString("A\xE0", name);
    EXPECT_EQ(text.size(), 3u);  // the letter at 0xE0 takes two UTF-8 bytes
    EXPECT_EQ(TqmTranslator::StringToByteString(text, name), "A\xE0");
  }
}

TEST(TranslatorTest, UnknownAndAsciiNamesPassBytesThrough) {
  const std::string bytes = "a\xC1\xFF\x80z";
  // The empty name and an unknown one act like US-ASCII: bytes copy through unchanged both ways,
  // so 0xC1 and 0xFF reach the text even though they are not valid UTF-8 there.
  for (const char* name : {"us-ascii", "US-ASCII", "", "x-no-such-charset"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TqmTranslator::BytesToString(bytes, name), bytes);
    EXPECT_EQ(TqmTranslator::StringToByteString(bytes, name), bytes);
    EXPECT_EQ(TqmTranslator::GetByteCount(bytes, name), bytes.size());
  }
}

struct InvalidCase {
  const char* name;
  std::string charSet;
  std::string bytes;
  std::string text;
};

class InvalidInputTest : public testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidInputTest, BecomesReplacementCharacter) {
  EXPECT_EQ(TqmTranslator::BytesToString(GetParam().bytes, GetParam().charSet), GetParam().text);
}

// A well-started but cut sequence gives one U+FFFD, as "\xE2\x82" before "x" does. Bytes that can
// never begin a valid sequence give one each, so an overlong pair gives two, an encoded surrogate
// three, and a value above U+10FFFF four.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidInputTest,
    testing::Values(InvalidCase{"LoneContinuation", "utf-8",
                                "a\x80"
                                "b",
                                "a\uFFFDb"},
                    InvalidCase{"LeadAtEnd", "utf-8", "a\xC3", "a\uFFFD"},
                    InvalidCase{"CutThreeByteSequence", "utf-8", "\xE2\x82x", "\uFFFDx"},
                    InvalidCase{"Overlong", "utf-8", "\xC0\xAF", "\uFFFD\uFFFD"},
                    InvalidCase{"EncodedSurrogate", "utf-8", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
                    InvalidCase{"AboveUnicode", "utf-8", "\xF4\x90\x80\x80",
                                "\uFFFD\uFFFD\uFFFD\uFFFD"},
                    InvalidCase{"UndefinedInWindows1251", "windows-1251",
                                "a\x98"
                                "b",
                                "a\uFFFDb"},
                    InvalidCase{"BadShiftJisTrail", "Shift_JIS", "\x82", "\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

// A character the charset lacks becomes one '?', and so does an invalid UTF-8 byte in the input
// text.
TEST(TranslatorTest, CharacterOutsideCharsetBecomesQuestionMark) {
  EXPECT_EQ(TqmTranslator::StringToByteString("a\u03A9b", "ISO-8859-1"), "a?b");
  EXPECT_EQ(TqmTranslator::StringToByteString("a\xFF"
                                              "b",
                                              "ISO-8859-1"),
            "a?b");
}

TEST(TranslatorTest, Iso2022JpEndsInAsciiShift) {
  const std::string bytes = TqmTranslator::StringToByteString("日本", "ISO-2022-JP");
  // The encoding ends with ESC ( B, the shift back to ASCII, and the lower-case name decodes it
  // back.
  EXPECT_EQ(bytes, "\x1B$BF|K\\\x1B(B");
  EXPECT_EQ(TqmTranslator::BytesToString(bytes, "iso-2022-jp"), "日本");
}

// Plain ASCII bytes are copied as they are only where the charset reads
// them so: in a shifting or wide charset the same bytes mean other text.
TEST(TranslatorTest, AsciiBytesAreTheirOwnTextOnlyWhereTheCharsetSaysSo) {
  const struct {
    const char* charset;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"iso-8859-1", "plain text, 100% ASCII~", "plain text, 100% ASCII~"},
      {"koi8-r", "plain", "plain"},
      {"UTF-7", "a+AOk-b", "a\u00E9b"},
      {"ISO-2022-JP", "\x1B$BF|K\\\x1B(B", "日本"},
      {"UTF-16LE", std::string("a\0b\0", 4), "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    // DecodePrefix appends to text, so text starts empty for each charset.
    std::string text;
    TqmTranslator::DecodePrefix(c.bytes, c.charset, text);
    EXPECT_EQ(text, c.text);
  }
}

TEST(TranslatorTest, ZeroByteEndsText) {
  // Decoding stops at the first zero byte.
  EXPECT_EQ(TqmTranslator::BytesToString(std::string("ab\0cd", 5), "utf-8"), "ab");
  const TqmByteArray bytes = {'x', 'a', 'b', 0, 'c'};
  // From offset 1 with up to 10 bytes, the zero at offset 3 still ends the text. A count of 1 or 0
  // limits the text first, and an offset past the end gives empty text.
  EXPECT_EQ(TqmTranslator::BytesToString(bytes, 1, "koi8-r", 10), "ab");
  EXPECT_EQ(TqmTranslator::BytesToString(bytes, 1, "", 1), "a");
  EXPECT_EQ(TqmTranslator::BytesToString(bytes, 1, "", 0), "");
  EXPECT_EQ(TqmTranslator::BytesToString(bytes, 9, "", 1), "");
}

TEST(TranslatorTest, DecodePrefixLeavesCutCharacter) {
  std::string text;
  // The return value is the count of bytes used. The UTF-8 lead byte 0xD0 without its continuation
  // is left for the next call, and so is the trailing Shift_JIS byte 0x82.
  EXPECT_EQ(TqmTranslator::DecodePrefix("a\xD0", "utf-8", text), 1u);
  EXPECT_EQ(text, "a");
  EXPECT_EQ(TqmTranslator::DecodePrefix("\x82\xA0\x82", "Shift_JIS", text), 2u);
  EXPECT_EQ(text, "aあ");
}

TEST(TranslatorTest, WideConversionKeepsCharactersOutsideBmp) {
  const std::string utf8 = "a\xF0\x9F\x98\x80\xC3\xA9";
  const std::u16string wide = TqmTranslator::Utf8ToWide(utf8);
  // A character outside the basic plane becomes a surrogate pair, and the pair converts back to
  // the same four UTF-8 bytes.
  EXPECT_EQ(wide, (std::u16string{u'a', 0xD83D, 0xDE00, 0xE9}));
  EXPECT_EQ(TqmTranslator::WideToUtf8(wide), utf8);
  // An unpaired high or low surrogate becomes one U+FFFD, and so does a cut UTF-8 sequence in the
  // other direction.
  EXPECT_EQ(TqmTranslator::WideToUtf8(std::u16string{0xD83D, u'x'}), "\uFFFDx");
  EXPECT_EQ(TqmTranslator::WideToUtf8(std::u16string{0xDE00}), "\uFFFD");
  EXPECT_EQ(TqmTranslator::Utf8ToWide("\xC3"), std::u16string{0xFFFD});
}

}  // namespace
}  // namespace qm
