#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "text/qmMessageSource.h"
#include "text/qmStringUtils.h"

namespace qm {

// One indexed header field: its name lower-cased (ASCII letters only, not
// trimmed) and the index of its first line in the source.
struct TqmHeaderField {
  std::string Name;
  int Line = 0;
};

// Where an item ("charset=...", a DKIM tag) stands in a header value.
// Pos is 0-based and Found tells a hit apart from position 0. Value runs from
// after the "=" to the item's end: up to and including a closing quote, up
// to (not including) the next item delimiter, or to the end of the text.
// Len covers the item from its name to that end. Not found: Found false,
// Value empty, Pos and Len 0.
struct TqmFieldItem {
  bool Found = false;
  std::string Value;
  std::size_t Pos = 0;
  std::size_t Len = 0;
};

// Index over the header block of caller-owned lines (a whole message or a
// MIME part): fields are name, colon and value, continued on lines that
// begin with TAB or blank, up to the first empty line. The lines are never
// owned; the caller keeps them alive while the index is used. Bound to a
// line list, the index reads and edits it in place; bound to a message
// source, it only reads, and the editing operations change nothing. DKIM hashes these lines raw, so
// folding and unfolding are exact: a line folded by InsertField unfolds back to the text that was
// inserted. Nothing here throws on bad input: a bad field index gives an empty result, -1 or no
// change.
//
// Subclasses (the mail and the DKIM header lists) change the character sets
// and the unfolding through the virtual operations. A subclass overriding
// GetFieldValue(int) should add `using TqmHeaderFieldList::GetFieldValue;`
// to keep the by-name overload visible.
class TqmHeaderFieldList {
 public:
  TqmHeaderFieldList() = default;
  virtual ~TqmHeaderFieldList() = default;
  TqmHeaderFieldList(const TqmHeaderFieldList&) = delete;
  TqmHeaderFieldList& operator=(const TqmHeaderFieldList&) = delete;

  virtual std::string_view GetQuoteChars() const;
  virtual std::string_view GetItemDelimiters() const;
  virtual std::string_view GetSpecialChars() const;
  virtual std::string_view GetWhiteSpaceChars() const;

  // The value with the name and colon dropped, one leading TAB or blank of
  // the first line dropped, and continuation lines appended with one leading
  // TAB removed (a leading blank stays).
  virtual std::string GetRawFieldValue(int fieldIndex) const;
  // An item name matches only where an item starts: at the start of text or
  // after an item delimiter outside quotes, white space allowed in between.
  // So "h" is not read out of "bh=", nor "name" out of "filename=". An empty
  // itemName gives the main value (the text before the first item).
  virtual TqmFieldItem LocateFieldItem(std::string_view text, std::string_view itemName) const;
  // Inserts a whole field line at lineIndex (clamped to the header), folded
  // at CharsPerLine when fold is set, then re-parses; returns HeaderEnd.
  virtual int InsertField(int lineIndex, std::string_view line, bool fold);
  // Appends "itemName=itemValue" to the field, after an item delimiter, on
  // the field's last line or on new lines below it. Does not re-parse.
  virtual void InsertFieldItem(int fieldIndex, std::string_view itemName,
                               std::string_view itemValue, bool newLine);
  virtual std::string RemoveItemText(std::string_view text, std::string_view itemName) const;
  // Empties the item's value and keeps "itemName=".
  virtual std::string ClearItemText(std::string_view text, std::string_view itemName) const;
  virtual void InsertFieldLines(int lineIndex, const TqmStrings& lines);
  // Deletes the field's first line and its continuation lines; no re-parse.
  virtual void DeleteFieldLines(int fieldIndex);
  // Binds the index to source and reads the header from startIndex; returns
  // HeaderEnd. A null source gives an empty header.
  virtual int Parse(int startIndex, TqmStrings* source);
  // The same, bound read-only to a message source.
  int Parse(int startIndex, const TqmMessageSource& source);
  // The same, bound to whatever other is bound to.
  int ParseFrom(int startIndex, const TqmHeaderFieldList& other);
  // GetRawFieldValue trimmed of characters of code 32 or below.
  virtual std::string GetFieldValue(int fieldIndex) const;
  // The item's value trimmed, one pair of surrounding quotes removed.
  virtual std::string GetFieldValueItem(std::string_view text, std::string_view itemName) const;

  // A line that continues the field above it: it begins with TAB or blank.
  static bool IsContinuationLine(std::string_view line) noexcept;

