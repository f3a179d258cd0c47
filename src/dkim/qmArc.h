#pragma once

// The ARC chain of a message (RFC 8617): each hop that handled the message
// added a set of ARC-Authentication-Results (what it saw), an
// ARC-Message-Signature (a DKIM-like signature of the message as it passed)
// and an ARC-Seal (a signature over the sets so far). Validation tells
// whether the chain is intact, and how far back the message itself is
// still as signed.

#include <string>
#include <vector>

#include "dkim/qmDkimResult.h"
#include "text/qmMessageSource.h"

namespace qm {

class TqmDkim;

inline constexpr int kArcMaxInstances = 50;

struct TqmArcHop {
  int Instance = 0;
  // The hop's signing domain (d= of its seal).
  std::string Domain;
  // The dkim= word of its ARC-Authentication-Results: what the hop said, not
  // a verdict of ours. Empty when it recorded none.
  std::string SaidDkim;
};

struct TqmArcResult {
  // none (no ARC fields), pass or fail.
  TqmAuthResult Result = TqmAuthResult::arNone;
  std::string Reason;
  // The instance whose check failed; 0 when none did, or the chain's shape.
  int FailedInstance = 0;
  // Oldest set first.
  std::vector<TqmArcHop> Chain;
  // The lowest instance whose message signature still verifies, all newer
  // ones verifying too; 0 when every one does (RFC 8617, 5.2, step 5).
  int OldestPass = 0;
};

class TqmArcVerifier {
 public:
  // Keys, key cache, resolver and lookup deadline are those of dkim.
  explicit TqmArcVerifier(TqmDkim& dkim) : dkim_(dkim) {}

  // Validates the chain as RFC 8617, 5.2 says: instances 1..N without gaps
  // or duplicates, N at most 50, cv=none at 1 only and pass above, the
  // newest seal not cv=fail, the newest message signature and every seal
  // verified.
  TqmArcResult Validate(const TqmMessageSource& source);

 private:
  TqmDkim& dkim_;
};

}  // namespace qm
