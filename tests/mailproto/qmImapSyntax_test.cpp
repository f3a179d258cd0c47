// IMAP's grammar pieces: FETCH and LIST replies, literal counts, command
// arguments and mailbox names in modified UTF-7.

#include "mailproto/qmImapSyntax.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using namespace std::string_literals;

// Each row gives the text after "* " and what ParseFetch must return; a refused row checks only
// the refusal, as there are no fields to compare.
TEST(ImapSyntax, FetchReplies) {
  struct Case {
    const char* name;
    std::string text;  // after "* "
    bool valid;
    std::optional<uint32_t> uid;
    std::optional<uint64_t> size;
    // Defaults to no body, so rows that stop after size expect Body empty; "NIL body" uses this to
    // show that NIL yields no body rather than an empty string.
    std::optional<std::string> body = {};
  };
  // Nesting costs a counter, not the stack: past the limit it is refused.
  const std::string toLimit =
      std::string(cImapMaxListDepth, '(') + std::string(cImapMaxListDepth, ')');
  // These parentheses are also never closed, so the row passes only if ParseFetch returns nullopt
  // instead of failing some other way.
  const std::string tooDeep(200000, '(');
  // The literal {3} carries ")x)", which must be taken by count and not close the list; sequence
  // 0, UID 0 and a UID of 4294967296 are refused, while a size of 5000000000 fits the 64-bit Size.
  const Case cases[] = {
      {"uid and size", "12 FETCH (UID 7 RFC822.SIZE 4000)", true, 7, 4000},
      {"any case, flags first", "1 fetch (FLAGS (\\Seen \\Answered) uid 3)", true, 3, {}},
      {"body literal in the middle", "2 FETCH (BODY[] {3}\r\n)x) UID 5)", true, 5, {}, ")x)"},
      {"quoted body", "2 FETCH (UID 5 BODY[] \"a \\\"b\\\"\")", true, 5, {}, "a \"b\""},
      {"NIL body", "2 FETCH (BODY[] NIL UID 5)", true, 5, {}},
      {"size over 32 bits", "2 FETCH (RFC822.SIZE 5000000000)", true, {}, 5000000000},
      {"sequence 0", "0 FETCH (UID 1)", false, {}, {}},
      {"uid 0", "1 FETCH (UID 0)", false, {}, {}},
      {"uid not a number", "1 FETCH (UID x)", false, {}, {}},
      {"uid over 32 bits", "1 FETCH (UID 4294967296)", false, {}, {}},
      {"literal longer than the text", "1 FETCH (BODY[] {9}\r\nab)", false, {}, {}},
      {"unclosed", "1 FETCH (UID 1", false, {}, {}},
      {"not a fetch", "1 EXISTS", false, {}, {}},
      {"lists nested to the limit", "1 FETCH (X " + toLimit + " UID 1)", true, 1, {}},
      {"lists nested 200,000 deep", "1 FETCH (X " + tooDeep + " UID 1)", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TqmImapFetchData> data = ParseFetch(c.text);
    // ASSERT rather than EXPECT, because after a wrong validity the optional cannot be
    // dereferenced.
    ASSERT_EQ(data.has_value(), c.valid);
    if (!data) continue;
    EXPECT_EQ(data->Uid, c.uid);
    EXPECT_EQ(data->Size, c.size);
    EXPECT_EQ(data->Body, c.body);
  }
}

// The name comes back in wire form, so "Entw&APw-rfe" is not decoded here; quoted, escaped and
// literal names all yield the bare name.
TEST(ImapSyntax, ListReplies) {
  struct Case {
    const char* name;
    std::string text;     // after "* LIST "
    const char* mailbox;  // nullptr: refused
  };
  const Case cases[] = {
      {"quoted", "(\\HasNoChildren) \".\" \"INBOX\"", "INBOX"},
      {"atom, NIL delimiter", "() NIL Entw&APw-rfe", "Entw&APw-rfe"},
      {"escaped quote", "() \"/\" \"a\\\"b\"", "a\"b"},
      {"literal", "(\\Noselect) \"/\" {5}\r\na b c", "a b c"},
      {"missing name", "() \"/\"", nullptr},
      {"no flag list", "\"/\" INBOX", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TqmImapListData> data = ParseList(c.text);
    ASSERT_EQ(data.has_value(), c.mailbox != nullptr);
    if (data) {
      EXPECT_EQ(data->Name, c.mailbox);
    }
  }
}

// The one gate every command passes: nothing that sets a flag, removes,
// copies, moves or adds a message, or touches a folder, leaves the client.
TEST(ImapSyntax, OnlyReadOnlyCommandsPass) {
  // FETCH may ask only for RFC822.SIZE and BODY.PEEK[], over any UID set; BODY[] or RFC822 (which
  // mark a message \Seen), an extra FLAGS item or text after the list fails, and names match in
  // upper case only.
  const struct {
    const char* command;
    bool passes;
  } cases[] = {
      {"CAPABILITY", true},
      {"LOGIN {5}", true},
      {"AUTHENTICATE PLAIN", true},
      {"EXAMINE INBOX", true},
      {"LIST \"\" \"*\"", true},
      {"UID FETCH 1:* (RFC822.SIZE)", true},
      {"UID FETCH 9 (BODY.PEEK[])", true},
      {"UID FETCH 1:32,40,45:50 (RFC822.SIZE BODY.PEEK[])", true},
      {"UID FETCH 1:3 (RFC822.SIZE BODY[])", false},
      {"UID FETCH 1:3 (BODY.PEEK[] RFC822.SIZE FLAGS)", false},
      {"LOGOUT", true},
      {"SELECT INBOX", false},
      {"UID FETCH 9 (BODY[])", false},
      {"UID FETCH 9 (RFC822)", false},
      {"UID FETCH 9 (BODY.PEEK[]) X", false},
      {"UID FETCH 9 BODY.PEEK[] (BODY[])", false},
      {"UID STORE 9 +FLAGS (\\Deleted)", false},
      {"STORE 1 +FLAGS (\\Seen)", false},
      {"EXPUNGE", false},
      {"UID EXPUNGE 9", false},
      {"CLOSE", false},
      {"COPY 1 Trash", false},
      {"MOVE 1 Trash", false},
      {"APPEND INBOX {10}", false},
      {"CREATE x", false},
      {"DELETE INBOX", false},
      {"RENAME INBOX x", false},
      {"SUBSCRIBE x", false},
      {"examine INBOX", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(IsReadOnlyCommand(c.command), c.passes);
  }
}

// A "{n+}" counts like "{n}": the plus does not change the number.
TEST(ImapSyntax, TrailingLiteralCounts) {
  EXPECT_EQ(TrailingLiteral("* 1 FETCH (BODY[] {42}"), 42u);
  EXPECT_EQ(TrailingLiteral("* LIST () \"/\" {0}"), 0u);
  EXPECT_EQ(TrailingLiteral("A1 LOGIN {5+}"), 5u);
  // Too large for any limit: still a literal, never a small number.
  EXPECT_EQ(TrailingLiteral("* 1 FETCH (BODY[] {99999999999999999999999}"), UINT64_MAX);
  // Braces without digits, empty braces, or anything after the closing brace, even one space, give
  // no trailing literal.
  EXPECT_EQ(TrailingLiteral("* OK {x}"), std::nullopt);
  EXPECT_EQ(TrailingLiteral("* OK {}"), std::nullopt);
  EXPECT_EQ(TrailingLiteral("* OK {5} "), std::nullopt);
}

// A plain word goes out bare; an empty string, a space or a parenthesis forces quotes, inside
// which each quote and backslash gets a backslash.
TEST(ImapSyntax, CommandArguments) {
  EXPECT_EQ(QuotedArgument("alice"), "alice");
  EXPECT_EQ(QuotedArgument(""), "\"\"");
  EXPECT_EQ(QuotedArgument("two words"), "\"two words\"");
  EXPECT_EQ(QuotedArgument("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(QuotedArgument("a(b"), "\"a(b\"");
  // A non-ASCII octet or a control character such as tab gives nullopt instead of a quoted string.
  EXPECT_EQ(QuotedArgument("p\xc3\xa4ss"), std::nullopt);
  EXPECT_EQ(QuotedArgument("tab\there"), std::nullopt);
}

// Each pair is checked both ways, so encoding and decoding must be exact inverses on these names.
TEST(ImapSyntax, MailboxNamesInModifiedUtf7) {
  struct Case {
    const char* utf8;
    const char* wire;
  };
  // "R&D" shows a plain "&" written as "&-"; the last row's four-octet UTF-8 character becomes one
  // run holding its UTF-16 surrogate pair, with the ASCII around it unchanged.
  const Case cases[] = {
      {"INBOX", "INBOX"},
      {"Entw\xc3\xbcrfe", "Entw&APw-rfe"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "&ZeVnLIqe-"},
      {"R&D", "R&-D"},
      {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"\xf0\x9f\x98\x80 mail", "&2D3eAA- mail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(EncodeMailboxName(c.utf8), c.wire);
    EXPECT_EQ(DecodeMailboxName(c.wire), c.utf8);
  }
  // Refused: a run not ended by "-", a "!" inside a run, "AP" whose 12 bits make no whole 16-bit
  // unit, and raw 8-bit octets.
  for (const char* invalid : {"&APw", "&A!w-", "&AP-", "caf\xc3\xa9"}) {
    SCOPED_TRACE(invalid);
    EXPECT_EQ(DecodeMailboxName(invalid), std::nullopt);
  }
}

}  // namespace
}  // namespace qm
