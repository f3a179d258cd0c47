/*
 * Turns DKIM error codes into EqmDkimError, encodes and decodes DKIM quoted-printable, reads t=/x=
 * times, and scans tag lists. ForEachTagSpec cuts text at ';' into name and value spans, which
 * IsTagList, HasDuplicateTags, HasStrayTagText and LocateFieldItem read instead of parsing again.
 * TqmDkimHeaderFieldList adapts the header list to tag lists: ';' items, no quoting, and folded
 * values joined without white space. It hands out fields of one name from the bottom up through a
 * sorted index that is built on first use; IndexFields discards that index.
 */
#include "dkim/qmDkimUtils.h"
#include "dkim/qmDkimCanonicalizer.h"
#include "text/qmByteUtils.h"
#include "text/qmStringUtils.h"

#include <algorithm>
#include <limits>
#include <set>

namespace qm {

namespace {

// An unknown code gets the generic "DKIM error".
const char* DkimErrorText(int code) {
  switch (code) {
    case kDkimFormatError:
      return kDkimFormatErrorText;
    case kDkimParameterError:
      return kDkimParameterErrorText;
    case kDkimInvalidAlgorithm:
      return kDkimInvalidAlgorithmText;
    case kDkimBodyHashDiffers:
      return kDkimBodyHashDiffersText;
    case kDkimUnknownVersion:
      return kDkimUnknownVersionText;
    case kDkimKeyRequired:
      return kDkimKeyRequiredText;
    case kDkimUnsupportedAlgorithm:
      return kDkimUnsupportedAlgorithmText;
    case kDkimKeyRevoked:
      return kDkimKeyRevokedText;
    case kDkimInvalidKey:
      return kDkimInvalidKeyText;
    case kDkimSignatureExpired:
      return kDkimSignatureExpiredText;
    default:
      return "DKIM error";
  }
}

bool IsDkimQpSafe(unsigned char c) {
  // Printable ASCII except ';' (0x3B) and '=' (0x3D); space, control bytes and bytes from 0x7F up
  // are escaped.
  return (c >= 0x21 && c <= 0x3A) || c == 0x3C || (c >= 0x3E && c <= 0x7E);
}

// Only upper-case digits count, so "=3d" is not decoded and passes through as written.
int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsTagSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One tag-spec of a tag list: where its name starts and ends, where its
// value starts (after "="), and where the tag ends (at ";" or the end).
struct TqmTagSpec {
  size_t NameStart = 0;
  size_t NameEnd = 0;
  size_t ValueStart = std::string_view::npos;
  size_t End = 0;
};

// Calls visit for every tag-spec of text until it returns true.
template <class Visit>
void ForEachTagSpec(std::string_view text, Visit visit) {
  // Runs while start <= size, so empty text and a final ';' each yield one more, empty spec.
  for (size_t start = 0; start <= text.size();) {
    TqmTagSpec spec;
    spec.End = std::min(text.find(';', start), text.size());
    spec.NameStart = start;
    while (spec.NameStart < spec.End && IsTagSpace(text[spec.NameStart])) ++spec.NameStart;
    spec.NameEnd = spec.NameStart;
    while (spec.NameEnd < spec.End && text[spec.NameEnd] != '=' &&
           !IsTagSpace(text[spec.NameEnd])) {
      ++spec.NameEnd;
    }
    // Only white space may stand between the name and '='; anything else leaves ValueStart at
    // npos. Example: in " v = 1;" the name spans 1 to 2, ValueStart is 4 and End is 6, so the
    // value " 1" keeps its leading space.
    size_t equals = spec.NameEnd;
    while (equals < spec.End && IsTagSpace(text[equals])) ++equals;
    if (equals < spec.End && text[equals] == '=') spec.ValueStart = equals + 1;
    if (visit(spec)) return;
    start = spec.End + 1;
  }
}

}  // namespace

void RaiseDkimError(int code) { throw EqmDkimError(DkimErrorText(code), code); }

// Empty pieces still get their separator: "a", "", "b" with ':' give "a::b".
std::string JoinStrings(const TqmStrings& pieces, char separator) {
  std::string result;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) result += separator;
    result += pieces[i];
  }
  return result;
}

