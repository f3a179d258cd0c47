// Multipart parts: a nested message of bodies behind a boundary.

#include "mail/qmMessageBody.h"

#include "mail/qmMailMessage.h"
#include "mail/qmMailUtils.h"
#include "text/qmMailHeader.h"
#include "text/qmStringUtils.h"

namespace qm {

// The nested message's outer_ points at the message that owns this body; ParseNested walks that
// chain to measure nesting depth.
TqmMultipartBody::TqmMultipartBody(TqmMessageBodies& owner)
    : TqmMessageBody(owner), nested_(std::make_unique<TqmMailMessage>()) {
  nested_->outer_ = &owner.Message();
}

TqmMultipartBody::~TqmMultipartBody() = default;

// The new multipart body is appended to owner's list; values are copied in separately by Assign.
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

// Keeps the body's own content type and the nested message's in step.
void TqmMultipartBody::SetContentType(std::string_view value) {
  TqmMessageBody::SetContentType(value);
  nested_->SetContentType(value);
}

// Nested type, subtype, boundary and parts are copied only when source is multipart too; otherwise
// they keep their old values.
void TqmMultipartBody::Assign(const TqmMessageBody& source) {
  TqmMessageBody::Assign(source);
  if (const auto* multipart = dynamic_cast<const TqmMultipartBody*>(&source)) {
    nested_->SetContentType(multipart->nested_->ContentType());
    nested_->SetContentSubType(multipart->ContentSubType());
    nested_->SetBoundary(multipart->Boundary());
    nested_->Bodies().Assign(multipart->Bodies());
  }
}

// Leaves no boundary, so WriteBodyHeader generates one when the part is next written.
void TqmMultipartBody::Clear() {
  TqmMessageBody::Clear();
  nested_->Bodies().Clear();
  SetContentType("multipart/mixed");
  SetContentSubType({});
  SetEncoding(TqmEncodeMethod::cmNone);
  SetBoundary({});
}

// Nested parts are shifted too; any multipart among them passes the shift further down.
void TqmMultipartBody::ShiftLines(int delta) {
  TqmMessageBody::ShiftLines(delta);
  for (size_t i = 0; i < Bodies().Count(); ++i) Bodies()[i].ShiftLines(delta);
}

void TqmMultipartBody::ReadBodyHeader(TqmMailHeaderFieldList& list) {
  TqmMessageBody::ReadBodyHeader(list);
  const std::string contentType = list.GetFieldValue("Content-Type");
  SetBoundary(list.GetFieldValueItem(contentType, "boundary"));
  SetContentSubType(list.GetFieldValueItem(contentType, "type"));
  // Set after the base read so that multipart data is never transfer-decoded, whatever the header
  // names.
  SetEncoding(TqmEncodeMethod::cmNone);
}

std::unique_ptr<TqmStream> TqmMultipartBody::GetDestinationStream() {
  return std::make_unique<TqmMemoryStream>();
}

// Copied on every parse and compose, so outer settings changed after construction still reach the
// nested message.
void TqmMultipartBody::InheritSettings() {
  const TqmMailMessage& outer = Message();
  nested_->charSet_ = outer.CharSet();
  nested_->charsPerLine_ = outer.CharsPerLine();
  nested_->allowEsc_ = outer.AllowESC();
  nested_->useHeaderEncodingExtensions_ = outer.UseHeaderEncodingExtensions();
  nested_->errorProcessing_ = outer.ErrorProcessing();
  nested_->headerEncoding_ = outer.GetHeaderEncoding();
}

// lineCount goes unused: ParseNested sets EncodedLines from the slice it parses.
void TqmMultipartBody::ReadBodyLines(const TqmMessageSource& source, size_t first, size_t end,
                                     int) {
  // The line break before the boundary belongs to the boundary: an empty
  // last line is no line of the nested message.
  if (end > first && source.Line(end - 1).empty()) --end;
  ParseNested(TqmMessageSource::View(source, first, end));
}

// Reads the whole collected data from its start and splits it into text lines.
void TqmMultipartBody::StoreData(TqmStream& data) {
  data.SetPosition(0);
  ParseNested(TqmMessageSource(data.ReadRest(), lrTextLines));
}

void TqmMultipartBody::ParseNested(const TqmMessageSource& lines) {
  InheritSettings();
  // Each level costs a stack frame: a crafted message nested thousands deep
  // must not exhaust it. Deeper parts stay unparsed.
  constexpr int kMaxNesting = 20;
  // Depth is the number of messages on the outer_ chain; past kMaxNesting the nested message gets
  // no bodies.
  int depth = 0;
  for (const TqmMailMessage* outer = nested_->outer_; outer != nullptr; outer = outer->outer_)
    ++depth;
  if (depth <= kMaxNesting) nested_->ParseBody(lines);
  for (size_t i = 0; i < Bodies().Count(); ++i) Bodies()[i].ShiftLines(DataStart());
  SetEncodedLines(static_cast<int>(lines.LineCount()));
}

// The nested bodies are composed into lines and joined into a single memory stream.
std::unique_ptr<TqmStream> TqmMultipartBody::GetSourceStream() {
  InheritSettings();
  TqmStrings lines;
  nested_->ComposeBodies(lines);
  return std::make_unique<TqmMemoryStream>(JoinTextLines(lines));
}

void TqmMultipartBody::WriteBodyHeader(TqmMailHeaderFieldList& list) {
  // A boundary is generated before Content-Type is written, so the header and the later composed
  // parts use the same one.
  if (Boundary().empty()) nested_->GenerateBoundary();
  list.AddField("Content-Type", ContentType());
  // The "type" item is written only when both the content type and the subtype are set.
  if (!ContentType().empty() && !ContentSubType().empty())
    list.AddFieldItem("Content-Type", "type", ContentSubType());
  list.AddQuotedFieldItem("Content-Type", "boundary", Boundary());
  TqmMessageBody::WriteBodyHeader(list);
  // The end-of-header mark follows the fields the base class adds.
  list.AddEndOfHeader();
}

}  // namespace qm
