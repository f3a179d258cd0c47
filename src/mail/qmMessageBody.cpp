#include "mail/qmMessageBody.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

#include "mail/qmMailMessage.h"
#include "mail/qmMailUtils.h"
#include "text/qmMailHeader.h"
#include "text/qmTranslator.h"

namespace qm {

namespace {

// A regular file opened for reading, closed with the stream.
class TqmFileReadStream : public TqmStream {
 public:
  explicit TqmFileReadStream(const std::string& path) {
    // Non-blocking open: a FIFO or device under that name must not hang us.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) Fail(path, errno);
    struct stat info {};
    if (::fstat(fd_, &info) != 0) Fail(path, errno);
    if (!S_ISREG(info.st_mode)) Fail(path, EINVAL);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  ~TqmFileReadStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  TqmFileReadStream(const TqmFileReadStream&) = delete;
  TqmFileReadStream& operator=(const TqmFileReadStream&) = delete;

  using TqmStream::Write;
  size_t Read(void* buffer, size_t count) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, count);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR)
        throw EqmMailError("Cannot read an attachment file: " + GetSystemErrorText(errno), errno);
    }
  }
  size_t Write(const void*, size_t) override { return 0; }
  int64_t Seek(int64_t offset, TqmSeekOrigin origin) override {
    const int64_t size = Size();
    int64_t base = 0;
    if (origin == TqmSeekOrigin::soCurrent) base = ::lseek(fd_, 0, SEEK_CUR);
    if (origin == TqmSeekOrigin::soEnd) base = size;
    const int64_t target = std::clamp<int64_t>(base + offset, 0, size);
    return ::lseek(fd_, target, SEEK_SET);
  }
  int64_t Size() override {
    struct stat info {};
    return ::fstat(fd_, &info) == 0 ? info.st_size : 0;
  }

 private:
  [[noreturn]] void Fail(const std::string& path, int code) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw EqmMailError(
        "Cannot open the attachment file \"" + path + "\": " + GetSystemErrorText(code), code);
  }

  int fd_ = -1;
};

std::string TransferEncodingName(TqmEncodeMethod method) {
  switch (method) {
    case TqmEncodeMethod::cmNone:
      return "7bit";
    case TqmEncodeMethod::cmQuotedPrintable:
      return "quoted-printable";
    case TqmEncodeMethod::cmBase64:
      return "base64";
    case TqmEncodeMethod::cm8Bit:
      return "8bit";
    default:
      return {};
  }
}

std::string MainValue(const TqmHeaderFieldList& list, std::string_view field) {
  return list.GetFieldValueItem(list.GetFieldValue(field), "");
}

std::string StripAngleBrackets(std::string_view value) {
  return ExtractQuotedString(Trim(value), '<', '>');
}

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

// ---- TqmMessageBodies -----------------------------------------------------

TqmMessageBodies::~TqmMessageBodies() = default;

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

void TqmMessageBodies::Assign(const TqmMessageBodies& source) {
  if (&source == this) return;
  message_->BeginUpdate();
  try {
    Clear();
    for (const auto& body : source.items_) body->CreateEmpty(*this).Assign(*body);
  } catch (...) {
    message_->EndUpdate();
    throw;
  }
  message_->EndUpdate();
}

void TqmMessageBodies::Changed() { message_->Update(); }

// ---- TqmMessageBody -------------------------------------------------------

