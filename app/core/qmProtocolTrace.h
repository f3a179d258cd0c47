#pragma once

// The POP3 exchange as text for a trace, with every secret masked: the PASS
// argument, the APOP digest, and everything of a SASL exchange after the
// mechanism name (initial responses, XOAUTH2 tokens, CRAM-MD5 answers, NTLM
// messages and the server's challenges). Each line is printable and cut to a
// screenful (PrintableExcerpt).

#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr const char* cTraceMask = "********";

class TqmProtocolTrace {
 public:
  // A command line as sent (a trailing CR LF is dropped): "C: " and the line.
  // secret: the client says the line carries a secret; whatever the rules
  // above leave, only its first word is shown then.
  std::string Command(std::string_view line, bool secret = false);
  // The lines of one reply: "S: " and each line. A long reply (a message)
  // shows its first line and how many lines followed.
  std::vector<std::string> Reply(const std::vector<std::string>& lines);

 private:
  std::string ReplyLine(std::string_view line);

  // Between "AUTH <mechanism>" and the server's final +OK or -ERR.
  bool inSasl_ = false;
};

}  // namespace qm
