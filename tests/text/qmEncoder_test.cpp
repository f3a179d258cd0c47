/*
 * Exercises TqmEncoder through small helpers. Convert wraps the input in a read-only stream, runs
 * Encode or Decode into a memory stream and returns what was written. EncodeWith and DecodeWith
 * build a fresh encoder for each call. The tests pin down how each method rounds or clamps the
 * requested line width, the exact output shapes of Base64, quoted-printable and UU encoding, and
 * how tolerant decoding is. They also cover round trips with tiny read blocks, preferred-encoding
 * detection, progress events and the byte and string convenience forms.
 */
#include "text/qmEncoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>

namespace qm {
namespace {

using M = TqmEncodeMethod;

// The caller's encoder settings apply unchanged; only the direction comes from the flag, so one
// configured encoder can encode and then decode its own output.
std::string Convert(TqmEncoder& encoder, std::string_view input, bool encode) {
  TqmReadOnlyStream source(input);
  TqmMemoryStream destination;
  if (encode)
    encoder.Encode(source, destination);
  else
    encoder.Decode(source, destination);
  return destination.TakeData();
}

// Width defaults to 76, the value the Base64 and quoted-printable expectations below are written
// for.
std::string EncodeWith(M method, std::string_view input, int charsPerLine = 76) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(method);
  encoder.SetCharsPerLine(charsPerLine);
  return Convert(encoder, input, true);
}

std::string DecodeWith(M method, std::string_view input) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(method);
  return Convert(encoder, input, false);
}

// Splits only on CR LF pairs, so a lone LF stays inside a line; "ab\r\nc" gives {2, 1}, a trailing
// CR LF adds a final 0 and an empty string gives {0}.
std::vector<size_t> LineLengths(const std::string& text) {
  std::vector<size_t> lengths;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find("\r\n", start);
    lengths.push_back((end == std::string::npos ? text.size() : end) - start);
    if (end == std::string::npos) return lengths;
    start = end + 2;
  }
}

// Deterministic for a given seed, so a failing round-trip case can be reproduced; only the low 8
// bits of each draw are kept, covering every byte value.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// For Base64 the table expects rounding to the nearest multiple of 4 with ties going up (66 to 68,
// 65 to 64), a floor of 64 and 1001 to 1000. Quoted-printable stays within 4 to 132 and UU within
// 3 to 132. cmNone maps 0 to 76, while cm8Bit passes 300 through unchanged.
TEST(Encoder, EffectiveCharsPerLine) {
  struct Case {
    M method;
    int requested;
    int effective;
  } cases[] = {
      {M::cmBase64, 0, 64},
      {M::cmBase64, 63, 64},
      {M::cmBase64, 65, 64},
      {M::cmBase64, 66, 68},
      {M::cmBase64, 69, 72},
      {M::cmBase64, 70, 72},
      {M::cmBase64, 73, 72},
      {M::cmBase64, 74, 76},
      {M::cmBase64, 76, 76},
      {M::cmBase64, 77, 80},
      {M::cmBase64, 81, 80},
      {M::cmBase64, 84, 84},
      {M::cmBase64, 100, 100},
      {M::cmBase64, 1001, 1000},
      {M::cmQuotedPrintable, -5, 4},
      {M::cmQuotedPrintable, 500, 132},
      {M::cmUUEncode, 1, 3},
      {M::cmUUEncode, 200, 132},
      {M::cmNone, 0, 76},
      {M::cm8Bit, 300, 300},
  };
  for (const auto& c : cases) {
    TqmEncoder encoder;
    encoder.SetEncodeMethod(c.method);
    encoder.SetCharsPerLine(c.requested);
    EXPECT_EQ(encoder.GetEffectiveCharsPerLine(), c.effective)
        << "method " << static_cast<int>(c.method) << ", width " << c.requested;
  }
}

