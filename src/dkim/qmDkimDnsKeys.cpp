// The DNS side of the verifier: key records as TXT records.

#include "dkim/qmDkim.h"
#include "dns/qmDnsMessage.h"
#include "text/qmIdnTranslator.h"

namespace qm {

namespace {

[[noreturn]] void RaiseLookupFailed(const std::string& name, const std::exception& error) {
  throw EqmDkimError("The DNS lookup of the key record " + name + " failed: " + error.what(),
                     kDkimKeyLookupFailed);
}

}  // namespace

// A lookup ends only the signature that needed it: a record that does not
// exist gives no key (-15), a lookup that failed an error of its own (-17),
// both as EqmDkimError, never as a transport error that ends a mailbox check.
void TqmDkim::QueryDnsKeys(const TqmDkimSignature& signature, TqmDkimKeyList& keys) {
  const std::string name = KeyRecordName(signature);
  try {
    dnsQuery_.ResolveTXT(name);
  } catch (const EqmDnsError& error) {
    if (error.ErrorCode() == decNameError) return;
    RaiseLookupFailed(name, error);
  } catch (const EqmSocketError& error) {
    RaiseLookupFailed(name, error);
  } catch (const EqmIdnError& error) {
    RaiseLookupFailed(name, error);
  }
  for (const TqmDnsTXTRecord* record : dnsQuery_.TXTAnswers()) {
    keys.Add(std::make_unique<TqmDkimKey>()).Parse(record->Text());
  }
}

}  // namespace qm
