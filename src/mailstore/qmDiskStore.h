#pragma once

// Mail on disk as a store: message files, mbox files, Maildirs, directories
// and standard input, handed over one message at a time in the order given.
// Directory listings come first (nothing read), then each file is read as
// it comes; a file costs one open, one fstat and, when it is small, one read.
// Files are only ever opened for reading: a Maildir's flags stay as they are.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mailstore/qmMailStore.h"
#include "mailstore/qmMboxReader.h"

namespace qm {

struct TqmDiskStoreOptions {
  // Directories: also their subdirectories (and a Maildir's Maildir++ folders).
  bool Recursive = false;
  TqmMboxFormat MboxFormat = TqmMboxFormat::mfMboxrd;
  // A message over this many octets is not read (0: no limit).
  int64_t MaxSize = 0;
};

// Each path may be a message file, an mbox file (a file whose first line
// starts with "From "; an empty file is an empty mbox), a Maildir (cur/ then
// new/, never tmp/), a directory of such files (hidden files skipped; names
// sorted), or "-" for standard input.
class TqmDiskStore : public TqmMailStore {
 public:
  TqmDiskStore(std::vector<std::string> paths, const TqmDiskStoreOptions& options);

  // Counts the paths (OnCount), then reads them in order; OnMore tells of
  // the messages found beyond one per path. A path that cannot be read is
  // a message of its own with its error, and the read goes on.
  void Read(const TqmStoreSink& sink) override;

  // Reads one path, as Read does for each.
  void ReadPath(const std::string& path, const TqmStoreSink& sink);

 private:
  void ReadFile(const std::string& path, const TqmMessageOrigin& origin, bool fromCommandLine);
  void ReadOpened(TqmFileHandle file, const std::string& path, const TqmMessageOrigin& origin,
                  bool fromCommandLine);
  void ReadStandardInput();
  void ReadDirectory(const std::string& path);
  void ReadMaildir(const std::string& path, bool recursive);
  void ReadMbox(const TqmFileHandle& file, const std::string& path, std::string_view first);
  void Fail(TqmMessageOrigin origin, std::string error);
  void Hand(TqmStoredMessage& message);

  std::vector<std::string> paths_;
  TqmDiskStoreOptions options_;
  const TqmStoreSink* sink_ = nullptr;
  int number_ = 0;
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
