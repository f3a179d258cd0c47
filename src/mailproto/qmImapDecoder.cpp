#include "mailproto/qmImapDecoder.h"

#include <algorithm>

#include "mailproto/qmImapSyntax.h"
#include "mailproto/qmTcpCommandClient.h"
#include "text/qmStringUtils.h"

namespace qm {

namespace {

// tag = 1*<any ASTRING-CHAR except "+">
// ASTRING-CHAR = ATOM-CHAR / resp-specials
bool IsTag(std::string_view tag) {
  return !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
    const auto octet = static_cast<unsigned char>(c);
    return octet > 0x20 && octet < 0x7f &&
           std::string_view("(){%*\"\\+").find(c) == std::string_view::npos;
  });
}

// resp-cond-state / resp-cond-bye / resp-cond-auth: the status word that
// opens the text, empty when there is none.
std::string_view StatusWord(std::string_view text) {
  for (std::string_view word : {"OK", "NO", "BAD", "BYE", "PREAUTH"}) {
    TqmImapCursor cursor(text);
    if (cursor.TakeWord(word)) return word;
  }
  return {};
}

std::string TooLargeText(int64_t limit) {
  return "The server's reply is larger than the limit of " + std::to_string(limit) + " octets";
}

}  // namespace

void TqmImapDecoder::Clear() {
  reader_.Clear();
  error_.reset();
  ResetReply();
}

void TqmImapDecoder::Fail(int code, const std::string& why) {
  if (!error_) error_ = TqmImapDecodeError{code, why};
}

void TqmImapDecoder::FailInvalid(const std::string& why, std::string_view line) {
  std::string excerpt(line.substr(0, 100));
  std::replace(excerpt.begin(), excerpt.end(), '\0', ' ');
  Fail(cInvalidReply, "The server's reply was not understood (" + why + "): \"" + excerpt + "\"");
}

// response = *(continue-req / response-data) response-done
// A line, then while it ends with a literal's count, the literal and the
// line that goes on after it.
bool TqmImapDecoder::Next(TqmImapReply& reply) {
  while (!error_) {
    switch (state_) {
      case TqmState::sLine: {
        std::string line;
        if (!reader_.TakeLine(line)) {
          // No line break yet: all that is waiting belongs to this line.
          if (reader_.Pending() > limits_.MaxLineSize)
            Fail(cReplyTooLarge, "The server's reply has a line longer than " +
                                     std::to_string(limits_.MaxLineSize) + " octets");
          else if (kept_ + static_cast<int64_t>(reader_.Pending()) > limits_.MaxReplySize)
            Fail(cReplyTooLarge, TooLargeText(limits_.MaxReplySize));
          else
            return false;
          break;
        }
        if (line.size() > limits_.MaxLineSize) {
          Fail(cReplyTooLarge, "The server's reply has a line longer than " +
                                   std::to_string(limits_.MaxLineSize) + " octets");
          break;
        }
        if (TakeReplyLine(std::move(line))) {
          reply_.Size = kept_;
          reply = std::move(reply_);
          ResetReply();
          return true;
        }
        break;
      }
      case TqmState::sLiteral:
        if (!reader_.TakeOctets(remaining_,
                                [this](std::string_view octets) { reply_.Text.append(octets); }))
          return false;
        ValueEnded();
        state_ = TqmState::sLine;
        break;
      case TqmState::sBody:
        if (!reader_.TakeOctets(remaining_, body_->Append)) return false;
        body_->End();
        ValueEnded();
        state_ = TqmState::sLine;
        break;
    }
  }
  return false;
}

void TqmImapDecoder::ResetReply() {
  state_ = TqmState::sLine;
  inReply_ = false;
  reply_ = TqmImapReply();
  kept_ = 0;
  literals_ = 0;
  remaining_ = 0;
  data_ = fetch_ = false;
  depth_ = items_ = 0;
  itemName_.clear();
  body_ = nullptr;
}

bool TqmImapDecoder::TakeReplyLine(std::string line) {
  // A NUL is no text octet (CHAR8 excludes it); it would end the text early
  // further on.
  if (line.find('\0') != std::string::npos) {
    FailInvalid("a NUL in a line", line);
    return false;
  }
  kept_ += static_cast<int64_t>(line.size()) + 2;
  if (kept_ > limits_.MaxReplySize) {
    Fail(cReplyTooLarge, TooLargeText(limits_.MaxReplySize));
    return false;
  }
  std::string_view text = line;
  if (!inReply_) {
    inReply_ = true;
    const size_t start = StartReply(line);
    if (error_) return false;
    text.remove_prefix(start);
  }
  reply_.Text += text;
  reply_.Lines.push_back(line);
  // Status lines and continuation requests hold text, no literal.
  if (!data_) return FinishReply();
  const std::optional<uint64_t> count = TrailingLiteral(text);
  ScanData(count ? text.substr(0, text.rfind('{')) : text);
  if (error_) return false;
  if (!count) return FinishReply();
  StartLiteral(*count);
  return false;
}

