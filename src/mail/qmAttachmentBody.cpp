// Attachments: parts whose content comes from or goes to a file or the caller.

#include "mail/qmMessageBody.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mail/qmMailMessage.h"
#include "mail/qmMailUtils.h"
#include "text/qmMailHeader.h"
#include "text/qmStringUtils.h"
#include "text/qmSystemError.h"

namespace qm {

namespace {

// True when source, from its position on, holds a CR or LF outside a CR LF
// pair. The position is kept.
bool HasBareLineBreak(TqmStream& source) {
  // Reads from the current position to the end in 8192-byte chunks. previous carries the last byte
  // across chunk boundaries, so a CR ending one chunk still pairs with an LF starting the next.
  // Example: "a\r\nb" gives false, "a\nb" turns true at the LF, and "a\rb" turns true at the b.
  const int64_t start = source.Position();
  char buffer[8192];
  bool bare = false;
  char previous = 0;
  for (size_t got; !bare && (got = source.Read(buffer, sizeof buffer)) > 0;) {
    for (size_t i = 0; i < got && !bare; ++i) {
      const char c = buffer[i];
      bare = (c == '\n' && previous != '\r') || (previous == '\r' && c != '\n');
      previous = c;
    }
  }
  // The position is restored so that the caller's later pass reads from the same start.
  source.SetPosition(start);
  // A CR as the final byte has no LF after it, so it counts as bare. An empty stream returns
  // false.
  return bare || previous == '\r';
}

// A regular file opened for reading, closed with the stream.
class TqmFileReadStream : public TqmStream {
 public:
  explicit TqmFileReadStream(const std::string& path) {
    // Non-blocking open: a FIFO or device under that name must not hang us.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // Every failure goes through Fail, which closes any descriptor already opened before throwing.
    // The destructor does not run for a constructor that throws.
    if (fd_ < 0) Fail(path, errno);
    struct stat info {};
    if (::fstat(fd_, &info) != 0) Fail(path, errno);
    // Only regular files pass; anything else fails with EINVAL. After this check, O_NONBLOCK is
    // cleared so that reads wait normally.
    if (!S_ISREG(info.st_mode)) Fail(path, EINVAL);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  ~TqmFileReadStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  TqmFileReadStream(const TqmFileReadStream&) = delete;
  TqmFileReadStream& operator=(const TqmFileReadStream&) = delete;

  using TqmStream::Write;
  // A read interrupted by a signal (EINTR) is retried. Any other error throws EqmMailError
  // carrying errno. A return of 0 means end of file.
  size_t Read(void* buffer, size_t count) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, count);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR)
        throw EqmMailError("Cannot read an attachment file: " + GetSystemErrorText(errno), errno);
    }
  }
  // The stream is read-only, so writes report 0 bytes written.
  size_t Write(const void*, size_t) override { return 0; }
  // The target is computed here and clamped to [0, Size()]; any origin other than soCurrent or
  // soEnd counts from 0. Example with size 100: soCurrent at 90 with offset 20 gives 110, clamped
  // to 100; soEnd with offset -150 gives -50, clamped to 0.
  int64_t Seek(int64_t offset, TqmSeekOrigin origin) override {
    const int64_t size = Size();
    int64_t base = 0;
    if (origin == TqmSeekOrigin::soCurrent) base = ::lseek(fd_, 0, SEEK_CUR);
    if (origin == TqmSeekOrigin::soEnd) base = size;
    const int64_t target = std::clamp<int64_t>(base + offset, 0, size);
    return ::lseek(fd_, target, SEEK_SET);
  }
  // The size is read with fstat on every call, and an fstat failure reports 0.
  int64_t Size() override {
    struct stat info {};
    return ::fstat(fd_, &info) == 0 ? info.st_size : 0;
  }

 private:
  // fd_ is set to -1 after closing, so the destructor does not close the descriptor a second time.
  [[noreturn]] void Fail(const std::string& path, int code) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw EqmMailError(
        "Cannot open the attachment file \"" + path + "\": " + GetSystemErrorText(code), code);
  }

  int fd_ = -1;
};

}  // namespace

TqmAttachmentBody::TqmAttachmentBody(TqmMessageBodies& owner) : TqmMessageBody(owner) {}

TqmMessageBody& TqmAttachmentBody::CreateEmpty(TqmMessageBodies& owner) const {
  return owner.Add<TqmAttachmentBody>();
}

// The attachment fields are copied only when source is an attachment; for any other body type,
// only the base Assign applies.
void TqmAttachmentBody::Assign(const TqmMessageBody& source) {
  if (const auto* attachment = dynamic_cast<const TqmAttachmentBody*>(&source)) {
    fileName_ = attachment->fileName_;
    fileNameFromSource_ = attachment->fileNameFromSource_;
    contentId_ = attachment->contentId_;
    displayName_ = attachment->displayName_;
  }
  TqmMessageBody::Assign(source);
}

// The base is reset first, then the content type is set to application/octet-stream, the default
// for an attachment.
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

// In a uuencoded message, every attachment reports UU encoding whatever its own setting.
TqmEncodeMethod TqmAttachmentBody::GetEncoding() const {
  if (Message().MessageFormat() == TqmMessageFormat::mfUUencode) return TqmEncodeMethod::cmUUEncode;
  return TqmMessageBody::GetEncoding();
}

