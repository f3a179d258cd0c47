/*
 * Holds one mail message in parsed form. Each setter stores its value and calls Update, which
 * empties the cached attachment and image lists and fires OnChanged. Update does nothing while
 * BeginUpdate calls are outstanding, and on a nested message it updates the outer message instead.
 * A load clears the message, checks the size and header-field limits, parses the header and body,
 * then runs the linked verifier on the same source before rethrowing any parse error. The save,
 * load, saved and data-added events are passed up to the outermost message, and the attachment and
 * image lists are built on first use by walking nested multipart bodies.
 */
#include "mail/qmMailMessage.h"

#include <exception>

#include "mail/qmMailUtils.h"
#include "text/qmHeaderFieldList.h"
#include "text/qmScopeGuard.h"
#include "text/qmStringUtils.h"

namespace qm {

namespace {

// The offset of the local zone at that moment, taken from its zone text.
std::chrono::minutes LocalZone(TqmDateTime at) { return TimeZoneToOffset(GetTimeZoneText(at)); }

}  // namespace

TqmMailMessage::TqmMailMessage() {
  FillKnownFields();
  SetDefaults();
}

// Setting destroying_ makes Update a no-op for the rest of the destruction.
TqmMailMessage::~TqmMailMessage() { destroying_ = true; }

void TqmMailMessage::FillKnownFields() {
  for (const std::string_view name : {"Content-Type",
                                      "Content-Disposition",
                                      "Content-Transfer-Encoding",
                                      "From",
                                      "To",
                                      "Cc",
                                      "Bcc",
                                      "Subject",
                                      "Date",
                                      "Importance",
                                      "X-Priority",
                                      "X-MSMail-Priority",
                                      "X-MimeOLE",
                                      "X-Mailer",
                                      "Reply-To",
                                      "In-Reply-To",
                                      "Disposition-Notification-To",
                                      "Message-ID",
                                      "MIME-Version",
                                      "Newsgroups",
                                      "References"}) {
    // Names already present, found by IndexOfText, are skipped, so a second call adds no
    // duplicates.
    if (IndexOfText(name, knownFields_) < 0) knownFields_.emplace_back(name);
  }
}

// The content of the message; the settings (CharsPerLine, AllowESC,
// UseHeaderEncodingExtensions, ErrorProcessing) and the Dkim link stay.
void TqmMailMessage::SetDefaults() {
  bodies_.Clear();
  SetSubject({});
  from_.Clear();
  toList_.Clear();
  ccList_.Clear();
  bccList_.Clear();
  SetPriority(TqmMessagePriority::mpNormal);
  SetDate(Now());
  SetCharSet("iso-8859-1");
  SetContentType("text/plain");
  SetContentSubType({});
  SetContentDisposition({});
  SetMessageFormat(TqmMessageFormat::mfNone);
  SetEncoding(TqmEncodeMethod::cmNone);
  SetHeaderEncoding(TqmEncodeMethod::cmNone);
  SetMimeOLE({});
  SetMailer({});
  SetReplyTo({});
  SetReferences({});
  SetNewsGroups({});
  SetExtraFields({});
  SetReadReceiptTo({});
  SetMessageID({});
  SetInReplyTo({});
  SetListUnsubscribe({});
  SetBoundary({});
  rawHeader_.clear();
  bodyStart_ = 0;
  data_.Clear();
  // A final Update runs even if no setter changed anything.
  Update();
}

void TqmMailMessage::Clear() {
  BeginUpdate();
  // The guard ends the update even when SetDefaults throws. The restored values are assigned
  // directly, so they fire no extra Update.
  const TqmScopeGuard updated([this] { EndUpdate(); });
  const std::string charSet = charSet_;
  const TqmEncodeMethod encoding = encoding_;
  const TqmEncodeMethod headerEncoding = headerEncoding_;
  SetDefaults();
  charSet_ = charSet;
  encoding_ = encoding;
  headerEncoding_ = headerEncoding;
}

std::string MessageTooLargeText(int64_t limit) {
  return "The message is larger than the limit of " + std::to_string(limit) + " bytes";
}

void TqmMailMessage::LoadFromSource(const TqmMessageSource& source) {
  BeginUpdate();
  const TqmScopeGuard updated([this] { EndUpdate(); });
  // Clear nests its own BeginUpdate inside this one, so OnChanged fires once, when the guard ends
  // the outer update.
  Clear();
  // The part counter restarts so that MaxParts counts only this load's parts.
  partCount_ = 0;
  CheckLimits(source);
  std::exception_ptr mimeError;
  try {
    ParseHeader(source);
    ParseBody(source);
  } catch (const EqmError&) {
    mimeError = std::current_exception();
  }
  // The verifier reads the source exactly as it came, after every property
  // and body is in place: its error reaches the caller with those filled.
  if (TqmMessageVerifier* dkim = Dkim()) dkim->Verify(source);
  if (mimeError) std::rethrow_exception(mimeError);
}

void TqmMailMessage::LoadHeader(const TqmMessageSource& source) { LoadHeaderOnly(source, false); }

void TqmMailMessage::LoadSummary(const TqmMessageSource& source) { LoadHeaderOnly(source, true); }

void TqmMailMessage::LoadHeaderOnly(const TqmMessageSource& source, bool summaryOnly) {
  BeginUpdate();
  const TqmScopeGuard updated([this] { EndUpdate(); });
  Clear();
  partCount_ = 0;
  CheckHeaderFields(source);
  ParseHeader(source, summaryOnly);
}

void TqmMailMessage::CheckLimits(const TqmMessageSource& source) const {
  // The wire form holds every line with its CR LF: the size a server counts.
  if (maxMessageSize_ > 0 && static_cast<int64_t>(source.Text().size()) > maxMessageSize_) {
    throw EqmMailError(MessageTooLargeText(maxMessageSize_));
  }
  CheckHeaderFields(source);
}

bool TqmMailMessage::HeaderFieldsWithinLimit(const TqmMessageSource& source) const {
  if (maxHeaderFields_ <= 0) return true;
  int fields = 0;
  // Counts header lines up to the first empty line, and continuation lines do not count as fields.
  // With a limit of 2 and fields A, B, C, the function returns false at C without reading further.
  for (size_t i = 0; i < source.LineCount(); ++i) {
    const std::string_view line = source.Line(i);
    if (line.empty()) break;
    if (!TqmHeaderFieldList::IsContinuationLine(line) && ++fields > maxHeaderFields_) return false;
  }
  return true;
}

void TqmMailMessage::CheckHeaderFields(const TqmMessageSource& source) const {
  if (!HeaderFieldsWithinLimit(source)) {
    throw EqmMailError("The message header has more than " + std::to_string(maxHeaderFields_) +
                       " fields");
  }
}

void TqmMailMessage::LoadFromLines(const TqmStrings& lines) {
  source_.Assign(lines);
  LoadFromSource(source_);
}

bool TqmMailMessage::IsMultipart() const {
  return bodies_.Count() > 1 || StartsWithText(contentType_, "multipart/");
}

TqmEncodeMethod TqmMailMessage::GetHeaderEncoding() const {
  return headerEncoding_ != TqmEncodeMethod::cmNone ? headerEncoding_ : encoding_;
}

void TqmMailMessage::EndUpdate() {
  // The count never drops below zero. Update then does nothing while the count stays above zero.
  if (updateCount_ > 0) --updateCount_;
  Update();
}

void TqmMailMessage::Update() {
  if (destroying_ || updateCount_ > 0) return;
  ClearViews();
  // A nested message empties its own lists, then the outer message's Update empties the outer
  // lists and fires the outer OnChanged.
  if (outer_ != nullptr)
    outer_->Update();
  else
    DoChanged();
}

void TqmMailMessage::ClearViews() noexcept {
  viewsValid_ = false;
  attachments_.clear();
  images_.clear();
}

// ---- Properties -----------------------------------------------------------

void TqmMailMessage::SetString(std::string& field, std::string_view value) {
  if (field == value) return;
  field = value;
  Update();
}

void TqmMailMessage::SetFrom(const TqmEmailAddressItem& value) {
  from_.Assign(value);
  Update();
}

void TqmMailMessage::AssignList(TqmEmailAddressList& list, const TqmEmailAddressList& value) {
  // Assigning a list to itself would clear value along with list, so it returns early.
  if (&list == &value) return;
  list.Clear();
  for (size_t i = 0; i < value.Count(); ++i) list.Add().Assign(value[i]);
  Update();
}

void TqmMailMessage::SetDate(TqmDateTime value) {
  date_ = value;
  // The zone is always reset to the local zone for the new moment.
  dateZone_ = LocalZone(value);
  Update();
}

void TqmMailMessage::SetCharSet(std::string_view value) {
  if (charSet_ == value) return;
  // The match ignores case, and the name is stored lowercase. AllowESC stays true after a later
  // change to another charset.
  if (LowerCase(value) == "iso-2022-jp") {
    // That charset has escape sequences and 8-bit-free text: it travels as is.
    charSet_ = "iso-2022-jp";
    encoding_ = TqmEncodeMethod::cm8Bit;
    allowEsc_ = true;
  } else {
    charSet_ = value;
  }
  Update();
}

void TqmMailMessage::SetDkim(TqmMessageVerifier* value) { dkim_.Set(value); }

// ---- Events ---------------------------------------------------------------

void TqmMailMessage::DoChanged() {
  if (OnChanged) OnChanged(*this);
}

void TqmMailMessage::DoSaveAttachment(TqmAttachmentBody& body, std::string& fileName,
                                      std::unique_ptr<TqmStream>& data, bool& handled) {
  if (outer_ != nullptr) return outer_->DoSaveAttachment(body, fileName, data, handled);
  if (OnSaveAttachment) OnSaveAttachment(*this, body, fileName, data, handled);
}

void TqmMailMessage::DoLoadAttachment(TqmAttachmentBody& body, std::string& fileName,
                                      std::unique_ptr<TqmStream>& data, bool& handled) {
  if (outer_ != nullptr) return outer_->DoLoadAttachment(body, fileName, data, handled);
  if (OnLoadAttachment) OnLoadAttachment(*this, body, fileName, data, handled);
}

void TqmMailMessage::DoAttachmentSaved(TqmAttachmentBody& body, const std::string& fileName,
                                       TqmStream& data) {
  if (outer_ != nullptr) return outer_->DoAttachmentSaved(body, fileName, data);
  if (OnAttachmentSaved) OnAttachmentSaved(*this, body, fileName, data);
}

void TqmMailMessage::DoDataAdded(TqmMessageBody& body, TqmStream& data) {
  if (outer_ != nullptr) return outer_->DoDataAdded(body, data);
  if (OnDataAdded) OnDataAdded(*this, body, data);
}

void TqmMailMessage::DoEncodingProgress(TqmMessageBody& body, int64_t bytesProceed,
                                        int64_t totalBytes) {
  // Unlike the other events, progress is not passed up to an outer message.
  if (OnEncodingProgress) OnEncodingProgress(*this, body, bytesProceed, totalBytes);
}

// ---- Views ----------------------------------------------------------------

namespace {

// A multipart body adds its children rather than itself. The image test comes before the
// attachment test because an image is also an attachment. Bodies of other types are skipped.
void CollectParts(const TqmMessageBodies& bodies, std::vector<TqmAttachmentBody*>& attachments,
                  std::vector<TqmImageBody*>& images) {
  for (size_t i = 0; i < bodies.Count(); ++i) {
    TqmMessageBody& body = bodies[i];
    if (auto* multipart = dynamic_cast<TqmMultipartBody*>(&body))
      CollectParts(multipart->Bodies(), attachments, images);
    else if (auto* image = dynamic_cast<TqmImageBody*>(&body))
      images.push_back(image);
    else if (auto* attachment = dynamic_cast<TqmAttachmentBody*>(&body))
      attachments.push_back(attachment);
  }
}

}  // namespace

const std::vector<TqmAttachmentBody*>& TqmMailMessage::Attachments() {
  if (!viewsValid_) {
    // CollectParts only appends; ClearViews empties both lists whenever they become invalid, so a
    // rebuild holds no duplicates.
    CollectParts(bodies_, attachments_, images_);
    viewsValid_ = true;
  }
  return attachments_;
}

const std::vector<TqmImageBody*>& TqmMailMessage::Images() {
  // Images are collected by the same walk as attachments, so both lists always match.
  Attachments();
  return images_;
}

}  // namespace qm
