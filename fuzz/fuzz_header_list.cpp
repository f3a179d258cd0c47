// A header block indexed by the plain and the DKIM header lists: values,
// items located and edited, fields inserted and deleted. The lists are
// documented never to raise on bad input, so nothing is tolerated here.

#include "dkim/qmDkimUtils.h"
#include "fuzzSupport.h"
#include "text/qmHeaderFieldList.h"

using namespace qm;

namespace {

const char* const kItems[] = {"", "charset", "name", "b", "bh", "h", "filename*"};

void Exercise(TqmHeaderFieldList& list, TqmStrings& lines) {
  list.Parse(0, &lines);
  const int count = static_cast<int>(list.FieldList().size());
  for (int i = 0; i < count; ++i) {
    const std::string value = list.GetFieldValue(i);
    (void)list.GetRawFieldValue(i);
    (void)list.GetFieldName(i);
    TqmStrings fieldLines;
    list.GetFieldLines(i, fieldLines);
    for (const char* item : kItems) {
      (void)list.LocateFieldItem(value, item);
      (void)list.GetFieldValueItem(value, item);
      (void)list.RemoveItemText(value, item);
      (void)list.ClearItemText(value, item);
    }
  }
  if (count > 0) {
    list.SetCharsPerLine(20);
    list.ClearFieldItem(0, "b");
    list.AddFieldItem(0, "name", "a value with blanks and \"quotes\"", true);
    list.InsertField(count / 2, lines.empty() ? "X: y" : lines.back(), true);
    list.Parse(0, &lines);
    list.DeleteFieldLines(static_cast<int>(list.FieldList().size()) - 1);
  }
  list.AddEndOfHeader();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TqmStrings source = fuzz::SplitLines(fuzz::AsText(data, size));
  {
    TqmStrings lines = source;
    TqmHeaderFieldList list;
    Exercise(list, lines);
  }
  {
    TqmStrings lines = source;
    TqmDkimHeaderFieldList list;
    Exercise(list, lines);
    const TqmMessageSource message(source);
    TqmDkimHeaderFieldList readOnly;
    readOnly.Parse(0, message);
    // Edits of a read-only list change nothing.
    readOnly.AddField("X", "y");
    readOnly.ClearFieldItem(0, "b");
    while (readOnly.GetNextFieldIndex("dkim-signature") >= 0) {
    }
  }
  return 0;
}
