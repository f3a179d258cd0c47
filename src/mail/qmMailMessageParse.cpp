// Reading a message: the header fields, then the bodies.

#include "mail/qmMailMessage.h"

#include <algorithm>

#include "mail/qmMailUtils.h"
#include "text/qmMailHeader.h"
#include "text/qmScopeGuard.h"
#include "text/qmStringUtils.h"

namespace qm {

namespace {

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

void TqmMailMessage::ParseHeader(const TqmMessageSource& source, bool summaryOnly) {
  BeginParse();
  const TqmScopeGuard parsing([this] { EndParse(); });
  TqmMailHeaderFieldList list(charSet_, charsPerLine_, GetHeaderEncoding());
  list.Parse(0, source);

  ReadContentType(list);
  SetContentDisposition(MainValue(list, "Content-Disposition"));
  SetEncoding(ReadTransferEncoding(list, TqmEncodeMethod::cmNone));
  list.SetHeaderEncoding(GetHeaderEncoding());

  from_.SetFullAddress(list.GetDecodedEmailAddress("From"));
  if (summaryOnly) {
    SetSubject(list.GetDecodedFieldValue("Subject"));
    return;
  }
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
  // The words in one pass: taking the n-th word for every n read the field
  // from its start each time, quadratic on a long thread's list.
  const std::string references = list.GetFieldValue("References");
  constexpr std::string_view kBlanks = " \t";
  TqmStrings words;
  for (size_t start = references.find_first_not_of(kBlanks); start != std::string::npos;) {
    const size_t end = std::min(references.find_first_of(kBlanks, start), references.size());
    words.push_back(references.substr(start, end - start));
    start = references.find_first_not_of(kBlanks, end);
  }
  SetReferences(words);

  SetMimeOLE(list.GetFieldValue("X-MimeOLE"));
  SetMailer(list.GetFieldValue("X-Mailer"));

  bodyStart_ = CopyRawHeader(source, 0, rawHeader_) + 1;
  SetExtraFields(
      GetExtraFields(TqmMessageSource::View(source, 0, rawHeader_.size()), knownFields_));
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

void TqmMailMessage::ParseBody(const TqmMessageSource& source) {
  BeginParse();
  dataSource_ = &source;
  dataFirst_ = dataEnd_ = 0;
  // The copy buffer is not kept between loads: it only serves odd messages.
  const TqmScopeGuard parsing([this] {
    dataSource_ = nullptr;
    data_ = TqmMemoryStream();
    EndParse();
  });
  if (!IsMultipart() || !ParseMultipart(source)) {
    ParseSingleBody(source);
    RemoveEmptyTextBodies();
  }
}

// A part's data is normally one run of source lines, handed to the body
// in place. Only when lines inside it are left out (a uuencode "end" line)
// is it gathered in data_.
void TqmMailMessage::AddDataLine(size_t index) {
  if (dataFirst_ == dataEnd_) {
    dataFirst_ = index;
  } else if (index != dataEnd_) {
    data_.Write(dataSource_->Lines(dataFirst_, dataEnd_));
    dataFirst_ = index;
  }
  dataEnd_ = index + 1;
}

void TqmMailMessage::FlushData(TqmMessageBody* body, int lineCount) {
  const std::string_view run = dataSource_->Lines(dataFirst_, dataEnd_);
  if (body == nullptr || (data_.Size() == 0 && run.empty())) return;
  const TqmScopeGuard emptied([this] {
    data_.Clear();
    dataFirst_ = dataEnd_ = 0;
  });
  if (data_.Size() == 0) {
    body->ReadBodyLines(*dataSource_, dataFirst_, dataEnd_, lineCount);
    return;
  }
  data_.Write(run);
  data_.SetPosition(0);
  body->ReadBodyData(data_, lineCount);
}

// Each part costs objects and copies of its own: a sender's count of them is
// bounded for the whole message, nested parts and uuencoded files included.
void TqmMailMessage::CountPart() {
  TqmMailMessage* top = this;
  while (top->outer_ != nullptr) top = top->outer_;
  if (top->maxParts_ > 0 && ++top->partCount_ > top->maxParts_) {
    throw EqmMailError("The message has more than " + std::to_string(top->maxParts_) +
                       " MIME parts");
  }
}

bool TqmMailMessage::ParseMultipart(const TqmMessageSource& lines) {
  const std::string open = "--" + boundary_;
  const std::string close = open + "--";
  const int count = static_cast<int>(lines.size());
  TqmMessageBody* current = nullptr;
  int dataStart = 0;
  int pending = 0;
  for (int i = 0; i < count; ++i) {
    const std::string_view line = lines[i];
    const bool isOpen = line == open;
    if (!isOpen && line != close) {
      if (current != nullptr && dataStart < i) {
        AddDataLine(pending);
        pending = i;
      }
      continue;
    }
    if (current != nullptr && dataStart < i) AddDataLine(pending);
    FlushData(current, i - dataStart);
    current = nullptr;
    if (!isOpen) continue;

    // A part's header ends at its empty line, or at the next boundary when
    // a malformed part has none: read on into the parts after it, every
    // such part cost the rest of the message.
    int headerEnd = i + 1;
    while (headerEnd < count && !lines[headerEnd].empty() && lines[headerEnd] != open &&
           lines[headerEnd] != close) {
      ++headerEnd;
    }
    const bool atBoundary = headerEnd < count && !lines[headerEnd].empty();
    // The boundary line has no colon: the part header list skips it. The
    // list reads the message itself, where a message/rfc822 part finds its
    // subject, unless the header has to be cut at a boundary.
    const TqmMessageSource cutHeader = TqmMessageSource::View(lines, i, headerEnd);
    TqmMailHeaderFieldList list(charSet_, charsPerLine_, GetHeaderEncoding());
    if (atBoundary)
      list.Parse(0, cutHeader);
    else
      list.Parse(i, lines);
    CountPart();
    TqmMessageBody& body = CreateBody(bodies_, MainValue(list, "Content-Type"),
                                      MainValue(list, "Content-Disposition"));
    body.ReadBodyHeader(list);
    TqmStrings rawHeader;
    for (int k = i + 1; k < headerEnd; ++k) rawHeader.emplace_back(lines[k]);
    body.SetExtraFields(
        GetExtraFields(TqmMessageSource::View(lines, i + 1, headerEnd), body.KnownFields()));
    body.SetRawHeader(rawHeader);
    body.SetHeaderStart(i + 1);
    dataStart = std::min(atBoundary ? headerEnd : headerEnd + 1, count - 1);
    body.SetDataStart(dataStart);
    pending = dataStart;
    current = &body;
  }
  if (current != nullptr) {
    AddDataLine(pending);
    FlushData(current, count - dataStart - 1);
  }
  return bodies_.Count() > 0;
}

void TqmMailMessage::ParseSingleBody(const TqmMessageSource& lines) {
  const int count = static_cast<int>(lines.size());
  TqmMessageBody* main = nullptr;
  TqmAttachmentBody* attachment = nullptr;
  int headerEnd = 0;
  std::string fileName;
  for (int i = 0; i < count; ++i) {
    const std::string_view line = lines[i];
    if (main == nullptr) {
      if (!line.empty()) continue;
      main = &CreateSingleBody(lines, bodies_);
      {
        // Dropped before the copies below are made: on a header of millions
        // of fields each of them is large.
        TqmMailHeaderFieldList list(charSet_, charsPerLine_, GetHeaderEncoding());
        list.Parse(0, lines);
        main->ReadBodyHeader(list);
      }
      main->SetExtraFields(
          GetExtraFields(TqmMessageSource::View(lines, 0, i), main->KnownFields()));
      TqmStrings rawHeader;
      CopyRawHeader(lines, 0, rawHeader);
      main->SetRawHeader(rawHeader);
      main->SetHeaderStart(0);
      main->SetDataStart(i + 1);
      headerEnd = i;
    } else if (ParseUUBeginLine(line, fileName)) {
      SetMessageFormat(TqmMessageFormat::mfUUencode);
      FlushData(attachment != nullptr ? attachment : main, 0);
      CountPart();
      attachment = &AddUUEncodedAttachment(bodies_, fileName);
    } else if (messageFormat_ == TqmMessageFormat::mfUUencode && SameText(TrimView(line), "end")) {
      FlushData(attachment, 0);
      attachment = nullptr;
    } else {
      AddDataLine(i);
    }
  }
  FlushData(main, count - headerEnd - 1);
}

void TqmMailMessage::RemoveEmptyTextBodies() {
  // Without their text kept, blank parts cannot be told from others.
  if (!keepBodyText_) return;
  for (size_t i = bodies_.Count(); i-- > 0;) {
    const auto* text = dynamic_cast<const TqmTextBody*>(&bodies_[i]);
    if (text == nullptr) continue;
    // Its text is its lines, each followed by CR LF: blank when every line is.
    if (TrimView(text->Text()).empty()) bodies_.Delete(i);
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

TqmMessageBody& TqmMailMessage::CreateSingleBody(const TqmMessageSource&,
                                                 TqmMessageBodies& bodies) {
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

}  // namespace qm
