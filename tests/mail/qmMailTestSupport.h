/*
 * Helpers for the mail tests: Lines turns "\n"-separated text into the line list LoadFromLines
 * takes and Joined reverses it, SavedAttachments collects each attachment's decoded data in memory
 * through the message's save events, and BodyAs returns one body as a given class or throws.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "mail/qmMailMessage.h"

namespace qm::test {

// A source written with "\n" breaks as the line list a mail client hands over.
inline TqmStrings Lines(std::string_view text) {
  // A trailing "\n" yields a final empty line, and empty text yields one empty line: "a\nb\n"
  // gives {"a", "b", ""}.
  TqmStrings lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

inline std::string Joined(const TqmStrings& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

// Keeps the decoded data of every attachment, by file name.
struct SavedAttachments {
  // The saved-event handler captures this, so the object must not move or die while the message
  // loads.
  explicit SavedAttachments(TqmMailMessage& message) {
    message.OnSaveAttachment = [](TqmMailMessage&, TqmAttachmentBody&, std::string&,
                                  std::unique_ptr<TqmStream>& data, bool& handled) {
      data = std::make_unique<TqmMemoryStream>();
      handled = true;
    };
    message.OnAttachmentSaved = [this](TqmMailMessage&, TqmAttachmentBody&,
                                       const std::string& fileName, TqmStream& data) {
      data.SetPosition(0);
      // Appends, so parts sharing a file name end up joined under one key.
      files[fileName] += data.ReadRest();
    };
  }
  std::map<std::string, std::string> files;
};

template <class T>
T& BodyAs(const TqmMessageBodies& bodies, size_t index) {
  auto* body = dynamic_cast<T*>(&bodies[index]);
  if (body == nullptr)
    throw std::runtime_error("body " + std::to_string(index) + " has another class");
  return *body;
}

}  // namespace qm::test