// A part the base would leave unencoded is switched to Base64 when it holds a bare CR or LF, so
// those bytes are not sent as plain lines.
void TqmAttachmentBody::DetectEncoding(TqmStream& source) {
  TqmMessageBody::DetectEncoding(source);
  if (Encoding() == TqmEncodeMethod::cmNone && HasBareLineBreak(source))
    SetEncoding(TqmEncodeMethod::cmBase64);
}

// 8-bit encoding is likewise replaced by Base64 when bare line breaks are present, before the base
// settles the rest.
void TqmAttachmentBody::SettleEncoding(TqmStream& source) {
  if (GetEncoding() == TqmEncodeMethod::cm8Bit && HasBareLineBreak(source))
    SetEncoding(TqmEncodeMethod::cmBase64);
  TqmMessageBody::SettleEncoding(source);
}

void TqmAttachmentBody::SetFileNameValue(std::string_view value) {
  // A name read from a message never opens a local file when composing.
  fileNameFromSource_ = Message().IsParsing();
  // The source flag is updated even when the name is unchanged. Only a real change fires Changed.
  if (fileName_ == value) return;
  fileName_ = value;
  Changed();
}

// After the name is stored, DetectEncoding runs again.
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

// Lookup order: filename* then filename in Content-Disposition, filename in Content-Type,
// Content-Description, name* then name in Content-Type, and finally the Subject of an attached
// message. Returns empty when none of these is present.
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
    // A description of three characters or fewer, or with a dot fourth from the end, is returned
    // as it stands: "memo.txt" has its dot at n - 4. Any other description gets ".dat", so
    // "Invoice" becomes "Invoice.dat" before MakeValidFileName.
    if (n <= 3 || description[n - 4] == '.') return description;
    return MakeValidFileName(description + ".dat");
  }
  name = list.GetDecodedFieldItem(contentType, "name*");
  if (name.empty()) name = list.GetDecodedFieldItem(contentType, "name");
  if (!name.empty()) return MakeValidFileName(name);
  if (SameText(ContentType(), "message/rfc822")) {
    // The attached message's own header starts after the part header.
    TqmMailHeaderFieldList inner(list.CharSet(), list.CharsPerLine(), list.HeaderEncoding());
    inner.ParseFrom(list.HeaderEnd() + 1, list);
    // A subject of "Hi" yields "Hi.eml" before MakeValidFileName.
    return MakeValidFileName(inner.GetDecodedFieldValue("Subject") + ".eml");
  }
  return {};
}

void TqmAttachmentBody::ReadBodyHeader(TqmMailHeaderFieldList& list) {
  TqmMessageBody::ReadBodyHeader(list);
  SetFileName(ReadFileName(list));
  // The Content-ID is stored without its angle brackets; WriteBodyHeader adds them back.
  SetContentID(StripAngleBrackets(list.GetFieldValue("Content-ID")));
}

std::unique_ptr<TqmStream> TqmAttachmentBody::GetDestinationStream() {
  std::string fileName = fileName_;
  std::unique_ptr<TqmStream> data;
  bool handled = false;
  // The handler may change fileName, which is stored back (and marked as coming from the source
  // while parsing). The returned stream is whatever the handler put in data, possibly null.
  Message().DoSaveAttachment(*this, fileName, data, handled);
  SetFileNameValue(fileName);
  return data;
}

void TqmAttachmentBody::StoreData(TqmStream& data) {
  // DataAdded fires before AttachmentSaved, and both get the same stream.
  Message().DoDataAdded(*this, data);
  Message().DoAttachmentSaved(*this, fileName_, data);
}

std::unique_ptr<TqmStream> TqmAttachmentBody::GetSourceStream() {
  std::string fileName = fileName_;
  std::unique_ptr<TqmStream> data;
  bool handled = false;
  Message().DoLoadAttachment(*this, fileName, data, handled);
  // The name is stored only when the handler changed it, so an unchanged name keeps its source
  // flag.
  if (fileName != fileName_) SetFileNameValue(fileName);
  // No file is opened when the handler took the load, when the name was read from a parsed
  // message, or when there is no name. In those cases the handler's stream, possibly null, is
  // returned.
  if (handled || fileNameFromSource_ || fileName_.empty()) return data;
  // While detecting, a missing file yields null instead of letting the open throw.
  if (detecting_) {
    struct stat info {};
    if (::stat(fileName_.c_str(), &info) != 0) return nullptr;
  }
  return std::make_unique<TqmFileReadStream>(fileName_);
}

void TqmAttachmentBody::WriteBodyHeader(TqmMailHeaderFieldList& list) {
  // The written name is the display name when one is set, otherwise the file name without its
  // path.
  const std::string name = displayName_.empty() ? ExtractFileNameOnly(fileName_) : displayName_;
  const bool extensions = Message().UseHeaderEncodingExtensions();
  list.AddField("Content-Type", ContentType());
  if (!ContentType().empty() && !name.empty()) {
    const int field = list.GetFieldIndex("Content-Type");
    list.AddEncodedFieldItem(field, "name", name);
    // With header extensions on, the name and filename parameters are each written twice, plain
    // and with an asterisk.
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

}  // namespace qm
