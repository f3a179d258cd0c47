/*
 * Keeps a message's bodies and the state each body reads and writes. The list owns every body
 * through a unique pointer, and every change to the list or to a body reaches the message through
 * Changed and then Update. Reading goes through ReadBodyHeader and then ReadBodyLines or
 * ReadBodyData, which decode into the body's destination stream. Writing runs SettleEncoding
 * before EncodeData. The encoding a body uses can come from the message, not from the body.
 */
#include "mail/qmMessageBody.h"

#include "mail/qmMailMessage.h"
#include "mail/qmMailUtils.h"
#include "text/qmMailHeader.h"
#include "text/qmScopeGuard.h"
#include "text/qmStringUtils.h"

namespace qm {

// ---- TqmMessageBodies -----------------------------------------------------

TqmMessageBodies::~TqmMessageBodies() = default;

// The reference taken before the move stays valid, because the body lives on the heap and not in
// the vector. Clear then resets the new body's encoding to the message's encoding.
TqmMessageBody& TqmMessageBodies::Append(std::unique_ptr<TqmMessageBody> body) {
  TqmMessageBody& added = *body;
  items_.push_back(std::move(body));
  added.FillKnownFields();
  added.Clear();
  Changed();
  return added;
}

TqmAttachmentBody& TqmMessageBodies::AddAttachment(std::string_view fileName) {
  TqmAttachmentBody& body = Add<TqmAttachmentBody>();
  body.SetFileName(fileName);
  return body;
}

// An index out of range changes nothing and sends no notice.
void TqmMessageBodies::Delete(size_t index) {
  if (index >= items_.size()) return;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  Changed();
}

void TqmMessageBodies::Clear() {
  if (items_.empty()) return;
  items_.clear();
  Changed();
}

// The guard runs EndUpdate even when copying a body throws, so the begin and end calls stay
// paired. Each source body makes a new body in this list through its CreateEmpty and then copies
// its fields into it.
void TqmMessageBodies::Assign(const TqmMessageBodies& source) {
  if (&source == this) return;
  message_->BeginUpdate();
  const TqmScopeGuard updated([this] { message_->EndUpdate(); });
  Clear();
  for (const auto& body : source.items_) body->CreateEmpty(*this).Assign(*body);
}

void TqmMessageBodies::Changed() { message_->Update(); }

// ---- TqmMessageBody -------------------------------------------------------

TqmMessageBody::TqmMessageBody(TqmMessageBodies& owner) : owner_(&owner) {
  // Encoder progress is passed to the message together with this body.
  encoder_.OnProgress = [this](TqmEncoder&, int64_t done, int64_t total) {
    Message().DoEncodingProgress(*this, done, total);
  };
}

TqmMessageBody::~TqmMessageBody() = default;

void TqmMessageBody::Changed() { owner_->Changed(); }

void TqmMessageBody::FillKnownFields() {
  for (const std::string_view name :
       {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition"})
    AddKnownField(name);
}

void TqmMessageBody::AddKnownField(std::string_view name) {
  if (IndexOfText(name, knownFields_) < 0) knownFields_.emplace_back(name);
}

void TqmMessageBody::Clear() {
  extraFields_.clear();
  contentType_.clear();
  // The encoding is reset to the message's encoding, not to cmNone.
  encoding_ = Message().Encoding();
  contentDisposition_.clear();
  rawHeader_.clear();
  encodedSize_ = 0;
  encodedLines_ = 0;
  dataStart_ = 0;
  headerStart_ = 0;
  Changed();
}

void TqmMessageBody::Assign(const TqmMessageBody& source) {
  contentType_ = source.contentType_;
  encoding_ = source.encoding_;
  contentDisposition_ = source.contentDisposition_;
  extraFields_ = source.extraFields_;
  rawHeader_ = source.rawHeader_;
  encodedSize_ = source.encodedSize_;
  encodedLines_ = source.encodedLines_;
  dataStart_ = source.dataStart_;
  headerStart_ = source.headerStart_;
  Changed();
}

// This setter and the ones below it send a notice only when the value really changes.
void TqmMessageBody::SetContentType(std::string_view value) {
  if (contentType_ == value) return;
  contentType_ = value;
  Changed();
}

void TqmMessageBody::SetEncoding(TqmEncodeMethod value) {
  if (encoding_ == value) return;
  encoding_ = value;
  Changed();
}

void TqmMessageBody::SetContentDisposition(std::string_view value) {
  if (contentDisposition_ == value) return;
  contentDisposition_ = value;
  Changed();
}

void TqmMessageBody::SetExtraFields(const TqmStrings& value) {
  if (extraFields_ == value) return;
  extraFields_ = value;
  Changed();
}

void TqmMessageBody::SetRawHeader(const TqmStrings& value) {
  if (rawHeader_ == value) return;
  rawHeader_ = value;
  Changed();
}

void TqmMessageBody::SetDataStart(int value) {
  if (dataStart_ == value) return;
  dataStart_ = value;
  Changed();
}

void TqmMessageBody::SetHeaderStart(int value) {
  if (headerStart_ == value) return;
  headerStart_ = value;
  Changed();
}

// Moves the header and data positions together. Example: header 10 and data 14 with delta -3
// become 7 and 11.
void TqmMessageBody::ShiftLines(int delta) {
  dataStart_ += delta;
  headerStart_ += delta;
  Changed();
}

void TqmMessageBody::SetEncodedData(int64_t size, int lines) {
  encodedSize_ = size;
  encodedLines_ = lines;
  Changed();
}

void TqmMessageBody::SetEncodedLines(int lines) {
  encodedLines_ = lines;
  Changed();
}

// A single-part message that has its own transfer encoding overrides the body. Example: a
// non-multipart message with base64 makes this return base64 whatever encoding_ holds.
TqmEncodeMethod TqmMessageBody::GetEncoding() const {
  const TqmMailMessage& message = Message();
  if (!message.IsMultipart() && message.Encoding() != TqmEncodeMethod::cmNone)
    return message.Encoding();
  return encoding_;
}

void TqmMessageBody::ReadBodyHeader(TqmMailHeaderFieldList& list) {
  SetContentType(MainValue(list, "Content-Type"));
  // A missing field falls back to the message's encoding. The encoding is set before the list's
  // header encoding, so the list's later reads use it.
  SetEncoding(ReadTransferEncoding(list, Message().Encoding()));
  list.SetHeaderEncoding(GetEncoding());
  SetContentDisposition(MainValue(list, "Content-Disposition"));
}

void TqmMessageBody::ReadBodyData(TqmStream& stream, int lineCount) {
  std::unique_ptr<TqmStream> destination = GetDestinationStream();
  const int64_t size = stream.Size();
  // Sizes are recorded only for encoded data with bytes and lines, and before the destination
  // check, so they are kept even when nothing is decoded.
  if (HasEncodedData() && size > 0 && lineCount > 0) SetEncodedData(size, lineCount);

  // The loader's buffer is read in place; another stream is read whole.
  std::string copy;
  std::string_view data;
  // Memory and read-only streams are read in place. Any other stream is read whole from position
  // 0.
  if (auto* memory = dynamic_cast<TqmMemoryStream*>(&stream)) {
    data = memory->Data();
  } else if (auto* view = dynamic_cast<TqmReadOnlyStream*>(&stream)) {
    data = view->Data();
  } else {
    stream.SetPosition(0);
    copy = stream.ReadRest();
    data = copy;
  }
  // The line break before the boundary belongs to the boundary.
  if (data.size() > 1 && data.ends_with("\r\n")) data.remove_suffix(2);
  if (!destination) return;
  TqmReadOnlyStream source(data);
  DecodeData(source, *destination);
  StoreData(*destination);
}

void TqmMessageBody::ReadBodyLines(const TqmMessageSource& source, size_t first, size_t end,
                                   int lineCount) {
  TqmReadOnlyStream data(source.Lines(first, end));
  ReadBodyData(data, lineCount);
}

void TqmMessageBody::DecodeData(TqmStream& source, TqmStream& destination) {
  const TqmMessageErrorProcessing mode = Message().ErrorProcessing();
  // Only meExtractMaximumData lets the encoder go on past bad data. The other modes make it stop
  // with an error.
  encoder_.SetErrorProcessing(mode == TqmMessageErrorProcessing::meExtractMaximumData
                                  ? TqmEncodeErrorProcessing::epContinue
                                  : TqmEncodeErrorProcessing::epStop);
  encoder_.SetEncodeMethod(GetEncoding());
  // Remembered so a destination that is not a memory stream can be moved back to where this decode
  // began.
  const int64_t start = destination.Position();
  try {
    encoder_.Decode(source, destination);
  } catch (const EqmEncoderError&) {
    // meStop passes the error on. meIgnore replaces the output with the raw data. Any other mode
    // keeps the output written so far.
    if (mode == TqmMessageErrorProcessing::meStop) throw;
    if (mode == TqmMessageErrorProcessing::meIgnore) {
      // The raw data becomes the content.
      if (auto* memory = dynamic_cast<TqmMemoryStream*>(&destination))
        memory->Clear();
      else
        destination.SetPosition(start);
      source.SetPosition(0);
      encoder_.SetEncodeMethod(TqmEncodeMethod::cmNone);
      encoder_.Decode(source, destination);
    }
  }
}

void TqmMessageBody::EncodeData(TqmStream& source, TqmStream& destination) {
  const TqmMailMessage& message = Message();
  // Line length and ESC handling are taken from the message on every call.
  encoder_.SetEncodeMethod(GetEncoding());
  encoder_.SetCharsPerLine(message.CharsPerLine());
  encoder_.SetAllowESC(message.AllowESC());
  encoder_.Encode(source, destination);
}

void TqmMessageBody::DetectEncoding() {
  // Detection runs only while no encoding is set and the message is not being parsed.
  if (GetEncoding() != TqmEncodeMethod::cmNone || Message().IsParsing()) return;
  std::unique_ptr<TqmStream> source;
  {
    // detecting_ is set only while GetSourceStream runs, and the detection itself happens after
    // that scope ends.
    const auto detecting = TemporaryValue(detecting_, true);
    source = GetSourceStream();
  }
  if (source) DetectEncoding(*source);
}

void TqmMessageBody::DetectEncoding(TqmStream& source) {
  // Uses the same ESC rule and line length as EncodeData, so the chosen encoding fits the output.
  encoder_.SetAllowESC(Message().AllowESC());
  encoder_.SetCharsPerLine(Message().CharsPerLine());
  SetEncoding(encoder_.GetPreferredEncoding(source));
}

// Unlike DetectEncoding(), this also runs during parsing and uses the stream it is given.
void TqmMessageBody::SettleEncoding(TqmStream& source) {
  if (GetEncoding() == TqmEncodeMethod::cmNone) DetectEncoding(source);
}

// Only the extra fields are written here.
void TqmMessageBody::WriteBodyHeader(TqmMailHeaderFieldList& list) { list.AddFields(extraFields_); }

}  // namespace qm
