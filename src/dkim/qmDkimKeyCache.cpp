#include "dkim/qmDkimKeyCache.h"

#include <algorithm>

#include "text/qmUtils.h"

namespace qm {

std::chrono::steady_clock::time_point TqmDkimKeyCache::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

const std::vector<std::string>* TqmDkimKeyCache::FindRecords(const std::string& name) {
  // DNS names compare without regard to case.
  const auto found = records_.find(LowerCase(name));
  if (found == records_.end()) return nullptr;
  if (Now() >= found->second.expires) {
    records_.erase(found);
    return nullptr;
  }
  return &found->second.records;
}

void TqmDkimKeyCache::StoreRecords(const std::string& name, std::vector<std::string> records,
                                   uint32_t ttl) {
  Store(name, std::move(records), std::min(ttl, maxTtl_));
}

void TqmDkimKeyCache::StoreMissing(const std::string& name, uint32_t ttl) {
  Store(name, {}, std::min(ttl, negativeTtl_));
}

void TqmDkimKeyCache::Store(const std::string& name, std::vector<std::string> records,
                            uint32_t seconds) {
  if (seconds == 0) return;
  const auto now = Now();
  if (records_.size() >= kMaxRecords) {
    std::erase_if(records_, [now](const auto& item) { return now >= item.second.expires; });
    if (records_.size() >= kMaxRecords) records_.clear();
  }
  records_[LowerCase(name)] = TqmEntry{std::move(records), now + std::chrono::seconds(seconds)};
}

std::string TqmDkimKeyCache::KeyIndex(std::string_view keyType, std::span<const uint8_t> data) {
  std::string index(keyType);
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
  if (keys_.size() >= kMaxKeys) keys_.clear();
  auto& slot = keys_[KeyIndex(keyType, data)];
  slot = std::move(key);
  return *slot;
}

void TqmDkimKeyCache::Clear() {
  records_.clear();
  keys_.clear();
}

}  // namespace qm
