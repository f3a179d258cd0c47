/*
 * Checks that TqmIdnTranslator encodes labels and whole domain names. Each sample label is turned
 * from UTF-16 into UTF-8 and must encode to its punycode form. The form gets an "xn--" prefix
 * unless the label is all ASCII, in which case it comes back as it was. Domains are encoded one
 * dot-separated label at a time, and an input whose delta does not fit 31 bits must raise
 * EqmIdnError.
 */
#include "text/qmIdnTranslator.h"

#include <gtest/gtest.h>

#include "text/qmTranslator.h"

namespace qm {
namespace {

// The encoder takes UTF-8 bytes, so every UTF-16 literal below passes through this before it is
// encoded or tested for ASCII.
std::string Utf8(std::u16string_view text) { return TqmTranslator::WideToUtf8(text); }

// The sample strings of RFC 3492, section 7.1.
TEST(IdnTranslator, Rfc3492Samples) {
  struct Case {
    const char* name;
    std::u16string label;
    std::string punycode;
  } cases[] = {
      {"Arabic",
       u"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
       u"\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {"Chinese simplified", u"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587",
       "ihqwcrb4cv8a8dqg056pqjye"},
      {"Chinese traditional", u"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587",
       "ihqwctvzc91f659drss3x8bo0yb"},
      {"Czech", u"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
      {"Hebrew",
       u"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1"
       u"\u05E8\u05D9\u05DD\u05E2\u05D1\u05E8\u05D9\u05EA",
       "4dbcagdahymbxekheh6e0a7fei0b"},
      {"Russian",
       u"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433"
       u"\u043E\u0432\u043E\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
       "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
      {"3nen B gumi", u"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {"with SUPER MONKEYS", u"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS",
       "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
      {"Hello Another Way", u"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
       "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
      {"hitotsu yane 2",
       u"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B"
       u"2",
       "2-u9tlzr9756bt3uc0v"},
      {"Maji de Koi",
       u"Maji\u3067Koi\u3059\u308B"
       u"5\u79D2\u524D",
       "MajiKoi5-783gue6qz075azm5e"},
      {"pafii de runba",
       u"\u30D1\u30D5\u30A3\u30FC"
       u"de\u30EB\u30F3\u30D0",
       "de-jg4avhby1noc0d"},
      {"sono supiido de", u"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
      {"all ASCII stays bare", u"-> $1.00 <-", "-> $1.00 <-"},
  };
  for (const auto& c : cases) {
    // IsAsciiText decides which form is expected. For the last case, which is all ASCII, the
    // punycode column holds the input itself, and no prefix is added.
    const std::string expected =
        TqmIdnTranslator::IsAsciiText(Utf8(c.label)) ? c.punycode : "xn--" + c.punycode;
    // c.name labels the failure, since one loop covers every sample.
    EXPECT_EQ(TqmIdnTranslator::EncodeLabel(Utf8(c.label)), expected) << c.name;
  }
}

TEST(IdnTranslator, Domains) {
  struct Case {
    const char* name;
    std::string domain;
    std::string ascii;
  } cases[] = {
      {"one label translated", Utf8(u"b\u00FCcher.example"), "xn--bcher-kva.example"},
      {"ASCII untouched", "mail.Example.COM", "mail.Example.COM"},
      {"empty labels and trailing dot stay", Utf8(u"a..\u00FC."), "a..xn--tda."},
      {"control characters dropped",
       "ex\x01"
       "ample.org",
       "ex.ample.org"},
      {"empty name", "", ""},
  };
  // The cases show that empty labels and a trailing dot are kept as they are. The control byte
  // 0x01 is dropped, not encoded, which joins its neighbours. An empty name yields an empty
  // result.
  for (const auto& c : cases)
    EXPECT_EQ(TqmIdnTranslator::EncodeDomain(c.domain), c.ascii) << c.name;
}

TEST(IdnTranslator, DeltaBeyond31BitsRaises) {
  // The label is 2000 basic characters and then the highest code point. The first delta is about
  // (1114111 − 128) × 2001 ≈ 2.23 billion, which is past 2^31 − 1 ≈ 2.15 billion.
  const std::string label = std::string(2000, 'a') + Utf8(u"\U0010FFFF");
  try {
    TqmIdnTranslator::EncodeLabel(label);
    // Reached only if EncodeLabel returns. An exception of any other type also escapes and fails
    // the test.
    FAIL() << "no error";
  } catch (const EqmIdnError& e) {
    // The message is compared byte for byte.
    EXPECT_STREQ(e.what(), "Input value needs wider integers to translate");
  }
}

}  // namespace
}  // namespace qm
