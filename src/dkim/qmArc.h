#pragma once

// The ARC chain of a message (RFC 8617): each hop that handled the message
// added a set of ARC-Authentication-Results (what it saw), an
// ARC-Message-Signature (a DKIM-like signature of the message as it passed)
// and an ARC-Seal (a signature over the sets so far). Validation tells
// whether the chain is intact, and how far back the message itself is
// still as signed. Sealing adds one hop's set.

#include <string>
#include <vector>

#include "dkim/qmDkimResult.h"
#include "text/qmMessageSource.h"

namespace qm {

class TqmDkim;
class TqmMessageCheck;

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
  // Keys, key cache and resolver are those of dkim.
  explicit TqmArcVerifier(TqmDkim& dkim) : dkim_(dkim) {}

  // Validates the chain as RFC 8617, 5.2 says: instances 1..N without gaps
  // or duplicates, N at most 50, cv=none at 1 only and pass above, the
  // newest seal not cv=fail, the newest message signature and every seal
  // verified. Every signature must be a=rsa-sha256 (or ed25519-sha256).
  // The lookups wait within check's deadline, which the message's DKIM
  // and DMARC lookups share.
  TqmArcResult Validate(TqmMessageCheck& check);
  // The same for a message of its own, with a lookup deadline of its own.
  TqmArcResult Validate(const TqmMessageSource& source);

 private:
  TqmDkim& dkim_;
};

// Seals a message as a hop does (RFC 8617, 5.1): a new ARC set on top of the
// header, signed with dkim's key, SignatureAlgorithm (rsa-sha256 or
// ed25519-sha256; any other raises kDkimParameterError), Domain, Selector, Canonicalization and
// SignedHeaderFields (less any ARC field, which the message signature must not cover), t= from
// SignatureTimestamp or the clock, folded at CharsPerLine.
class TqmArcSigner {
 public:
  explicit TqmArcSigner(TqmDkim& dkim) : dkim_(dkim) {}

  // authServId and results make the hop's ARC-Authentication-Results
  // ("i=N; authServId; results"); chain is what this hop found the chain on
  // the message to be (arNone when it holds none), written as cv=. A chain
  // found failed is sealed with only the new set under the seal (5.1.2).
  // Raises kDkimParameterError, the message unchanged, when the newest seal
  // already says cv=fail (5.1 step 1: nothing more to add), when the chain
  // holds 50 sets, when chain is none although sets are present, or when it
  // is pass although the sets are no well-formed chain.
  void Seal(TqmStrings& lines, std::string_view authServId, std::string_view results,
            TqmAuthResult chain);

 private:
  TqmDkim& dkim_;
};

}  // namespace qm
