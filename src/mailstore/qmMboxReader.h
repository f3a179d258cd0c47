#pragma once

// Splits an mbox file into its messages as its blocks arrive, so that an
// mbox of any size is read with room for one message at a time.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qm {

// How "From " lines in a message were kept apart from the lines that start
// the next. mboxrd quotes every ">*From " line with one more ">", so
// unquoting gives back the original; mboxo quotes only "From " itself, so a
// body line ">From " comes back as "From ": that variant loses information.
// mboxcl2 quotes nothing and says the body's length in Content-Length, as
// Dovecot's mbox storage does: only there is Content-Length trusted.
enum class TqmMboxFormat { mfMboxrd, mfMboxo, mfMboxcl2 };

struct TqmMboxMessage {
  int Number = 0;         // 1 for the first message of the file
  std::string FromLine;   // its "From " line, without the line break
  std::string Octets;     // the message as stored, unquoted
  bool TooLarge = false;  // over the limit: Octets were dropped
};

class TqmMboxReader {
 public:
  using TqmMessageEvent = std::function<void(TqmMboxMessage& message)>;

  // maxSize: a message over this many octets is handed on empty, flagged
  // TooLarge (0: no limit).
  TqmMboxReader(TqmMboxFormat format, int64_t maxSize, TqmMessageEvent onMessage);

  // Whether text begins as an mbox does, with a "From " line.
  static bool StartsMbox(std::string_view text) { return text.starts_with("From "); }
  // The date of a "From sender date" line: what follows the sender.
  static std::string_view FromLineDate(std::string_view fromLine);

  // The next block of the file; messages are handed on as they end.
  void Append(std::string_view block);
  // The end of the file: hands on the last message.
  void End();

 private:
  void TakeLine(std::string_view line);
  void TakeCountedLine(std::string_view line);
  void TakeHeaderLine(std::string_view line);
  void AddToMessage(std::string_view line);
  void EndMessage();
  void CutLongLine();
  void ContinueLongLine(std::string_view part);

  TqmMboxFormat format_;
  int64_t maxSize_;
  TqmMessageEvent onMessage_;
  TqmMboxMessage message_;
  bool inMessage_ = false;
  bool inHeader_ = false;
  // mboxcl2: the Content-Length of the message's header, then the octets of
  // its body still to be taken as they are.
  int64_t contentLength_ = -1;
  int64_t bodyLeft_ = 0;
  // A line break whose line may turn out to be the empty separator before
  // the next "From " line; added to the message once a later line follows.
  std::string heldBreak_;
  int64_t size_ = 0;
  std::string partialLine_;  // a line cut at the end of a block
  // The line being read is past the size limit: the rest of it is counted,
  // not kept.
  bool longLine_ = false;
};

}  // namespace qm
