#pragma once

// A mailbox of our own on loopback for the application tests, for what no
// real server does: replies that try to drive the user's terminal or window,
// a message that stops half-way.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mailproto/pop3ScriptedPeer.h"
#include "text/qmUtf8.h"

namespace qm::test {

// Serves messages (CR LF text) to any user and password; a reply in
// replies, by command verb, stands in for the usual one.
inline void ServeMailbox(Pop3Session& s, const std::vector<std::string>& messages,
                         const std::map<std::string, std::string>& replies = {}) {
  ScriptedMailbox mailbox;
  mailbox.messages.assign(messages.begin(), messages.end());
  mailbox.replies = replies;
  mailbox.Serve(s);
}

// Valid UTF-8 with no control character but the line end: nothing in it
// moves the cursor elsewhere, clears the screen, retitles the window or
// turns text around (the bidirectional controls).
inline bool DrivesNoTerminal(std::string_view text) {
  if (!IsValidUtf8(text)) return false;
  for (const char32_t c : Utf8ToCodePoints(text)) {
    if (c != U'\n' && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) return false;
    if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069))
      return false;
  }
  return true;
}

}  // namespace qm::test
