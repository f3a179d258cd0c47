/*
 * Each POP3 command and reply becomes one trace line, marked "C: " or "S: ", with its secrets
 * masked and its text passed through PrintableExcerpt. Command and ReplyLine share the inSasl_
 * flag. Command sets it on "AUTH <mechanism>", and from then on every client line is masked whole.
 * ReplyLine masks each "+" challenge and clears the flag at the server's "+OK" or "-ERR". For the
 * masking to be right, the calls must come in wire order: each command before the reply it draws.
 */
#include "core/qmProtocolTrace.h"

#include "core/qmCheckResult.h"
#include "text/qmUtils.h"

namespace qm {

namespace {

constexpr size_t cMaxReplyLines = 8;

// Returns the index-th blank-separated word, skipping runs of blanks, or empty when the line has
// fewer words. Example: Word("APOP  user d1", 1) first finds "APOP" (end 4), then skips the two
// blanks to 6 and returns "user". A trailing blank yields an empty word, not a blank one.
std::string_view Word(std::string_view line, size_t index) {
  size_t at = 0;
  for (size_t i = 0;; ++i) {
    while (at < line.size() && line[at] == ' ') ++at;
    const size_t end = std::min(line.find(' ', at), line.size());
    if (i == index) return line.substr(at, end - at);
    if (end == line.size()) return {};
    at = end;
  }
}

// The command, its first words kept and the rest masked.
std::string KeepWords(std::string_view line, size_t keep) {
  std::string result;
  for (size_t i = 0; i < keep; ++i) {
    const std::string_view word = Word(line, i);
    if (word.empty()) return result;
    if (!result.empty()) result += ' ';
    result += word;
  }
  // One mask stands for everything after the kept words, so the trace does not show how many words
  // were hidden. Example: KeepWords("APOP user d1", 2) gives "APOP user ********".
  if (!Word(line, keep).empty()) result += std::string(" ") + cTraceMask;
  return result;
}

}  // namespace

std::string TqmProtocolTrace::Command(std::string_view line, bool secret) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const std::string_view verb = Word(line, 0);
  std::string shown;
  // Inside SASL each client line answers a challenge, so even a line that looks like a command is
  // masked whole.
  if (inSasl_) {
    shown = cTraceMask;
  } else if (SameText(verb, "PASS")) {
    shown = KeepWords(line, 1);
  } else if (SameText(verb, "APOP")) {
    shown = KeepWords(line, 2);
  } else if (SameText(verb, "AUTH") && !Word(line, 1).empty()) {
    shown = KeepWords(line, 2);
    inSasl_ = true;
  } else {
    // With secret set, a line of one word is masked entirely; otherwise only its first word is
    // kept.
    shown = !secret                 ? std::string(line)
            : Word(line, 1).empty() ? std::string(cTraceMask)
                                    : KeepWords(line, 1);
  }
  return "C: " + PrintableExcerpt(shown);
}

std::string TqmProtocolTrace::ReplyLine(std::string_view line) {
  if (inSasl_) {
    // A final reply ends the exchange; the line itself is shown like any other reply.
    if (line.starts_with("+OK") || line.starts_with("-ERR")) {
      inSasl_ = false;
    } else if (line.starts_with("+")) {
      // Only the presence of a challenge is shown: an empty "+" stays "S: + ", and any other
      // becomes "S: + ********".
      return std::string("S: + ") + (TrimView(line.substr(1)).empty() ? "" : cTraceMask);
    }
  }
  // The server's text drives no terminal and floods no screen.
  return "S: " + PrintableExcerpt(line);
}

std::vector<std::string> TqmProtocolTrace::Reply(const std::vector<std::string>& lines) {
  std::vector<std::string> shown;
  for (size_t i = 0; i < lines.size() && i < cMaxReplyLines; ++i)
    shown.push_back(ReplyLine(lines[i]));
  // A longer reply keeps cMaxReplyLines lines and one count line instead of the rest; for example,
  // 20 lines give 8 plus "S: [12 more lines]".
  if (lines.size() > cMaxReplyLines) {
    shown.push_back("S: [" + std::to_string(lines.size() - cMaxReplyLines) + " more lines]");
  }
  return shown;
}

}  // namespace qm
