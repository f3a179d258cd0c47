#pragma once

// "dkimcheck verify": the messages of the inputs checked by one or more
// workers, reported in input order, with a progress line and a summary on a
// terminal.

#include <string>

#include "cli/qmDkimCheckCli.h"
#include "mailstore/qmDiskStore.h"
#include "dkim/qmDkim.h"
#include "mail/qmMailMessage.h"

namespace qm {

struct TqmVerifyOutcome {
  std::string Line;  // for standard output, with its line break
  // For standard error when the message could not be checked (unreadable,
  // too large, not mail); then Line is empty.
  std::string Error;
  TqmFileVerdict Verdict = TqmFileVerdict::fvNone;
  // What made a failed message fail, as the summary counts it.
  std::string FailureReason;
};

// What one thread checks with: one source, one message and one verifier,
// reused for every message it is given.
class TqmVerifyWorker {
 public:
  // Key records are kept in sharedRecords, shared with the other workers.
  TqmVerifyWorker(const TqmVerifyOptions& options, TqmDkimKeyCache& sharedRecords);
  TqmVerifyWorker(const TqmVerifyWorker&) = delete;
  TqmVerifyWorker& operator=(const TqmVerifyWorker&) = delete;

  TqmVerifyOutcome Check(TqmStoredMessage& input);

 private:
  TqmVerifyOutcome Unchecked(const TqmStoredMessage& input, const std::string& error) const;
  TqmVerifyOutcome Verified(const TqmMessageOrigin& origin, const std::string& verifyError);

  const TqmVerifyOptions& options_;
  std::string authServId_;
  TqmMessageSource source_;
  TqmDkim dkim_;
  TqmMailMessage message_;
};

// The processors this process may run on (its affinity mask), at least 1.
int AvailableProcessors();

}  // namespace qm