TqmDkimTime ParseDkimTime(std::string_view text) {
  // Only the first 12 characters of the trimmed text are read; empty text, a lone sign or any
  // non-digit gives the zero time.
  const std::string_view digits = TrimView(text).substr(0, 12);
  if (digits.empty()) return TqmDkimTime{};
  int64_t seconds = 0;
  size_t i = 0;
  const bool negative = digits[0] == '-';
  if (digits[0] == '-' || digits[0] == '+') i = 1;
  if (i == digits.size()) return TqmDkimTime{};
  for (; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return TqmDkimTime{};
    seconds = seconds * 10 + (digits[i] - '0');  // 12 digits never overflow
  }
  return TqmDkimTime{std::chrono::seconds{negative ? -seconds : seconds}};
}

int64_t DkimTimeValue(TqmDkimTime time) { return time.time_since_epoch().count(); }

std::string TqmDkimQuotedPrintableEncoder::Encode(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsDkimQpSafe(c)) {
      result += ch;
    } else {
      result += '=';
      result += kHexDigits[c >> 4];
      result += kHexDigits[c & 0x0F];
    }
  }
  return result;
}

std::string TqmDkimQuotedPrintableEncoder::Decode(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '=') {
      result += text[i++];
      continue;
    }
    // A trailing "=" or "=X" is dropped; "=" before a non-hex character keeps both, "=Xy" with y
    // non-hex keeps all three. Example: "a=3Db" gives "a=b".
    if (i + 1 >= text.size()) break;  // "=" at the end
    const int high = UpperHexValue(text[i + 1]);
    if (high < 0) {
      result.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (i + 2 >= text.size()) break;  // "=X" at the end
    const int low = UpperHexValue(text[i + 2]);
    if (low < 0) {
      result.append(text.substr(i, 3));
    } else {
      result += static_cast<char>(high * 16 + low);
    }
    i += 3;
  }
  return result;
}

bool IsTagList(std::string_view text) {
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  bool valid = true;
  ForEachTagSpec(text, [&](const TqmTagSpec& spec) {
    if (spec.ValueStart == std::string_view::npos) {
      // Only the white space after a final ";" may stand without "=".
      valid = spec.NameStart == spec.End && spec.End == text.size();
      return !valid;
    }
    const std::string_view name = text.substr(spec.NameStart, spec.NameEnd - spec.NameStart);
    // A name is a letter, then letters, digits or '_'; the scan stops at the first bad piece.
    // Example: "v=1;" and empty text pass, while "v=1;;a=2" and "v x=1" fail.
    valid = !name.empty() && isAlpha(name[0]) && std::all_of(name.begin(), name.end(), [&](char c) {
      return isAlpha(c) || (c >= '0' && c <= '9') || c == '_';
    });
    return !valid;
  });
  return valid;
}

