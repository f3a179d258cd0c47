// The DNS side of the verifier: key and policy records as TXT records.

#include <chrono>
#include <string>

#include "dkim/qmDkim.h"
#include "dns/qmDnsMessage.h"
#include "dns/qmDnsQuery.h"
#include "text/qmIdnTranslator.h"

namespace qm {

namespace {

std::string LookupFailedText(const std::string& name, std::string_view what,
                             const std::exception& error) {
  return "The DNS lookup of the " + std::string(what) + " " + name + " failed: " + error.what();
}

}  // namespace

// A server that failed, or stayed silent for the whole of the resolver's
// time-out, is taken at its word for the rest of the run (while the cache
// is on); a wait cut short by the message's deadline, or aborted, proves
// nothing.
void TqmDkim::RaiseLookupFailed(const std::string& name, std::string_view what,
                                const std::exception& error, bool keep) {
  std::string text = LookupFailedText(name, what, error);
  // The verifier's own: verifiers sharing records may ask other servers.
  if (keep && useKeyCache_) keyCache_.StoreFailure(name, text);
  throw EqmDkimError(text, kDkimKeyLookupFailed);
}

// A lookup ends only the signature that needed it: a record that does not
// exist gives no key (-15), a lookup that failed an error of its own (-17),
// both as EqmDkimError, never as a transport error that ends a mailbox check.
//
// All lookups of one message share one deadline: each waits at most for the
// time left, and none starts once it has passed, so that a server answering
// just before each time-out cannot hold a message for minutes.
void TqmDkim::QueryDnsKeys(const TqmDkimSignature& signature, TqmDkimKeyList& keys) {
  if (!ResolveTxtRecords(KeyRecordName(signature), "key record")) return;
  for (const TqmDnsTXTRecord* record : dnsQuery_->TXTAnswers()) {
    keys.Add(std::make_unique<TqmDkimKey>()).Parse(record->Text());
  }
}

bool TqmDkim::ResolveTxtRecords(const std::string& name, std::string_view what) {
  const int timeOut = dnsQuery_->TimeOut();
  int wait = timeOut;
  const int64_t left = lookupCheck_ ? lookupCheck_->LookupTimeLeft() : -1;
  if (left >= 0) {
    if (left == 0) {
      throw EqmDkimError("The DNS lookup of the " + std::string(what) + " " + name +
                             " was not made: the key lookups of this message took longer "
                             "than " +
                             std::to_string(lookupCheck_->LookupTimeLimit()) + " ms",
                         kDkimKeyLookupFailed);
    }
    if (wait < 0 || wait > left) wait = static_cast<int>(left);
  }
  struct RestoreTimeOut {
    TqmDnsQuery& query;
    int value;
    ~RestoreTimeOut() { query.SetTimeOut(value); }
  } restore{*dnsQuery_, timeOut};
  dnsQuery_->SetTimeOut(wait);
  try {
    dnsQuery_->ResolveTXT(name);
  } catch (const EqmDnsError& error) {
    if (error.ErrorCode() == decNameError) return false;
    RaiseLookupFailed(name, what, error, true);
  } catch (const EqmSocketError& error) {
    RaiseLookupFailed(name, what, error, wait == timeOut && error.ErrorCode() == secTimeout);
  } catch (const EqmIdnError& error) {
    RaiseLookupFailed(name, what, error, true);
  }
  return true;
}

}  // namespace qm
