/*
 * Reads a DKIM-Signature field value into the tags of TqmDkimSignature, and writes them back into
 * a header when signing. Parse looks up each tag by name in the raw value and checks the required
 * ones. It checks the tag list as a whole only at the end, so a rejected field still leaves its
 * tags readable. Signing takes two calls: Build inserts a new field at the top of the lines with
 * an empty b=, and UpdateSignature later puts Signature into b= of the DKIM-Signature field it
 * finds.
 */
#include "dkim/qmDkimSignature.h"

#include <limits>
#include <optional>

#include "text/qmIdnTranslator.h"
#include "text/qmLineSplitter.h"
#include "text/qmStringUtils.h"

namespace qm {

namespace {

[[noreturn]] void RaiseFormatError() { RaiseDkimError(kDkimFormatError); }
[[noreturn]] void RaiseParameterError() { RaiseDkimError(kDkimParameterError); }

// Optional sign and decimal digits; nothing else.
std::optional<int64_t> ParseInteger(std::string_view text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Refuses the next digit once value passes (max - 9) / 10, so value * 10 + 9 never overflows;
    // so long a number gives no value instead of wrapping.
    if (value > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// l= is 1*76DIGIT (RFC 6376, 3.5): a count longer than any body means the
// whole body, so it saturates instead of failing.
std::optional<int64_t> ParseBodyLength(std::string_view text) {
  // No sign is allowed; empty text gives 0, but Parse treats an empty l= as the whole body before
  // calling this.
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      value = std::numeric_limits<int64_t>::max();
    } else {
      value = value * 10 + (c - '0');
    }
  }
  return value;
}

std::string Required(std::string_view text) {
  std::string value = Trim(text);
  if (value.empty()) RaiseFormatError();
  return value;
}

// One copied field for z=: "|" separates the fields, so it is escaped too.
std::string EncodeCopiedField(std::string_view field) {
  std::string encoded = TqmDkimQuotedPrintableEncoder::Encode(field);
  std::string result;
  for (char c : encoded) {
    if (c == '|') {
      // '|' lies in the encoder's safe range and would pass unchanged; as =7C it cannot split a
      // field when z= is read back on '|'.
      result += "=7C";
    } else {
      result += c;
    }
  }
  return result;
}

}  // namespace

void TqmDkimSignature::Parse(std::string_view value) {
  TqmDkimHeaderFieldList list;
  auto tag = [&](std::string_view name) { return list.GetFieldValueItem(value, name); };

  // v= must be a number other than 0 that fits in int; a missing v= trims to empty, which
  // ParseInteger refuses.
  const auto version = ParseInteger(Trim(tag("v")));
  if (!version || *version == 0 || *version < std::numeric_limits<int>::min() ||
      *version > std::numeric_limits<int>::max()) {
    RaiseFormatError();
  }
  version_ = static_cast<int>(*version);
  signatureAlgorithm_ = Required(tag("a"));
  canonicalization_ = tag("c");
  domain_ = Required(tag("d"));
  selector_ = Required(tag("s"));
  signedHeaderFields_ = SplitText(Required(tag("h")), ":");

  const std::string length = Trim(tag("l"));
  // No l= means the whole body; a present l= must be digits only, and a huge one saturates instead
  // of failing.
  if (length.empty()) {
    bodyLength_ = kDkimWholeBody;
  } else {
    const auto parsed = ParseBodyLength(length);
    if (!parsed) RaiseFormatError();
    bodyLength_ = *parsed;
  }

  userIdentity_ = TqmDkimQuotedPrintableEncoder::Decode(tag("i"));
  publicKeyLocation_ = tag("q");
  // A missing or non-numeric t= or x= comes out as the zero time, which Build reads as unset.
  signatureTimestamp_ = ParseDkimTime(tag("t"));
  signatureExpiration_ = ParseDkimTime(tag("x"));
  // Each z= piece is appended, so without this clear a second Parse would keep the previous
  // field's copied lines.
  copiedHeaderFields_.clear();
  for (const std::string& piece : SplitText(tag("z"), "|")) {
    AppendLines(TqmDkimQuotedPrintableEncoder::Decode(piece), lrFieldLines, copiedHeaderFields_);
  }
  signature_ = tag("b");
  bodyHash_ = tag("bh");
  // A tag given twice leaves it open which value was signed for, and a list
  // off the tag-list grammar (a piece without "=", an empty piece, a name
  // that is no name) is unreadable, as in an ARC set; the tags read above
  // stay filled in for the report.
  if (HasDuplicateTags(value) || !IsTagList(value)) RaiseFormatError();
}

void TqmDkimSignature::Build(TqmStrings& lines, int charsPerLine) const {
  const std::string signedNames = JoinStrings(signedHeaderFields_, ':');
  const bool timesInverted = signatureTimestamp_ > TqmDkimTime{} &&
                             signatureExpiration_ > TqmDkimTime{} &&
                             signatureTimestamp_ >= signatureExpiration_;
  // Every check runs before lines is parsed, so a refused call leaves the header unchanged;
  // version 0 passes, only a negative one is refused.
  if (version_ < 0 || TrimView(signatureAlgorithm_).empty() || TrimView(domain_).empty() ||
      TrimView(selector_).empty() || TrimView(signedNames).empty() || TrimView(bodyHash_).empty() ||
      timesInverted) {
    RaiseParameterError();
  }

  TqmDkimHeaderFieldList list;
  list.SetCharsPerLine(charsPerLine);
  list.Parse(0, &lines);
  list.InsertEmptyField(0, "DKIM-Signature");
  auto add = [&list](std::string_view name, std::string_view value) {
    list.AddFieldItem(0, name, value);
  };
  add("v", std::to_string(version_));
  add("a", signatureAlgorithm_);
  add("d", TqmIdnTranslator::EncodeDomain(Trim(domain_)));
  add("s", selector_);
  add("c", canonicalization_);
  // kDkimWholeBody (-1) leaves l= out; l=0 is written and hashes no body octet.
  if (bodyLength_ >= 0) add("l", std::to_string(bodyLength_));
  add("q", publicKeyLocation_);
  add("i", BuildUserIdentityValue());
  if (signatureTimestamp_ > TqmDkimTime{}) {
    add("t", std::to_string(DkimTimeValue(signatureTimestamp_)));
  }
  if (signatureExpiration_ > TqmDkimTime{}) {
    add("x", std::to_string(DkimTimeValue(signatureExpiration_)));
  }
  add("h", signedNames);
  add("z", BuildCopiedFieldsValue());
  add("bh", bodyHash_);
  // b= goes last, with an empty value for UpdateSignature to fill.
  list.AddEmptyFieldItem(0, "b", true);
}

void TqmDkimSignature::UpdateSignature(TqmStrings& lines, int charsPerLine) const {
  if (TrimView(signature_).empty()) RaiseParameterError();
  TqmDkimHeaderFieldList list;
  list.SetCharsPerLine(charsPerLine);
  list.Parse(0, &lines);
  const int index = list.GetFieldIndex("DKIM-Signature");
  list.RemoveFieldItem(index, "b");
  list.AddFieldItem(index, "b", signature_, true);
}

void TqmDkimSignature::Clear() {
  version_ = 0;
  signatureTimestamp_ = TqmDkimTime{};
  domain_.clear();
  userIdentity_.clear();
  // Back to the whole body, not 0, which would mean no body octet.
  bodyLength_ = kDkimWholeBody;
  bodyHash_.clear();
  publicKeyLocation_.clear();
  signatureAlgorithm_.clear();
  copiedHeaderFields_.clear();
  signature_.clear();
  signatureExpiration_ = TqmDkimTime{};
  signedHeaderFields_.clear();
  canonicalization_.clear();
  selector_.clear();
  verifyStatus_.Clear();
}

std::string TqmDkimSignature::GetHashAlgorithm() const {
  // "rsa-sha256" has two words and gives "sha256"; "rsa" raises the invalid-algorithm error.
  if (WordCount(signatureAlgorithm_, "-") != 2) RaiseDkimError(kDkimInvalidAlgorithm);
  return ExtractWord(1, signatureAlgorithm_, "-");
}

std::string TqmDkimSignature::GetHeaderCanonicalization() const {
  // "relaxed" and "relaxed/simple" both give "relaxed"; "a/b/c" gives "simple".
  switch (WordCount(canonicalization_, "/")) {
    case 1:
      return canonicalization_;
    case 2:
      return ExtractWord(0, canonicalization_, "/");
    default:
      return "simple";
  }
}

std::string TqmDkimSignature::GetBodyCanonicalization() const {
  if (WordCount(canonicalization_, "/") == 2) return ExtractWord(1, canonicalization_, "/");
  return "simple";
}

std::string TqmDkimSignature::BuildUserIdentityValue() const {
  const std::string identity = Trim(userIdentity_);
  if (identity.empty()) return {};
  const size_t at = identity.find('@');
  std::string ascii;
  if (at == std::string::npos) {
    ascii = TqmIdnTranslator::EncodeLabel(identity);
  } else {
    ascii = TqmIdnTranslator::EncodeLabel(identity.substr(0, at)) + "@" +
            TqmIdnTranslator::EncodeDomain(identity.substr(at + 1));
  }
  // '@' is in the safe range and stays; spaces, ';' and '=' get escaped.
  return TqmDkimQuotedPrintableEncoder::Encode(ascii);
}

std::string TqmDkimSignature::BuildCopiedFieldsValue() const {
  std::string raw;
  for (const std::string& line : copiedHeaderFields_) raw += line;
  if (TrimView(raw).empty()) return {};
  // Continuation lines join the field above them with their line break.
  TqmStrings fields;
  for (const std::string& line : copiedHeaderFields_) {
    // A continuation line at the very top has no field to join and starts its own.
    if (TqmHeaderFieldList::IsContinuationLine(line) && !fields.empty()) {
      fields.back() += "\r\n" + line;
    } else {
      fields.push_back(line);
    }
  }
  // Each field is encoded on its own, so its CRLF become escapes and the '|' added below stays the
  // only separator.
  for (std::string& field : fields) field = EncodeCopiedField(field);
  return JoinStrings(fields, '|');
}

}  // namespace qm
