/*
 * Indexes the header fields of a list of text lines, then reads and edits those fields and the
 * name=value items inside them. Parse points the list at either editable strings or a read-only
 * message source and calls IndexFields. IndexFields records each field's lower-case name and start
 * line, from headerStart_ up to the first empty line, headerEnd_. Readers join a field's start
 * line with its continuation lines, and the item helpers split a value at commas or semicolons
 * outside quotes. Edits need the editable strings, and InsertField and EditFieldItem end with
 * IndexFields so that the start lines match the lines again.
 */
#include "text/qmHeaderFieldList.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include "text/qmLineSplitter.h"
#include "text/qmStringUtils.h"

namespace qm {

namespace {

bool Contains(std::string_view set, char c) noexcept {
  return set.find(c) != std::string_view::npos;
}

}  // namespace

std::string_view TqmHeaderFieldList::GetQuoteChars() const { return "\"'"; }
std::string_view TqmHeaderFieldList::GetItemDelimiters() const { return ",;"; }
std::string_view TqmHeaderFieldList::GetSpecialChars() const { return "\"'(),;<>"; }
std::string_view TqmHeaderFieldList::GetWhiteSpaceChars() const { return "\t\n\r "; }

// A line that starts with a tab or a blank continues the field above; an empty line does not.
bool TqmHeaderFieldList::IsContinuationLine(std::string_view line) noexcept {
  return !line.empty() && (line.front() == '\t' || line.front() == ' ');
}

// "charset" and "utf-8" give "charset=utf-8". A name already ending in '=' gets no second one, and
// an empty name leaves the value alone.
std::string TqmHeaderFieldList::BuildItemText(std::string_view itemName, std::string_view value) {
  std::string item(itemName);
  if (!item.empty() && item.back() != '=') item += '=';
  item += value;
  return item;
}

int TqmHeaderFieldList::LineCount() const {
  if (lines_) return static_cast<int>(lines_->size());
  return message_ ? static_cast<int>(message_->LineCount()) : 0;
}

// Start lines go stale when lines are edited without a re-parse; a start
// outside the list is treated like a bad index rather than read.
bool TqmHeaderFieldList::IsValidField(int fieldIndex) const {
  return fieldIndex >= 0 && fieldIndex < static_cast<int>(fieldList_.size()) &&
         fieldList_[fieldIndex].Line < LineCount();
}

// Each Parse form sets one source and clears the other, then returns the new header end.
int TqmHeaderFieldList::Parse(int startIndex, TqmStrings* source) {
  lines_ = source;
  message_ = nullptr;
  return IndexFields(startIndex);
}

int TqmHeaderFieldList::Parse(int startIndex, const TqmMessageSource& source) {
  lines_ = nullptr;
  message_ = &source;
  return IndexFields(startIndex);
}

// Only the pointers are taken, so both lists then read and edit the same lines.
int TqmHeaderFieldList::ParseFrom(int startIndex, const TqmHeaderFieldList& other) {
  lines_ = other.lines_;
  message_ = other.message_;
  return IndexFields(startIndex);
}

// Scanning stops at the first empty line or the end of the list, and that index becomes
// headerEnd_. Continuation lines and lines without a colon get no entry; repeated names each get
// their own entry, in order.
int TqmHeaderFieldList::IndexFields(int startIndex) {
  fieldList_.clear();
  headerStart_ = std::clamp(startIndex, 0, LineCount());
  int i = headerStart_;
  for (; i < LineCount() && !Line(i).empty(); ++i) {
    const std::string_view line = Line(i);
    if (IsContinuationLine(line)) continue;
    const auto colon = line.find(':');
    if (colon != std::string::npos) fieldList_.push_back({LowerCase(line.substr(0, colon)), i});
  }
  headerEnd_ = i;
  return headerEnd_;
}

// Matching ignores case through the stored lower-case names. The first field of a repeated name
// wins, and -1 means none.
int TqmHeaderFieldList::GetFieldIndex(std::string_view name) const {
  const std::string key = LowerCase(name);
  for (std::size_t i = 0; i < fieldList_.size(); ++i) {
    if (fieldList_[i].Name == key) return static_cast<int>(i);
  }
  return -1;
}

std::string TqmHeaderFieldList::GetFieldName(int fieldIndex) const {
  if (!IsValidField(fieldIndex)) return {};
  const TqmHeaderField& field = fieldList_[fieldIndex];
  // The stored name is lower case, so only its length is used to cut the name as written from the
  // line.
  return std::string(Line(field.Line).substr(0, field.Name.size()));
}

int TqmHeaderFieldList::GetFieldStart(int fieldIndex) const {
  return IsValidField(fieldIndex) ? fieldList_[fieldIndex].Line : -1;
}

// A field ends before the first line that is not a continuation. When continuations run to the end
// of the list, the header end is taken instead.
int TqmHeaderFieldList::GetFieldEnd(int fieldIndex) const {
  if (!IsValidField(fieldIndex)) return -1;
  const int start = fieldList_[fieldIndex].Line;
  int end = start;
  int i = start + 1;
  while (i < LineCount() && IsContinuationLine(Line(i))) ++i;
  if (i >= LineCount())
    end = headerEnd_ - 1;
  else
    end = i - 1;
  // A stale HeaderEnd must not point outside the field or the list.
  return std::clamp(end, start, LineCount() - 1);
}

void TqmHeaderFieldList::GetFieldLines(int fieldIndex, TqmStrings& lines) const {
  if (!IsValidField(fieldIndex)) return;
  lines.clear();
  const int end = GetFieldEnd(fieldIndex);
  for (int i = GetFieldStart(fieldIndex); i <= end; ++i) lines.emplace_back(Line(i));
}

// One blank or tab after the colon is dropped. A continuation line loses a leading tab but keeps a
// leading blank: "Subject: Hi" followed by " there" gives "Hi there", while a following "\tthere"
// gives "Hithere".
std::string TqmHeaderFieldList::GetRawFieldValue(int fieldIndex) const {
  if (!IsValidField(fieldIndex)) return {};
  const int start = fieldList_[fieldIndex].Line;
  const std::string_view first = Line(start);
  std::string value(first.substr(std::min(first.size(), fieldList_[fieldIndex].Name.size() + 1)));
  if (IsContinuationLine(value)) value.erase(0, 1);
  for (int i = start + 1; i < LineCount() && IsContinuationLine(Line(i)); ++i) {
    std::string_view line = Line(i);
    if (line.front() == '\t') line.remove_prefix(1);
    value += line;
  }
  return value;
}

std::string TqmHeaderFieldList::GetFieldValue(int fieldIndex) const {
  return Trim(GetRawFieldValue(fieldIndex));
}

std::string TqmHeaderFieldList::GetFieldValue(std::string_view name) const {
  return GetFieldValue(GetFieldIndex(name));
}

// Reports the offset of the first non-white character of the text and of each item after a comma
// or semicolon, and stops as soon as onStart returns true. A quote opens at either quote character
// and closes only at the same one.
void TqmHeaderFieldList::ForEachItemStart(std::string_view text,
                                          const std::function<bool(std::size_t)>& onStart) const {
  const std::string_view quotes = GetQuoteChars();
  const std::string_view delimiters = GetItemDelimiters();
  const std::string_view white = GetWhiteSpaceChars();
  // The quote state runs over the whole text, so that a delimiter inside
  // quotes starts no item.
  bool atItemStart = true;
  char openQuote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (openQuote) {
      if (c == openQuote) openQuote = 0;
      continue;
    }
    if (atItemStart && !Contains(white, c)) {
      if (onStart(i)) return;
      atItemStart = false;
    }
    if (Contains(quotes, c))
      openQuote = c;
    else if (Contains(delimiters, c))
      atItemStart = true;
  }
}

