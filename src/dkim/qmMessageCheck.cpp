/*
 * Holds what one message's checks share: the header, parsed once in the constructor, a lookup
 * deadline fixed when the check is built, and body hashes kept by hash name, body canonicalization
 * and length. A caller asks FindBodyHash first and stores a newly computed digest with
 * AddBodyHash.
 */
#include "dkim/qmMessageCheck.h"

#include <algorithm>

#include "dkim/qmDkim.h"

namespace qm {

TqmMessageCheck::TqmMessageCheck(TqmDkim& dkim, const TqmMessageSource& source, int lookupTimeLimit)
    : dkim_(dkim),
      source_(source),
      lookupTimeLimit_(lookupTimeLimit),
      deadline_(std::chrono::steady_clock::now() +
                std::chrono::milliseconds(std::max(lookupTimeLimit, 0))) {
  header_.Parse(0, source_);
}

int64_t TqmMessageCheck::LookupTimeLeft() const {
  if (lookupTimeLimit_ < 0) return -1;
  // Rounding up keeps a fraction of a millisecond from reading as 0: 0.3 ms left gives 1.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now())
          .count();
  return std::max<int64_t>(left, 0);
}

std::vector<std::string> TqmMessageCheck::LookUpTxtRecords(const std::string& name) {
  return dkim_.LookUpTxtRecords(*this, name);
}

const TqmByteArray* TqmMessageCheck::FindBodyHash(std::string_view hashName,
                                                  std::string_view canonicalization,
                                                  int64_t length) const {
  // All three keys must match exactly; with duplicates the earliest entry is returned.
  for (const TqmBodyHash& known : bodyHashes_) {
    if (known.hashName == hashName && known.canonicalization == canonicalization &&
        known.length == length) {
      return &known.digest;
    }
  }
  return nullptr;
}

const TqmByteArray& TqmMessageCheck::AddBodyHash(std::string hashName, std::string canonicalization,
                                                 int64_t length, TqmByteArray digest) {
  // Braces, not emplace_back: clang 14 cannot build an aggregate from parentheses.
  bodyHashes_.push_back(
      {std::move(hashName), std::move(canonicalization), length, std::move(digest)});
  // A later AddBodyHash may move the stored entries, so this reference, like a FindBodyHash
  // pointer, holds only until then.
  return bodyHashes_.back().digest;
}

}  // namespace qm
