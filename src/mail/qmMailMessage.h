#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mail/qmMessageBody.h"
#include "text/qmDateUtils.h"
#include "text/qmEmailAddress.h"
#include "text/qmEncoder.h"
#include "text/qmLink.h"
#include "text/qmMessageSource.h"
#include "text/qmMessageVerifier.h"
#include "text/qmStream.h"
#include "text/qmStringUtils.h"

namespace qm {

class TqmHeaderFieldList;
class TqmMailHeaderFieldList;

enum class TqmMessagePriority { mpLow, mpNormal, mpHigh };
enum class TqmMessageFormat { mfNone, mfMIME, mfUUencode };
// What a body decoding error does: keep what was decoded (meExtractMaximumData),
// keep the raw data instead (meIgnore), or raise (meStop).
enum class TqmMessageErrorProcessing { meExtractMaximumData, meIgnore, meStop };

// The default of MaxMessageSize: far above any mail server's own limit.
inline constexpr int64_t kDefaultMaxMessageSize = int64_t{256} * 1024 * 1024;
// The default of MaxParts: far more parts than any real message has.
inline constexpr int kDefaultMaxParts = 10000;
// The default of MaxHeaderFields: mail servers refuse headers far smaller
// (a few hundred kilobytes); each field costs the readers an entry of their
// own, many times the few octets a field "X:y" takes.
inline constexpr int kDefaultMaxHeaderFields = 10000;
// "The message is larger than the limit of <limit> bytes".
std::string MessageTooLargeText(int64_t limit);

class TqmMailMessage;

// The handler may hand a stream over (AData); the body owns it from then on.
using TqmGetBodyStreamEvent =
    std::function<void(TqmMailMessage& sender, TqmAttachmentBody& body, std::string& fileName,
                       std::unique_ptr<TqmStream>& data, bool& handled)>;
using TqmAttachmentSavedEvent = std::function<void(TqmMailMessage& sender, TqmAttachmentBody& body,
                                                   const std::string& fileName, TqmStream& data)>;
using TqmBodyDataAddedEvent =
    std::function<void(TqmMailMessage& sender, TqmMessageBody& body, TqmStream& data)>;
using TqmBodyEncodingProgress = std::function<void(TqmMailMessage& sender, TqmMessageBody& body,
                                                   int64_t bytesProceed, int64_t totalBytes)>;
using TqmMailMessageEvent = std::function<void(TqmMailMessage& sender)>;

// One mail message in parsed form: header values as properties, body parts
// in Bodies. Loads from source lines and hands the same lines to the linked
// DKIM verifier.
class TqmMailMessage : public TqmLinkTarget {
 public:
  TqmMailMessage();
  ~TqmMailMessage() override;
  TqmMailMessage(const TqmMailMessage&) = delete;
  TqmMailMessage& operator=(const TqmMailMessage&) = delete;

  // Replaces the message by the one in source, then runs the linked
  // verifier's Verify on the same, untouched source. The verdict does not
  // depend on the MIME reader: a body that cannot be read (a decoding error
  // under meStop, more than MaxParts parts) still gets verified from its
  // octets, and its error is raised after the verification, unless the
  // verifier raised one of its own, which then wins. Errors leave with
  // everything parsed before them in place. The source must outlive the
  // call only.
  void LoadFromSource(const TqmMessageSource& source);
  // Replaces the message by the header of source alone: no body parts, no
  // verification. For a message whose body was not kept, or whose body
  // nobody asks for. MaxHeaderFields applies, MaxMessageSize does not.
  void LoadHeader(const TqmMessageSource& source);
  // Less still: of the header only what a listing of messages shows, the
  // From address and the Subject (decoded as LoadHeader decodes them, by
  // the charset the Content-Type names); every other property is left
  // empty. For a listing that reads many messages and prints a line each.
  void LoadSummary(const TqmMessageSource& source);
  // The same for source lines without line breaks, copied into a source that
  // the message keeps (and reuses for the next load).
  void LoadFromLines(const TqmStrings& lines);
  // Resets the properties to their defaults; CharSet, Encoding and
  // HeaderEncoding are kept.
  virtual void Clear();
  virtual bool IsMultipart() const;
  // HeaderEncoding, or Encoding when that is cmNone.
  TqmEncodeMethod GetHeaderEncoding() const;
  // Appends the body parts as source lines.
  void ComposeBodies(TqmStrings& lines);
  virtual void WriteContentType(TqmHeaderFieldList& list);

