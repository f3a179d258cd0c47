#pragma once

// One message under check: what DKIM, ARC and DMARC share about it. The
// header is read once, every lookup the message causes (keys, seals' keys,
// policy records) waits within one deadline, and body hashes are computed
// once for all signatures that share them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dkim/qmDkimUtils.h"
#include "text/qmByteUtils.h"
#include "text/qmMessageSource.h"

namespace qm {

class TqmDkim;

class TqmMessageCheck {
 public:
  // The deadline starts now, lookupTimeLimit milliseconds away (negative:
  // none). source and dkim must outlive the check.
  TqmMessageCheck(TqmDkim& dkim, const TqmMessageSource& source, int lookupTimeLimit);
  TqmMessageCheck(const TqmMessageCheck&) = delete;
  TqmMessageCheck& operator=(const TqmMessageCheck&) = delete;

  const TqmMessageSource& Source() const { return source_; }
  // The header, parsed once. GetNextFieldIndex keeps its place between
  // calls: a reader of a name calls ResetFieldIndexes first.
  TqmDkimHeaderFieldList& Header() { return header_; }
  // The verifier whose resolver, key cache and keys serve this message.
  TqmDkim& Verifier() { return dkim_; }

  // Milliseconds left for the message's lookups: 0 once the deadline has
  // passed; -1 when there is no deadline.
  int64_t LookupTimeLeft() const;
  int LookupTimeLimit() const { return lookupTimeLimit_; }

  // The TXT records at name within the message's deadline (a policy
  // record): empty when the name has none; a failed lookup raises
  // EqmDkimError (-17).
  std::vector<std::string> LookUpTxtRecords(const std::string& name);

  // A body hash already computed for this hash, body canonicalization and
  // l=, or nullptr.
  const TqmByteArray* FindBodyHash(std::string_view hashName, std::string_view canonicalization,
                                   int64_t length) const;
  const TqmByteArray& AddBodyHash(std::string hashName, std::string canonicalization,
                                  int64_t length, TqmByteArray digest);

 private:
  struct TqmBodyHash {
    std::string hashName;
    std::string canonicalization;
    int64_t length;
    TqmByteArray digest;
  };

  TqmDkim& dkim_;
  const TqmMessageSource& source_;
  TqmDkimHeaderFieldList header_;
  const int lookupTimeLimit_;
  const std::chrono::steady_clock::time_point deadline_;
  std::vector<TqmBodyHash> bodyHashes_;
};

}  // namespace qm
