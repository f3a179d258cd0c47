#pragma once

// A mailbox of our own on loopback for the application tests, for what no
// real server does: replies that try to drive the user's terminal or window,
// a message that stops half-way.

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mailproto/pop3ScriptedPeer.h"
#include "text/qmUtf8.h"

namespace qm::test {

// Serves messages (CR LF text, no line starting with a dot) to any user and
// password: USER, PASS, STAT, CAPA (no pipelining), RETR n and QUIT. A reply
// in replies, by command verb, stands in for the usual one.
inline void ServeMailbox(Pop3Session& s, const std::vector<std::string>& messages,
                         const std::map<std::string, std::string>& replies = {}) {
  s.Send("+OK ready\r\n");
  for (std::string line; !(line = s.ReadLine()).empty();) {
    const std::string verb = line.substr(0, line.find(' '));
    if (const auto found = replies.find(verb); found != replies.end()) {
      s.Send(found->second);
    } else if (verb == "STAT") {
      s.Send("+OK " + std::to_string(messages.size()) + " 0\r\n");
    } else if (verb == "CAPA") {
      s.Send("-ERR not here\r\n");
    } else if (verb == "RETR") {
      const size_t number = std::strtoul(line.c_str() + 4, nullptr, 10);
      s.Send(number >= 1 && number <= messages.size() ? "+OK\r\n" + messages[number - 1] + ".\r\n"
                                                      : "-ERR no such message\r\n");
    } else {
      s.Send("+OK\r\n");
    }
    if (verb == "QUIT") return;
  }
}

// Valid UTF-8 with no control character but the line end: nothing in it
// moves the cursor elsewhere, clears the screen or retitles the window.
inline bool DrivesNoTerminal(std::string_view text) {
  if (!IsValidUtf8(text)) return false;
  for (const char32_t c : Utf8ToCodePoints(text)) {
    if (c != U'\n' && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) return false;
  }
  return true;
}

}  // namespace qm::test
