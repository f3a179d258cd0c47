/*
 * Splits a header address into display name and address, and builds the header form back from the
 * two. ExtractAddress finds the address in one pass over the text. ExtractName then removes it and
 * cleans what remains. The list owns its items through unique_ptr, so a reference returned by Add
 * stays valid while other items are added or removed.
 */
#include "text/qmEmailAddress.h"

#include <algorithm>
#include <vector>

#include "text/qmIdnTranslator.h"
#include "text/qmUtils.h"

namespace qm {

namespace {

bool IsAddressChar(char c, bool ascii) {
  // With any non-ASCII text, every character except the angle brackets counts, blanks included, so
  // a run can span several words.
  if (!ascii) return c != '<' && c != '>';
  const auto u = static_cast<unsigned char>(c);
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?_`{}|~^.@\"").find(c) != std::string_view::npos;
}

// Knuth-Morris-Pratt: linear, where a try at every position made a long
// address that repeats much of the text before it quadratic.
size_t FindIgnoringCase(std::string_view text, std::string_view sub) {
  if (sub.empty() || sub.size() > text.size()) return std::string_view::npos;
  auto same = [](char a, char b) { return AsciiLower(a) == AsciiLower(b); };
  std::vector<size_t> border(sub.size(), 0);
  // border[i] is the length of the longest proper prefix of sub that also ends at i; for "abab" it
  // is 0, 0, 1, 2.
  for (size_t i = 1, k = 0; i < sub.size(); ++i) {
    while (k > 0 && !same(sub[i], sub[k])) k = border[k - 1];
    if (same(sub[i], sub[k])) ++k;
    border[i] = k;
  }
  for (size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && !same(text[i], sub[k])) k = border[k - 1];
    if (same(text[i], sub[k])) ++k;
    if (k == sub.size()) return i + 1 - k;
  }
  return std::string_view::npos;
}

// A name with a blank or any RFC 5322 special goes in double quotes, with
// '"', "\\" and the parentheses escaped. Quoting only names with a blank
// or '"()\\' let "Doe,John" read back as two addresses.
std::string QuoteName(std::string_view name) {
  // A name without any of these characters is written bare: "John" stays John, while "Doe, John"
  // is put in quotes.
  if (name.find_first_of(" \t()<>[]:;@\\,.\"") == std::string_view::npos) return std::string(name);
  std::string result = "\"";
  for (const char c : name) {
    if (c == '"' || c == '(' || c == ')' || c == '\\') result += '\\';
    result += c;
  }
  result += '"';
  return result;
}

}  // namespace

TqmEmailAddressItem::TqmEmailAddressItem() { InitSeparator(); }

void TqmEmailAddressItem::Assign(const TqmEmailAddressItem& source) {
  name_ = source.name_;
  email_ = source.email_;
}

std::string TqmEmailAddressItem::GetDisplayName() const { return name_.empty() ? email_ : name_; }

void TqmEmailAddressItem::InitSeparator() { separator_ = " "; }

void TqmEmailAddressItem::Clear() {
  name_.clear();
  email_.clear();
}

std::string TqmEmailAddressItem::FullAddress() const {
  // A name equal to the address adds nothing, so the bare address is returned.
  if (name_.empty() || name_ == email_) return email_;
  return QuoteName(name_) + separator_ + "<" + email_ + ">";
}

void TqmEmailAddressItem::SetFullAddress(std::string_view value) {
  email_ = ExtractAddress(value);
  // The address must be extracted first, because the name is what is left after removing it.
  name_ = ExtractName(value, email_);
}

std::string TqmEmailAddressItem::ExtractAddress(std::string_view s) {
  const bool ascii = TqmIdnTranslator::IsAsciiText(s);
  bool inQuotes = false;
  bool inComment = false;
  bool inAngle = false;
  size_t runStart = std::string_view::npos;
  bool runHasAt = false;
  // A view into s until the end: "<>" pairs each pick the whole text again,
  // and copying it every time made a long run of them quadratic.
  std::string_view result;
  auto resetRun = [&] {
    runStart = std::string_view::npos;
    runHasAt = false;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Only the single character before is looked at to decide whether this one is escaped.
    const bool escaped = i > 0 && s[i - 1] == '\\';
    // An '@' counts only outside quotes and comments, and only with an address character on each
    // side, so "a @ b" has no address.
    if (!inQuotes && !inComment && c == '@' && i > 0 && i + 1 < s.size() &&
        IsAddressChar(s[i - 1], ascii) && IsAddressChar(s[i + 1], ascii)) {
      runHasAt = true;
    }
    if (c == '"' && !escaped) inQuotes = !inQuotes;
    if (c == '<' && !escaped) {
      inAngle = true;
      resetRun();
      continue;
    }
    if (inAngle && c == '>' && !escaped) {
      inAngle = false;
      result = runStart == std::string_view::npos ? s : s.substr(runStart, i - runStart);
      resetRun();
    }
    if (!inQuotes && c == '(' && !escaped) inComment = true;
    if (inComment && c == ')' && !escaped) inComment = false;
    if (inQuotes || inAngle || IsAddressChar(c, ascii)) {
      if (runStart == std::string_view::npos) runStart = i;
    } else {
      // A run that ends with a qualifying '@' replaces any earlier result, so the last such run in
      // the text wins.
      if (runHasAt && runStart != std::string_view::npos) result = s.substr(runStart, i - runStart);
      resetRun();
    }
  }
  // A run that reaches the end of the text is kept only when there is no result yet and the run
  // has an '@' or lies inside an unclosed '<'.
  if (result.empty() && runStart != std::string_view::npos && (runHasAt || inAngle))
    result = s.substr(runStart);
  return std::string(result);
}

std::string TqmEmailAddressItem::ExtractName(std::string_view s, std::string_view address) {
  std::string text(s);
  const std::string bracketed = "<" + std::string(address) + ">";
  size_t at = FindIgnoringCase(text, bracketed);
  size_t length = bracketed.size();
  if (at == std::string::npos) {
    at = FindIgnoringCase(text, address);
    length = address.size();
  }
  // The bracketed form is tried first so its angle brackets do not stay behind in the name. Only
  // the first match is erased.
  if (at != std::string::npos) text.erase(at, length);

  std::string unescaped;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      // A backslash keeps the next character whatever it is; a backslash at the very end is
      // dropped.
      unescaped += text[++i];
    } else if (text[i] == '"') {
      // Double quotes turn into blanks, which the Trim below can remove at the ends.
      unescaped += ' ';
    } else if (text[i] != '\\') {
      unescaped += text[i];
    }
  }
  return ExtractQuotedString(ExtractQuotedString(Trim(unescaped), '\''), '(', ')');
}

TqmEmailAddressItem::Parts TqmEmailAddressItem::GetEmailAddressParts(std::string_view fullAddress) {
  TqmEmailAddressItem item;
  item.SetFullAddress(fullAddress);
  Parts parts;
  parts.Email = item.Email();
  parts.HasName = !item.Name().empty();
  parts.Name = parts.HasName ? item.Name() : item.Email();
  return parts;
}

std::string TqmEmailAddressItem::GetCompleteEmailAddress(std::string_view name,
                                                         std::string_view email) {
  TqmEmailAddressItem item;
  item.SetName(name);
  item.SetEmail(email);
  return item.FullAddress();
}

TqmEmailAddressItem& TqmEmailAddressList::Add() {
  items_.push_back(std::make_unique<TqmEmailAddressItem>());
  return *items_.back();
}

TqmEmailAddressItem& TqmEmailAddressList::Add(std::string_view fullAddress) {
  TqmEmailAddressItem& item = Add();
  item.SetFullAddress(fullAddress);
  return item;
}

void TqmEmailAddressList::Delete(size_t index) {
  // An index out of range is ignored.
  if (index < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace qm
