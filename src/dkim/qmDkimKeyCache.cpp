/*
 * Holds the two halves of the verifier's cache. One is a lock-guarded map from lower-cased DNS
 * name to a lookup outcome with an expiry time. The other is an unlocked map from key type plus
 * key octets to decoded key objects. When FindOrClaimRecords returns nothing, the caller owns the
 * name's lookup: it stores the result through StoreRecords, StoreMissing or StoreFailure, and must
 * then call ReleaseLookup, or later callers for that name wait forever.
 */
#include "dkim/qmDkimKeyCache.h"

#include <algorithm>

#include "text/qmUtils.h"

namespace qm {

// With no clock set, the steady clock is used; a test clock lets expiry be checked without real
// waiting.
std::chrono::steady_clock::time_point TqmDkimKeyCache::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<TqmDkimKeyCache::TqmLookupOutcome> TqmDkimKeyCache::FindOrClaimRecords(
    const std::string& name) {
  // DNS names compare without regard to case.
  const std::string key = LowerCase(name);
  std::unique_lock lock(recordsLock_);
  // Waits, with the lock released, while another caller holds this name's lookup, then reads
  // whatever that caller stored.
  lookupEnded_.wait(lock, [&] { return !lookups_.contains(key); });
  const auto found = records_.find(key);
  // An expired entry is erased and treated as absent. A failure entry expires at time_point::max,
  // so it is returned until ForgetFailures or Clear.
  if (found != records_.end() && Now() < found->second.expires) return found->second.outcome;
  if (found != records_.end()) records_.erase(found);
  lookups_.insert(key);
  return std::nullopt;
}

void TqmDkimKeyCache::ReleaseLookup(const std::string& name) {
  {
    const std::lock_guard lock(recordsLock_);
    lookups_.erase(LowerCase(name));
  }
  lookupEnded_.notify_all();
}

int TqmDkimKeyCache::RecordCount() const {
  const std::lock_guard lock(recordsLock_);
  return static_cast<int>(records_.size());
}

void TqmDkimKeyCache::StoreRecords(const std::string& name, std::vector<std::string> records,
                                   uint32_t ttl) {
  // The TTL is capped by maxTtl_: a TTL of 86400 under the default cap of 3600 keeps the records
  // one hour. A TTL of 0, or a cap of 0, stores nothing.
  if (std::min(ttl, maxTtl_) == 0) return;
  Store(name, {std::move(records), {}}, Now() + std::chrono::seconds(std::min(ttl, maxTtl_)));
}

void TqmDkimKeyCache::StoreMissing(const std::string& name, uint32_t ttl) {
  // Stores empty Records and no Failure, which a reader takes for a missing name.
  if (std::min(ttl, negativeTtl_) == 0) return;
  Store(name, {}, Now() + std::chrono::seconds(std::min(ttl, negativeTtl_)));
}

void TqmDkimKeyCache::StoreFailure(const std::string& name, std::string failure) {
  Store(name, {{}, std::move(failure)}, std::chrono::steady_clock::time_point::max());
}

std::optional<std::string> TqmDkimKeyCache::FindFailure(const std::string& name) const {
  const std::lock_guard lock(recordsLock_);
  const auto found = records_.find(LowerCase(name));
  return found == records_.end() ? std::nullopt : found->second.outcome.Failure;
}

void TqmDkimKeyCache::ForgetFailures() {
  const std::lock_guard lock(recordsLock_);
  std::erase_if(records_, [](const auto& item) { return item.second.outcome.Failure.has_value(); });
}

void TqmDkimKeyCache::Store(const std::string& name, TqmLookupOutcome outcome,
                            std::chrono::steady_clock::time_point expires) {
  const auto now = Now();
  const std::lock_guard lock(recordsLock_);
  // When full, entries already expired are dropped first; if that frees no room, the whole map is
  // emptied, so a store always succeeds.
  if (records_.size() >= kMaxRecords) {
    std::erase_if(records_, [now](const auto& item) { return now >= item.second.expires; });
    if (records_.size() >= kMaxRecords) records_.clear();
  }
  records_[LowerCase(name)] = TqmEntry{std::move(outcome), expires};
}

std::string TqmDkimKeyCache::KeyIndex(std::string_view keyType, std::span<const uint8_t> data) {
  std::string index(keyType);
  // The NUL separates the type from the octets, so "rsa" plus octets cannot share an index with a
  // longer type whose name begins with those octets, provided the type holds no NUL.
  index += '\0';
  index.append(data.begin(), data.end());
  return index;
}

TqmConfigObject* TqmDkimKeyCache::FindKey(std::string_view keyType, std::span<const uint8_t> data) {
  const auto found = keys_.find(KeyIndex(keyType, data));
  return found == keys_.end() ? nullptr : found->second.get();
}

TqmConfigObject& TqmDkimKeyCache::StoreKey(std::string_view keyType, std::span<const uint8_t> data,
                                           std::unique_ptr<TqmConfigObject> key) {
  // Keys carry no expiry; they depend only on their octets, so the map is simply emptied once it
  // reaches kMaxKeys.
  if (keys_.size() >= kMaxKeys) keys_.clear();
  auto& slot = keys_[KeyIndex(keyType, data)];
  slot = std::move(key);
  return *slot;
}

void TqmDkimKeyCache::Clear() {
  {
    const std::lock_guard lock(recordsLock_);
    records_.clear();
  }
  // keys_ is cleared outside the lock, which guards only the records side.
  keys_.clear();
}

}  // namespace qm