// Returns the length of the name, any blanks and the '=', or 0 when they do not match. For
// "charset = x" at 0 it returns 9, and "char" does not match "charset=x" because 's' is not '='.
std::size_t TqmHeaderFieldList::MatchItemName(std::string_view lowerText, std::size_t pos,
                                              std::string_view lowerName) const {
  if (lowerText.compare(pos, lowerName.size(), lowerName) != 0) return 0;
  std::size_t next = pos + lowerName.size();
  while (next < lowerText.size() && Contains(GetWhiteSpaceChars(), lowerText[next])) ++next;
  return next < lowerText.size() && lowerText[next] == '=' ? next + 1 - pos : 0;
}

// The value runs to the first comma or semicolon outside quotes, through a closing quote, or else
// to the end of the text. Len counts from pos, so it includes the name prefix. For a=1; b="x;y"
// with b at 5 and a prefix of 2, the value is "x;y" in its quotes and Len is 7.
TqmFieldItem TqmHeaderFieldList::ItemAt(std::string_view text, std::size_t pos,
                                        std::size_t prefixLen) const {
  const std::string_view quotes = GetQuoteChars();
  const std::string_view delimiters = GetItemDelimiters();
  TqmFieldItem item;
  item.Found = true;
  item.Pos = pos;
  item.Len = text.size() - pos;
  const std::string_view value = text.substr(pos + prefixLen);
  item.Value = value;

  char openQuote = 0;
  for (std::size_t j = 0; j < value.size(); ++j) {
    const char c = value[j];
    if (!openQuote && Contains(quotes, c)) {
      openQuote = c;
    } else if (openQuote && c == openQuote) {
      item.Value = value.substr(0, j + 1);
      item.Len = prefixLen + j + 1;
      break;
    }
    if (!openQuote && Contains(delimiters, c)) {
      item.Value = value.substr(0, j);
      item.Len = prefixLen + j;
      break;
    }
  }
  return item;
}

