#pragma once

// Records every command line a command client sends, as its OnSendCommand
// sees it, and checks the trace the way a program would show it: secret lines
// masked, no secret left, and only commands that read mail.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "mailproto/qmImapSyntax.h"
#include "mailproto/qmTcpCommandClient.h"

namespace qm::testsupport {

struct TqmCommandTrace {
  std::vector<std::string> Lines;
  std::vector<bool> Secret;

  void Attach(TqmTcpCommandClient& client) {
    client.OnSendCommand = [this](TqmTcpCommandClient& sender, const std::string& text) {
      Lines.push_back(text);
      Secret.push_back(sender.CommandIsSecret());
    };
  }
  bool Has(const std::string& line) const {
    for (const std::string& l : Lines)
      if (l == line + "\r\n") return true;
    return false;
  }
  // The trace with secret lines masked.
  std::string Masked() const {
    std::string text;
    for (size_t i = 0; i < Lines.size(); ++i) text += Secret[i] ? "<secret>\r\n" : Lines[i];
    return text;
  }
  // A line the client may send: a command of the read-only set, or a SASL
  // continuation (a token the client marks secret, "*" to cancel, or empty).
  // Anything else, a command that changes the mailbox above all, is not.
  static bool ReadsOnly(std::string_view line, bool secret) {
    static constexpr std::array<std::string_view, 11> kCommands = {
        "USER", "PASS", "APOP", "AUTH", "STLS", "CAPA", "STAT", "LIST", "RETR", "NOOP", "QUIT"};
    if (line.ends_with("\r\n")) line.remove_suffix(2);
    if (line.empty() || line == "*") return true;
    const std::string_view verb = line.substr(0, line.find(' '));
    if (std::find(kCommands.begin(), kCommands.end(), verb) != kCommands.end()) return true;
    return secret && line.find(' ') == std::string_view::npos;
  }
  // The same for IMAP: a tagged command of the read-only set (a UID command
  // only FETCH, and a fetch that marks nothing \Seen: BODY.PEEK[], never
  // BODY[] or RFC822), or a continuation line as above.
  static bool ImapReadsOnly(std::string_view line, bool secret) {
    if (line.ends_with("\r\n")) line.remove_suffix(2);
    if (line.empty() || line == "*") return true;
    const size_t blank = line.find(' ');
    const bool tagged =
        line.starts_with('A') && blank != std::string_view::npos &&
        line.substr(1, blank - 1).find_first_not_of("0123456789") == std::string_view::npos;
    if (!tagged) return secret;
    return IsReadOnlyCommand(line.substr(blank + 1));
  }
  // Nothing in this system changes the mailbox; nothing secret survives masking.
  void ExpectClean(const std::vector<std::string>& secrets, bool imap = false) const {
    for (size_t i = 0; i < Lines.size(); ++i)
      EXPECT_TRUE(imap ? ImapReadsOnly(Lines[i], Secret[i]) : ReadsOnly(Lines[i], Secret[i]))
          << Lines[i];
    std::string masked = Masked();
    for (const std::string& secret : secrets)
      if (!secret.empty()) {
        EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
      }
  }
};

}  // namespace qm::testsupport
