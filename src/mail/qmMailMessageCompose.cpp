// Writing a message: the boundary, the bodies and the content type.

#include "mail/qmMailMessage.h"

#include <chrono>
#include <random>

#include "mail/qmMailUtils.h"
#include "text/qmMailHeader.h"

namespace qm {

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

namespace {

// Encoded data as source lines. Data that ends in a line break gets an
// empty last line: the loader drops one line break, the one in front of
// the boundary, and the data's own must survive that.
void AppendEncodedLines(std::string_view data, TqmStrings& lines) {
  AppendTextLines(data, lines);
  if (!data.empty() && (data.back() == '\n' || data.back() == '\r')) lines.emplace_back();
}

}  // namespace

void TqmMailMessage::ComposeBodies(TqmStrings& lines) {
  if (boundary_.empty()) GenerateBoundary();
  const std::string open = "--" + boundary_;
  const bool uuencode = messageFormat_ == TqmMessageFormat::mfUUencode;
  const bool multipart = IsMultipart();
  for (size_t i = 0; i < bodies_.Count(); ++i) {
    TqmMessageBody& body = bodies_[i];
    // The data first: its encoding goes into the part header. An encoding
    // still undecided (an attachment added before its data could be had) is
    // chosen from the data that goes out; "7bit" for any data sent NUL and
    // control bytes raw and lost line breaks. One that cannot carry the
    // data's bare line breaks gives way too.
    std::unique_ptr<TqmStream> source = body.GetSourceStream();
    if (source && body.HasEncodedData()) body.SettleEncoding(*source);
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
    if (source) {
      TqmMemoryStream encoded;
      body.EncodeData(*source, encoded);
      // Uuencoded data and nested parts end by themselves.
      const TqmEncodeMethod method = body.GetEncoding();
      if (body.HasEncodedData() && method != TqmEncodeMethod::cmUUEncode)
        AppendEncodedLines(encoded.Data(), lines);
      else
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
    // An empty boundary made a multipart nobody can split.
    if (boundary_.empty()) GenerateBoundary();
    // Quoted: a boundary may hold "=" and other characters that end a bare value.
    list.AddQuotedFieldItem("Content-Type", "boundary", boundary_);
  } else {
    if (contentType.empty()) contentType = "text/plain";
    list.AddField("Content-Type", contentType);
    if (!charSet_.empty()) list.AddFieldItem("Content-Type", "charset", charSet_);
  }
}

}  // namespace qm
