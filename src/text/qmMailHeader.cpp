/*
 * Reads and writes mail header values in their transport forms: RFC 2047 encoded words, RFC 2231
 * extended parameters (charset'language'value, possibly cut into numbered pieces) and display
 * names in addresses. TqmMailHeaderFieldList builds on the header index. It uses its charset for
 * 8-bit text outside encoded words, its line width to cut encoded text and its header encoding as
 * the default method. TqmRfc2231HeaderEncoder keeps the charset and language of the last value it
 * encoded or decoded. GetDecodedFieldItem sets extendedItemMode_ for the length of one lookup, and
 * that flag narrows the quote characters GetQuoteChars reports.
 */
#include "text/qmMailHeader.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "text/qmIdnTranslator.h"
#include "text/qmLineSplitter.h"
#include "text/qmScopeGuard.h"
#include "text/qmTranslator.h"
#include "text/qmUtf8.h"
#include "text/qmUtils.h"

namespace qm {

namespace {

// Reads the letter between the second and third '?' of an encoded word, in either case; any other
// letter gives cmNone.
TqmEncodeMethod MethodOfLetter(char letter) {
  switch (letter) {
    case 'B':
    case 'b':
      return TqmEncodeMethod::cmBase64;
    case 'Q':
    case 'q':
      return TqmEncodeMethod::cmQuotedPrintable;
    default:
      return TqmEncodeMethod::cmNone;
  }
}

// These are the letters for the two methods an encoded word can carry; 0 tells EncodeWord to
// return the encoded text without the "=?...?=" frame.
char LetterOfMethod(TqmEncodeMethod method) {
  if (method == TqmEncodeMethod::cmQuotedPrintable) return 'Q';
  if (method == TqmEncodeMethod::cmBase64) return 'B';
  return 0;
}

// The search resumes after the inserted text, so a replacement that contains from is not replaced
// again.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Cuts text into about encodedLength / width equal slices. Cuts fall between
// UTF-8 characters: a character split over two encoded words cannot be read
// back from either.
TqmStrings SplitForEncoding(std::string_view text, size_t encodedLength, int width) {
  // Worked example: encodedLength 100 and width 40 give 3 pieces, and a 31-byte text then gives
  // slices of 10, 10, 10 and 1. A width of 0 or less gives one slice, and an empty text gives
  // none.
  size_t pieces = 1;
  if (width > 0) pieces = std::max<size_t>(1, (encodedLength + width - 1) / width);
  const size_t size = std::max<size_t>(1, text.size() / pieces);
  TqmStrings result;
  for (size_t start = 0; start < text.size();) {
    // end backs off continuation bytes onto the first byte of a character. If that reaches start,
    // the character is longer than a slice, and the cut moves forward past it instead, so each
    // slice holds at least one character.
    size_t end = std::min(start + size, text.size());
    while (end > start && end < text.size() && IsUtf8ContinuationByte(text[end])) --end;
    if (end == start) {
      end = std::min(start + size, text.size());
      while (end < text.size() && IsUtf8ContinuationByte(text[end])) ++end;
    }
    result.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return result;
}

}  // namespace

// Only RFC 2231 attribute-chars go out bare. A bare "%" read back as an
// escape ("100%41.txt" became "100A.txt"), and "*", "'" and the MIME
// specials end or split the value for other readers (a "," or a double
// quote for ours as well).
bool TqmRfc2231HeaderEncoder::IsUnsafeChar(uint8_t byte) const {
  // Control characters, the blank, DEL and every 8-bit byte are unsafe.
  if (byte <= ' ' || byte >= 0x7F) return true;
  return std::string_view("*'%()<>@,;:\\\"/[]?=").find(static_cast<char>(byte)) !=
         std::string_view::npos;
}

TqmRfc2231HeaderEncoder::ParsedValue TqmRfc2231HeaderEncoder::ParseValue(
    std::string_view text) const {
  ParsedValue parsed;
  // The value needs two apostrophes: "utf-8'en'abc" gives charset utf-8, language en and value
  // abc. With fewer, Ok stays false and Value holds all the text; apostrophes after the second
  // stay in Value.
  const size_t first = text.find('\'');
  const size_t second = first == std::string_view::npos ? first : text.find('\'', first + 1);
  if (second == std::string_view::npos) {
    parsed.Value = text;
    return parsed;
  }
  parsed.Ok = true;
  parsed.CharSet = text.substr(0, first);
  parsed.Language = text.substr(first + 1, second - first - 1);
  parsed.Value = text.substr(second + 1);
  return parsed;
}

std::string TqmRfc2231HeaderEncoder::BuildValue(std::string_view encoded, std::string_view charSet,
                                                std::string_view language) const {
  // The inverse of ParseValue: both apostrophes are written even when the language is empty, as in
  // "utf-8''abc".
  std::string value(charSet);
  value += '\'';
  value += language;
  value += '\'';
  value += encoded;
  return value;
}

std::string TqmRfc2231HeaderEncoder::Encode(std::string_view text, std::string_view charSet,
                                            std::string_view language) {
  // The charset and language are stored before the empty-charset check, so an unencoded value
  // leaves an empty charset and no language behind.
  charSet_ = charSet;
  language_ = language;
  if (charSet.empty()) {
    language_.clear();
    return std::string(text);
  }
  return BuildValue(EncodeString(text, charSet), charSet, language);
}

std::string TqmRfc2231HeaderEncoder::Decode(std::string_view text) {
  const ParsedValue parsed = ParseValue(text);
  // A value without the charset'language' prefix comes back as it is, and the stored charset and
  // language keep their earlier values.
  if (!parsed.Ok) return std::string(text);
  charSet_ = parsed.CharSet;
  language_ = parsed.Language;
  return DecodeString(parsed.Value, charSet_);
}

TqmMailHeaderFieldList::TqmMailHeaderFieldList(std::string_view charSet, int charsPerLine,
                                               TqmEncodeMethod headerEncoding)
    : charSet_(charSet), headerEncoding_(headerEncoding) {
  SetCharsPerLine(charsPerLine);
}

std::string_view TqmMailHeaderFieldList::GetQuoteChars() const {
  // While GetDecodedFieldItem reads a name ending in '*', only the double quote groups text;
  // otherwise the base set applies.
  return extendedItemMode_ ? "\"" : TqmHeaderFieldList::GetQuoteChars();
}

std::string TqmMailHeaderFieldList::GetFieldValue(int fieldIndex) const {
  if (!IsValidField(fieldIndex)) return {};
  const TqmHeaderField& field = fieldList_[fieldIndex];
  // Subject comes back untrimmed, with its continuation lines joined the way the base class joins
  // them.
  if (field.Name == "subject") return GetRawFieldValue(fieldIndex);
  const std::string_view first = Line(field.Line);
  // Name is the source spelling lower-cased, so it has the same length, and Name.size() + 1 skips
  // the name and the colon; the min guards a first line shorter than that.
  std::string value(first.substr(std::min(first.size(), field.Name.size() + 1)));
  if (IsContinuationLine(value)) value.erase(0, 1);
  for (int i = field.Line + 1; i < LineCount() && IsContinuationLine(Line(i)); ++i) {
    std::string_view line = Line(i);
    if (line.front() == '\t') line.remove_prefix(1);
    // A folded address list may break after "<a@x>" with no comma; adding one keeps "A <a@x>" and
    // "B <b@x>" as two addresses. A line that already ends in ',' gets no extra comma.
    if (!value.empty() && value.back() == '>') value += ',';
    value += line;
  }
  return Trim(value);
}

std::string TqmMailHeaderFieldList::GetDecodedFieldValue(int fieldIndex) const {
  return DecodeEncodedWords(GetFieldValue(fieldIndex), charSet_);
}

std::string TqmMailHeaderFieldList::GetDecodedFieldValue(std::string_view name) const {
  // An unknown name gives index -1, and GetFieldValue gives an empty text for it.
  return GetDecodedFieldValue(GetFieldIndex(name));
}

std::string TqmMailHeaderFieldList::GetDecodedEmailAddress(int fieldIndex) const {
  return DecodeEmailAddress(GetFieldValue(fieldIndex), charSet_);
}

std::string TqmMailHeaderFieldList::GetDecodedEmailAddress(std::string_view name) const {
  return GetDecodedEmailAddress(GetFieldIndex(name));
}

void TqmMailHeaderFieldList::GetDecodedEmailAddressList(int fieldIndex,
                                                        TqmEmailAddressList& list) const {
  // The list is cleared first, so a missing or bad field leaves it empty.
  list.Clear();
  for (const std::string& piece : SplitQuoted(GetFieldValue(fieldIndex), ',', true, "\"(", "\")")) {
    const std::string address = Trim(piece);
    // "a@example.com," or ", ," hold no address, not an empty one.
    if (!address.empty()) list.Add(DecodeEmailAddress(address, charSet_));
  }
}

void TqmMailHeaderFieldList::GetDecodedEmailAddressList(std::string_view name,
                                                        TqmEmailAddressList& list) const {
  GetDecodedEmailAddressList(GetFieldIndex(name), list);
}

std::string TqmMailHeaderFieldList::GetDecodedFieldItem(std::string_view text,
                                                        std::string_view itemName) {
  // A name ending in '*' asks for an RFC 2231 value. The guard resets extendedItemMode_ on every
  // return and on a throw, because GetQuoteChars reads it during the lookups below,
  // DecodeExtendedPieces included.
  const bool extended = !itemName.empty() && itemName.back() == '*';
  const TqmScopeGuard readingDone([this] { extendedItemMode_ = false; });
  extendedItemMode_ = extended;

  const std::string value = GetFieldValueItem(text, itemName);
  // A plain item may carry RFC 2047 words, as in name="=?utf-8?Q?a_b?=".
  if (!extended) return DecodeEncodedWords(value, charSet_);
  // A direct "name*=" value carries its own charset prefix; an empty or absent one sends the
  // lookup to the numbered pieces.
  if (!value.empty()) {
    TqmRfc2231HeaderEncoder encoder;
    return encoder.Decode(value);
  }
  return DecodeExtendedPieces(text, itemName);
}

// The numbered pieces of an extended item ("name*0*=", "name*1=" ...), the
// first of each number, gathered in one pass over the items: looking each
// number up in turn read the whole field once per piece.
std::vector<TqmMailHeaderFieldList::ExtendedPiece> TqmMailHeaderFieldList::GatherExtendedPieces(
    std::string_view text, std::string_view itemName, int maxPieces) const {
  // There is one slot per number below maxPieces, each with an encoded ("name*1*=") and a plain
  // ("name*1=") form.
  std::vector<ExtendedPiece> pieces(static_cast<size_t>(maxPieces));
  const std::string lowerText = LowerCase(text);
  const std::string lowerName = LowerCase(itemName);
  ForEachItemStart(text, [&](size_t pos) {
    // The comparison is done lower-cased, so the item name matches in any case. Returning false
    // keeps the walk going over every item start.
    if (lowerText.compare(pos, lowerName.size(), lowerName) != 0) return false;
    // The number as written by a sender: digits without a leading zero.
    const size_t digits = pos + lowerName.size();
    size_t end = digits;
    int number = 0;
    // The loop stops before number reaches maxPieces, so number * 10 stays small: with 1000 the
    // largest value read is 9999.
    while (end < text.size() && number < maxPieces && text[end] >= '0' && text[end] <= '9')
      number = number * 10 + (text[end++] - '0');
    // An item with no digits, a number too large or a number written like "01" is not a piece; "0"
    // on its own is.
    if (end == digits || number >= maxPieces || (text[digits] == '0' && end - digits > 1))
      return false;
    const bool encoded = end < text.size() && text[end] == '*';
    const std::string_view numberedName =
        std::string_view(lowerText).substr(pos, end + (encoded ? 1 : 0) - pos);
    // MatchItemName allows only white space and '=' after the numbered name, so "title*1x=" gives
    // 0 and is skipped.
    const size_t prefixLen = MatchItemName(lowerText, pos, numberedName);
    if (prefixLen == 0) return false;
    std::optional<std::string>& slot = encoded ? pieces[number].Encoded : pieces[number].Plain;
    // Only the first item of each number and form is kept; later duplicates are ignored.
    if (!slot) slot = UnquoteItemValue(ItemAt(text, pos, prefixLen).Value);
    return false;
  });
  return pieces;
}

// Consecutive encoded pieces are joined as bytes before the charset turns
// them into text: senders may cut a multi-byte character between pieces. No
// real value needs more than kMaxExtendedPieces; the rest is not read.
std::string TqmMailHeaderFieldList::DecodeExtendedPieces(std::string_view text,
                                                         std::string_view itemName) const {
  // The charset taken from the first prefixed piece applies to every later encoded piece; plain
  // pieces decode their own encoded words in the message charset.
  constexpr int kMaxExtendedPieces = 1000;
  TqmRfc2231HeaderEncoder encoder;
  std::string result;
  std::string charSet;
  bool charSetKnown = false;
  TqmByteArray pending;
  auto flush = [&] {
    if (!pending.empty()) result += TqmTranslator::BytesToString(pending, charSet);
    pending.clear();
  };
  const std::vector<ExtendedPiece> pieces =
      GatherExtendedPieces(text, itemName, kMaxExtendedPieces);
  for (size_t k = 0; k < pieces.size(); ++k) {
    // A plain piece wins over an encoded one of the same number. It closes the pending byte run
    // first, so the text keeps its order.
    if (pieces[k].Plain) {
      flush();
      result += DecodeEncodedWords(*pieces[k].Plain, charSet_);
      continue;
    }
    // The first number with no piece ends the value; pieces after the gap are not read.
    if (!pieces[k].Encoded) break;
    const std::string& value = *pieces[k].Encoded;
    // Once a charset is known, later encoded pieces carry bytes only, with no prefix.
    if (k > 0 && charSetKnown) {
      const TqmByteArray bytes = encoder.DecodeToBytes(value);
      pending.insert(pending.end(), bytes.begin(), bytes.end());
      continue;
    }
    flush();
    const auto parsed = encoder.ParseValue(value);
    // An encoded piece with no prefix, met before any charset is known, goes in literally.
    if (!parsed.Ok) {
      result += value;
      continue;
    }
    charSet = parsed.CharSet;
    charSetKnown = true;
    pending = encoder.DecodeToBytes(parsed.Value);
  }
  flush();
  return result;
}

std::string TqmMailHeaderFieldList::ExtendedItemText(std::string_view itemName,
                                                     std::string_view value, int width) const {
  TqmRfc2231HeaderEncoder encoder;
  // The whole value is encoded once, with an empty language, to measure how many slices the width
  // calls for.
  const std::string whole = encoder.Encode(value, charSet_, "");
  const TqmStrings pieces = SplitForEncoding(value, whole.size(), width);
  // A single slice gives one item, "title*=" followed by the whole encoded value.
  if (pieces.size() <= 1) return BuildItemText(itemName, whole);
  std::string text;
  for (size_t k = 0; k < pieces.size(); ++k) {
    // Only piece 0 carries the charset'' prefix, which is the form DecodeExtendedPieces reads; the
    // names run "title*0*", "title*1*" and so on.
    const std::string encoded = k == 0 ? encoder.Encode(pieces[k], charSet_, "")
                                       : encoder.EncodeString(pieces[k], charSet_);
    // The ";\r\n" joins let AddEncodedFieldItem put each piece on a line of its own.
    if (k > 0) text += ";\r\n";
    text += BuildItemText(std::string(itemName) + std::to_string(k) + "*", encoded);
  }
  return Trim(text);
}

void TqmMailHeaderFieldList::AddEncodedFieldItem(int fieldIndex, std::string_view itemName,
                                                 std::string_view value) {
  // Nothing is added to a read-only list, an unknown field or a value that is empty after
  // trimming.
  if (!IsEditable() || !IsValidField(fieldIndex) || TrimView(value).empty()) return;
  const int nameLength = static_cast<int>(itemName.size());
  std::string itemText;
  if (!itemName.empty() && itemName.back() == '*') {
    // The width handed down is CharsPerLine less the name length and a fixed margin; it may drop
    // to 0 or below, and then the value is kept as a single slice.
    itemText = ExtendedItemText(itemName, value, CharsPerLine() - nameLength - 8);
  } else {
    // A double quote cannot stand in the quoted value as it is: a value
    // holding one goes in encoded words, where it is written as "=22".
    TqmEncodeMethod method = headerEncoding_;
    if (method == TqmEncodeMethod::cmNone && value.find('"') != std::string_view::npos)
      method = TqmEncodeMethod::cmQuotedPrintable;
    const std::string encoded =
        EncodeHeaderValue(value, charSet_, CharsPerLine() - nameLength - 4, method);
    itemText = BuildItemText(itemName, GetQuotedString(encoded));
  }
  // last is the field's final line: the ';' goes there and the new lines go right below it.
  const int last = GetFieldEnd(fieldIndex);
  std::string& line = (*Source())[last];
  const std::string_view trimmed = TrimView(line);
  // "Content-Type: text/plain" becomes "Content-Type: text/plain;"; a line ending in ':' or ';'
  // needs no separator.
  if (!trimmed.empty() && trimmed.back() != ':' && trimmed.back() != ';') line += ';';
  TqmStrings lines = SplitLines(itemText, lrCrLfPieces);
  // The leading TAB makes each new line a continuation of the field.
  for (std::string& itemLine : lines) itemLine.insert(0, 1, '\t');
  InsertFieldLines(last + 1, lines);
}

void TqmMailHeaderFieldList::AddEncodedFieldItem(std::string_view fieldName,
                                                 std::string_view itemName,
                                                 std::string_view value) {
  AddEncodedFieldItem(GetFieldIndex(fieldName), itemName, value);
}

std::string TqmMailHeaderFieldList::DecodeEncodedWords(std::string_view source,
                                                       std::string_view charSet) {
  // Worked example: in "=?utf-8?Q?a_b?=", p is 7, n is 9 and the closing "?=" is at 13. That gives
  // charset "utf-8", letter Q and payload "a_b", which reads as "a b".
  std::string result;
  bool decoded = false;
  std::string_view text = source;
  // The next "?=" in source, kept from the last search: a word that fails to
  // decode is passed by two characters only, and searching the rest again
  // for each of many such words was quadratic.
  size_t closeFrom = std::string_view::npos;
  size_t closeAt = std::string_view::npos;
  auto findClose = [&](size_t from) {
    // text is always a suffix of source; offset converts between the two, so the cached positions
    // stay in source terms.
    const size_t offset = static_cast<size_t>(text.data() - source.data());
    from += offset;
    // The cached hit is reused when from lies between the last search start and that hit, because
    // no "?=" starts in that stretch.
    if (from < closeFrom || closeAt < from) {
      closeFrom = from;
      closeAt = source.find("?=", from);
    }
    return closeAt == std::string_view::npos ? closeAt : closeAt - offset;
  };
  for (size_t start = text.find("=?"); start != std::string_view::npos; start = text.find("=?")) {
    result.append(text.substr(0, start));
    const size_t p = text.find('?', start + 2);
    const size_t n = p == std::string_view::npos ? p : text.find('?', p + 1);
    const size_t q = n == std::string_view::npos ? n : findClose(n + 1);
    // If the charset has no '?' after it, the method is not exactly one letter, or there is no
    // closing "?=", everything from this "=?" on stays literal and scanning stops.
    if (p == std::string_view::npos || n != p + 2 || q == std::string_view::npos) {
      result.append(text.substr(start));
      text = {};
      break;
    }
    const std::string_view wordCharSet = text.substr(start + 2, p - start - 2);
    const TqmEncodeMethod method = MethodOfLetter(text[p + 1]);
    const std::string_view payload = text.substr(n + 1, q - n - 1);
    try {
      TqmByteArray bytes;
      if (method == TqmEncodeMethod::cmBase64) {
        // Read in place: a bad word is met again from each "=?" inside it,
        // and copying and converting all of it each time was quadratic.
        TqmEncoder encoder;
        encoder.SetEncodeMethod(method);
        TqmReadOnlyStream stream(payload);
        TqmMemoryStream decodedBytes;
        encoder.Decode(stream, decodedBytes);
        bytes.assign(decodedBytes.Data().begin(), decodedBytes.Data().end());
      } else {
        std::string encoded(payload);
        if (method == TqmEncodeMethod::cmQuotedPrintable)
          std::replace(encoded.begin(), encoded.end(), '_', ' ');
        bytes = TqmEncoder::DecodeBytes(encoded, method);
      }
      // The bytes are converted with the word's own charset; the message charset is not used here.
      result += TqmTranslator::BytesToString(bytes, wordCharSet);
      decoded = true;
      text.remove_prefix(q + 2);
    } catch (const EqmError&) {
      // A word that does not decode stays literal from its "=?" on.
      result += "=?";
      // Scanning resumes right after the "=?", so a well-formed word that begins inside the bad
      // one is still decoded.
      text.remove_prefix(start + 2);
    }
    // Blanks between two encoded words are not part of the text.
    size_t blanks = 0;
    while (blanks < text.size() && static_cast<uint8_t>(text[blanks]) <= 32) ++blanks;
    // Only when another word follows are the blanks and control characters in between dropped;
    // otherwise only one leading TAB is removed.
    if (text.substr(blanks).starts_with("=?"))
      text.remove_prefix(blanks);
    else if (!text.empty() && text.front() == '\t')
      text.remove_prefix(1);
  }
  result.append(text);
  // Once any word has decoded, the rest of the text goes out as it stood, without the charset
  // fallback below.
  if (decoded) return result;
  // UTF-8 in header fields is allowed (RFC 6532) and already local text;
  // only other 8-bit values are read in the message's charset.
  if (TqmIdnTranslator::IsAsciiText(source) || IsValidUtf8(source)) return std::string(source);
  return TqmTranslator::BytesToString(source, charSet);
}

std::string TqmMailHeaderFieldList::EncodeWord(std::string_view text, std::string_view charSet,
                                               TqmEncodeMethod& method) {
  // method is both input and output: cmNone lets the encoder choose from the bytes, and the choice
  // is reported back to the caller.
  const TqmByteArray bytes = TqmTranslator::StringToBytes(text, charSet);
  TqmEncoder encoder;
  encoder.SetSuppressCrlf(true);
  if (method == TqmEncodeMethod::cmNone) {
    TqmReadOnlyStream stream(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    method = encoder.GetPreferredEncoding(stream);
  }
  // When no encoding is needed, the original text is returned, not its bytes in charSet.
  if (method == TqmEncodeMethod::cmNone) return std::string(text);
  encoder.SetEncodeMethod(method);
  std::string encoded = encoder.Encode(bytes);
  const char letter = LetterOfMethod(method);
  if (!letter) return encoded;
  if (method == TqmEncodeMethod::cmQuotedPrintable) {
    // The order matters: a literal '_' is escaped before blanks turn into '_', so the two stay
    // apart when read back, and '?' is escaped so it cannot close the word early.
    ReplaceAll(encoded, "_", "=5F");
    ReplaceAll(encoded, "?", "=3F");
    ReplaceAll(encoded, " ", "_");
    // A word may stand inside a quoted parameter value, which a bare double
    // quote would end.
    ReplaceAll(encoded, "\"", "=22");
  }
  std::string word = "=?";
  word += charSet;
  word += '?';
  word += letter;
  word += '?';
  word += encoded;
  word += "?=";
  return word;
}

std::string TqmMailHeaderFieldList::EncodeHeaderValue(std::string_view text,
                                                      std::string_view charSet, int width,
                                                      TqmEncodeMethod method) {
  // Empty text and UUEncode come back unchanged.
  if (text.empty() || method == TqmEncodeMethod::cmUUEncode) return std::string(text);
  TqmStrings pieces;
  for (;;) {
    const std::string whole = EncodeWord(text, charSet, method);
    pieces = SplitForEncoding(text, whole.size(), width);
    // A text that needed no encoding but is too long for the width is encoded again with Q, so it
    // can be cut into several words; the second pass always leaves the loop.
    if (method != TqmEncodeMethod::cmNone || pieces.size() <= 1) break;
    method = TqmEncodeMethod::cmQuotedPrintable;
  }
  std::string joined;
  for (const std::string& piece : pieces) {
    // Each piece gets its own copy of the method, so a choice EncodeWord makes for one piece does
    // not carry over to the next.
    TqmEncodeMethod pieceMethod = method;
    joined += EncodeWord(piece, charSet, pieceMethod);
    joined += "\r\n";
  }
  // The words stand on CR LF-separated lines, which AddEncodedFieldItem splits into continuation
  // lines; an empty result gives the text back instead.
  std::string result = Trim(joined);
  return result.empty() ? std::string(text) : result;
}

std::string TqmMailHeaderFieldList::DecodeEmailAddress(std::string_view text,
                                                       std::string_view charSet) {
  const auto parts = TqmEmailAddressItem::GetEmailAddressParts(text);
  // Only an address with both a display name and an email part is rebuilt, with the name's encoded
  // words decoded; any other text comes back as it is.
  if (!parts.HasName || parts.Email.empty()) return std::string(text);
  return TqmEmailAddressItem::GetCompleteEmailAddress(DecodeEncodedWords(parts.Name, charSet),
                                                      parts.Email);
}

}  // namespace qm
