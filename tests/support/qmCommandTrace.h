#pragma once

// Records every command line a command client sends, as its OnSendCommand
// sees it, and checks the trace the way a program would show it: secret lines
// masked, no secret left, and never a DELE.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // Nothing in this system deletes mail; nothing secret survives masking.
  void ExpectClean(const std::vector<std::string>& secrets) const {
    for (const std::string& line : Lines)
      EXPECT_FALSE(line.size() >= 4 &&
                   (line.compare(0, 4, "DELE") == 0 || line.compare(0, 4, "dele") == 0))
          << line;
    std::string masked = Masked();
    for (const std::string& secret : secrets)
      if (!secret.empty()) {
        EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
      }
  }
};

}  // namespace qm::testsupport
