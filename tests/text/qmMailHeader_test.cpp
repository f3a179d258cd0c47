/*
 * Exercises TqmMailHeaderFieldList. The tests cover decoding and encoding encoded words, folding
 * long values, reading field values and address lists, decoding parameter items (plain, extended
 * and numbered pieces), and adding items back into the header lines. A small Header fixture owns
 * the lines and parses them into the list. A last test pins TqmRfc2231HeaderEncoder's escape set
 * and its framing of charset and language.
 */
#include "text/qmMailHeader.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using M = TqmEncodeMethod;
using List = TqmMailHeaderFieldList;

// A header over lines the test owns.
struct Header {
  explicit Header(TqmStrings header, std::string charSet = "utf-8", int charsPerLine = 76,
                  M encoding = M::cmNone)
      : lines(std::move(header)), list(charSet, charsPerLine, encoding) {
    // This blank line ends the header. Later tests expect HeaderEnd to be its index, size() − 1.
    lines.emplace_back();
    list.Parse(0, &lines);
  }
  // AddEncodedFieldItem writes its output lines into this vector, so tests compare against it
  // directly.
  TqmStrings lines;
  TqmMailHeaderFieldList list;
};

// Concatenates count copies of piece. A count of zero or less gives an empty string.
std::string Repeat(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(EncodedWords, Decoding) {
  struct Case {
    const char* name;
    std::string charSet;
    std::string input;
    std::string output;
  } cases[] = {
      {"words join across blanks", "",
       "=?utf-8?Q?caf=C3=A9?= =?UTF-8?B?w6k=?=", "caf\xC3\xA9\xC3\xA9"},
      {"words join across a fold", "", "=?utf-8?Q?a?=\r\n =?utf-8?Q?b?=", "ab"},
      {"plain text after a word keeps its blank", "", "=?utf-8?Q?a?= b", "a b"},
      {"lower-case letters and underscores", "", "=?utf-8?q?a_b?= =?utf-8?b?Yw==?=", "a bc"},
      {"word charset converts", "", "=?iso-8859-1?Q?caf=E9?=", "caf\xC3\xA9"},
      {"two-letter encoding stays literal", "",
       "x =?utf-8?QQ?abc?= =?utf-8?Q?d?=", "x =?utf-8?QQ?abc?= =?utf-8?Q?d?="},
      {"unclosed word stays literal", "", "x =?utf-8?Q?abc", "x =?utf-8?Q?abc"},
      {"bad base64 stays literal", "", "=?utf-8?B?a!?= =?utf-8?Q?ok?=", "=?utf-8?B?a!?= ok"},
      {"raw 8-bit value read in the charset", "iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"raw UTF-8 value stays", "iso-8859-1", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"plain parts beside a word are not converted", "iso-8859-1", "=?utf-8?Q?a?= \xE9", "a \xE9"},
      {"a word inside an undecodable one still decodes", "",
       "=?utf-8?B?!=?utf-8?Q?ok?=", "=?utf-8?B?!ok"},
      // Each bad word used to be copied and searched up to the one "?=" at
      // the end: minutes at this size.
      {"many undecodable words stay literal", "",
       Repeat("=?utf-8?B?!", 50000) + "?=", Repeat("=?utf-8?B?!", 50000) + "?="},
  };
  // An empty charSet leaves raw bytes outside encoded words as they are. With "iso-8859-1", the
  // cases show raw 8-bit text read in that charset, while text that is already valid UTF-8, or
  // sits next to an encoded word, stays as it came.
  for (const auto& c : cases)
    EXPECT_EQ(List::DecodeEncodedWords(c.input, c.charSet), c.output) << c.name;
}

TEST(EncodedWords, Encoding) {
  struct Case {
    const char* name;
    std::string charSet;
    M method;
    std::string input;
    std::string output;
    M chosen;
  } cases[] = {
      {"Q replacements", "utf-8", M::cmQuotedPrintable, "a_b?c d",
       "=?utf-8?Q?a=5Fb=3Fc_d?=", M::cmQuotedPrintable},
      {"plain text needs no word", "utf-8", M::cmNone, "plain", "plain", M::cmNone},
      {"8-bit text chooses Q", "utf-8", M::cmNone, "caf\xC3\xA9",
       "=?utf-8?Q?caf=C3=A9?=", M::cmQuotedPrintable},
      {"B", "utf-8", M::cmBase64, "caf\xC3\xA9", "=?utf-8?B?Y2Fmw6k=?=", M::cmBase64},
      {"charset bytes", "iso-8859-1", M::cmQuotedPrintable, "caf\xC3\xA9",
       "=?iso-8859-1?Q?caf=E9?=", M::cmQuotedPrintable},
  };
  for (const auto& c : cases) {
    M method = c.method;
    // EncodeWord takes the method by reference and may change it. With cmNone, 8-bit text makes it
    // choose Q, and plain ASCII stays cmNone with no word built.
    EXPECT_EQ(List::EncodeWord(c.input, c.charSet, method), c.output) << c.name;
    EXPECT_EQ(method, c.chosen) << c.name;
  }
}

TEST(EncodedWords, LongValuesSplitIntoWordsThatDecodeBack) {
  std::string text;
  // Each round adds 10 bytes (2+1+2+1+3+1), so the text is 200 bytes. That is far wider than the
  // 40-character pieces below, so folding is forced.
  for (int i = 0; i < 20; ++i) text += "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC ";  // "été € "
  for (M method : {M::cmNone, M::cmQuotedPrintable, M::cmBase64}) {
    const std::string encoded = List::EncodeHeaderValue(text, "utf-8", 40, method);
    // A CR LF in the output proves the value was folded. Decoding with an empty charset must give
    // back the exact UTF-8 for every method.
    EXPECT_NE(encoded.find("\r\n"), std::string::npos);
    EXPECT_EQ(List::DecodeEncodedWords(encoded, ""), text) << static_cast<int>(method);
  }
  // Plain text that does not fit one piece goes into Q words.
  const std::string plain(100, 'a');
  // 100 ASCII bytes cannot fit one 40-wide piece, so even with cmNone and pure ASCII the value
  // goes into Q words.
  EXPECT_TRUE(
      List::EncodeHeaderValue(plain, "us-ascii", 40, M::cmNone).starts_with("=?us-ascii?Q?"));
}

TEST(MailHeader, FieldValuesAndAddresses) {
  // The tab line continues To. Cc has a quoted comma, an empty entry and a trailing comma.
  Header h({"Subject: hello  ", "From: =?utf-8?Q?J=C3=B6rg_M?= <j@example.de>",
            "To: =?utf-8?Q?Ann?= <a@example.com>", "\tBob <b@example.com>",
            "Cc: \"Doe, Jane\" <jane@example.com>, ,c@example.com,", "X-Other:   padded  "});
  // Field names match without regard to case. Subject keeps its trailing blanks, while X-Other
  // below is trimmed on both sides.
  EXPECT_EQ(h.list.GetFieldValue("subject"), "hello  ");
  EXPECT_EQ(h.list.GetFieldValue("x-other"), "padded");
  // The decoded display name has a blank, so it comes back wrapped in double quotes.
  EXPECT_EQ(h.list.GetDecodedEmailAddress("From"), "\"J\xC3\xB6rg M\" <j@example.de>");

  TqmEmailAddressList to;
  // The folded second line belongs to To, which gives two addresses.
  h.list.GetDecodedEmailAddressList("To", to);
  ASSERT_EQ(to.Count(), 2u);
  EXPECT_EQ(to[0].Name(), "Ann");
  EXPECT_EQ(to[1].Email(), "b@example.com");

  TqmEmailAddressList cc;
  // The comma inside the quotes does not split the name, and the empty entries add no address, so
  // the count is 2.
  h.list.GetDecodedEmailAddressList("Cc", cc);
  ASSERT_EQ(cc.Count(), 2u);
  EXPECT_EQ(cc[0].Name(), "Doe, Jane");
  EXPECT_EQ(cc[1].Email(), "c@example.com");
}

// Mended: a name with a special but no blank ("Doe,John") went out bare and
// read back as two addresses.
TEST(MailHeader, DisplayNamesWithSpecialsReadBackAsOneAddress) {
  // Each name holds one address special, a quote, a backslash, parentheses or a tab, without which
  // it could go out bare.
  const char* names[] = {"Doe,John",    "a@b",        "x;y",           "Dr.Who",
                         "<boss>",      "[team]",     "re:work",       "say \"hi\"",
                         "back\\slash", "\"quoted\"", "Smith (Sales)", "Tab\there"};
  for (const char* name : names) {
    const std::string full = TqmEmailAddressItem::GetCompleteEmailAddress(name, "a@example.com");
    // Every such name must be quoted.
    EXPECT_EQ(full.front(), '"') << full;
    Header h({"To: " + full + ", other@example.com"});
    TqmEmailAddressList to;
    h.list.GetDecodedEmailAddressList("To", to);
    // A second address follows, so a count of exactly 2 shows the name was not split at its
    // special.
    ASSERT_EQ(to.Count(), 2u) << full;
    EXPECT_EQ(to[0].Name(), name) << full;
    EXPECT_EQ(to[0].Email(), "a@example.com") << full;
  }
  // A non-ASCII name with no specials stays unquoted.
  EXPECT_EQ(TqmEmailAddressItem::GetCompleteEmailAddress("J\xC3\xB6rg", "j@example.de"),
            "J\xC3\xB6rg <j@example.de>");
}

TEST(MailHeader, DecodedFieldItems) {
  // A value cut into count pieces of one "a" each.
  auto pieces = [](int count) {
    // Only piece 0 carries the "utf-8''" prefix. Pieces 1 to count−1 each add one more "a".
    std::string text = "a; name*0*=utf-8''a";
    for (int k = 1; k < count; ++k) text += "; name*" + std::to_string(k) + "*=a";
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string item;
    std::string value;
  } cases[] = {
      {"encoded word in a plain item", "attachment; filename=\"=?utf-8?B?w6k=?=\"", "filename",
       "\xC3\xA9"},
      {"extended value", "attachment; filename*=utf-8''%E2%82%AC%20rates.pdf", "filename*",
       "\xE2\x82\xAC rates.pdf"},
      {"apostrophes inside an extended value", "attachment; filename*=utf-8'en'it's.txt",
       "filename*", "it's.txt"},
      {"extended value without apostrophes", "attachment; filename*=plain.txt", "filename*",
       "plain.txt"},
      {"numbered pieces with a charset", "a; filename*0*=iso-8859-1''caf%E9; filename*1*=%20x.txt",
       "filename*", "caf\xC3\xA9 x.txt"},
      {"character cut between pieces", "a; filename*0*=utf-8''caf%C3; filename*1*=%A9.txt",
       "filename*", "caf\xC3\xA9.txt"},
      {"plain continuation piece", "a; filename*0*=utf-8''x%20; filename*1=\"y.txt\"", "filename*",
       "x y.txt"},
      {"missing piece ends the value", "a; name*0*=utf-8''a; name*1*=b; name*3*=d", "name*", "ab"},
      {"pieces past the thousandth are not read", pieces(1200), "name*", std::string(1000, 'a')},
      // The pieces are gathered in one pass; these pin what that pass reads.
      {"pieces out of order", "a; name*2*=c; name*0*=utf-8''a; name*1*=b", "name*", "abc"},
      {"the first of two pieces of one number", "a; name*0*=utf-8''a; name*1*=b; NAME*1*=x",
       "name*", "ab"},
      {"a number with a leading zero is no piece", "a; name*0*=utf-8''a; name*01*=x", "name*", "a"},
      {"a piece name inside quotes is no item", "a; name*0=\"x; name*1=y\"", "name*",
       "x; name*1=y"},
      {"a longer name is not a piece", "a; name*0*=utf-8''a; filename*1*=x; name*1*=b", "name*",
       "ab"},
  };
  // GetDecodedFieldItem reads the text it is given, not the parsed header, so one fixture serves
  // every case. After each decode, ExtendedItemMode must still be false.
  Header h({"Content-Type: text/plain"});
  for (const auto& c : cases) {
    EXPECT_EQ(h.list.GetDecodedFieldItem(c.text, c.item), c.value) << c.name;
    EXPECT_FALSE(h.list.ExtendedItemMode()) << c.name;
  }
}

TEST(MailHeader, AddedItemsReadBack) {
  std::string longValue;
  for (int i = 0; i < 40; ++i) longValue += "\xC3\xA9";  // 40 x "é"
  struct Case {
    const char* name;
    std::string charSet;
    std::string item;
    std::string value;
    TqmStrings expectedLines;  // empty: only the read-back is checked
  } cases[] = {
      {"short extended item",
       "utf-8",
       "filename*",
       "caf\xC3\xA9.txt",
       {"Content-Disposition: attachment;", "\tfilename*=utf-8''caf%C3%A9.txt"}},
      {"extended item without charset",
       "",
       "filename*",
       "my file.txt",
       {"Content-Disposition: attachment;", "\tfilename*=my file.txt"}},
      {"encoded word item",
       "utf-8",
       "filename",
       "caf\xC3\xA9",
       {"Content-Disposition: attachment;", "\tfilename=\"=?utf-8?Q?caf=C3=A9?=\""}},
      {"percent, star and apostrophe escaped",
       "utf-8",
       "filename*",
       "100%41 it's*.txt",
       {"Content-Disposition: attachment;", "\tfilename*=utf-8''100%2541%20it%27s%2A.txt"}},
      {"double quote in a plain value goes in an encoded word",
       "utf-8",
       "filename",
       "say \"hi\".txt",
       {"Content-Disposition: attachment;", "\tfilename=\"=?utf-8?Q?say_=22hi=22.txt?=\""}},
      {"comma and double quote escaped",
       "utf-8",
       "filename*",
       "a,\"b\".txt",
       {"Content-Disposition: attachment;", "\tfilename*=utf-8''a%2C%22b%22.txt"}},
      {"long extended item in numbered pieces", "utf-8", "filename*", longValue, {}},
  };
  // c is taken by value because expectedLines is extended below.
  for (auto c : cases) {
    // A fresh header each time, with the case's charset, so lines added by one case do not carry
    // into the next.
    Header h({"Content-Disposition: attachment"}, c.charSet);
    h.list.AddEncodedFieldItem("Content-Disposition", c.item, c.value);
    if (!c.expectedLines.empty()) {
      // Matches the blank end line that the fixture appends.
      c.expectedLines.emplace_back();
      EXPECT_EQ(h.lines, c.expectedLines) << c.name;
    } else {
      // 40 × "é" is 80 bytes, and each byte is escaped to three characters, giving 240. That does
      // not fit one line, so the value goes into numbered pieces. Only piece 0 repeats the charset
      // prefix.
      ASSERT_GT(h.lines.size(), 3u) << c.name;
      EXPECT_TRUE(h.lines[1].starts_with("\tfilename*0*=utf-8''%C3%A9")) << c.name;
      EXPECT_TRUE(h.lines[2].starts_with("\tfilename*1*=%C3%A9")) << c.name;
    }
    // The header end must move down past the inserted lines.
    EXPECT_EQ(h.list.HeaderEnd(), static_cast<int>(h.lines.size()) - 1) << c.name;
    const std::string field = h.list.GetFieldValue("Content-Disposition");
    // Whatever form the item took, decoding it again must give the original value.
    EXPECT_EQ(h.list.GetDecodedFieldItem(field, c.item), c.value) << c.name;
  }
  // Numbered pieces escape the same set: a "%" in a later piece is no escape.
  std::string awkward;
  // Eight copies of a 14-byte chunk make 112 bytes, which forces numbered pieces.
  for (int i = 0; i < 8; ++i) awkward += "100%41 it's*; ";
  Header pieces({"Content-Disposition: attachment"}, "utf-8");
  pieces.list.AddEncodedFieldItem("Content-Disposition", "filename*", awkward);
  ASSERT_GT(pieces.lines.size(), 3u);
  // Skips the field's first line and the blank end line. The part after the first "=" is each
  // piece's value, with the charset prefix removed from piece 0.
  for (size_t i = 1; i + 1 < pieces.lines.size(); ++i) {
    std::string value = pieces.lines[i].substr(pieces.lines[i].find('=') + 1);
    if (value.starts_with("utf-8''")) value.erase(0, 7);
    // No bare "*", "'" or blank may remain in any piece, so every piece is escaped with the same
    // set.
    EXPECT_EQ(value.find_first_of("*' "), std::string::npos) << pieces.lines[i];
  }
  EXPECT_EQ(pieces.list.GetDecodedFieldItem(pieces.list.GetFieldValue("Content-Disposition"),
                                            "filename*"),
            awkward);
  Header unchanged({"Content-Type: text/plain"});
  // A value of only blanks adds nothing, so the header keeps its one field line plus the blank.
  unchanged.list.AddEncodedFieldItem("Content-Type", "name", "  ");
  EXPECT_EQ(unchanged.lines.size(), 2u);
}

TEST(Rfc2231Encoder, EscapesItsUnsafeSetAndFramesTheValue) {
  TqmRfc2231HeaderEncoder encoder;
  // The output is charset, then a quote, then the language, then a quote, then the escaped bytes.
  // Blank, ";", "=" and non-ASCII bytes are escaped.
  EXPECT_EQ(encoder.Encode("a b;c=d\xC3\xA9", "utf-8", "en"), "utf-8'en'a%20b%3Bc%3Dd%C3%A9");
  // Mended: "%", "*" and "'" went out bare, and "100%41.txt" read back as
  // "100A.txt". The MIME specials are escaped too: they end the value.
  EXPECT_EQ(encoder.Encode("100%41*'.txt", "utf-8", ""), "utf-8''100%2541%2A%27.txt");
  EXPECT_EQ(encoder.Encode("a,b\"c(d)<e>@f:g\\h/i[j]?k.txt", "utf-8", ""),
            "utf-8''a%2Cb%22c%28d%29%3Ce%3E%40f%3Ag%5Ch%2Fi%5Bj%5D%3Fk.txt");
  // These characters pass bare.
  EXPECT_EQ(encoder.Encode("Az09!#$&+-.^_`{|}~", "utf-8", ""), "utf-8''Az09!#$&+-.^_`{|}~");
  // Decode reads the charset and language from the framing, keeps them in the encoder, and
  // converts the text to UTF-8.
  EXPECT_EQ(encoder.Decode("iso-8859-1'fr'caf%E9"), "caf\xC3\xA9");
  EXPECT_EQ(encoder.CharSet(), "iso-8859-1");
  EXPECT_EQ(encoder.Language(), "fr");
  // With an empty charset there is no framing. The stored language is then empty even though "en"
  // was passed.
  EXPECT_EQ(encoder.Encode("text", "", "en"), "text");
  EXPECT_EQ(encoder.Language(), "");
}

}  // namespace
}  // namespace qm
