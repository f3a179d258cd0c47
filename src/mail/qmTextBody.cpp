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
  // Room for the line break the body may add: growing by two bytes later
  // would copy the whole text once more.
  text.reserve(bytes.size() + 2);
  const size_t used = TqmTranslator::DecodePrefix(bytes, charSet, text);
  // A character cut short at the very end still shows, as a replacement.
  if (used < bytes.size()) text += TqmTranslator::BytesToString(bytes.substr(used), charSet);
  return text;
}

// How often c occurs in text, by memchr: a plain count loop goes a byte at a time.
size_t CountChar(std::string_view text, char c) {
  size_t count = 0;
  for (size_t i = text.find(c); i != std::string_view::npos; i = text.find(c, i + 1)) ++count;
  return count;
}

// Whether every CR and LF of text stands in a CR LF pair: each CR is
// followed by an LF, and there are no more LFs than CRs. Single-character
// scans: find_first_of with a set looked the set up for every character.
bool HasOnlyCrLfBreaks(std::string_view text) {
  size_t pairs = 0;
  for (size_t i = text.find('\r'); i != std::string_view::npos; i = text.find('\r', i + 2)) {
    if (i + 1 == text.size() || text[i + 1] != '\n') return false;
    ++pairs;
  }
  return CountChar(text, '\n') == pairs;
}

}  // namespace

TqmMessageBody& TqmTextBody::CreateEmpty(TqmMessageBodies& owner) const {
  return owner.Add<TqmTextBody>();
}

void TqmTextBody::Assign(const TqmMessageBody& source) {
  if (const auto* text = dynamic_cast<const TqmTextBody*>(&source)) {
    text_ = text->text_;
    strings_ = text->strings_;
    stringsMade_ = text->stringsMade_;
    charSet_ = text->charSet_;
  }
  TqmMessageBody::Assign(source);
}

void TqmTextBody::Clear() {
  TqmMessageBody::Clear();
  text_.clear();
  strings_.clear();
  stringsMade_ = true;
  SetContentType("text/plain");
  charSet_ = Message().CharSet();
}

const TqmStrings& TqmTextBody::Strings() const {
  if (!stringsMade_) {
    strings_ = SplitLines(text_, lrTextLines);
    stringsMade_ = true;
  }
  return strings_;
}

void TqmTextBody::SetStrings(const TqmStrings& value) {
  strings_ = value;
  stringsMade_ = true;
  text_ = JoinTextLines(value);
  DetectEncoding();
  Changed();
}

void TqmTextBody::AppendText(std::string text) {
  strings_.clear();
  stringsMade_ = false;
  // Text with CR LF breaks only is already in the form kept: taken over
  // whole, it is not copied again.
  if (text_.empty() && HasOnlyCrLfBreaks(text)) {
    text_ = std::move(text);
    if (!text_.empty() && !text_.ends_with("\r\n")) text_ += "\r\n";
    return;
  }
  const size_t rest = ForEachLine(text, lrTextLines.Breaks, [this](std::string_view line) {
    text_ += line;
    text_ += "\r\n";
  });
  if (rest < text.size()) {
    text_.append(text, rest);
    text_ += "\r\n";
  }
}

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

void TqmTextBody::ReadBodyLines(const TqmMessageSource& source, size_t first, size_t end,
                                int lineCount) {
  const TqmEncodeMethod encoding = GetEncoding();
  if (encoding != TqmEncodeMethod::cmNone && encoding != TqmEncodeMethod::cm8Bit) {
    TqmMessageBody::ReadBodyLines(source, first, end, lineCount);
    return;
  }
  // Undecoded data is read where it stands: the decoder's copy of it was
  // one more whole copy of a large text.
  std::string_view data = source.Lines(first, end);
  if (!data.empty() && lineCount > 0) SetEncodedData(static_cast<int64_t>(data.size()), lineCount);
  // The line break before the boundary belongs to the boundary.
  if (data.size() > 1 && data.ends_with("\r\n")) data.remove_suffix(2);
  TqmReadOnlyStream stream(data);
  StoreData(stream);
}

void TqmTextBody::StoreData(TqmStream& data) {
  if (data.Size() == 0) return;
  if (Message().KeepBodyText()) {
    // The decoded bytes are read in place when they are in memory.
    std::string copy;
    std::string_view bytes;
    if (const auto* memory = dynamic_cast<const TqmMemoryStream*>(&data)) {
      bytes = memory->Data();
    } else if (const auto* view = dynamic_cast<const TqmReadOnlyStream*>(&data)) {
      bytes = view->Data();
    } else {
      data.SetPosition(0);
      copy = data.ReadRest();
      bytes = copy;
    }
    AppendText(BytesToText(bytes, GetCharSet()));
  }
  Changed();
  Message().DoDataAdded(*this, data);
}

std::unique_ptr<TqmStream> TqmTextBody::GetSourceStream() {
  std::string text = text_;
  // The line break in front of the boundary ends the last line. A text whose
  // last line is empty keeps its own: without it that line was lost on reading.
  const TqmStrings& lines = Strings();
  const bool endsEmpty = lines.size() > 1 && lines.back().empty();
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