// An empty name takes the text's first item with no name prefix. Otherwise the first item whose
// name matches, ignoring case, is returned, or an empty result when none does.
TqmFieldItem TqmHeaderFieldList::LocateFieldItem(std::string_view text,
                                                 std::string_view itemName) const {
  if (text.empty()) return {};
  if (itemName.empty()) return ItemAt(text, 0, 0);
  const std::string lowerText = LowerCase(text);
  const std::string lowerName = LowerCase(itemName);
  TqmFieldItem item;
  ForEachItemStart(text, [&](std::size_t pos) {
    const std::size_t prefixLen = MatchItemName(lowerText, pos, lowerName);
    if (prefixLen > 0) item = ItemAt(text, pos, prefixLen);
    return item.Found;
  });
  return item;
}

// Strips one character from each end when both are quote characters, not necessarily the same one.
// A value of one or two such characters becomes empty.
std::string TqmHeaderFieldList::UnquoteItemValue(std::string_view value) const {
  std::string trimmed = Trim(value);
  const std::string_view quotes = GetQuoteChars();
  if (!trimmed.empty() && Contains(quotes, trimmed.front()) && Contains(quotes, trimmed.back())) {
    trimmed = trimmed.size() > 2 ? trimmed.substr(1, trimmed.size() - 2) : std::string();
  }
  return trimmed;
}

std::string TqmHeaderFieldList::GetFieldValueItem(std::string_view text,
                                                  std::string_view itemName) const {
  return UnquoteItemValue(LocateFieldItem(text, itemName).Value);
}

// Expects editable lines. The text is cut at fixed offsets, not at blanks, into nearly equal
// pieces with one spare character for a delimiter. At width 76, 150 characters give a total of 151
// and two pieces of 75; 151 characters give pieces of 76 and 75.
void TqmHeaderFieldList::FoldInsert(int lineIndex, std::string_view text,
                                    std::string_view firstPrefix, std::string_view nextPrefix) {
  if (charsPerLine_ <= 0) {
    lines_->insert(lines_->begin() + lineIndex, std::string(firstPrefix) + std::string(text));
    ++headerEnd_;
    return;
  }
  // One more than the text, for the item delimiter that may follow it.
  const std::size_t total = text.size() + 1;
  const std::size_t width = static_cast<std::size_t>(charsPerLine_);
  const std::size_t pieces = total / width + (total % width > 0 ? 1 : 0);
  const std::size_t size = total / pieces;
  const std::string_view special = GetSpecialChars();
  // The pieces are gathered first and inserted at once: one insert per piece
  // moved every line below the field again for each piece.
  TqmStrings folded;
  for (std::size_t from = 0; from < text.size(); from += size) {
    const std::string_view piece = text.substr(from, size);
    // A lone quote or delimiter on a line of its own would read badly.
    if (piece.size() == 1 && Contains(special, piece.front()) &&
        lineIndex + static_cast<int>(folded.size()) > 1) {
      (folded.empty() ? (*lines_)[lineIndex - 1] : folded.back()) += piece;
      continue;
    }
    std::string line(from == 0 ? firstPrefix : nextPrefix);
    line += piece;
    folded.push_back(std::move(line));
  }
  lines_->insert(lines_->begin() + lineIndex, std::make_move_iterator(folded.begin()),
                 std::make_move_iterator(folded.end()));
  // Only headerEnd_ moves here; the field index is not rebuilt.
  headerEnd_ += static_cast<int>(folded.size());
}

// Does nothing without editable lines or with an empty line, and then returns the current header
// end. The position is held between the top of the list and the header end, so the new field never
// goes below the header.
int TqmHeaderFieldList::InsertField(int lineIndex, std::string_view line, bool fold) {
  if (!lines_ || line.empty()) return headerEnd_;
  lineIndex = std::clamp(lineIndex, 0, std::min(headerEnd_, LineCount()));
  if (fold && charsPerLine_ > 0) {
    FoldInsert(lineIndex, line, "", "\t");
  } else {
    lines_->insert(lines_->begin() + lineIndex, std::string(line));
  }
  return IndexFields(headerStart_);
}