// Each Base64 line carries width/4*3 bytes. Width 70 becomes 72, so 54 bytes go on a line and 150
// bytes split as 54+54+42, or 72+72+56 characters. Width 100 takes 75 bytes per line, so the final
// 10 bytes become 16 characters.
TEST(Base64, LineWidths) {
  struct Case {
    const char* name;
    int charsPerLine;
    size_t bytes;
    std::vector<size_t> lines;
  } cases[] = {
      {"57 bytes fill one line", 76, 57, {76}},
      {"58 bytes spill four characters", 76, 58, {76, 4}},
      {"width 70 gives 72", 70, 150, {72, 72, 56}},
      {"width 100 stays 100", 100, 160, {100, 100, 16}},
  };
  for (const auto& c : cases) {
    const std::string encoded = EncodeWith(M::cmBase64, std::string(c.bytes, 'x'), c.charsPerLine);
    EXPECT_EQ(LineLengths(encoded), c.lines) << c.name;
    // No line break follows the last line, whether it is full or short.
    EXPECT_FALSE(encoded.ends_with("\r\n")) << c.name;
  }
  // The 58th byte sits alone in its group and is padded with two '=' characters.
  EXPECT_TRUE(EncodeWith(M::cmBase64, std::string(58, 'x')).ends_with("eA=="));

  // Large inputs are read in blocks; lines must not notice the seams.
  const auto lengths = LineLengths(EncodeWith(M::cmBase64, std::string(200000, 'x')));
  ASSERT_EQ(lengths.size(), 200000u / 57 + 1);
  EXPECT_EQ(std::count(lengths.begin(), lengths.end(), 76u), 200000 / 57);
  // 200000 = 3508*57 + 44, so 3508 full lines are followed by one of 4*((44+2)/3) = 60 characters;
  // the +2 rounds a partial group of bytes up to a full 4-character group.
  EXPECT_EQ(lengths.back(), 4u * ((200000 % 57 + 2) / 3));
}

TEST(Base64, KnownValuesBothWays) {
  const std::pair<const char*, const char*> cases[] = {
      {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(EncodeWith(M::cmBase64, plain), encoded) << plain;
    EXPECT_EQ(DecodeWith(M::cmBase64, encoded), plain) << plain;
  }
  // The static form returns the text directly and adds no line breaks.
  EXPECT_EQ(TqmEncoder::EncodeBytesNoCrlf({1, 2, 3}, M::cmBase64), "AQID");
}

TEST(Base64, DecodingSkipsBreaksBlanksAndPadsAnywhere) {
  // CR, LF, blanks and '=' are dropped wherever they appear, leaving "Zm9vYmFy".
  EXPECT_EQ(DecodeWith(M::cmBase64, "Zm9v\r\nYm = F\ny"), "foobar");
  EXPECT_EQ(DecodeWith(M::cmBase64, "Zm9vYg"), "foob");  // pads are optional
}

// No method is set, so the default decodes these inputs as Base64, as the expected outputs show. A
// tab is not among the characters that are skipped. epStop throws, while epContinue ends quietly
// and keeps the bytes decoded before the bad character. With batch size 3 the partial group "Ym"
// read before '*' is still flushed as "b".
TEST(Base64, BadCharacters) {
  struct Case {
    const char* name;
    TqmEncodeErrorProcessing mode;
    int batchSize;
    const char* input;
    bool raises;
    const char* kept;
  } cases[] = {
      {"tab stops", TqmEncodeErrorProcessing::epStop, 8192, "Zm9v\tYmFy", true, ""},
      {"tab ends quietly", TqmEncodeErrorProcessing::epContinue, 8192, "Zm9v\tYmFy", false, "foo"},
      {"later block keeps earlier ones", TqmEncodeErrorProcessing::epContinue, 3, "Zm9vYm*Fy",
       false, "foob"},
      {"bad in a later block raises", TqmEncodeErrorProcessing::epStop, 3, "Zm9vYmF!", true, ""},
  };
  for (const auto& c : cases) {
    TqmEncoder encoder;
    encoder.SetErrorProcessing(c.mode);
    encoder.SetBatchSize(c.batchSize);
    if (c.raises) {
      try {
        Convert(encoder, c.input, false);
        // Reached only when Convert returns normally, which for these cases counts as a failure.
        ADD_FAILURE() << c.name << ": no error";
      } catch (const EqmEncoderError& e) {
        EXPECT_EQ(e.ErrorCode(), -2) << c.name;
        EXPECT_STREQ(e.what(), "Wrong symbols in source stream.") << c.name;
      }
    } else {
      EXPECT_EQ(Convert(encoder, c.input, false), c.kept) << c.name;
    }
  }
}

// Covers 5 methods, 5 widths and 11 sizes. Sizes 56 to 58 and 63 to 64 sit on Base64 line edges at
// common widths, and 1 to 3 sit on group edges. The encoder is reused for the no-CRLF pass, so
// that pass keeps the method and width of the first.
TEST(Encoder, RoundTripsEveryMethodAcrossSizesAndWidths) {
  for (M method : {M::cmBase64, M::cmQuotedPrintable, M::cmUUEncode, M::cmNone, M::cm8Bit}) {
    for (int width : {3, 64, 76, 132, 1000}) {
      for (size_t size : {1u, 2u, 3u, 56u, 57u, 58u, 63u, 64u, 200u, 5000u, 150001u}) {
        // The seed mixes size and width so that each combination sees different bytes.
        const std::string data = RandomBytes(size, static_cast<unsigned>(size * 7 + width));
        TqmEncoder encoder;
        encoder.SetEncodeMethod(method);
        encoder.SetCharsPerLine(width);
        encoder.SetBatchSize(7);  // group state must survive block borders
        const std::string encoded = Convert(encoder, data, true);
        EXPECT_EQ(Convert(encoder, encoded, false), data)
            << "method " << static_cast<int>(method) << ", width " << width << ", size " << size;
        encoder.SetSuppressCrlf(true);
        EXPECT_EQ(Convert(encoder, Convert(encoder, data, true), false), data)
            << "no CRLF: method " << static_cast<int>(method) << ", size " << size;
      }
    }
  }
}

// '=', tab and 8-bit bytes become =XX with upper-case hex. A trailing blank is kept as it is. CR
// LF passes as a hard break, but a lone CR or LF is escaped. In "\r\r\n" only the first CR is
// lone. At the default width of 76, 100 letters break after 71, and the soft break is '=' followed
// by CR LF.
TEST(QuotedPrintable, Encoding) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  } cases[] = {
      {"equals sign", "a=b", "a=3Db"},
      {"tab and 8-bit", "\t\xE9", "=09=E9"},
      {"trailing blank stays", "end ", "end "},
      {"CR LF is a hard break", "a\r\nb", "a\r\nb"},
      {"lone LF and CR", "a\nb\rc\r", "a=0Ab=0Dc=0D"},
      {"CR before LF after a lone CR", "\r\r\n", "=0D\r\n"},
      {"100 letters break after 71", std::string(100, 'a'),
       std::string(71, 'a') + "=\r\n" + std::string(29, 'a')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncodeWith(M::cmQuotedPrintable, c.input), c.output) << c.name;
}