// continue-req = "+" SP (resp-text / base64) CRLF
// response-data = "*" SP (resp-cond-state / resp-cond-bye / mailbox-data /
//                 message-data / capability-data / ...) CRLF
// response-tagged = tag SP resp-cond-state CRLF
size_t TqmImapDecoder::StartReply(std::string_view line) {
  if (line == "+" || line.starts_with("+ ")) {
    reply_.Kind = TqmImapReplyKind::rkContinuation;
    return std::min<size_t>(line.size(), 2);
  }
  if (line.starts_with("* ")) {
    const std::string_view text = line.substr(2);
    if (text.empty()) FailInvalid("an empty untagged reply", line);
    reply_.Kind = TqmImapReplyKind::rkUntagged;
    data_ = StatusWord(text).empty();
    // message-data = nz-number SP "FETCH" SP msg-att
    TqmImapCursor cursor(text);
    fetch_ = data_ && cursor.Number(true) && cursor.Take(' ') && cursor.TakeWord("FETCH");
    return 2;
  }
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || !IsTag(line.substr(0, blank))) {
    FailInvalid("no tag", line);
    return 0;
  }
  reply_.Kind = TqmImapReplyKind::rkTagged;
  reply_.Tag = line.substr(0, blank);
  return blank + 1;
}

// The structure of data: atoms (a section in brackets belongs to its atom,
// so BODY[HEADER.FIELDS (FROM)] is one), quoted strings, and lists, counted
// rather than followed by recursion. In a FETCH's msg-att, names and values
// alternate: msg-att = "(" (msg-att-dynamic / msg-att-static)
//                      *(SP (msg-att-dynamic / msg-att-static)) ")"
void TqmImapDecoder::ScanData(std::string_view text) {
  TqmImapCursor cursor(text);
  while (!cursor.AtEnd() && !error_) {
    if (cursor.Take(' ')) continue;
    if (cursor.Take('(')) {
      OpenList();
    } else if (cursor.Take(')')) {
      CloseList();
    } else if (cursor.Peek() == '"') {
      if (cursor.String())
        ValueEnded();
      else
        FailInvalid("a quoted string that does not end", reply_.Lines.front());
    } else if (const std::string_view atom = cursor.Atom(); !atom.empty()) {
      NoteAtom(atom);
    } else {
      // An octet no production starts with: data of an extension this
      // client has no use for, passed over.
      cursor.Take(cursor.Peek());
    }
  }
}

void TqmImapDecoder::OpenList() {
  if (++depth_ > limits_.MaxListDepth) {
    FailInvalid("lists nested deeper than " + std::to_string(limits_.MaxListDepth),
                reply_.Lines.front());
    return;
  }
  if (depth_ == 1) items_ = 0;
}

void TqmImapDecoder::CloseList() {
  if (depth_ == 0) {
    FailInvalid("a list closed that was not opened", reply_.Lines.front());
    return;
  }
  --depth_;
  ValueEnded();
}

void TqmImapDecoder::NoteAtom(std::string_view atom) {
  if (fetch_ && depth_ == 1 && items_ % 2 == 0) itemName_ = UpperCase(std::string(atom));
  ValueEnded();
}

void TqmImapDecoder::ValueEnded() {
  if (fetch_ && depth_ == 1) ++items_;
}

// literal = "{" number64 ["+"] "}" CRLF *CHAR8
// msg-att-static = "BODY" section ["<" number ">"] SP nstring / ...
// The count is checked against its limit before any octet is taken.
void TqmImapDecoder::StartLiteral(uint64_t count) {
  if (++literals_ > limits_.MaxLiterals) {
    Fail(cReplyTooLarge,
         "The server's reply has more than " + std::to_string(limits_.MaxLiterals) + " literals");
    return;
  }
  remaining_ = count;
  const bool body = bodySink_ && !reply_.StreamedBody && fetch_ && depth_ == 1 && items_ % 2 == 1 &&
                    itemName_ == "BODY[]";
  if (!body) {
    const int64_t room = std::max<int64_t>(0, limits_.MaxReplySize - kept_);
    if (count > static_cast<uint64_t>(room)) {
      Fail(cReplyTooLarge, TooLargeText(limits_.MaxReplySize));
      return;
    }
    kept_ += static_cast<int64_t>(count);
    reply_.Text += "\r\n";
    state_ = TqmState::sLiteral;
    return;
  }
  if (limits_.MaxBodySize > 0 && count > static_cast<uint64_t>(limits_.MaxBodySize)) {
    Fail(cReplyTooLarge, TooLargeText(limits_.MaxBodySize));
    return;
  }
  // The message goes to the sink, not into the reply: the reply keeps an
  // empty literal in its place.
  reply_.Text.erase(reply_.Text.rfind('{'));
  reply_.Text += "{0}\r\n";
  reply_.StreamedBody = true;
  body_ = bodySink_;
  state_ = TqmState::sBody;
  body_->Begin(count);
}

bool TqmImapDecoder::FinishReply() {
  if (depth_ != 0) {
    FailInvalid("a list that is not closed", reply_.Lines.front());
    return false;
  }
  if (reply_.Kind == TqmImapReplyKind::rkContinuation || data_) return true;
  ParseStatus(reply_.Text);
  if (reply_.Kind == TqmImapReplyKind::rkTagged && reply_.Status != "OK" && reply_.Status != "NO" &&
      reply_.Status != "BAD") {
    FailInvalid("a tagged reply without OK, NO or BAD", reply_.Lines.front());
    return false;
  }
  return true;
}

// resp-cond-state = ("OK" / "NO" / "BAD") SP resp-text
// resp-text = ["[" resp-text-code "]" SP] [text]
void TqmImapDecoder::ParseStatus(std::string_view text) {
  const std::string_view word = StatusWord(text);
  reply_.Status = word;
  text.remove_prefix(word.size());
  if (text.starts_with(' ')) text.remove_prefix(1);
  const std::string_view code = ResponseCode(text);
  if (text.starts_with('[') && text.find(']') != std::string_view::npos) {
    text.remove_prefix(code.size() + 2);
    if (text.starts_with(' ')) text.remove_prefix(1);
  }
  reply_.Code = code;
  reply_.StatusText = text;
}

}  // namespace qm
