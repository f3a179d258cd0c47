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
