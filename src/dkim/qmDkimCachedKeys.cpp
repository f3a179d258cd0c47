// The verifier's key cache: key records by name, decoded keys by octets.

#include <algorithm>
#include <limits>

#include "dkim/qmDkim.h"

#include "dns/qmDnsMessage.h"
#include "dns/qmDnsQuery.h"

namespace qm {

namespace {

// RFC 2308: a missing record is kept no longer than the SOA of the answer
// allows; without one, the cache's own negative time applies.
uint32_t NegativeTtlOf(const TqmDnsMessage& reply) {
  uint32_t ttl = std::numeric_limits<uint32_t>::max();
  const TqmDnsRecordList& authority = reply.NameServers();
  for (int i = 0; i < authority.Count(); ++i) {
    if (auto* soa = dynamic_cast<const TqmDnsSOARecord*>(&authority.Items(i))) {
      ttl = std::min({ttl, static_cast<uint32_t>(std::max(soa->TTL(), 0)), soa->MinimumTTL()});
    }
  }
  return ttl;
}

// A lookup that failed before fails again at once, with its own text.
void RaiseKeptFailure(const std::optional<std::string>& failure) {
  if (failure) throw EqmDkimError(*failure, kDkimKeyLookupFailed);
}

// The lookup of a name is its claimer's until released, whether it succeeds
// or raises.
struct TqmLookupClaim {
  TqmDkimKeyCache& cache;
  const std::string& name;
  ~TqmLookupClaim() { cache.ReleaseLookup(name); }
};

}  // namespace

void TqmDkim::SetUseKeyCache(bool value) {
  if (value == useKeyCache_) return;
  useKeyCache_ = value;
  keyCache_.Clear();
}

void TqmDkim::LookUpKeys(const TqmDkimSignature& signature, TqmDkimKeyList& keys) {
  if (!useKeyCache_) {
    QueryDnsKeys(signature, keys);
    return;
  }
  const std::string name = KeyRecordName(signature);
  RaiseKeptFailure(keyCache_.FindFailure(name));
  if (const auto kept = recordCache_->FindOrClaimRecords(name)) {
    RaiseKeptFailure(kept->Failure);
    for (const std::string& record : kept->Records) {
      keys.Add(std::make_unique<TqmDkimKey>()).Parse(record);
    }
    return;
  }
  const TqmLookupClaim claim{*recordCache_, name};
  // A failed lookup raises here; ResolveTxtRecords keeps its failure.
  QueryDnsKeys(signature, keys);
  StoreLookedUpKeys(name, keys);
}

std::vector<std::string> TqmDkim::LookUpTxtRecords(const std::string& name) {
  if (message_) return LookUpTxtRecords(*message_, name);
  // Outside any message: no deadline but the resolver's own time-out.
  const TqmMessageSource empty;
  TqmMessageCheck outside(*this, empty, -1);
  return LookUpTxtRecords(outside, name);
}

std::vector<std::string> TqmDkim::LookUpTxtRecords(TqmMessageCheck& check,
                                                   const std::string& name) {
  const TqmLookupScope scope(*this, check);
  const auto answered = [this, &name] {
    std::vector<std::string> records;
    if (ResolveTxtRecords(name, "policy record")) {
      for (const TqmDnsTXTRecord* record : dnsQuery_->TXTAnswers())
        records.push_back(record->Text());
    }
    return records;
  };
  if (!useKeyCache_) return answered();
  RaiseKeptFailure(keyCache_.FindFailure(name));
  if (auto kept = recordCache_->FindOrClaimRecords(name)) {
    RaiseKeptFailure(kept->Failure);
    return std::move(kept->Records);
  }
  const TqmLookupClaim claim{*recordCache_, name};
  std::vector<std::string> records = answered();
  StoreLookedUpRecords(name);
  return records;
}

void TqmDkim::StoreLookedUpKeys(const std::string& name, const TqmDkimKeyList& keys) {
  if (static_cast<int>(dnsQuery_->TXTAnswers().size()) != keys.Count()) return;
  StoreLookedUpRecords(name);
}

// Keeps what the last lookup answered for name. Only a reply to exactly
// that question counts: when no reply came (every server silent), nothing
// is kept, as for any other failed lookup.
void TqmDkim::StoreLookedUpRecords(const std::string& name) {
  const TqmDnsMessage& reply = dnsQuery_->ResponseMessage();
  if (reply.Queries().Count() == 0 || !SameText(reply.Queries().Items(0).Name(), name)) return;
  const auto answers = dnsQuery_->TXTAnswers();
  if (answers.empty()) {
    recordCache_->StoreMissing(name, NegativeTtlOf(reply));
    return;
  }
  std::vector<std::string> records;
  uint32_t ttl = std::numeric_limits<uint32_t>::max();
  for (const TqmDnsTXTRecord* answer : answers) {
    records.push_back(answer->Text());
    ttl = std::min(ttl, static_cast<uint32_t>(std::max(answer->TTL(), 0)));
  }
  recordCache_->StoreRecords(name, std::move(records), ttl);
}

// A key is imported once per verifier while the cache is on; a key that
// fails to import raises each time and is not kept.
const TqmRsaKey& TqmDkim::ImportRsaKey(const TqmByteArray& keyInfo,
                                       std::unique_ptr<TqmRsaKey>& owned) {
  static constexpr std::string_view cKeyType = "rsa";
  if (useKeyCache_) {
    if (auto* cached = dynamic_cast<TqmRsaKey*>(keyCache_.FindKey(cKeyType, keyInfo))) {
      return *cached;
    }
  }
  auto key = Config().CreateRsaKey();
  key->Init();
  key->SetPublicKeyInfo(keyInfo);
  // RFC 8301: keys below 1024 bits are too weak to prove anything.
  if (key->KeyLength() < 1024) RaiseDkimError(kDkimInvalidKey);
  if (!useKeyCache_) {
    owned = std::move(key);
    return *owned;
  }
  return static_cast<TqmRsaKey&>(keyCache_.StoreKey(cKeyType, keyInfo, std::move(key)));
}

}  // namespace qm
