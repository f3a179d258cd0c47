#include "mail/qmMailMessage.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "dkim/qmDkim.h"
#include "mail/qmMailUtils.h"
#include "text/qmMailHeader.h"

namespace qm {

namespace {

using std::chrono::system_clock;

// Holds the parse counter up for a scope, also when the scope raises.
class TqmParseScope {
 public:
  explicit TqmParseScope(TqmMailMessage& message) : message_(message) { message_.BeginParse(); }
  ~TqmParseScope() { message_.EndParse(); }
  TqmParseScope(const TqmParseScope&) = delete;
  TqmParseScope& operator=(const TqmParseScope&) = delete;

 private:
  TqmMailMessage& message_;
};

TqmDateTime Now() { return std::chrono::floor<std::chrono::seconds>(system_clock::now()); }

std::chrono::minutes LocalZone(TqmDateTime at) { return TimeZoneToOffset(GetTimeZoneText(at)); }

bool StartsWithText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

bool StartsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (const std::string_view prefix : prefixes)
    if (StartsWithText(text, prefix)) return true;
  return false;
}

// "begin <mode> <file name>": the file name, or nothing when line is no
// uuencode begin line.
bool ParseUUBeginLine(std::string_view line, std::string& fileName) {
  constexpr size_t kMaxPiece = 1000;
  if (!StartsWithText(line, "begin")) return false;
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  const std::string rest = TrimLeft(line.substr(blank + 1, kMaxPiece));
  const size_t next = rest.find(' ');
  if (next == std::string::npos) return false;
  const std::string mode = Trim(std::string_view(rest).substr(0, std::min(next, kMaxPiece)));
  if (mode.empty() || mode.find_first_not_of("0123456789") != std::string::npos) return false;
  fileName = Trim(std::string_view(rest).substr(next + 1, kMaxPiece));
  return true;
}

}  // namespace

TqmMailMessage::TqmMailMessage() {
  FillKnownFields();
  SetDefaults();
}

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
  Update();
}