bool HasDuplicateTags(std::string_view tagList) {
  // Sorted names side by side: one allocation, and no quadratic search for
  // a list of many tags.
  std::vector<std::string_view> names;
  names.reserve(16);
  ForEachTagSpec(tagList, [&](const TqmTagSpec& spec) {
    // Only pieces with '=' count, and names compare case-sensitively, so "v" and "V" are no
    // duplicates.
    if (spec.ValueStart != std::string_view::npos)
      names.push_back(tagList.substr(spec.NameStart, spec.NameEnd - spec.NameStart));
    return false;
  });
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

bool HasStrayTagText(std::string_view tagList) {
  bool tags = false;
  bool stray = false;
  ForEachTagSpec(tagList, [&](const TqmTagSpec& spec) {
    if (spec.ValueStart != std::string_view::npos) {
      tags = true;
    } else if (spec.NameStart < spec.End) {
      stray = true;
    }
    return false;
  });
  // A whitespace-only piece is not stray, and text without any tag gives false.
  return tags && stray;
}

TqmFieldItem TqmDkimHeaderFieldList::LocateFieldItem(std::string_view text,
                                                     std::string_view itemName) const {
  // Otherwise the first spec whose exact name matches wins; Pos and Len span name to value without
  // the ';', and Value is the raw text after '='.
  if (itemName.empty()) return TqmHeaderFieldList::LocateFieldItem(text, itemName);
  TqmFieldItem item;
  ForEachTagSpec(text, [&](const TqmTagSpec& spec) {
    if (spec.ValueStart == std::string_view::npos ||
        text.substr(spec.NameStart, spec.NameEnd - spec.NameStart) != itemName) {
      return false;
    }
    item.Found = true;
    item.Pos = spec.NameStart;
    item.Len = spec.End - spec.NameStart;
    item.Value = text.substr(spec.ValueStart, spec.End - spec.ValueStart);
    return true;
  });
  return item;
}

std::string TqmDkimHeaderFieldList::ClearItemText(std::string_view text,
                                                  std::string_view itemName) const {
  const TqmFieldItem item = LocateFieldItem(text, itemName);
  if (!item.Found) return std::string(text);
  std::string result(text);
  // Only the value goes, keeping "name=" and ';'. Example: in "a=x; b=abc; c=1" item b has Pos 5
  // and Len 5, so 3 characters go from 7, leaving "a=x; b=; c=1".
  result.erase(item.Pos + item.Len - item.Value.size(), item.Value.size());
  return result;
}

std::string_view TqmDkimHeaderFieldList::GetQuoteChars() const { return {}; }
std::string_view TqmDkimHeaderFieldList::GetItemDelimiters() const { return ";"; }

std::string TqmDkimHeaderFieldList::GetRawFieldValue(int fieldIndex) const {
  if (!IsValidField(fieldIndex)) return {};
  const int start = GetFieldStart(fieldIndex);
  const std::string_view first = Line(start);
  // Skips the name and the ':' after it, clamped for a shorter first line.
  const size_t skip = std::min(first.size(), fieldList_[fieldIndex].Name.size() + 1);
  std::string value(TrimView(first.substr(skip)));
  for (int i = start + 1; i < LineCount() && IsContinuationLine(Line(i)); ++i) {
    // Lines are trimmed and joined with nothing between, so all folding white space leaves the
    // value.
    value.append(TrimView(Line(i)));
  }
  return value;
}

int TqmDkimHeaderFieldList::GetNextFieldIndex(std::string_view name) {
  const std::string key = LowerCase(TrimView(name));
  if (!fieldsIndexed_) {
    // Field indexes ordered by name, then position: the fields of one name
    // are a run, found by a binary search.
    sortedFields_.resize(fieldList_.size());
    for (size_t i = 0; i < fieldList_.size(); ++i) sortedFields_[i] = static_cast<int>(i);
    std::stable_sort(sortedFields_.begin(), sortedFields_.end(),
                     [this](int a, int b) { return fieldList_[a].Name < fieldList_[b].Name; });
    usedFields_.assign(sortedFields_.size(), kUnused);
    fieldsIndexed_ = true;
  }
  const auto byName = [this](int field, std::string_view text) {
    return std::string_view(fieldList_[field].Name) < text;
  };
  const auto first = std::lower_bound(sortedFields_.begin(), sortedFields_.end(), key, byName);
  const auto last =
      std::upper_bound(first, sortedFields_.end(), key, [this](std::string_view text, int field) {
        return text < std::string_view(fieldList_[field].Name);
      });
  if (first == last) return -1;
  // One cursor per name, kept at the slot of its run's first entry: the field last returned for
  // that name.
  int& used = usedFields_[first - sortedFields_.begin()];
  const int start = used != kUnused ? used : static_cast<int>(fieldList_.size());
  // The bottom-most field of the name above start.
  auto above = std::lower_bound(first, last, start);
  // Example: a name at indexes 2, 5 and 9 gives 9, then 5, then 2, then -1 on every later call
  // until ResetFieldIndexes.
  if (above == first) return -1;
  used = *--above;
  return used;
}

void TqmDkimHeaderFieldList::ResetFieldIndexes() {
  std::fill(usedFields_.begin(), usedFields_.end(), kUnused);
}

int TqmDkimHeaderFieldList::IndexFields(int startIndex) {
  // Reindexing can change fieldList_, so the sorted index and cursors are dropped and rebuilt by
  // the next GetNextFieldIndex.
  sortedFields_.clear();
  usedFields_.clear();
  fieldsIndexed_ = false;
  return TqmHeaderFieldList::IndexFields(startIndex);
}

std::string CanonicalizeSignatureField(const TqmDkimCanonicalizer& canonicalizer,
                                       TqmStrings fieldLines) {
  TqmDkimHeaderFieldList list;
  list.Parse(0, &fieldLines);
  list.ClearFieldItem(0, "b");
  std::string text = canonicalizer.CanonicalizeField(list, 0);
  // The signature field is hashed without its final CRLF (RFC 6376, 3.7); fieldLines is a copy, so
  // the caller's lines keep b=.
  if (text.ends_with("\r\n")) text.resize(text.size() - 2);
  return text;
}

}  // namespace qm
