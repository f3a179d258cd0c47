#pragma once

// The parts of IMAP's grammar (RFC 9051, RFC 3501) that a read-only client
// reads and writes, as small functions over a cursor, one per production.
// A reply's text holds its literals inline as the wire has them: "{n}" CR LF
// and then the n octets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Lists nested deeper than this are refused: a server's nesting costs a
// counter, never the stack.
inline constexpr size_t cImapMaxListDepth = 1000;

class TqmImapCursor {
 public:
  explicit TqmImapCursor(std::string_view text) : text_(text) {}

  bool AtEnd() const noexcept { return pos_ >= text_.size(); }
  char Peek() const noexcept { return AtEnd() ? '\0' : text_[pos_]; }
  std::string_view Rest() const noexcept { return text_.substr(std::min(pos_, text_.size())); }
  // Takes c when it is next.
  bool Take(char c) noexcept;
  // Takes word (any case) when it is next and ends there (a blank, a
  // bracket or the end follows).
  bool TakeWord(std::string_view word) noexcept;

  // atom = 1*ATOM-CHAR; here also the "\"-flags and "[" "]" of a section,
  // so that a fetch item name such as BODY[] is one token.
  std::string_view Atom();
  // number = 1*DIGIT (32 bits); nz-number when nonZero.
  std::optional<uint32_t> Number(bool nonZero = false);
  // number64 = 1*DIGIT (63 bits)
  std::optional<uint64_t> Number64();
  // string = quoted / literal
  // quoted = DQUOTE *QUOTED-CHAR DQUOTE; QUOTED-CHAR = <any TEXT-CHAR except
  //          quoted-specials> / "\" quoted-specials
  // literal = "{" number64 ["+"] "}" CRLF *CHAR8
  std::optional<std::string> String();
  // astring = 1*ASTRING-CHAR / string
  std::optional<std::string> AString();
  // nstring = string / "NIL"; nullopt for NIL or a malformed value.
  std::optional<std::string> NString();
  // Skips one value of a fetch attribute or a list: an atom, a number, a
  // string or a parenthesised list of those, nested up to cImapMaxListDepth.
  bool SkipValue();

 private:
  std::string_view text_;
  size_t pos_ = 0;
  // No "]" follows from here: a run of "[" costs one search, not one each.
  size_t unclosedFrom_ = std::string_view::npos;
};

// The count of a literal that ends a reply line: "{" number64 "}"; nullopt
// when the line does not end with one.
std::optional<uint64_t> TrailingLiteral(std::string_view line);

// A command argument as astring: an atom stays as it is, printable ASCII is
// quoted with its quoted-specials escaped, and anything else (8-bit octets)
// needs a literal: nullopt then.
std::optional<std::string> QuotedArgument(std::string_view value);

// Whether a command (its first line, without the tag) leaves every mailbox
// as it is: CAPABILITY, STARTTLS, LOGIN, AUTHENTICATE, LIST, EXAMINE, NOOP,
// LOGOUT, and UID FETCH of RFC822.SIZE, BODY.PEEK[] or both alone. The client
// sends nothing else, so no flag is set and no message is removed.
bool IsReadOnlyCommand(std::string_view command);

// resp-text = ["[" resp-text-code "]" SP] text: the code's text without
// brackets, empty when there is none.
std::string_view ResponseCode(std::string_view respText);
// capability-data = "CAPABILITY" *(SP capability); the words after it.
std::vector<std::string> CapabilityList(std::string_view text);

// msg-att from a FETCH reply: "(" msg-att-item *(SP msg-att-item) ")".
struct TqmImapFetchData {
  uint32_t Sequence = 0;
  std::optional<uint32_t> Uid;
  std::optional<uint64_t> Size;  // RFC822.SIZE
  // BODY[] when the reply holds it (a literal or a quoted string).
  std::optional<std::string> Body;
};
// message-data = nz-number SP "FETCH" SP msg-att; the text after "* ".
std::optional<TqmImapFetchData> ParseFetch(std::string_view text);

// mailbox-list = "(" [mbx-list-flags] ")" SP (DQUOTE QUOTED-CHAR DQUOTE / nil)
//                SP mailbox; the text after "* LIST ".
struct TqmImapListData {
  std::vector<std::string> Flags;
  std::string Name;  // as on the wire (modified UTF-7)
};
std::optional<TqmImapListData> ParseList(std::string_view text);

// Mailbox names in modified UTF-7 (RFC 3501 section 5.1.3): printable ASCII
// stands for itself but "&" is "&-"; other characters are UTF-16 in base64
// with "," for "/", between "&" and "-".
std::string EncodeMailboxName(std::string_view utf8);
// nullopt for a name that is no valid modified UTF-7.
std::optional<std::string> DecodeMailboxName(std::string_view wire);

}  // namespace qm
