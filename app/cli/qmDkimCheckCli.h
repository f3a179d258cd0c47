#pragma once

// The dkimcheck command line: "dkimcheck verify" checks message files,
// "dkimcheck check" a POP3 mailbox. Kept apart from main() so the commands
// can be tested in-process.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/qmDkimCheckOptions.h"
#include "text/qmMessageSource.h"
#include "text/qmUtils.h"

namespace qm {

class TqmDkimSignatureList;

enum TqmCliExitCode : int {
  cecSuccess = 0,  // verify: every file passed or had no signature; check: the run completed
  cecFailed = 1,   // verify: a file failed its check; check: the run ended early
  cecUsage = 2,    // a usage or I/O error
  cecUnread = 3,   // check: the run completed, but messages could not be read
};

// Where a command reads and writes, so tests can stand in for the process.
struct TqmCliIo {
  std::ostream& Out;
  std::ostream& Err;
  // The environment (getenv); nullptr for a variable that is not set.
  std::function<const char*(const char* name)> GetEnv;
  // Asks for a secret without echo; nothing when there is no terminal.
  std::function<std::optional<std::string>(const std::string& prompt)> PromptSecret;
  // Whether Err is a terminal: a progress line is shown there.
  bool ErrIsTerminal = false;
  // When Out is a terminal, its width in columns: check's lines are cut to
  // it. 0 when Out is no terminal.
  size_t OutColumns = 0;
};

enum class TqmFileVerdict { fvPass, fvFail, fvNone };
// "pass", "fail" or "none".
const char* VerdictWord(TqmFileVerdict verdict);

// The verdict on a file whose Verify examined these signatures and ended
// with verifyError (empty when it ended normally).
TqmFileVerdict VerifyVerdict(const TqmDkimSignatureList& signatures,
                             const std::string& verifyError);

// "pass", "fail" or "none", a tab, and the outcomes of the signatures a
// Verify examined, joined by "; ".
std::string FormatVerifyResult(const TqmDkimSignatureList& signatures,
                               const std::string& verifyError);

// Reads a message file into source (emptied first); LF or CR LF line ends.
// A file whose first line ends in CR LF is in wire form: only CR LF ends its
// lines.
// Raises EqmError with the system's text when the file cannot be read, and
// EqmMailError without reading it when it is larger than maxSize bytes
// (0: no limit).
void ReadMessageFile(const std::string& path, TqmMessageSource& source, int64_t maxSize = 0);

// Runs the command; args exclude the program name. Returns the exit status.
int RunDkimCheck(const std::vector<std::string>& args, TqmCliIo& io);
// The same with the process's environment and no terminal prompt.
int RunDkimCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// "dkimcheck verify": message files, mbox files, Maildirs and directories.
int RunVerifyCommand(const TqmVerifyOptions& options, TqmCliIo& io);

// "dkimcheck check"; in a unit of its own because it needs the POP3 client.
int RunCheckCommand(const TqmCheckOptions& options, TqmCliIo& io);

}  // namespace qm
