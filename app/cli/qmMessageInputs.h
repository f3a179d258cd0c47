#pragma once

// What "dkimcheck verify" reads: message files, mbox files, Maildirs,
// directories and standard input, turned into one input per message in the
// order given. Files are listed first (directory listings only, nothing
// read), then read one after the other; each message comes with where it
// came from.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cli/qmMboxReader.h"
#include "net/qmSocketApi.h"
#include "text/qmMessageSource.h"

namespace qm {

struct TqmMessageOrigin {
  std::string File;          // the message file, the mbox file, or "-"
  int MboxNumber = 0;        // the message's number in the mbox; 0: a file of its own
  std::string MboxDate;      // the date of its mbox "From " line
  bool InMaildir = false;    // a file of a Maildir's cur/ or new/
  std::string MaildirFlags;  // the flags of its name (after ":2,"), as read

  // How the message's line names it: the file, or "FILE:NUMBER" in an mbox.
  std::string Name() const;
};

struct TqmMessageInput {
  TqmMessageOrigin Origin;
  // The message's octets, or their first block while Rest is open.
  std::string Octets;
  // The file holding the rest of the message, open for reading; closed when
  // Octets hold it all.
  TqmFileHandle Rest;
  // The message's size when the file says it beforehand; 0 when not known.
  uint64_t Size = 0;
  // Why the message cannot be checked (unreadable, too large); empty when it
  // can.
  std::string Error;
};

struct TqmInputOptions {
  // Directories: also their subdirectories (and a Maildir's Maildir++ folders).
  bool Recursive = false;
  TqmMboxFormat MboxFormat = TqmMboxFormat::mfMboxrd;
  // A message over this many octets is not read (0: no limit).
  int64_t MaxSize = 0;
};

// Reads the command line's PATHs in order and hands on one input per
// message: a file's message, each message of an mbox, the files of a
// directory (names sorted; a Maildir's cur/ then new/, never tmp/). Each
// file costs one open, one fstat and, when it is small, one read.
class TqmMessageReader {
 public:
  using TqmInputEvent = std::function<void(TqmMessageInput&& input)>;
  // onMore(n) tells of n messages found beyond the one a PATH was counted
  // as (a directory's files, an mbox's messages), so a count of the PATHs
  // grows into the count of the messages.
  TqmMessageReader(const TqmInputOptions& options, TqmInputEvent onInput,
                   std::function<void(int)> onMore = {});

  void Read(const std::string& path);

 private:
  void ReadFile(const std::string& path, const TqmMessageOrigin& origin, bool fromCommandLine);
  void ReadOpened(TqmFileHandle file, const std::string& path, const TqmMessageOrigin& origin,
                  bool fromCommandLine);
  void ReadStandardInput();
  void ReadDirectory(const std::string& path);
  void ReadMaildir(const std::string& path, bool recursive);
  void ReadMbox(const TqmFileHandle& file, const std::string& path, std::string_view first);
  void Fail(TqmMessageOrigin origin, std::string error);
  void More(int count);

  TqmInputOptions options_;
  TqmInputEvent onInput_;
  std::function<void(int)> onMore_;
};

// Fills source with a message whose first octets are first and whose rest,
// if rest is open, is read from it: LF or CR LF line ends, or only CR LF
// when the first line ends in CR LF (as a server sends a message). Raises
// EqmError with the system's text when reading fails, and EqmMailError when
// the message exceeds maxSize octets (0: no limit).
// size, when known (else 0), reserves the room at once, so that the source
// is not copied as it grows.
void FillMessageSource(TqmMessageSource& source, std::string_view first, const TqmFileHandle& rest,
                       int64_t maxSize, uint64_t size = 0);

// Whether source begins as a message does, with a header field.
bool LooksLikeMail(const TqmMessageSource& source);

}  // namespace qm
