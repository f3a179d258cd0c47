#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/qmConfig.h"

namespace qm {

// The key records a verifier looked up, kept for their DNS lifetime, and the
// public keys decoded from them, so that a mailbox of one signer costs one
// lookup and one key import. A missing record is kept for a short time; a
// lookup that failed (no answer in time, a server failure) is kept for the
// run (until ForgetFailures or Clear), so that a silent server costs one
// wait per name, not one for every message of its domain.
//
// The records side may be shared by verifiers on several threads
// (TqmDkim::SetSharedKeyRecords); the decoded keys are their owner's alone.
class TqmDkimKeyCache {
 public:
  using TqmClock = std::function<std::chrono::steady_clock::time_point()>;

  // Longest time a record is kept, whatever its TTL says (seconds).
  uint32_t MaxTtl() const { return maxTtl_; }
  void SetMaxTtl(uint32_t value) { maxTtl_ = value; }
  // Longest time a missing record is kept (seconds).
  uint32_t NegativeTtl() const { return negativeTtl_; }
  void SetNegativeTtl(uint32_t value) { negativeTtl_ = value; }
  // The time source; the steady clock unless a test sets its own.
  void SetClock(TqmClock clock) { clock_ = std::move(clock); }

  // What a lookup of a name gave: its record texts in the order answered
  // (none for a missing name), or the text of the failure it raised.
  struct TqmLookupOutcome {
    std::vector<std::string> Records;
    std::optional<std::string> Failure;
  };
  // The outcome kept for a name. When nothing valid is kept, nothing, and
  // the caller holds the lookup of name until ReleaseLookup: another caller
  // asking for it meanwhile waits for that lookup's outcome, so a name is
  // looked up once whatever the thread.
  std::optional<TqmLookupOutcome> FindOrClaimRecords(const std::string& name);
  void ReleaseLookup(const std::string& name);
  // Keeps the records for min(ttl, MaxTtl) seconds; a TTL of 0 keeps nothing.
  void StoreRecords(const std::string& name, std::vector<std::string> records, uint32_t ttl);
  // Keeps a name as missing for min(ttl, NegativeTtl) seconds.
  void StoreMissing(const std::string& name, uint32_t ttl);
  // Keeps the failure of a name's lookup until Clear or ForgetFailures.
  void StoreFailure(const std::string& name, std::string failure);
  // The failure kept for name, if any; claims nothing.
  std::optional<std::string> FindFailure(const std::string& name) const;
  // Drops the failures kept: a new run asks again.
  void ForgetFailures();

  // A key object decoded before from the same key type and octets, or nullptr.
  TqmConfigObject* FindKey(std::string_view keyType, std::span<const uint8_t> data);
  TqmConfigObject& StoreKey(std::string_view keyType, std::span<const uint8_t> data,
                            std::unique_ptr<TqmConfigObject> key);

  void Clear();
  int RecordCount() const;
  int KeyCount() const { return static_cast<int>(keys_.size()); }

 private:
  struct TqmEntry {
    TqmLookupOutcome outcome;
    std::chrono::steady_clock::time_point expires;
  };
  // Bounds on what one verifier keeps: a mailbox of many signers must not
  // grow without end. When full, expired entries go first, then everything.
  static constexpr size_t kMaxRecords = 4096;
  static constexpr size_t kMaxKeys = 1024;

  std::chrono::steady_clock::time_point Now() const;
  void Store(const std::string& name, TqmLookupOutcome outcome,
             std::chrono::steady_clock::time_point expires);
  static std::string KeyIndex(std::string_view keyType, std::span<const uint8_t> data);

  uint32_t maxTtl_ = 3600;
  uint32_t negativeTtl_ = 60;
  TqmClock clock_;
  mutable std::mutex recordsLock_;
  std::condition_variable lookupEnded_;
  std::map<std::string, TqmEntry, std::less<>> records_;
  // Names being looked up by a caller of FindOrClaimRecords.
  std::set<std::string, std::less<>> lookups_;
  std::map<std::string, std::unique_ptr<TqmConfigObject>, std::less<>> keys_;
};

}  // namespace qm
