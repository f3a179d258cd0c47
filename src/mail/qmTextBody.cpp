// Text parts: lines of text in a character set.

#include "mail/qmMessageBody.h"

#include "mail/qmMailMessage.h"
#include "mail/qmMailUtils.h"
#include "text/qmMailHeader.h"
#include "text/qmStringUtils.h"
#include "text/qmTranslator.h"

namespace qm {

namespace {

// Bytes to text in charSet, zero bytes included.
std::string BytesToText(std::string_view bytes, std::string_view charSet) {
  std::string text;
  text.reserve(bytes.size());
  const size_t used = TqmTranslator::DecodePrefix(bytes, charSet, text);
  // A character cut short at the very end still shows, as a replacement.
  if (used < bytes.size()) text += TqmTranslator::BytesToString(bytes.substr(used), charSet);
  return text;
}

}  // namespace

TqmMessageBody& TqmTextBody::CreateEmpty(TqmMessageBodies& owner) const {
  return owner.Add<TqmTextBody>();
}

void TqmTextBody::Assign(const TqmMessageBody& source) {
  if (const auto* text = dynamic_cast<const TqmTextBody*>(&source)) {
    strings_ = text->strings_;
    charSet_ = text->charSet_;
  }
  TqmMessageBody::Assign(source);
}

void TqmTextBody::Clear() {
  TqmMessageBody::Clear();
  strings_.clear();
  SetContentType("text/plain");
  charSet_ = Message().CharSet();
}

void TqmTextBody::SetStrings(const TqmStrings& value) {
  strings_ = value;
  DetectEncoding();
  Changed();
}

std::string TqmTextBody::Text() const { return JoinTextLines(strings_); }

void TqmTextBody::SetCharSet(std::string_view value) {
  if (charSet_ == value) return;
  charSet_ = value;
  Changed();
}

std::string TqmTextBody::GetCharSet() const {
  return Message().IsMultipart() ? charSet_ : Message().CharSet();
}

void TqmTextBody::ReadBodyHeader(TqmMailHeaderFieldList& list) {
  TqmMessageBody::ReadBodyHeader(list);
  SetCharSet(list.GetFieldValueItem(list.GetFieldValue("Content-Type"), "charset"));
  list.SetCharSet(GetCharSet());
}

std::unique_ptr<TqmStream> TqmTextBody::GetDestinationStream() {
  return std::make_unique<TqmMemoryStream>();
}

void TqmTextBody::StoreData(TqmStream& data) {
  if (data.Size() == 0) return;
  // The decoded bytes are read in place when they are in memory.
  std::string copy;
  std::string_view bytes;
  if (const auto* memory = dynamic_cast<const TqmMemoryStream*>(&data)) {
    bytes = memory->Data();
  } else {
    data.SetPosition(0);
    copy = data.ReadRest();
    bytes = copy;
  }
  AppendTextLines(BytesToText(bytes, GetCharSet()), strings_);
  Changed();
  Message().DoDataAdded(*this, data);
}

std::unique_ptr<TqmStream> TqmTextBody::GetSourceStream() {
  std::string text = Text();
  // The line break in front of the boundary ends the last line. A text whose
  // last line is empty keeps its own: without it that line was lost on reading.
  const bool endsEmpty = strings_.size() > 1 && strings_.back().empty();
  if (text.size() >= 3 && !endsEmpty) text.resize(text.size() - 2);
  std::string charSet = GetCharSet();
  if (charSet.empty()) charSet = Message().CharSet();
  return std::make_unique<TqmMemoryStream>(TqmTranslator::StringToByteString(text, charSet));
}

void TqmTextBody::WriteBodyHeader(TqmMailHeaderFieldList& list) {
  list.AddField("Content-Type", ContentType());
  const std::string charSet = GetCharSet();
  if (!ContentType().empty() && !charSet.empty())
    list.AddFieldItem("Content-Type", "charset", charSet);
  list.AddField("Content-Transfer-Encoding", TransferEncodingName(GetEncoding()));
  TqmMessageBody::WriteBodyHeader(list);
}

}  // namespace qm