void TqmMailMessage::Clear() {
  BeginUpdate();
  const std::string charSet = charSet_;
  const TqmEncodeMethod encoding = encoding_;
  const TqmEncodeMethod headerEncoding = headerEncoding_;
  try {
    SetDefaults();
    charSet_ = charSet;
    encoding_ = encoding;
    headerEncoding_ = headerEncoding;
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TqmMailMessage::LoadFromLines(const TqmStrings& lines) {
  BeginUpdate();
  try {
    Clear();
    ParseHeader(lines);
    ParseBody(lines);
    // The verifier reads the source exactly as it came, after every property
    // and body is in place: its error reaches the caller with those filled.
    if (TqmDkim* dkim = Dkim()) dkim->Verify(lines);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

bool TqmMailMessage::IsMultipart() const {
  return bodies_.Count() > 1 || StartsWithText(contentType_, "multipart/");
}

TqmEncodeMethod TqmMailMessage::GetHeaderEncoding() const {
  return headerEncoding_ != TqmEncodeMethod::cmNone ? headerEncoding_ : encoding_;
}

void TqmMailMessage::EndUpdate() {
  if (updateCount_ > 0) --updateCount_;
  Update();
}

void TqmMailMessage::Update() {
  if (destroying_ || updateCount_ > 0) return;
  ClearViews();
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
  if (&list == &value) return;
  list.Clear();
  for (size_t i = 0; i < value.Count(); ++i) list.Add().Assign(value[i]);
  Update();
}

void TqmMailMessage::SetDate(TqmDateTime value) {
  date_ = value;
  dateZone_ = LocalZone(value);
  Update();
}

void TqmMailMessage::SetCharSet(std::string_view value) {
  if (charSet_ == value) return;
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

void TqmMailMessage::SetDkim(TqmDkim* value) { dkim_.Set(value); }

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
  if (OnEncodingProgress) OnEncodingProgress(*this, body, bytesProceed, totalBytes);
}

// ---- Header ---------------------------------------------------------------

void TqmMailMessage::ReadContentType(TqmMailHeaderFieldList& list) {
  const std::string contentType = list.GetFieldValue("Content-Type");
  SetContentType(list.GetFieldValueItem(contentType, ""));
  SetContentSubType(list.GetFieldValueItem(contentType, "type"));
  SetBoundary(list.GetFieldValueItem(contentType, "boundary"));
  const std::string charSet = list.GetFieldValueItem(contentType, "charset");
  if (!charSet.empty()) {
    SetCharSet(charSet);
    list.SetCharSet(charSet_);
  }
  const bool mime = !contentType.empty() || !list.GetFieldValue("MIME-Version").empty();
  SetMessageFormat(mime ? TqmMessageFormat::mfMIME : TqmMessageFormat::mfUUencode);
}

void TqmMailMessage::ParseHeader(const TqmStrings& lines) {
  TqmParseScope parsing(*this);
  // The header lists only read the lines.
  auto* source = const_cast<TqmStrings*>(&lines);
  TqmMailHeaderFieldList list(charSet_, charsPerLine_, GetHeaderEncoding());
  list.Parse(0, source);

  ReadContentType(list);
  SetContentDisposition(MainValue(list, "Content-Disposition"));
  SetEncoding(ReadTransferEncoding(list, TqmEncodeMethod::cmNone));
  list.SetHeaderEncoding(GetHeaderEncoding());

  from_.SetFullAddress(list.GetDecodedEmailAddress("From"));
  list.GetDecodedEmailAddressList("To", toList_);
  list.GetDecodedEmailAddressList("Cc", ccList_);
  list.GetDecodedEmailAddressList("Bcc", bccList_);
  SetSubject(list.GetDecodedFieldValue("Subject"));
  ParseDateField(list);
  ParsePriority(list);

  SetReplyTo(list.GetDecodedEmailAddress("Reply-To"));
  SetReadReceiptTo(list.GetDecodedEmailAddress("Disposition-Notification-To"));
  SetListUnsubscribe(list.GetDecodedEmailAddress("List-Unsubscribe"));
  SetMessageID(list.GetFieldValue("Message-ID"));
  SetInReplyTo(list.GetFieldValue("In-Reply-To"));

  TqmStrings newsGroups;
  for (const std::string& item : SplitText(list.GetFieldValue("Newsgroups"), ",")) {
    std::string group = Trim(item);
    if (!group.empty()) newsGroups.push_back(std::move(group));
  }
  SetNewsGroups(newsGroups);
  const std::string references = list.GetFieldValue("References");
  TqmStrings words;
  for (size_t i = 0, n = WordCount(references, " \t"); i < n; ++i)
    words.push_back(ExtractWord(i, references, " \t"));
  SetReferences(words);

  SetMimeOLE(list.GetFieldValue("X-MimeOLE"));
  SetMailer(list.GetFieldValue("X-Mailer"));

  bodyStart_ = CopyRawHeader(lines, 0, rawHeader_) + 1;
  SetExtraFields(GetExtraFields(rawHeader_, knownFields_));
}

void TqmMailMessage::ParseDateField(TqmMailHeaderFieldList& list) {
  SetDate(Now());
  std::string text = list.GetDecodedFieldValue("Date");
  if (text.empty()) {
    const std::string received = list.GetDecodedFieldValue("Received");
    const size_t semicolon = received.rfind(';');
    if (semicolon != std::string::npos)
      text = Trim(std::string_view(received).substr(semicolon + 1));
  }
  if (text.empty()) return;
  try {
    const TqmParsedDate parsed = ParseDate(text);
    date_ = parsed.DateTime;
    dateZone_ = parsed.ZoneOffset;
  } catch (const EqmError&) {
    // An unreadable date leaves the time of loading.
  }
}

void TqmMailMessage::ParsePriority(const TqmMailHeaderFieldList& list) {
  struct Rule {
    std::string_view Field, Low, High;
  };
  static constexpr Rule kRules[] = {{"Importance", "Low", "High"},
                                    {"X-Priority", "5", "1"},
                                    {"X-MSMail-Priority", "Low", "High"}};
  for (const Rule& rule : kRules) {
    if (priority_ != TqmMessagePriority::mpNormal) return;
    const std::string value = list.GetFieldValue(rule.Field);
    if (value.empty()) continue;
    if (SameText(value, rule.Low))
      SetPriority(TqmMessagePriority::mpLow);
    else if (SameText(value, rule.High))
      SetPriority(TqmMessagePriority::mpHigh);
  }
}

// ---- Body -----------------------------------------------------------------

void TqmMailMessage::ParseBody(const TqmStrings& lines) {
  TqmParseScope parsing(*this);
  // One part never holds more than the body: room for it up front spares the
  // copies (and the doubled peak) of a growing buffer on large messages.
  size_t bodyBytes = 0;
  for (size_t i = std::min<size_t>(bodyStart_, lines.size()); i < lines.size(); ++i)
    bodyBytes += lines[i].size() + 2;
  data_ = TqmMemoryStream();
  data_.Reserve(bodyBytes);
  try {
    if (!IsMultipart() || !ParseMultipart(lines)) {
      ParseSingleBody(lines);
      RemoveEmptyTextBodies();
    }
  } catch (...) {
    data_ = TqmMemoryStream();
    throw;
  }
  // The buffer is not kept between loads.
  data_ = TqmMemoryStream();
}

void TqmMailMessage::AddDataLine(std::string_view line) {
  data_.Write(line);
  data_.Write("\r\n", 2);
}

void TqmMailMessage::FlushData(TqmMessageBody* body, int lineCount) {
  if (body == nullptr || data_.Size() == 0) return;
  data_.SetPosition(0);
  try {
    body->ReadBodyData(data_, lineCount);
  } catch (...) {
    data_.Clear();
    throw;
  }
  data_.Clear();
}

bool TqmMailMessage::ParseMultipart(const TqmStrings& lines) {
  const std::string open = "--" + boundary_;
  const std::string close = open + "--";
  auto* source = const_cast<TqmStrings*>(&lines);
  const int count = static_cast<int>(lines.size());
  TqmMessageBody* current = nullptr;
  int dataStart = 0;
  int pending = 0;
  for (int i = 0; i < count; ++i) {
    const std::string& line = lines[i];
    const bool isOpen = line == open;
    if (!isOpen && line != close) {
      if (current != nullptr && dataStart < i) {
        AddDataLine(lines[pending]);
        pending = i;
      }
      continue;
    }
    if (current != nullptr && dataStart < i) AddDataLine(lines[pending]);
    FlushData(current, i - dataStart);
    current = nullptr;
    if (!isOpen) continue;

    // The boundary line has no colon: the part header list skips it.
    TqmMailHeaderFieldList list(charSet_, charsPerLine_, GetHeaderEncoding());
    list.Parse(i, source);
    TqmMessageBody& body = CreateBody(bodies_, MainValue(list, "Content-Type"),
                                      MainValue(list, "Content-Disposition"));
    body.ReadBodyHeader(list);
    TqmStrings rawHeader;
    dataStart = CopyRawHeader(lines, i + 1, rawHeader);
    body.SetExtraFields(GetExtraFields(rawHeader, body.KnownFields()));
    body.SetRawHeader(rawHeader);
    body.SetHeaderStart(i + 1);
    dataStart = dataStart < count - 1 ? dataStart + 1 : count - 1;
    body.SetDataStart(dataStart);
    pending = dataStart;
    current = &body;
  }
  if (current != nullptr) {
    AddDataLine(lines[pending]);
    FlushData(current, count - dataStart - 1);
  }
  return bodies_.Count() > 0;
}

void TqmMailMessage::ParseSingleBody(const TqmStrings& lines) {
  auto* source = const_cast<TqmStrings*>(&lines);
  const int count = static_cast<int>(lines.size());
  TqmMessageBody* main = nullptr;
  TqmAttachmentBody* attachment = nullptr;
  int headerEnd = 0;
  std::string fileName;
  for (int i = 0; i < count; ++i) {
    const std::string& line = lines[i];
    if (main == nullptr) {
      if (!line.empty()) continue;
      main = &CreateSingleBody(lines, bodies_);
      TqmMailHeaderFieldList list(charSet_, charsPerLine_, GetHeaderEncoding());
      list.Parse(0, source);
      main->ReadBodyHeader(list);
      TqmStrings rawHeader;
      CopyRawHeader(lines, 0, rawHeader);
      main->SetExtraFields(GetExtraFields(rawHeader, main->KnownFields()));
      main->SetRawHeader(rawHeader);
      main->SetHeaderStart(0);
      main->SetDataStart(i + 1);
      headerEnd = i;
    } else if (ParseUUBeginLine(line, fileName)) {
      SetMessageFormat(TqmMessageFormat::mfUUencode);
      FlushData(attachment != nullptr ? attachment : main, 0);
      attachment = &AddUUEncodedAttachment(bodies_, fileName);
    } else if (messageFormat_ == TqmMessageFormat::mfUUencode && LowerCase(Trim(line)) == "end") {
      FlushData(attachment, 0);
      attachment = nullptr;
    } else {
      AddDataLine(line);
    }
  }
  FlushData(main, count - headerEnd - 1);
}

void TqmMailMessage::RemoveEmptyTextBodies() {
  for (size_t i = bodies_.Count(); i-- > 0;) {
    const auto* text = dynamic_cast<const TqmTextBody*>(&bodies_[i]);
    if (text != nullptr && TrimView(text->Text()).empty()) bodies_.Delete(i);
  }
}

TqmMessageBody& TqmMailMessage::CreateBody(TqmMessageBodies& bodies, std::string_view contentType,
                                           std::string_view disposition) {
  const bool attachment = SameText(disposition, "attachment");
  if (StartsWithText(contentType, "multipart/")) return bodies.Add<TqmMultipartBody>();
  if (StartsWithText(contentType, "image/") && !attachment) return bodies.Add<TqmImageBody>();
  if (attachment) return bodies.Add<TqmAttachmentBody>();
  if (StartsWithAny(contentType, {"application/", "message/", "audio/", "video/", "image/"}))
    return bodies.Add<TqmAttachmentBody>();
  if (StartsWithText(contentType, "text/")) return bodies.Add<TqmTextBody>();
  return bodies.Add<TqmAttachmentBody>();
}

TqmMessageBody& TqmMailMessage::CreateSingleBody(const TqmStrings&, TqmMessageBodies& bodies) {
  if (!SameText(contentDisposition_, "attachment") &&
      !StartsWithAny(contentType_, {"application/", "message/", "audio/", "video/"}))
    return bodies.Add<TqmTextBody>();
  return bodies.Add<TqmAttachmentBody>();
}

TqmAttachmentBody& TqmMailMessage::AddUUEncodedAttachment(TqmMessageBodies& bodies,
                                                          std::string_view fileName) {
  TqmAttachmentBody& body = bodies.Add<TqmAttachmentBody>();
  body.SetFileName(fileName);
  body.SetEncoding(TqmEncodeMethod::cmUUEncode);
  return body;
}

// ---- Views ----------------------------------------------------------------

namespace {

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
    CollectParts(bodies_, attachments_, images_);
    viewsValid_ = true;
  }
  return attachments_;
}

const std::vector<TqmImageBody*>& TqmMailMessage::Images() {
  Attachments();
  return images_;
}

// ---- Composing ------------------------------------------------------------

void TqmMailMessage::GenerateBoundary() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  static thread_local std::mt19937 random{std::random_device{}()};
  auto tick = [] {
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  };
  const auto first = tick();
  const auto second = tick() / 2;
  SetBoundary("Mark=_" + std::to_string(first) + std::to_string(second) +
              std::to_string(std::uniform_int_distribution<int>(0, 999)(random)));
}

void TqmMailMessage::ComposeBodies(TqmStrings& lines) {
  if (boundary_.empty()) GenerateBoundary();
  const std::string open = "--" + boundary_;
  const bool uuencode = messageFormat_ == TqmMessageFormat::mfUUencode;
  const bool multipart = IsMultipart();
  for (size_t i = 0; i < bodies_.Count(); ++i) {
    TqmMessageBody& body = bodies_[i];
    if (!uuencode && multipart) {
      lines.push_back(open);
      TqmMailHeaderFieldList list(charSet_, charsPerLine_, GetHeaderEncoding());
      list.Parse(static_cast<int>(lines.size()), &lines);
      body.WriteBodyHeader(list);
      lines.emplace_back();
    }
    auto* attachment = dynamic_cast<TqmAttachmentBody*>(&body);
    const bool enclose = uuencode && attachment != nullptr;
    if (enclose) lines.push_back("begin 644 " + ExtractFileNameOnly(attachment->FileName()));
    if (std::unique_ptr<TqmStream> source = body.GetSourceStream()) {
      TqmMemoryStream encoded;
      body.EncodeData(*source, encoded);
      AppendTextLines(encoded.Data(), lines);
    }
    if (enclose) lines.emplace_back("end");
    // No empty line before the next boundary: the line break in front of a
    // boundary belongs to it, and an extra one would add CR LF to the data.
  }
  if (!uuencode && multipart) lines.push_back(open + "--");
}

void TqmMailMessage::WriteContentType(TqmHeaderFieldList& list) {
  if (messageFormat_ == TqmMessageFormat::mfUUencode) return;
  std::string contentType = Trim(contentType_);
  if (IsMultipart()) {
    if (contentType.empty()) contentType = "multipart/mixed";
    list.AddField("Content-Type", contentType);
    if (!contentSubType_.empty()) list.AddFieldItem("Content-Type", "type", contentSubType_);
    // Quoted: a boundary may hold "=" and other characters that end a bare value.
    list.AddQuotedFieldItem("Content-Type", "boundary", boundary_);
  } else {
    if (contentType.empty()) contentType = "text/plain";
    list.AddField("Content-Type", contentType);
    if (!charSet_.empty()) list.AddFieldItem("Content-Type", "charset", charSet_);
  }
}

}  // namespace qm