TqmMessageBody::TqmMessageBody(TqmMessageBodies& owner) : owner_(&owner) {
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

TqmEncodeMethod TqmMessageBody::GetEncoding() const {
  const TqmMailMessage& message = Message();
  if (!message.IsMultipart() && message.Encoding() != TqmEncodeMethod::cmNone)
    return message.Encoding();
  return encoding_;
}

void TqmMessageBody::ReadBodyHeader(TqmMailHeaderFieldList& list) {
  SetContentType(MainValue(list, "Content-Type"));
  const std::string transfer = LowerCase(list.GetFieldValue("Content-Transfer-Encoding"));
  TqmEncodeMethod encoding = Message().Encoding();
  if (transfer == "quoted-printable") encoding = TqmEncodeMethod::cmQuotedPrintable;
  if (transfer == "base64") encoding = TqmEncodeMethod::cmBase64;
  SetEncoding(encoding);
  list.SetHeaderEncoding(GetEncoding());
  SetContentDisposition(MainValue(list, "Content-Disposition"));
}

void TqmMessageBody::ReadBodyData(TqmStream& stream, int lineCount) {
  std::unique_ptr<TqmStream> destination = GetDestinationStream();
  const int64_t size = stream.Size();
  if (HasEncodedData() && size > 0 && lineCount > 0) SetEncodedData(size, lineCount);

  // The loader's buffer is read in place; another stream is read whole.
  std::string copy;
  std::string_view data;
  if (auto* memory = dynamic_cast<TqmMemoryStream*>(&stream)) {
    data = memory->Data();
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

void TqmMessageBody::DecodeData(TqmStream& source, TqmStream& destination) {
  const TqmMessageErrorProcessing mode = Message().ErrorProcessing();
  encoder_.SetErrorProcessing(mode == TqmMessageErrorProcessing::meExtractMaximumData
                                  ? TqmEncodeErrorProcessing::epContinue
                                  : TqmEncodeErrorProcessing::epStop);
  encoder_.SetEncodeMethod(GetEncoding());
  const int64_t start = destination.Position();
  try {
    encoder_.Decode(source, destination);
  } catch (const EqmEncoderError&) {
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
  encoder_.SetEncodeMethod(GetEncoding());
  encoder_.SetCharsPerLine(message.CharsPerLine());
  encoder_.SetAllowESC(message.AllowESC());
  encoder_.Encode(source, destination);
}

void TqmMessageBody::DetectEncoding() {
  if (GetEncoding() != TqmEncodeMethod::cmNone || Message().IsParsing()) return;
  detecting_ = true;
  std::unique_ptr<TqmStream> source;
  try {
    source = GetSourceStream();
  } catch (...) {
    detecting_ = false;
    throw;
  }
  detecting_ = false;
  if (!source) return;
  encoder_.SetAllowESC(Message().AllowESC());
  encoder_.SetCharsPerLine(Message().CharsPerLine());
  SetEncoding(encoder_.GetPreferredEncoding(*source));
}

void TqmMessageBody::WriteBodyHeader(TqmMailHeaderFieldList& list) { list.AddFields(extraFields_); }

// ---- TqmTextBody ----------------------------------------------------------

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
  data.SetPosition(0);
  const std::string bytes = data.ReadRest();
  AppendTextLines(BytesToText(bytes, GetCharSet()), strings_);
  Changed();
  Message().DoDataAdded(*this, data);
}

std::unique_ptr<TqmStream> TqmTextBody::GetSourceStream() {
  std::string text = Text();
  if (text.size() >= 3) text.resize(text.size() - 2);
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

// ---- TqmAttachmentBody ----------------------------------------------------

TqmAttachmentBody::TqmAttachmentBody(TqmMessageBodies& owner) : TqmMessageBody(owner) {}

TqmMessageBody& TqmAttachmentBody::CreateEmpty(TqmMessageBodies& owner) const {
  return owner.Add<TqmAttachmentBody>();
}

void TqmAttachmentBody::Assign(const TqmMessageBody& source) {
  if (const auto* attachment = dynamic_cast<const TqmAttachmentBody*>(&source)) {
    fileName_ = attachment->fileName_;
    fileNameFromSource_ = attachment->fileNameFromSource_;
    contentId_ = attachment->contentId_;
    displayName_ = attachment->displayName_;
  }
  TqmMessageBody::Assign(source);
}

void TqmAttachmentBody::Clear() {
  TqmMessageBody::Clear();
  fileName_.clear();
  fileNameFromSource_ = false;
  SetContentType("application/octet-stream");
  contentId_.clear();
  displayName_.clear();
}

void TqmAttachmentBody::FillKnownFields() {
  TqmMessageBody::FillKnownFields();
  AddKnownField("Content-Description");
  AddKnownField("Content-ID");
}

TqmEncodeMethod TqmAttachmentBody::GetEncoding() const {
  if (Message().MessageFormat() == TqmMessageFormat::mfUUencode) return TqmEncodeMethod::cmUUEncode;
  return TqmMessageBody::GetEncoding();
}

void TqmAttachmentBody::SetFileNameValue(std::string_view value) {
  // A name read from a message never opens a local file when composing.
  fileNameFromSource_ = Message().IsParsing();
  if (fileName_ == value) return;
  fileName_ = value;
  Changed();
}

void TqmAttachmentBody::SetFileName(std::string_view value) {
  SetFileNameValue(value);
  DetectEncoding();
}

void TqmAttachmentBody::SetContentID(std::string_view value) {
  if (contentId_ == value) return;
  contentId_ = value;
  Changed();
}

void TqmAttachmentBody::SetDisplayName(std::string_view value) {
  if (displayName_ == value) return;
  displayName_ = value;
  Changed();
}

std::string TqmAttachmentBody::ReadFileName(TqmMailHeaderFieldList& list) {
  const std::string disposition = list.GetFieldValue("Content-Disposition");
  const std::string contentType = list.GetFieldValue("Content-Type");
  std::string name = list.GetDecodedFieldItem(disposition, "filename*");
  if (name.empty()) name = list.GetDecodedFieldItem(disposition, "filename");
  if (name.empty()) name = list.GetDecodedFieldItem(contentType, "filename");
  if (!name.empty()) return name;
  const std::string description = list.GetDecodedFieldValue("Content-Description");
  if (!description.empty()) {
    const size_t n = description.size();
    if (n <= 3 || description[n - 4] == '.') return description;
    return MakeValidFileName(description + ".dat");
  }
  name = list.GetDecodedFieldItem(contentType, "name*");
  if (name.empty()) name = list.GetDecodedFieldItem(contentType, "name");
  if (!name.empty()) return MakeValidFileName(name);
  if (SameText(ContentType(), "message/rfc822")) {
    // The attached message's own header starts after the part header.
    TqmMailHeaderFieldList inner(list.CharSet(), list.CharsPerLine(), list.HeaderEncoding());
    inner.Parse(list.HeaderEnd() + 1, list.Source());
    return MakeValidFileName(inner.GetDecodedFieldValue("Subject") + ".eml");
  }
  return {};
}

void TqmAttachmentBody::ReadBodyHeader(TqmMailHeaderFieldList& list) {
  TqmMessageBody::ReadBodyHeader(list);
  SetFileName(ReadFileName(list));
  SetContentID(StripAngleBrackets(list.GetFieldValue("Content-ID")));
}

std::unique_ptr<TqmStream> TqmAttachmentBody::GetDestinationStream() {
  std::string fileName = fileName_;
  std::unique_ptr<TqmStream> data;
  bool handled = false;
  Message().DoSaveAttachment(*this, fileName, data, handled);
  SetFileNameValue(fileName);
  return data;
}

void TqmAttachmentBody::StoreData(TqmStream& data) {
  Message().DoDataAdded(*this, data);
  Message().DoAttachmentSaved(*this, fileName_, data);
}

std::unique_ptr<TqmStream> TqmAttachmentBody::GetSourceStream() {
  std::string fileName = fileName_;
  std::unique_ptr<TqmStream> data;
  bool handled = false;
  Message().DoLoadAttachment(*this, fileName, data, handled);
  if (fileName != fileName_) SetFileNameValue(fileName);
  if (handled || fileNameFromSource_ || fileName_.empty()) return data;
  if (detecting_) {
    struct stat info {};
    if (::stat(fileName_.c_str(), &info) != 0) return nullptr;
  }
  return std::make_unique<TqmFileReadStream>(fileName_);
}

void TqmAttachmentBody::WriteBodyHeader(TqmMailHeaderFieldList& list) {
  const std::string name = displayName_.empty() ? ExtractFileNameOnly(fileName_) : displayName_;
  const bool extensions = Message().UseHeaderEncodingExtensions();
  list.AddField("Content-Type", ContentType());
  if (!ContentType().empty() && !name.empty()) {
    const int field = list.GetFieldIndex("Content-Type");
    list.AddEncodedFieldItem(field, "name", name);
    if (extensions) list.AddEncodedFieldItem(field, "name*", name);
  }
  list.AddField("Content-Transfer-Encoding", TransferEncodingName(GetEncoding()));
  list.AddField("Content-Disposition",
                ContentDisposition().empty() ? std::string("attachment") : ContentDisposition());
  if (!name.empty()) {
    const int field = list.GetFieldIndex("Content-Disposition");
    list.AddEncodedFieldItem(field, "filename", name);
    if (extensions) list.AddEncodedFieldItem(field, "filename*", name);
  }
  if (!contentId_.empty()) list.AddField("Content-ID", "<" + contentId_ + ">");
  TqmMessageBody::WriteBodyHeader(list);
}

// ---- TqmImageBody ---------------------------------------------------------

TqmMessageBody& TqmImageBody::CreateEmpty(TqmMessageBodies& owner) const {
  return owner.Add<TqmImageBody>();
}

void TqmImageBody::Clear() {
  TqmAttachmentBody::Clear();
  SetContentType({});
  SetEncoding(TqmEncodeMethod::cmBase64);
}

void TqmImageBody::ReadBodyHeader(TqmMailHeaderFieldList& list) {
  TqmAttachmentBody::ReadBodyHeader(list);
  SetFileName(list.GetDecodedFieldItem(list.GetFieldValue("Content-Type"), "name"));
  SetContentType(MainValue(list, "Content-Type"));
  SetContentID(StripAngleBrackets(list.GetFieldValue("Content-ID")));
}

void TqmImageBody::SetFileName(std::string_view value) {
  TqmAttachmentBody::SetFileName(value);
  if (FileName().empty()) return;
  if (ContentID().empty()) {
    static thread_local std::mt19937 random{std::random_device{}()};
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    SetContentID(ExtractFileNameOnly(FileName()) + "@" + std::to_string(now) + "." +
                 std::to_string(std::uniform_int_distribution<int>(0, 999)(random)));
  }
  if (ContentType().empty()) {
    const size_t last = FileName().find_last_of("./\\");
    std::string extension;
    if (last != std::string::npos && FileName()[last] == '.')
      extension = FileName().substr(last + 1);
    SetContentType("image/" + extension);
  }
}

void TqmImageBody::WriteBodyHeader(TqmMailHeaderFieldList& list) {
  const std::string name = ExtractFileNameOnly(FileName());
  list.AddField("Content-Type", ContentType());
  if (!ContentType().empty() && !name.empty())
    list.AddEncodedFieldItem(list.GetFieldIndex("Content-Type"), "name", name);
  list.AddField("Content-Transfer-Encoding", TransferEncodingName(GetEncoding()));
  if (!ContentDisposition().empty()) {
    list.AddField("Content-Disposition", ContentDisposition());
    if (!name.empty())
      list.AddEncodedFieldItem(list.GetFieldIndex("Content-Disposition"), "filename", name);
  }
  if (!ContentID().empty()) list.AddField("Content-ID", "<" + ContentID() + ">");
  TqmMessageBody::WriteBodyHeader(list);
}

// ---- TqmMultipartBody -----------------------------------------------------

TqmMultipartBody::TqmMultipartBody(TqmMessageBodies& owner)
    : TqmMessageBody(owner), nested_(std::make_unique<TqmMailMessage>()) {
  nested_->outer_ = &owner.Message();
}

TqmMultipartBody::~TqmMultipartBody() = default;

TqmMessageBody& TqmMultipartBody::CreateEmpty(TqmMessageBodies& owner) const {
  return owner.Add<TqmMultipartBody>();
}

TqmMessageBodies& TqmMultipartBody::Bodies() const { return nested_->Bodies(); }
const std::string& TqmMultipartBody::Boundary() const { return nested_->Boundary(); }
void TqmMultipartBody::SetBoundary(std::string_view value) { nested_->SetBoundary(value); }
const std::string& TqmMultipartBody::ContentSubType() const { return nested_->ContentSubType(); }
void TqmMultipartBody::SetContentSubType(std::string_view value) {
  nested_->SetContentSubType(value);
}

void TqmMultipartBody::SetContentType(std::string_view value) {
  TqmMessageBody::SetContentType(value);
  nested_->SetContentType(value);
}

void TqmMultipartBody::Assign(const TqmMessageBody& source) {
  TqmMessageBody::Assign(source);
  if (const auto* multipart = dynamic_cast<const TqmMultipartBody*>(&source)) {
    nested_->SetContentType(multipart->nested_->ContentType());
    nested_->SetContentSubType(multipart->ContentSubType());
    nested_->SetBoundary(multipart->Boundary());
    nested_->Bodies().Assign(multipart->Bodies());
  }
}

void TqmMultipartBody::Clear() {
  TqmMessageBody::Clear();
  nested_->Bodies().Clear();
  SetContentType("multipart/mixed");
  SetContentSubType({});
  SetEncoding(TqmEncodeMethod::cmNone);
  SetBoundary({});
}

void TqmMultipartBody::ShiftLines(int delta) {
  TqmMessageBody::ShiftLines(delta);
  for (size_t i = 0; i < Bodies().Count(); ++i) Bodies()[i].ShiftLines(delta);
}

void TqmMultipartBody::ReadBodyHeader(TqmMailHeaderFieldList& list) {
  TqmMessageBody::ReadBodyHeader(list);
  const std::string contentType = list.GetFieldValue("Content-Type");
  SetBoundary(list.GetFieldValueItem(contentType, "boundary"));
  SetContentSubType(list.GetFieldValueItem(contentType, "type"));
  SetEncoding(TqmEncodeMethod::cmNone);
}

std::unique_ptr<TqmStream> TqmMultipartBody::GetDestinationStream() {
  return std::make_unique<TqmMemoryStream>();
}

void TqmMultipartBody::InheritSettings() {
  const TqmMailMessage& outer = Message();
  nested_->charSet_ = outer.CharSet();
  nested_->charsPerLine_ = outer.CharsPerLine();
  nested_->allowEsc_ = outer.AllowESC();
  nested_->useHeaderEncodingExtensions_ = outer.UseHeaderEncodingExtensions();
  nested_->errorProcessing_ = outer.ErrorProcessing();
  nested_->headerEncoding_ = outer.GetHeaderEncoding();
}

void TqmMultipartBody::StoreData(TqmStream& data) {
  data.SetPosition(0);
  TqmStrings lines;
  AppendTextLines(data.ReadRest(), lines);
  InheritSettings();
  // Each level holds a copy of its content and a stack frame: a crafted
  // message nested thousands deep must not exhaust either. Deeper parts stay
  // unparsed.
  constexpr int kMaxNesting = 20;
  int depth = 0;
  for (const TqmMailMessage* outer = nested_->outer_; outer != nullptr; outer = outer->outer_)
    ++depth;
  if (depth <= kMaxNesting) nested_->ParseBody(lines);
  for (size_t i = 0; i < Bodies().Count(); ++i) Bodies()[i].ShiftLines(DataStart());
  SetEncodedLines(static_cast<int>(lines.size()));
}

std::unique_ptr<TqmStream> TqmMultipartBody::GetSourceStream() {
  InheritSettings();
  TqmStrings lines;
  nested_->ComposeBodies(lines);
  return std::make_unique<TqmMemoryStream>(JoinTextLines(lines));
}

void TqmMultipartBody::WriteBodyHeader(TqmMailHeaderFieldList& list) {
  if (Boundary().empty()) nested_->GenerateBoundary();
  list.AddField("Content-Type", ContentType());
  if (!ContentType().empty() && !ContentSubType().empty())
    list.AddFieldItem("Content-Type", "type", ContentSubType());
  list.AddQuotedFieldItem("Content-Type", "boundary", Boundary());
  TqmMessageBody::WriteBodyHeader(list);
  list.AddEndOfHeader();
}

}  // namespace qm