  void BeginUpdate() noexcept { ++updateCount_; }
  void EndUpdate();
  // Empties the cached views and fires OnChanged, unless updates are held.
  void Update();
  void BeginParse() noexcept { ++parseCount_; }
  void EndParse() noexcept {
    if (parseCount_ > 0) --parseCount_;
  }
  bool IsParsing() const noexcept { return parseCount_ > 0; }
  int UpdateCount() const noexcept { return updateCount_; }

  // Body factories: a part of a multipart source, a source not split into
  // parts, a uuencoded file.
  virtual TqmMessageBody& CreateBody(TqmMessageBodies& bodies, std::string_view contentType,
                                     std::string_view disposition);
  virtual TqmMessageBody& CreateSingleBody(const TqmMessageSource& source,
                                           TqmMessageBodies& bodies);
  virtual TqmAttachmentBody& AddUUEncodedAttachment(TqmMessageBodies& bodies,
                                                    std::string_view fileName);

  // The attachment and image parts, at every depth (cached until the next change).
  const std::vector<TqmAttachmentBody*>& Attachments();
  const std::vector<TqmImageBody*>& Images();

  // ---- Properties ----
  TqmMessageBodies& Bodies() noexcept { return bodies_; }
  const TqmMessageBodies& Bodies() const noexcept { return bodies_; }
  void SetBodies(const TqmMessageBodies& value) { bodies_.Assign(value); }
  const std::string& Subject() const noexcept { return subject_; }
  void SetSubject(std::string_view value) { SetString(subject_, value); }
  const TqmEmailAddressItem& From() const noexcept { return from_; }
  void SetFrom(const TqmEmailAddressItem& value);
  const TqmEmailAddressList& ToList() const noexcept { return toList_; }
  void SetToList(const TqmEmailAddressList& value) { AssignList(toList_, value); }
  const TqmEmailAddressList& CCList() const noexcept { return ccList_; }
  void SetCCList(const TqmEmailAddressList& value) { AssignList(ccList_, value); }
  const TqmEmailAddressList& BCCList() const noexcept { return bccList_; }
  void SetBCCList(const TqmEmailAddressList& value) { AssignList(bccList_, value); }
  TqmMessagePriority Priority() const noexcept { return priority_; }
  void SetPriority(TqmMessagePriority value) { SetValue(priority_, value); }
  // A moment (UTC) and the zone it was written in.
  TqmDateTime Date() const noexcept { return date_; }
  // Also resets DateZone to the local zone.
  void SetDate(TqmDateTime value);
  std::chrono::minutes DateZone() const noexcept { return dateZone_; }
  const std::string& CharSet() const noexcept { return charSet_; }
  void SetCharSet(std::string_view value);
  const std::string& ContentType() const noexcept { return contentType_; }
  void SetContentType(std::string_view value) { SetString(contentType_, value); }
  const std::string& ContentSubType() const noexcept { return contentSubType_; }
  void SetContentSubType(std::string_view value) { SetString(contentSubType_, value); }
  const std::string& ContentDisposition() const noexcept { return contentDisposition_; }
  void SetContentDisposition(std::string_view value) { SetString(contentDisposition_, value); }
  TqmMessageFormat MessageFormat() const noexcept { return messageFormat_; }
  void SetMessageFormat(TqmMessageFormat value) { SetValue(messageFormat_, value); }
  TqmEncodeMethod Encoding() const noexcept { return encoding_; }
  void SetEncoding(TqmEncodeMethod value) { SetValue(encoding_, value); }
  TqmEncodeMethod HeaderEncoding() const noexcept { return headerEncoding_; }
  void SetHeaderEncoding(TqmEncodeMethod value) { SetValue(headerEncoding_, value); }
  const std::string& MimeOLE() const noexcept { return mimeOle_; }
  void SetMimeOLE(std::string_view value) { SetString(mimeOle_, value); }
  const std::string& Mailer() const noexcept { return mailer_; }
  void SetMailer(std::string_view value) { SetString(mailer_, value); }
  const std::string& ReplyTo() const noexcept { return replyTo_; }
  void SetReplyTo(std::string_view value) { SetString(replyTo_, value); }
  const TqmStrings& References() const noexcept { return references_; }
  void SetReferences(const TqmStrings& value) { SetValue(references_, value); }
  const TqmStrings& NewsGroups() const noexcept { return newsGroups_; }
  void SetNewsGroups(const TqmStrings& value) { SetValue(newsGroups_, value); }
  const TqmStrings& ExtraFields() const noexcept { return extraFields_; }
  void SetExtraFields(const TqmStrings& value) { SetValue(extraFields_, value); }
  const std::string& ReadReceiptTo() const noexcept { return readReceiptTo_; }
  void SetReadReceiptTo(std::string_view value) { SetString(readReceiptTo_, value); }
  const std::string& MessageID() const noexcept { return messageId_; }
  void SetMessageID(std::string_view value) { SetString(messageId_, value); }
  const std::string& InReplyTo() const noexcept { return inReplyTo_; }
  void SetInReplyTo(std::string_view value) { SetString(inReplyTo_, value); }
  const std::string& ListUnsubscribe() const noexcept { return listUnsubscribe_; }
  void SetListUnsubscribe(std::string_view value) { SetString(listUnsubscribe_, value); }
  int CharsPerLine() const noexcept { return charsPerLine_; }
  void SetCharsPerLine(int value) { SetValue(charsPerLine_, value); }
  bool AllowESC() const noexcept { return allowEsc_; }
  void SetAllowESC(bool value) { SetValue(allowEsc_, value); }
  bool UseHeaderEncodingExtensions() const noexcept { return useHeaderEncodingExtensions_; }
  void SetUseHeaderEncodingExtensions(bool value) { SetValue(useHeaderEncodingExtensions_, value); }
  TqmMessageErrorProcessing ErrorProcessing() const noexcept { return errorProcessing_; }
  void SetErrorProcessing(TqmMessageErrorProcessing value) { SetValue(errorProcessing_, value); }
  // The largest message a load accepts, in bytes of its source with CR LF
  // line ends; 0 or less: no limit. A larger one is refused with
  // EqmMailError before anything of it is parsed or verified.
  int64_t MaxMessageSize() const noexcept { return maxMessageSize_; }
  void SetMaxMessageSize(int64_t value) { maxMessageSize_ = value; }
  // The most MIME parts a load builds, counted at every depth; 0 or less: no
  // limit. One more ends the load with EqmMailError.
  int MaxParts() const noexcept { return maxParts_; }
  void SetMaxParts(int value) { maxParts_ = value; }
  // The most fields the message's own header may have; 0 or less: no limit.
  // A header with more is refused like a message over MaxMessageSize.
  int MaxHeaderFields() const noexcept { return maxHeaderFields_; }
  void SetMaxHeaderFields(int value) { maxHeaderFields_ = value; }
  // Whether a load keeps the text of its text parts (on by default). A
  // program that shows a message's header and verdict only turns it off:
  // the parts are still read, counted and decoded, and what would end a
  // load still ends it, but a large text is not held a second time beside
  // its source.
  bool KeepBodyText() const noexcept { return keepBodyText_; }
  void SetKeepBodyText(bool value) { keepBodyText_ = value; }
  // Raises the EqmMailError a load would for source over MaxMessageSize or
  // MaxHeaderFields, having read no more than the header's lines.
  void CheckLimits(const TqmMessageSource& source) const;
  // False when source's header has more fields than MaxHeaderFields.
  bool HeaderFieldsWithinLimit(const TqmMessageSource& source) const;
  // The linked verifier (the DKIM verifier); not owned, cleared when it is
  // destroyed.
  TqmMessageVerifier* Dkim() const noexcept { return dkim_.Get(); }
  void SetDkim(TqmMessageVerifier* value);

