#pragma once

// IMAP's reply framing without a socket (RFC 9051 section 7, RFC 3501
// section 7): received blocks of any size go in (Feed), whole replies come
// out one at a time (Next): tagged status, untagged data with its literals,
// continuation requests. A FETCH's BODY[] literal, told apart by the grammar
// (the value of the msg-att item BODY[]), streams into a sink instead of the
// reply. Every count a server sends is bounded (line length, literals per
// reply, reply size, body size, list depth) and checked before any octet is
// taken; the first malformed or oversized reply stops the decoder and its
// error stays, so a hostile server gets an error, never a crash or a hang.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailproto/qmReplyReader.h"

namespace qm {

enum class TqmImapReplyKind { rkUntagged, rkContinuation, rkTagged };

struct TqmImapReply {
  TqmImapReplyKind Kind = TqmImapReplyKind::rkUntagged;
  std::string Tag;
  // After "* ", "+ " or the tag and SP, literals inline as the wire has them
  // ("{n}" CR LF and the n octets); a streamed BODY[] stays as "{0}" CR LF.
  std::string Text;
  // resp-cond-state / resp-cond-bye / resp-cond-auth: OK, NO, BAD, BYE or
  // PREAUTH in upper case; empty for data and continuation requests.
  std::string Status;
  // The resp-text-code without its brackets, and the text after it.
  std::string Code;
  std::string StatusText;
  // The reply's lines as received, without line breaks and literal octets.
  std::vector<std::string> Lines;
  // Octets the reply holds: its lines with line breaks, its literals but a
  // streamed BODY[].
  int64_t Size = 0;
  // A FETCH's BODY[] went into the body sink.
  bool StreamedBody = false;
};

// Receives a BODY[] literal: its count first (already within the limit),
// then its octets in runs, then its end.
struct TqmImapBodySink {
  std::function<void(uint64_t count)> Begin;
  TqmDataSink Append;
  std::function<void()> End;
};

struct TqmImapDecodeError {
  // cInvalidReply or cReplyTooLarge (qmTcpCommandClient.h).
  int Code = 0;
  std::string Text;
};

class TqmImapDecoder {
 public:
  struct TqmLimits {
    // Octets of one line without its line break.
    size_t MaxLineSize = 1024 * 1024;
    size_t MaxLiterals = 1000;
    // Octets a reply keeps: its lines with line breaks, its literals.
    int64_t MaxReplySize = 100 * 1024 * 1024;
    // The largest BODY[] literal; 0 or less: no bound.
    int64_t MaxBodySize = 0;
    // Lists nested deeper are refused.
    size_t MaxListDepth = 1000;
  };

  const TqmLimits& Limits() const noexcept { return limits_; }
  void SetLimits(const TqmLimits& limits) { limits_ = limits; }
  // Where BODY[] literals go; null keeps them in the reply as any literal.
  void SetBodySink(const TqmImapBodySink* sink) noexcept { bodySink_ = sink; }

  // Octets as received.
  void Feed(std::string_view block) { reader_.Feed(block); }
  // Decodes the next whole reply into reply; false when more octets must be
  // fed, or after an error (see Error).
  bool Next(TqmImapReply& reply);
  // The first error; once set, Next decodes nothing more.
  const std::optional<TqmImapDecodeError>& Error() const noexcept { return error_; }
  // Inside a reply: some of it was taken, the rest has not come.
  bool InReply() const noexcept { return inReply_; }
  // Received octets not yet decoded.
  size_t Pending() const noexcept { return reader_.Pending(); }
  // Forgets everything received, any reply in progress and the error.
  void Clear();

 private:
  enum class TqmState { sLine, sLiteral, sBody };

  // One line of the reply: the first sets its kind; a line that ends with
  // a literal's count leaves the reply open. True when the reply is whole.
  bool TakeReplyLine(std::string line);
  // The reply's kind from its first line; where its text starts.
  size_t StartReply(std::string_view line);
  void ResetReply();
  // A data reply's structure: list depth and, in a FETCH, which item's
  // value a literal is.
  void ScanData(std::string_view text);
  void OpenList();
  void CloseList();
  void NoteAtom(std::string_view atom);
  void ValueEnded();
  void StartLiteral(uint64_t count);
  bool FinishReply();
  void ParseStatus(std::string_view text);
  void Fail(int code, const std::string& why);
  void FailInvalid(const std::string& why, std::string_view line);

  TqmLimits limits_;
  const TqmImapBodySink* bodySink_ = nullptr;
  TqmReplyReader reader_;
  std::optional<TqmImapDecodeError> error_;

  TqmState state_ = TqmState::sLine;
  bool inReply_ = false;
  TqmImapReply reply_;
  int64_t kept_ = 0;
  size_t literals_ = 0;
  uint64_t remaining_ = 0;
  // The sink of the BODY[] literal being taken.
  const TqmImapBodySink* body_ = nullptr;
  // A data reply's structure so far.
  bool data_ = false;
  bool fetch_ = false;
  size_t depth_ = 0;
  // In a FETCH's msg-att: values ended so far (item names included), and
  // the last item name.
  size_t items_ = 0;
  std::string itemName_;
};

}  // namespace qm