void TqmHeaderFieldList::AddField(std::string_view name, std::string_view value) {
  // An empty value adds no field; AddEmptyField adds a bare "name:".
  if (value.empty()) return;
  std::string line(name);
  line += ": ";
  line += value;
  InsertField(headerEnd_, line, true);
}

void TqmHeaderFieldList::AddEmptyField(std::string_view name) {
  InsertEmptyField(headerEnd_, name);
}

void TqmHeaderFieldList::InsertEmptyField(int lineIndex, std::string_view name) {
  std::string line(name);
  line += ':';
  InsertField(lineIndex, line, true);
}

// Each line is inserted and re-indexed on its own.
void TqmHeaderFieldList::AddFields(const TqmStrings& lines) {
  for (const std::string& line : lines) InsertField(headerEnd_, line, true);
}

// Makes sure an empty line follows the header, either inserted at headerEnd_ or appended at the
// end. headerEnd_ does not change, since it then points at that empty line.
void TqmHeaderFieldList::AddEndOfHeader() {
  if (!lines_ || lines_->empty() || headerEnd_ < 0) return;
  if (headerEnd_ < LineCount()) {
    if (!(*lines_)[headerEnd_].empty()) lines_->insert(lines_->begin() + headerEnd_, "");
  } else if (!lines_->back().empty()) {
    lines_->emplace_back();
  }
}

void TqmHeaderFieldList::InsertFieldItem(int fieldIndex, std::string_view itemName,
                                         std::string_view itemValue, bool newLine) {
  const std::string item = BuildItemText(itemName, TrimView(itemValue));
  if (!lines_ || !IsValidField(fieldIndex)) return;
  const int last = GetFieldEnd(fieldIndex);
  std::string& line = (*lines_)[last];
  const std::string_view trimmed = TrimView(line);
  // A delimiter is added unless the last line is blank, ends with the colon or already ends with
  // one.
  if (!trimmed.empty() && trimmed.back() != ':' && trimmed.back() != itemDelimiter_) {
    line += itemDelimiter_;
  }
  if (!newLine) {
    // A line that starts with TAB and blank continues a folded item: the
    // next item goes below it, not behind it.
    const bool fits = charsPerLine_ <= 0 ||
                      (line.size() + 2 + item.size() <= static_cast<std::size_t>(charsPerLine_) &&
                       line.rfind("\t ", 0) != 0);
    if (fits) {
      line += ' ';
      line += item;
      return;
    }
  }
  // The pieces go below the field's last line: the first after a tab, the rest after a tab and a
  // blank, which is the mark the fit test above looks for.
  FoldInsert(last + 1, item, "\t", "\t ");
}

// Also takes the delimiter right after the item when more follows it, then the blanks before the
// item. When only blanks follow, the delimiter before it goes too. In " a=1; b=2", removing a
// leaves " b=2" and removing b leaves " a=1".
std::string TqmHeaderFieldList::RemoveItemText(std::string_view text,
                                               std::string_view itemName) const {
  const TqmFieldItem item = LocateFieldItem(text, itemName);
  if (!item.Found || item.Len == 0) return std::string(text);
  std::size_t pos = item.Pos;
  std::size_t len = item.Len;
  const std::size_t after = pos + len;
  if (after + 1 < text.size() && text[after] == itemDelimiter_) ++len;

  const std::string_view white = GetWhiteSpaceChars();
  const std::string_view rest = text.substr(pos + len);
  const bool isLast =
      std::all_of(rest.begin(), rest.end(), [&](char c) { return Contains(white, c); });
  // The blanks before the item go with it, and so does the delimiter that
  // separated it from the item before when nothing follows it.
  while (pos > 0 &&
         (Contains(white, text[pos - 1]) || (isLast && text[pos - 1] == itemDelimiter_))) {
    --pos;
    ++len;
  }
  std::string result(text);
  result.erase(pos, len);
  return result;
}

// Keeps the name and '=' and drops the value: "charset=utf-8; x=1" becomes "charset=; x=1".
std::string TqmHeaderFieldList::ClearItemText(std::string_view text,
                                              std::string_view itemName) const {
  const TqmFieldItem item = LocateFieldItem(text, itemName);
  // The kept part is measured on the name as passed, not as written in text.
  const std::size_t keep = BuildItemText(itemName, "").size();
  if (!item.Found || item.Len == 0 || item.Len < keep) return std::string(text);
  std::string result(text);
  result.erase(item.Pos + keep, item.Len - keep);
  return result;
}

