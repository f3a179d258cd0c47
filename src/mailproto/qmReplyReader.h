#pragma once

// The reply reader of line-based mail protocols, without a socket: received
// blocks of any size go in (Feed), status lines and dot-encoded data come
// out. It knows nothing of the connection, so it can be fed by a socket, a
// TLS stream, a file or a fuzzer alike.
//
// Status lines end at LF, with one CR before it dropped. Data (RFC 1939
// section 3, RFC 5321 section 4.5.2) is stricter, because a message's octets
// are the sender's: a data line ends only at CR LF, and the data only at
// CR LF "." CR LF. A lone CR or LF, a NUL or an 8-bit octet is message
// content and reaches the consumer unchanged; a line that begins with "."
// loses that first dot (dot-stuffing).
//
// A counted run of octets (an IMAP literal "{n}" CR LF, RFC 9051 section
// 4.3) is taken by its count alone, whatever octets it holds.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qm {

// Receives dot-decoded data in runs; a run may end anywhere, even between
// the CR and the LF of a line break.
using TqmDataSink = std::function<void(std::string_view octets)>;

class TqmReplyReader {
 public:
  // Octets as received.
  void Feed(std::string_view block);
  // Drops everything received and any data in progress.
  void Clear();

  // Takes the next whole status line, without its line break, as octets.
  // False when no whole line is waiting.
  bool TakeLine(std::string& line);
  // Passes the waiting data octets to sink, up to the end of the data;
  // true once the final "." line was taken (the reader then stands at the
  // next reply), false when more must be fed. Between calls the reader
  // remembers where inside a line it stands.
  bool TakeData(const TqmDataSink& sink);
  // Passes up to remaining waiting octets to sink, as they are, and counts
  // remaining down; true once it is 0.
  bool TakeOctets(uint64_t& remaining, const TqmDataSink& sink);

  // Received octets not yet taken.
  size_t Pending() const noexcept { return inbox_.size() - start_; }
  // Octets taken since the last ResetTaken (line breaks and dots included).
  int64_t Taken() const noexcept { return taken_; }
  void ResetTaken() noexcept { taken_ = 0; }

 private:
  // Where the reader stands in dot-encoded data.
  enum class TqmDotState {
    dsLineStart,  // at the first octet of a line
    dsDot,        // after a "." that began a line
    dsDotCr,      // after "." CR at a line start: the end if LF follows
    dsData,       // inside a line
    dsCr,         // inside a line, after a CR
  };

  void Consume(size_t count) noexcept;
  void Compact();

  std::string inbox_;
  size_t start_ = 0;
  // Where the search for a status line's LF resumes.
  size_t scanned_ = 0;
  int64_t taken_ = 0;
  TqmDotState dot_ = TqmDotState::dsLineStart;
};

}  // namespace qm
