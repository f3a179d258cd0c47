// Images: attachments shown inline, found by their content id.

#include "mail/qmMessageBody.h"

#include <chrono>
#include <random>

#include "mail/qmMailMessage.h"
#include "mail/qmMailUtils.h"
#include "text/qmMailHeader.h"

namespace qm {

// Image parts are created through this factory so copies keep their type.
TqmMessageBody& TqmImageBody::CreateEmpty(TqmMessageBodies& owner) const {
  return owner.Add<TqmImageBody>();
}

// An image starts with no content type, so that SetFileName can derive one from the extension, and
// with Base64 encoding.
void TqmImageBody::Clear() {
  TqmAttachmentBody::Clear();
  SetContentType({});
  SetEncoding(TqmEncodeMethod::cmBase64);
}

void TqmImageBody::ReadBodyHeader(TqmMailHeaderFieldList& list) {
  TqmAttachmentBody::ReadBodyHeader(list);
  // The name from Content-Type's name parameter replaces whatever the attachment reader picked,
  // and the content type is cut down to its main value.
  SetFileName(list.GetDecodedFieldItem(list.GetFieldValue("Content-Type"), "name"));
  SetContentType(MainValue(list, "Content-Type"));
  SetContentID(StripAngleBrackets(list.GetFieldValue("Content-ID")));
}

void TqmImageBody::SetFileName(std::string_view value) {
  TqmAttachmentBody::SetFileName(value);
  if (FileName().empty()) return;
  // A missing content id is generated from the file name, "@", the milliseconds since the epoch,
  // "." and a random number 0 to 999, for example "logo.png@<ms>.42".
  if (ContentID().empty()) {
    static thread_local std::mt19937 random{std::random_device{}()};
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    SetContentID(ExtractFileNameOnly(FileName()) + "@" + std::to_string(now) + "." +
                 std::to_string(std::uniform_int_distribution<int>(0, 999)(random)));
  }
  if (ContentType().empty()) {
    // The extension is taken only when the last dot comes after any slash. "pics/logo.png" gives
    // image/png, while "pics.d/logo" gives "image/".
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
  // Unlike an attachment, an image writes Content-Disposition only when one is set.
  if (!ContentDisposition().empty()) {
    list.AddField("Content-Disposition", ContentDisposition());
    if (!name.empty())
      list.AddEncodedFieldItem(list.GetFieldIndex("Content-Disposition"), "filename", name);
  }
  if (!ContentID().empty()) list.AddField("Content-ID", "<" + ContentID() + ">");
  TqmMessageBody::WriteBodyHeader(list);
}

}  // namespace qm
