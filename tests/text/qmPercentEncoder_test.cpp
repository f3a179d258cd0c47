/*
 * Tests TqmPercentEncoder. EncodeBytes escapes control and 8-bit bytes, plus any characters from
 * the unsafe set. With preserve-escapes on, well-formed "%XX" escapes are kept, and any other "%"
 * is escaped. DecodeToBytes is checked on escapes that are malformed, cut short, or followed by a
 * zero byte. EncodeString and DecodeString convert through a named charset.
 */
#include "text/qmPercentEncoder.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

std::string Encode(const TqmPercentEncoder& encoder, std::string_view text) {
  // Views the text's bytes as uint8_t for EncodeBytes, without copying them.
  return encoder.EncodeBytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string Decode(const TqmPercentEncoder& encoder, std::string_view text) {
  // Turns the decoded byte array into a string so it can be compared with string literals.
  const TqmByteArray bytes = encoder.DecodeToBytes(text);
  return std::string(bytes.begin(), bytes.end());
}

TEST(PercentEncoder, Encoding) {
  struct Case {
    const char* name;
    bool preserveEscapes;
    const char* unsafeChars;
    std::string input;
    std::string output;
  } cases[] = {
      {"blank, percent and letters pass", false, "", "a b%c", "a b%c"},
      {"control and 8-bit bytes", false, "", "\n\xE9\x7F", "%0A%E9%7F"},
      {"extra unsafe characters", false, " ?", "a b?", "a%20b%3F"},
      {"escapes kept when preserved", true, "%", "%41%4G", "%41%254G"},
      {"escapes escaped otherwise", false, "%", "%41", "%2541"},
      {"escape cut at the end is not one", true, "%", "%4", "%254"},
  };
  // A new encoder per case, so settings from one case do not leak into the next.
  for (const auto& c : cases) {
    TqmPercentEncoder encoder;
    encoder.SetPreserveEscapes(c.preserveEscapes);
    encoder.SetUnsafeChars(c.unsafeChars);
    EXPECT_EQ(Encode(encoder, c.input), c.output) << c.name;
  }
}

TEST(PercentEncoder, Decoding) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  } cases[] = {
      {"either case", "%e9%E9", "\xE9\xE9"},
      {"not hex stays", "%G1", "%G1"},
      {"hex digit before a non-hex one is dropped", "%4G", "%G"},
      {"cut tail is lost", "ab%4", "ab"},
      {"lone percent at the end is lost", "ab%", "ab"},
      {"zero character ends the text", std::string("a%41\0b", 6), "aA"},
  };
  TqmPercentEncoder encoder;
  // One encoder serves every case, because decoding here uses no settings.
  for (const auto& c : cases) EXPECT_EQ(Decode(encoder, c.input), c.output) << c.name;
}

TEST(PercentEncoder, TextFormsUseTheCharset) {
  TqmPercentEncoder encoder;
  // The UTF-8 "é" becomes one byte in the charset, which is then escaped. DecodeString reverses
  // this, and empty input gives empty output.
  EXPECT_EQ(encoder.EncodeString("caf\xC3\xA9", "iso-8859-1"), "caf%E9");
  EXPECT_EQ(encoder.DecodeString("caf%E9", "iso-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(encoder.EncodeString("", "utf-8"), "");
}

}  // namespace
}  // namespace qm