  // First field of that name (case-insensitive, not trimmed), or -1.
  int GetFieldIndex(std::string_view name) const;
  // The name as spelled in the source.
  std::string GetFieldName(int fieldIndex) const;
  int GetFieldStart(int fieldIndex) const;
  int GetFieldEnd(int fieldIndex) const;
  // Replaces lines with the field's raw lines; a bad index leaves lines alone.
  void GetFieldLines(int fieldIndex, TqmStrings& lines) const;
  std::string GetFieldValue(std::string_view name) const;

  void AddField(std::string_view name, std::string_view value);
  void AddEmptyField(std::string_view name);
  void InsertEmptyField(int lineIndex, std::string_view name);
  void AddFields(const TqmStrings& lines);
  // Makes sure an empty line closes the header.
  void AddEndOfHeader();

  void AddFieldItem(std::string_view fieldName, std::string_view itemName,
                    std::string_view itemValue, bool newLine = false);
  void AddFieldItem(int fieldIndex, std::string_view itemName, std::string_view itemValue,
                    bool newLine = false);
  void AddQuotedFieldItem(std::string_view fieldName, std::string_view itemName,
                          std::string_view itemValue, bool newLine = false);
  void AddQuotedFieldItem(int fieldIndex, std::string_view itemName, std::string_view itemValue,
                          bool newLine = false);
  void AddEmptyFieldItem(std::string_view fieldName, std::string_view itemName,
                         bool newLine = false);
  void AddEmptyFieldItem(int fieldIndex, std::string_view itemName, bool newLine = false);
  void RemoveFieldItem(std::string_view fieldName, std::string_view itemName);
  void RemoveFieldItem(int fieldIndex, std::string_view itemName);
  void ClearFieldItem(int fieldIndex, std::string_view itemName);

  const std::vector<TqmHeaderField>& FieldList() const { return fieldList_; }
  // The line list bound for editing; null when bound read-only or unbound.
  TqmStrings* Source() const { return lines_; }
  bool IsEditable() const { return lines_ != nullptr; }
  int LineCount() const;
  // Line index of the bound lines; index must be below LineCount().
  std::string_view Line(int index) const {
    return lines_ ? std::string_view((*lines_)[index]) : (*message_)[index];
  }
  int HeaderStart() const { return headerStart_; }
  int HeaderEnd() const { return headerEnd_; }
  int CharsPerLine() const { return charsPerLine_; }
  void SetCharsPerLine(int value) { charsPerLine_ = value; }
  char ItemDelimiter() const { return itemDelimiter_; }

 protected:
  // "itemName=" (unless it already ends in "=") followed by value.
  static std::string BuildItemText(std::string_view itemName, std::string_view value);
  bool IsValidField(int fieldIndex) const;
  // Calls onStart(pos) where an item may start: at the start of text or
  // after an item delimiter outside quotes, white space skipped; stops when
  // onStart returns true.
  void ForEachItemStart(std::string_view text,
                        const std::function<bool(std::size_t)>& onStart) const;
  // The length of "name =" when lowerText holds lowerName followed by
  // white space and "=" at pos, else 0.
  std::size_t MatchItemName(std::string_view lowerText, std::size_t pos,
                            std::string_view lowerName) const;
  // The item at pos whose name and "=" take prefixLen characters.
  TqmFieldItem ItemAt(std::string_view text, std::size_t pos, std::size_t prefixLen) const;
  // The value trimmed, one pair of surrounding quotes removed.
  std::string UnquoteItemValue(std::string_view value) const;
  // Reads the header of the bound lines from startIndex into FieldList.
  virtual int IndexFields(int startIndex);
  // Inserts text at lineIndex cut into equal pieces no wider than
  // CharsPerLine; the first piece behind firstPrefix, the others behind
  // nextPrefix; with no width, one line behind firstPrefix. Advances
  // HeaderEnd per line inserted.
  void FoldInsert(int lineIndex, std::string_view text, std::string_view firstPrefix,
                  std::string_view nextPrefix);

  std::vector<TqmHeaderField> fieldList_;
  TqmStrings* lines_ = nullptr;
  const TqmMessageSource* message_ = nullptr;
  int headerStart_ = 0;
  int headerEnd_ = 0;
  int charsPerLine_ = 0;
  char itemDelimiter_ = ';';

 private:
  template <class Edit>
  void EditFieldItem(int fieldIndex, Edit edit);
};

}  // namespace qm
