#pragma once

// The dkimcheck command line as data: what to run and with which settings.
// Parsing reads no files and touches no network; secrets named by file or
// environment are fetched later, by the command that needs them.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mailstore/qmMboxReader.h"
#include "core/qmCheckMailSettings.h"
#include "mail/qmMailMessage.h"

namespace qm {

// A command line that cannot run; the message says what is wrong.
class EqmUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TqmVerifyOptions {
  std::optional<TqmDnsServerOption> Dns;
  // Message files, mbox files, Maildirs, directories, "-" for standard input.
  std::vector<std::string> Files;
  // Directories: their subdirectories too.
  bool Recursive = false;
  TqmMboxFormat MboxFormat = TqmMboxFormat::mfMboxrd;
  // Messages checked at once; 0: one per processor this process may use.
  int Jobs = 0;
  // No progress line and no summary on a terminal.
  bool Quiet = false;
  // One JSON object per file, with RFC 8601 result words and alignment.
  bool Json = false;
  // The authserv-id of the Authentication-Results value; empty: host name.
  std::string AuthServId;
  // With Json: the From domain's DMARC result (its policy record looked up).
  bool Dmarc = true;
  // A message larger than this many bytes is refused unread (0: no limit).
  int64_t MaxSize = kDefaultMaxMessageSize;
};

struct TqmCheckOptions {
  // Password, token and SOCKS password stay empty here: they come from the
  // files below, the environment or a prompt, never from an argument.
  TqmCheckMailSettings Settings;
  std::string PasswordFile;
  std::string TokenFile;
  std::string SocksPasswordFile;
  bool Json = false;
  // With Json: each message's DMARC result (its policy record looked up).
  bool Dmarc = true;
  bool Trace = false;
  // IMAP: print the folders instead of checking one.
  bool ListFolders = false;
};

enum class TqmCliAction { caHelp, caVersion, caVerify, caCheck };

struct TqmCliCommand {
  TqmCliAction Action = TqmCliAction::caHelp;
  TqmVerifyOptions Verify;
  TqmCheckOptions Check;
};

// Raises EqmUsageError.
TqmCliCommand ParseCommandLine(const std::vector<std::string>& args);

}  // namespace qm