TEST(QuotedPrintable, NoSoftBreaksWhenSuppressed) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(M::cmQuotedPrintable);
  encoder.SetSuppressCrlf(true);
  // With CR LF suppressed, even 200 characters stay on one line with no soft breaks.
  EXPECT_EQ(Convert(encoder, std::string(200, 'a'), true), std::string(200, 'a'));
}

// Both hex cases are accepted. A '=' that is not followed by two hex digits is written literally,
// although "=4G" loses its 4. Lone CR or LF becomes CR LF. A '=' cut off by the end of a line is
// kept before a CR LF but dropped at the very end of the input.
TEST(QuotedPrintable, Decoding) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  } cases[] = {
      {"lower-case hex", "=3d=e9", "=\xE9"},
      {"not hex", "a=Gb", "a=Gb"},
      {"hex digit before a non-hex one is lost", "=4G", "=G"},
      {"soft break joins lines", "abc=\r\ndef", "abcdef"},
      {"soft break then an empty line", "abc=\r\n\r\ndef", "abc\r\ndef"},
      {"lone breaks become CR LF", "a\nb\rc", "a\r\nb\r\nc"},
      {"trailing blanks and breaks stay", "a  \r\n\r\n", "a  \r\n\r\n"},
      {"cut escape at the end of a line stays", "x=4\r\ny=", "x=4\r\ny"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecodeWith(M::cmQuotedPrintable, c.input), c.output) << c.name;
}

// Each line starts with a length character, and each 3 bytes become 4 characters, with zero bytes
// written as '`'. A short final chunk is followed by a '`' terminator line. A 57-byte input fills
// one line and is then followed by two '`'-only lines. With CR LF suppressed, everything,
// terminator included, ends up on one line.
TEST(UUEncode, Chunks) {
  struct Case {
    const char* name;
    std::string input;
    bool suppressCrlf;
    std::string output;
  } cases[] = {
      {"short chunk", "Cat", false, "#0V%T\r\n`\r\n"},
      {"exact multiple ends with an empty chunk", std::string(57, '\0'), false,
       "Y" + std::string(76, '`') + "\r\n`\r\n`\r\n"},
      {"one line without breaks", "Cat", true, "#0V%T`"},
  };
  for (const auto& c : cases) {
    TqmEncoder encoder;
    encoder.SetEncodeMethod(M::cmUUEncode);
    encoder.SetSuppressCrlf(c.suppressCrlf);
    EXPECT_EQ(Convert(encoder, c.input, true), c.output) << c.name;
  }
}

TEST(UUEncode, DecodingSkipsBeginAndStopsAtEmptyLine) {
  // The "begin" line is skipped and decoding stops at the '`' line, so "end" is never read; input
  // with no terminator also decodes.
  EXPECT_EQ(DecodeWith(M::cmUUEncode, "begin 644 cat.txt\n#0V%T\n`\nend\n"), "Cat");
  EXPECT_EQ(DecodeWith(M::cmUUEncode, "#0V%T"), "Cat");
  // Widths beyond 84 would need a length character above 63.
  const std::string data = RandomBytes(300, 1);
  const std::string encoded = EncodeWith(M::cmUUEncode, data, 132);
  // At width 132 a line holds 84 data characters, which carry 63 bytes, plus one length character.
  EXPECT_EQ(LineLengths(encoded)[0], 1u + 84u);
  EXPECT_EQ(DecodeWith(M::cmUUEncode, encoded), data);
}