  // ---- Unpublished state ----
  const std::string& Boundary() const noexcept { return boundary_; }
  void SetBoundary(std::string_view value) { SetString(boundary_, value); }
  // The header lines of the last loaded source, up to the empty line.
  const TqmStrings& RawHeader() const noexcept { return rawHeader_; }
  int BodyStart() const noexcept { return bodyStart_; }
  const TqmStrings& KnownFields() const noexcept { return knownFields_; }

  // ---- Events ----
  TqmMailMessageEvent OnChanged;
  TqmGetBodyStreamEvent OnSaveAttachment;
  TqmGetBodyStreamEvent OnLoadAttachment;
  TqmAttachmentSavedEvent OnAttachmentSaved;
  TqmBodyDataAddedEvent OnDataAdded;
  TqmBodyEncodingProgress OnEncodingProgress;

  // Fired by the bodies; a nested message passes them on to its outer one.
  virtual void DoChanged();
  virtual void DoSaveAttachment(TqmAttachmentBody& body, std::string& fileName,
                                std::unique_ptr<TqmStream>& data, bool& handled);
  virtual void DoLoadAttachment(TqmAttachmentBody& body, std::string& fileName,
                                std::unique_ptr<TqmStream>& data, bool& handled);
  virtual void DoAttachmentSaved(TqmAttachmentBody& body, const std::string& fileName,
                                 TqmStream& data);
  virtual void DoDataAdded(TqmMessageBody& body, TqmStream& data);
  virtual void DoEncodingProgress(TqmMessageBody& body, int64_t bytesProceed, int64_t totalBytes);

