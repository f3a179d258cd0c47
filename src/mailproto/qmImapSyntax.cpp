/*
 * Parses and builds the IMAP text that a read-only client exchanges. A cursor walks one reply's
 * text, and each of its methods consumes one grammar production, giving nullopt or false when the
 * text does not match; the position is left wherever the method stopped. ParseFetch, ParseList and
 * CapabilityList drive the cursor over a reply. QuotedArgument, EncodeMailboxName and
 * IsReadOnlyCommand shape or check what goes out. Literals are read inline from the text, so a
 * reply must hold all of its octets before it is parsed.
 */
#include "mailproto/qmImapSyntax.h"

#include <algorithm>
#include <charconv>

#include "text/qmStringUtils.h"
#include "text/qmUtf8.h"

namespace qm {

bool IsReadOnlyCommand(std::string_view command) {
  static constexpr std::string_view kVerbs[] = {"CAPABILITY", "STARTTLS", "LOGIN", "AUTHENTICATE",
                                                "LIST",       "EXAMINE",  "NOOP",  "LOGOUT"};
  // The verb is everything before the first blank, or the whole command when there is none. "UID
  // FETCH" has the verb "UID", which is not in the list, so it falls through to the stricter check
  // below.
  const std::string_view verb = command.substr(0, command.find(' '));
  if (std::find(std::begin(kVerbs), std::end(kVerbs), verb) != std::end(kVerbs)) return true;
  // UID FETCH sequence-set SP ("(RFC822.SIZE)" / "(BODY.PEEK[])" /
  //                            "(RFC822.SIZE BODY.PEEK[])")
  constexpr std::string_view kFetch = "UID FETCH ";
  if (!command.starts_with(kFetch)) return false;
  command.remove_prefix(kFetch.size());
  const size_t blank = command.find(' ');
  // Only digits, ':', '*' and ',' may form the set, so "1:5,9" passes and anything else is
  // refused. The items must then match one of three exact spellings, case included.
  if (blank == std::string_view::npos ||
      command.substr(0, blank).find_first_not_of("0123456789:*,") != std::string_view::npos) {
    return false;
  }
  const std::string_view items = command.substr(blank + 1);
  return items == "(RFC822.SIZE)" || items == "(BODY.PEEK[])" ||
         items == "(RFC822.SIZE BODY.PEEK[])";
}

namespace {

// atom-specials = "(" / ")" / "{" / SP / CTL / list-wildcards /
//                 quoted-specials / resp-specials
bool IsAtomChar(char c) {
  const auto octet = static_cast<unsigned char>(c);
  // Controls, the blank and 8-bit octets are never atom characters. ']' is also excluded here;
  // callers that need it, such as astring or a section, allow it on their own.
  if (octet <= 0x20 || octet >= 0x7f) return false;
  return std::string_view("(){%*\"\\]").find(c) == std::string_view::npos;
}

bool IsQuotable(char c) {
  const auto octet = static_cast<unsigned char>(c);
  return octet >= 0x20 && octet < 0x7f;
}

template <class T>
std::optional<T> Digits(std::string_view digits, T max) {
  T value{};
  // More than 19 digits could overflow even uint64 before the max check, so such a run is refused
  // at once. from_chars must also consume every digit for the value to count.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value > max)
    return std::nullopt;
  return value;
}

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

}  // namespace

bool TqmImapCursor::Take(char c) noexcept {
  // Peek gives '\0' at the end, so the AtEnd test keeps Take('\0') from succeeding past the text.
  if (Peek() != c || AtEnd()) return false;
  ++pos_;
  return true;
}

bool TqmImapCursor::TakeWord(std::string_view word) noexcept {
  std::string_view rest = Rest();
  if (rest.size() < word.size() || !SameText(rest.substr(0, word.size()), word)) return false;
  // An atom character right after the word means it is only the prefix of a longer atom. So
  // TakeWord("NIL") fails on "NILS", but TakeWord("BODY") takes "BODY" from "BODY[]".
  if (rest.size() > word.size() && IsAtomChar(rest[word.size()]) && rest[word.size()] != '[')
    return false;
  pos_ += word.size();
  return true;
}

std::string_view TqmImapCursor::Atom() {
  const size_t start = pos_;
  while (!AtEnd()) {
    if (Peek() == '[') {
      // A section runs to its bracket: BODY[] or BODY[HEADER] is one item name.
      const size_t close = pos_ >= unclosedFrom_ ? std::string_view::npos : text_.find(']', pos_);
      if (close == std::string_view::npos) {
        unclosedFrom_ = std::min(unclosedFrom_, pos_);
        break;
      }
      pos_ = close + 1;
    } else if (IsAtomChar(Peek()) || Peek() == '\\') {
      ++pos_;
    } else {
      break;
    }
  }
  return text_.substr(start, pos_ - start);
}

std::optional<uint32_t> TqmImapCursor::Number(bool nonZero) {
  const size_t start = pos_;
  while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
  auto value = Digits<uint32_t>(text_.substr(start, pos_ - start), UINT32_MAX);
  // nz-number refuses 0 only after parsing, so "0" gives nullopt with the cursor already past it.
  if (value && nonZero && *value == 0) return std::nullopt;
  return value;
}

std::optional<uint64_t> TqmImapCursor::Number64() {
  const size_t start = pos_;
  while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
  return Digits<uint64_t>(text_.substr(start, pos_ - start), INT64_MAX);
}

std::optional<std::string> TqmImapCursor::String() {
  if (Take('"')) {
    std::string value;
    while (!AtEnd()) {
      char c = text_[pos_++];
      if (c == '"') return value;
      if (c == '\\') {
        // Only '"' and '\' may follow a backslash. A bare CR or LF inside the quotes also makes
        // the string invalid.
        if (AtEnd() || (Peek() != '"' && Peek() != '\\')) return std::nullopt;
        c = text_[pos_++];
      } else if (c == '\r' || c == '\n') {
        return std::nullopt;
      }
      value += c;
    }
    return std::nullopt;
  }
  if (!Take('{')) return std::nullopt;
  const std::optional<uint64_t> count = Number64();
  // The '+' of a non-synchronising literal is optional and is read the same way.
  Take('+');
  if (!count || !Take('}') || !Take('\r') || !Take('\n')) return std::nullopt;
  // The literal's octets must already be in the text. A count larger than what remains is refused
  // before any copy is made.
  if (*count > text_.size() - pos_) return std::nullopt;
  std::string value(text_.substr(pos_, *count));
  pos_ += *count;
  return value;
}

std::optional<std::string> TqmImapCursor::AString() {
  // A quote or a brace selects string. Otherwise at least one astring character is needed; these
  // are the atom characters plus ']'.
  if (Peek() == '"' || Peek() == '{') return String();
  // ASTRING-CHAR = ATOM-CHAR / resp-specials
  const size_t start = pos_;
  while (!AtEnd() && (IsAtomChar(Peek()) || Peek() == ']')) ++pos_;
  if (pos_ == start) return std::nullopt;
  return std::string(text_.substr(start, pos_ - start));
}

std::optional<std::string> TqmImapCursor::NString() {
  if (TakeWord("NIL")) return std::nullopt;
  return String();
}

bool TqmImapCursor::SkipValue() {
  // The lists are counted, not followed by recursion.
  size_t depth = 0;
  for (;;) {
    // A ')' only closes when a list is open. At depth 0 it is left for the caller, which is how
    // ParseFetch sees the end of its attribute list.
    if (depth > 0 && Take(')')) {
      --depth;
    } else if (Take('(')) {
      if (++depth > cImapMaxListDepth) return false;
      continue;
    } else if (AtEnd()) {
      return false;
    } else if (Peek() == '"' || Peek() == '{') {
      if (!String()) return false;
    } else if (Atom().empty()) {
      return false;
    }
    // A value has ended: the whole one, or one inside a list.
    if (depth == 0) return true;
    // Inside a list, the separating blank is taken when present; a missing blank does not fail.
    Take(' ');
  }
}

std::optional<uint64_t> TrailingLiteral(std::string_view line) {
  if (!line.ends_with('}')) return std::nullopt;
  const size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // The digits lie between '{' and the final '}': "{12}" gives "12", and "{5+}" gives "5" once the
  // plus is dropped.
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  if (digits.empty()) return std::nullopt;
  // A count too large for 63 bits is a literal all the same: report the
  // largest, which every limit refuses.
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return Digits<uint64_t>(digits, INT64_MAX).value_or(UINT64_MAX);
}

std::optional<std::string> QuotedArgument(std::string_view value) {
  // A non-empty all-atom value goes bare. An empty value passes the IsQuotable check trivially, so
  // it comes out as "" (two quotes).
  if (!value.empty() && std::all_of(value.begin(), value.end(), IsAtomChar))
    return std::string(value);
  if (!std::all_of(value.begin(), value.end(), IsQuotable)) return std::nullopt;
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

std::string_view ResponseCode(std::string_view respText) {
  // Only a code right at the start counts: "[ALERT] x" gives "ALERT", and an unclosed '[' gives
  // empty.
  if (!respText.starts_with('[')) return {};
  const size_t close = respText.find(']');
  return close == std::string_view::npos ? std::string_view() : respText.substr(1, close - 1);
}

std::vector<std::string> CapabilityList(std::string_view text) {
  std::vector<std::string> words;
  TqmImapCursor cursor(text);
  if (!cursor.TakeWord("CAPABILITY")) return words;
  while (cursor.Take(' ')) {
    std::string_view word = cursor.Atom();
    if (word.empty()) break;
    // Words are upper-cased so that later comparisons ignore the server's case.
    words.push_back(UpperCase(std::string(word)));
  }
  return words;
}

// msg-att-static = ... / "RFC822.SIZE" SP number64 / "UID" SP uniqueid /
//                  "BODY" section ["<" number ">"] SP nstring / ...
// msg-att-dynamic = "FLAGS" SP "(" [flag-fetch *(SP flag-fetch)] ")"
std::optional<TqmImapFetchData> ParseFetch(std::string_view text) {
  TqmImapCursor cursor(text);
  TqmImapFetchData data;
  // The sequence number must be non-zero. The loop below ends at ')', and any item it does not
  // know is skipped whole.
  const std::optional<uint32_t> sequence = cursor.Number(true);
  if (!sequence || !cursor.Take(' ') || !cursor.TakeWord("FETCH") || !cursor.Take(' ') ||
      !cursor.Take('('))
    return std::nullopt;
  data.Sequence = *sequence;
  while (!cursor.Take(')')) {
    const std::string item = UpperCase(std::string(cursor.Atom()));
    if (item.empty() || !cursor.Take(' ')) return std::nullopt;
    if (item == "UID") {
      data.Uid = cursor.Number(true);
      if (!data.Uid) return std::nullopt;
    } else if (item == "RFC822.SIZE") {
      data.Size = cursor.Number64();
      if (!data.Size) return std::nullopt;
    } else if (item == "BODY[]" && cursor.Peek() != 'N' && cursor.Peek() != 'n') {
      data.Body = cursor.String();
      if (!data.Body) return std::nullopt;
    } else if (!cursor.SkipValue()) {
      return std::nullopt;
    }
    // Items must be separated by one blank unless the list closes next.
    if (cursor.Peek() != ')' && !cursor.Take(' ')) return std::nullopt;
  }
  return data;
}

std::optional<TqmImapListData> ParseList(std::string_view text) {
  TqmImapCursor cursor(text);
  TqmImapListData data;
  if (!cursor.Take('(')) return std::nullopt;
  while (!cursor.Take(')')) {
    // mbx-list-flags: "\" atom, separated by SP
    const std::string_view flag = cursor.Atom();
    if (flag.empty()) return std::nullopt;
    data.Flags.push_back(UpperCase(std::string(flag)));
    cursor.Take(' ');
  }
  if (!cursor.Take(' ')) return std::nullopt;
  // The hierarchy delimiter is checked for form but not kept.
  if (!cursor.TakeWord("NIL") && !cursor.String()) return std::nullopt;
  if (!cursor.Take(' ')) return std::nullopt;
  std::optional<std::string> name = cursor.AString();
  if (!name) return std::nullopt;
  data.Name = std::move(*name);
  return data;
}

std::string EncodeMailboxName(std::string_view utf8) {
  std::string out;
  const std::u16string units = Utf8ToUtf16(utf8);
  for (size_t i = 0; i < units.size();) {
    const char16_t unit = units[i];
    if (unit >= 0x20 && unit < 0x7f) {
      out += static_cast<char>(unit);
      // '&' is the shift character, so a literal one is written as "&-".
      if (unit == '&') out += '-';
      ++i;
      continue;
    }
    // A run of other characters: its UTF-16 octets in modified base64.
    std::string octets;
    // Each unit is split high octet first. A surrogate pair stays as two units within the same
    // run.
    for (; i < units.size() && (units[i] < 0x20 || units[i] >= 0x7f); ++i) {
      octets += static_cast<char>(units[i] >> 8);
      octets += static_cast<char>(units[i] & 0xff);
    }
    out += '&';
    uint32_t bits = 0;
    int count = 0;
    for (char c : octets) {
      bits = (bits << 8) | static_cast<unsigned char>(c);
      // Every full 6 bits become one character. For example, é (U+00E9) gives octets 0x00 0xE9,
      // which make the groups 000000, 001110 and 1001+00, written "&AOk-".
      for (count += 8; count >= 6; count -= 6) out += kBase64[(bits >> (count - 6)) & 0x3f];
    }
    // The leftover bits are padded with zeros on the right; no '=' padding is written.
    if (count > 0) out += kBase64[(bits << (6 - count)) & 0x3f];
    out += '-';
  }
  return out;
}

std::optional<std::string> DecodeMailboxName(std::string_view wire) {
  std::u16string units;
  for (size_t i = 0; i < wire.size();) {
    if (wire[i] != '&') {
      if (!IsQuotable(wire[i])) return std::nullopt;
      units += static_cast<char16_t>(wire[i++]);
      continue;
    }
    const size_t end = wire.find('-', i);
    if (end == std::string_view::npos) return std::nullopt;
    // "&-" with nothing between stands for a literal '&'.
    if (end == i + 1) {
      units += u'&';
      i = end + 1;
      continue;
    }
    uint32_t bits = 0;
    int count = 0;
    std::string octets;
    for (char c : wire.substr(i + 1, end - i - 1)) {
      const size_t value = kBase64.find(c);
      if (value == std::string_view::npos) return std::nullopt;
      bits = (bits << 6) | static_cast<uint32_t>(value);
      // An octet is emitted each time 8 bits have gathered. For "AOk": A then O gives count 12,
      // emitting 0x00 with 4 bits left; k gives count 10, emitting 0xE9 with 2 zero bits left.
      if ((count += 6) >= 8) {
        count -= 8;
        octets += static_cast<char>((bits >> count) & 0xff);
      }
    }
    // Leftover bits must be zero padding, and the octets whole UTF-16 units.
    if ((bits & ((1u << count) - 1)) != 0 || octets.size() % 2 != 0) return std::nullopt;
    for (size_t k = 0; k < octets.size(); k += 2)
      units += static_cast<char16_t>((static_cast<unsigned char>(octets[k]) << 8) |
                                     static_cast<unsigned char>(octets[k + 1]));
    i = end + 1;
  }
  return Utf16ToUtf8(units);
}

}  // namespace qm