// Detection starts at the stream's current position, and the position is restored afterwards, so
// two filler bytes sit in front. The expected results are as follows. 7-bit text with lines of at
// most 76 characters, including the exact-76 line in plain, needs no encoding. One 8-bit byte or
// one 77-character line leads to quoted-printable. NUL, TAB and, unless allowed, ESC lead to
// Base64. Two 8-bit bytes out of three lead to Base64, but two out of four stay quoted-printable.
TEST(Encoder, PreferredEncoding) {
  const std::string plain = "Hello world\r\n" + std::string(76, 'a') + "\r\nbye";
  struct Case {
    const char* name;
    std::string data;
    bool allowEsc;
    M expected;
  } cases[] = {
      {"7-bit short lines", plain, false, M::cmNone},
      {"one 8-bit byte", plain + "\xE9", false, M::cmQuotedPrintable},
      {"long line", std::string(77, 'a'), false, M::cmQuotedPrintable},
      {"long line before a break", std::string(77, 'a') + "\n", false, M::cmQuotedPrintable},
      {"NUL", plain + '\0', false, M::cmBase64},
      {"TAB", "a\tb", false, M::cmBase64},
      {"ESC not allowed",
       "a\x1B"
       "b",
       false, M::cmBase64},
      {"ESC allowed",
       "a\x1B"
       "b",
       true, M::cmNone},
      {"mostly 8-bit", "a\xE9\xE9", false, M::cmBase64},
      {"half 8-bit", "ab\xE9\xE9", false, M::cmQuotedPrintable},
  };
  for (const auto& c : cases) {
    TqmEncoder encoder;
    encoder.SetAllowESC(c.allowEsc);
    TqmMemoryStream stream("xx" + c.data);
    stream.SetPosition(2);
    EXPECT_EQ(encoder.GetPreferredEncoding(stream), c.expected) << c.name;
    EXPECT_EQ(stream.Position(), 2) << c.name;
  }
}

// Empty input produces empty output in both directions and no progress events. For 3000 bytes, the
// first event reports (0, 3000) and the last reports (3000, 3000).
TEST(Encoder, ProgressAndEmptyInput) {
  std::vector<std::pair<int64_t, int64_t>> events;
  TqmEncoder encoder;
  encoder.OnProgress = [&](TqmEncoder&, int64_t done, int64_t total) {
    events.emplace_back(done, total);
  };
  EXPECT_EQ(Convert(encoder, "", true), "");
  EXPECT_EQ(Convert(encoder, "", false), "");
  EXPECT_TRUE(events.empty());

  Convert(encoder, std::string(3000, 'x'), true);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), std::make_pair(int64_t{0}, int64_t{3000}));
  EXPECT_EQ(events.back(), std::make_pair(int64_t{3000}, int64_t{3000}));
}

TEST(Encoder, UnsupportedMethod) {
  TqmEncoder encoder;
  // The value 5 is cast into the enum; encoding with it is expected to throw with code -1.
  encoder.SetEncodeMethod(static_cast<M>(5));
  try {
    Convert(encoder, "x", true);
    FAIL() << "no error";
  } catch (const EqmEncoderError& e) {
    EXPECT_EQ(e.ErrorCode(), -1);
    EXPECT_STREQ(e.what(), "Unsupported format.");
  }
}

// The range is cut to the array: start 1 with count 100 yields "bcd", and start 9 yields nothing.
// cmNone copies the bytes unchanged.
TEST(Encoder, ByteRangesAreCutToTheArray) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(M::cmNone);
  const TqmByteArray bytes = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(encoder.Encode(bytes, 1, 100), "bcd");
  EXPECT_EQ(encoder.Encode(bytes, 9, 1), "");
  EXPECT_EQ(TqmEncoder::DecodeBytes("AQID", M::cmBase64), (TqmByteArray{1, 2, 3}));
}

// With a charset set, Encode first converts the UTF-8 text to that charset and DecodeToString
// converts back to UTF-8. The static DecodeString is given no charset and returns the decoded
// bytes, here UTF-8 "été".
TEST(Encoder, TextFormsGoThroughTheCharset) {
  TqmEncoder encoder;
  encoder.SetCharSet("iso-8859-1");
  EXPECT_EQ(encoder.Encode("\xC3\xA9t\xC3\xA9"), "6XTp");  // "été" as Latin-1 bytes
  EXPECT_EQ(encoder.DecodeToString("6XTp"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(TqmEncoder::DecodeString("w6l0w6k=", M::cmBase64), "\xC3\xA9t\xC3\xA9");
}

}  // namespace
}  // namespace qm