 protected:
  virtual void ReadContentType(TqmMailHeaderFieldList& list);
  virtual void FillKnownFields();
  virtual void SetDefaults();

 private:
  friend class TqmMultipartBody;

  // LoadHeader, or with summaryOnly LoadSummary.
  void LoadHeaderOnly(const TqmMessageSource& source, bool summaryOnly);
  // The header's fields; with summaryOnly only what LoadSummary reads.
  void ParseHeader(const TqmMessageSource& source, bool summaryOnly = false);
  void ParseDateField(TqmMailHeaderFieldList& list);
  void CheckHeaderFields(const TqmMessageSource& source) const;
  // One more part for the current load; raises past MaxParts.
  void CountPart();
  void ParsePriority(const TqmMailHeaderFieldList& list);
  void ParseBody(const TqmMessageSource& source);
  // False when no part was found.
  bool ParseMultipart(const TqmMessageSource& lines);
  void ParseSingleBody(const TqmMessageSource& lines);
  void RemoveEmptyTextBodies();
  // Hands the collected data to body (when there is one and data is waiting).
  void FlushData(TqmMessageBody* body, int lineCount);
  // Adds source line index to the data of the part being read.
  void AddDataLine(size_t index);
  void GenerateBoundary();
  void ClearViews() noexcept;

  void SetString(std::string& field, std::string_view value);
  template <class T>
  void SetValue(T& field, const T& value) {
    if (field == value) return;
    field = value;
    Update();
  }
  void AssignList(TqmEmailAddressList& list, const TqmEmailAddressList& value);

  TqmMessageBodies bodies_{*this};
  std::string subject_;
  TqmEmailAddressItem from_;
  TqmEmailAddressList toList_;
  TqmEmailAddressList ccList_;
  TqmEmailAddressList bccList_;
  TqmMessagePriority priority_ = TqmMessagePriority::mpNormal;
  TqmDateTime date_{};
  std::chrono::minutes dateZone_{};
  std::string charSet_ = "iso-8859-1";
  std::string contentType_ = "text/plain";
  std::string contentSubType_;
  std::string contentDisposition_;
  TqmMessageFormat messageFormat_ = TqmMessageFormat::mfNone;
  TqmEncodeMethod encoding_ = TqmEncodeMethod::cmNone;
  TqmEncodeMethod headerEncoding_ = TqmEncodeMethod::cmNone;
  std::string mimeOle_;
  std::string mailer_;
  std::string replyTo_;
  TqmStrings references_;
  TqmStrings newsGroups_;
  TqmStrings extraFields_;
  std::string readReceiptTo_;
  std::string messageId_;
  std::string inReplyTo_;
  std::string listUnsubscribe_;
  int charsPerLine_ = 76;
  bool allowEsc_ = false;
  bool useHeaderEncodingExtensions_ = false;
  TqmMessageErrorProcessing errorProcessing_ = TqmMessageErrorProcessing::meExtractMaximumData;
  int64_t maxMessageSize_ = kDefaultMaxMessageSize;
  int maxParts_ = kDefaultMaxParts;
  int maxHeaderFields_ = kDefaultMaxHeaderFields;
  bool keepBodyText_ = true;
  // Parts built by the current load, kept on the outermost message.
  int partCount_ = 0;
  TqmLink<TqmMessageVerifier> dkim_;

  std::string boundary_;
  TqmStrings rawHeader_;
  int bodyStart_ = 0;
  TqmStrings knownFields_;
  // What LoadFromLines loads from; kept so that its buffer serves again.
  TqmMessageSource source_;
  // The data of the part being read: the source lines first to end - 1,
  // after what data_ holds (data_ is used only when lines are left out).
  const TqmMessageSource* dataSource_ = nullptr;
  size_t dataFirst_ = 0;
  size_t dataEnd_ = 0;
  TqmMemoryStream data_;
  int updateCount_ = 0;
  int parseCount_ = 0;
  bool destroying_ = false;
  // Set on a nested message: its events and updates go to the outer one.
  TqmMailMessage* outer_ = nullptr;

  bool viewsValid_ = false;
  std::vector<TqmAttachmentBody*> attachments_;
  std::vector<TqmImageBody*> images_;
};

}  // namespace qm