// Removes the start line and its continuation lines, and leaves headerEnd_ and the field index for
// the caller to rebuild.
void TqmHeaderFieldList::DeleteFieldLines(int fieldIndex) {
  if (!lines_ || !IsValidField(fieldIndex)) return;
  const auto start = lines_->begin() + fieldList_[fieldIndex].Line;
  auto end = start + 1;
  while (end != lines_->end() && IsContinuationLine(*end)) ++end;
  lines_->erase(start, end);
}

void TqmHeaderFieldList::InsertFieldLines(int lineIndex, const TqmStrings& lines) {
  if (!lines_) return;
  // Clamped to the whole list, not to the header; headerEnd_ is raised by the number of lines put
  // in.
  lineIndex = std::clamp(lineIndex, 0, LineCount());
  lines_->insert(lines_->begin() + lineIndex, lines.begin(), lines.end());
  headerEnd_ += static_cast<int>(lines.size());
}

// Edits the field's value as one text (lines joined with CR LF) and writes
// the result back as lines. The name and colon are kept out of the edit so
// that the first item after the colon counts as the start of an item.
template <class Edit>
void TqmHeaderFieldList::EditFieldItem(int fieldIndex, Edit edit) {
  if (!lines_ || !IsValidField(fieldIndex)) return;
  TqmStrings lines;
  GetFieldLines(fieldIndex, lines);
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  // The stored name plus one covers the colon: it is lower case but has the same length as the
  // name as written.
  const std::size_t head = std::min(text.size(), fieldList_[fieldIndex].Name.size() + 1);
  const std::string edited = text.substr(0, head) + edit(std::string_view(text).substr(head));

  const int start = fieldList_[fieldIndex].Line;
  // DeleteFieldLines leaves headerEnd_ as it was and InsertFieldLines raises it, so only the final
  // IndexFields puts both the end and the start lines right again.
  DeleteFieldLines(fieldIndex);
  InsertFieldLines(start, SplitLines(edited, lrTextLines));
  IndexFields(headerStart_);
}

void TqmHeaderFieldList::RemoveFieldItem(int fieldIndex, std::string_view itemName) {
  EditFieldItem(fieldIndex, [&](std::string_view text) { return RemoveItemText(text, itemName); });
}

void TqmHeaderFieldList::RemoveFieldItem(std::string_view fieldName, std::string_view itemName) {
  // Forms that take a name act on the first field of that name. An unknown name gives -1, which
  // IsValidField turns into no change.
  RemoveFieldItem(GetFieldIndex(fieldName), itemName);
}

void TqmHeaderFieldList::ClearFieldItem(int fieldIndex, std::string_view itemName) {
  EditFieldItem(fieldIndex, [&](std::string_view text) { return ClearItemText(text, itemName); });
}

void TqmHeaderFieldList::AddFieldItem(int fieldIndex, std::string_view itemName,
                                      std::string_view itemValue, bool newLine) {
  // A blank value adds nothing here, while AddEmptyFieldItem writes "name=" with no value.
  const std::string_view value = TrimView(itemValue);
  if (value.empty()) return;
  InsertFieldItem(fieldIndex, itemName, value, newLine);
}

void TqmHeaderFieldList::AddFieldItem(std::string_view fieldName, std::string_view itemName,
                                      std::string_view itemValue, bool newLine) {
  AddFieldItem(GetFieldIndex(fieldName), itemName, itemValue, newLine);
}

void TqmHeaderFieldList::AddQuotedFieldItem(int fieldIndex, std::string_view itemName,
                                            std::string_view itemValue, bool newLine) {
  AddFieldItem(fieldIndex, itemName, GetQuotedString(itemValue), newLine);
}

void TqmHeaderFieldList::AddQuotedFieldItem(std::string_view fieldName, std::string_view itemName,
                                            std::string_view itemValue, bool newLine) {
  AddQuotedFieldItem(GetFieldIndex(fieldName), itemName, itemValue, newLine);
}

void TqmHeaderFieldList::AddEmptyFieldItem(int fieldIndex, std::string_view itemName,
                                           bool newLine) {
  InsertFieldItem(fieldIndex, itemName, "", newLine);
}

void TqmHeaderFieldList::AddEmptyFieldItem(std::string_view fieldName, std::string_view itemName,
                                           bool newLine) {
  AddEmptyFieldItem(GetFieldIndex(fieldName), itemName, newLine);
}

}  // namespace qm
