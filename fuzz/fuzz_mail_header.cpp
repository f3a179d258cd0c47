// A message header decoded the way the mail client shows it: encoded words,
// extended (RFC 2231) parameters, display names and address lists.

#include "fuzzSupport.h"
#include "text/qmEmailAddress.h"
#include "text/qmMailHeader.h"

using namespace qm;

namespace {

// Item names asked of every field value: an empty name, plain parameter names and the starred RFC
// 2231 forms.
const char* const kItems[] = {"", "charset", "boundary", "name", "name*", "filename*"};

// Runs each per-field decoder on every parsed field. The raw value is read once per field and then
// searched for each item name.
void DecodeFields(TqmMailHeaderFieldList& list) {
  const int count = static_cast<int>(list.FieldList().size());
  for (int i = 0; i < count; ++i) {
    const std::string value = list.GetFieldValue(i);
    fuzz::Tolerate([&] { (void)list.GetDecodedFieldValue(i); });
    fuzz::Tolerate([&] { (void)list.GetDecodedEmailAddress(i); });
    fuzz::Tolerate([&] {
      TqmEmailAddressList addresses;
      list.GetDecodedEmailAddressList(i, addresses);
      // Reading FullAddress of every parsed entry exercises how the list rebuilds each address.
      for (size_t a = 0; a < addresses.Count(); ++a) (void)addresses[a].FullAddress();
    });
    for (const char* item : kItems) {
      fuzz::Tolerate([&] { (void)list.GetDecodedFieldItem(value, item); });
    }
  }
}

// Feeds the whole unsplit input to the decoders that take free text rather than a parsed field.
void DecodeText(std::string_view text) {
  fuzz::Tolerate([&] { (void)TqmMailHeaderFieldList::DecodeEncodedWords(text, "utf-8"); });
  fuzz::Tolerate([&] { (void)TqmMailHeaderFieldList::DecodeEmailAddress(text, "utf-8"); });
  fuzz::Tolerate([&] {
    TqmRfc2231HeaderEncoder encoder;
    (void)encoder.Decode(text);
  });
  TqmEmailAddressItem item;
  item.SetFullAddress(text);
  (void)item.FullAddress();
  (void)item.GetDisplayName();
  // The extracted address is fed back into ExtractName, so both halves of one split are exercised
  // together.
  const std::string address = TqmEmailAddressItem::ExtractAddress(text);
  (void)TqmEmailAddressItem::ExtractName(text, address);
  (void)TqmEmailAddressItem::GetEmailAddressParts(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  TqmStrings lines = fuzz::SplitLines(text);
  TqmMailHeaderFieldList list("utf-8", 76, TqmEncodeMethod::cmNone);
  // Parsing starts at the first line of the split input.
  list.Parse(0, &lines);
  DecodeFields(list);
  DecodeText(text);
  return 0;
}
