#pragma once

// The dkimcheck command line: "dkimcheck verify [--dns HOST[:PORT]] FILE...".
// Kept apart from main() so the commands can be tested in-process.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/qmMessageSource.h"
#include "text/qmUtils.h"

namespace qm {

class TqmDkimSignatureList;

enum TqmCliExitCode : int {
  cecSuccess = 0,  // every file passed or carried no signature
  cecFailed = 1,   // a file failed its check
  cecUsage = 2,    // a usage or I/O error
};

struct TqmDnsServerOption {
  std::string Host;
  int Port = 53;
};

// "HOST", "HOST:PORT", "[IPv6]:PORT" or a bare IPv6 address; nothing for
// text that is none of these or a port outside 1..65535.
std::optional<TqmDnsServerOption> ParseDnsServerOption(std::string_view text);

// Reads a message file into source (emptied first); LF or CR LF line ends.
// Raises EqmError with the system's text when the file cannot be read.
void ReadMessageFile(const std::string& path, TqmMessageSource& source);

// "pass", "fail" or "none", a tab, and the outcomes of the signatures a
// Verify examined, joined by "; ". verifyError is the text of an error that
// ended Verify, empty when it ended normally.
std::string FormatVerifyResult(const TqmDkimSignatureList& signatures,
                               const std::string& verifyError);

// Runs the command; args exclude the program name. Returns the exit status.
int RunDkimCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qm
