#pragma once

// What the author's domain asks of receivers (DMARC, RFC 7489), judged by
// DKIM alone: the policy record of the From domain (or of its organizational
// domain) and whether a signature that verified aligns with From. SPF is not
// evaluated, since no connecting address is known; every result says so.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dkim/qmDkimResult.h"
#include "text/qmMessageSource.h"

namespace qm {

class TqmDkimHeaderFieldList;
class TqmMessageCheck;

enum class TqmDmarcPolicy { dpNone, dpQuarantine, dpReject };
// "none", "quarantine", "reject".
const char* DmarcPolicyWord(TqmDmarcPolicy policy);

struct TqmDmarcRecord {
  TqmDmarcPolicy Policy = TqmDmarcPolicy::dpNone;
  // sp=, for mail from a subdomain of the domain that published the record.
  std::optional<TqmDmarcPolicy> SubdomainPolicy;
  // adkim=: relaxed (the default) or strict.
  TqmDkimAlignment DkimAlignment = TqmDkimAlignment::dalRelaxed;
  int Percent = 100;
};

// One TXT record read as a policy record (RFC 7489, 6.3 and 6.4): "v=DMARC1"
// first, then tags; nullopt when it is no valid record. A record without a
// valid p= counts as p=none when it names a report address (6.6.3, step 6).
std::optional<TqmDmarcRecord> ParseDmarcRecord(std::string_view text);

struct TqmDmarcResult {
  // none (no record), pass, fail, temperror (a lookup failed) or permerror
  // (no single author domain: no From field or several, several addresses
  // in it, or an address without a domain).
  TqmAuthResult Result = TqmAuthResult::arNone;
  // The From domain, and the domain whose record applied.
  std::string Domain;
  std::string RecordDomain;
  // The policy that applies (p= or sp=), and adkim=; empty without a record.
  std::string Policy;
  std::string Alignment;
  int Percent = 100;
  std::string Reason;
};

// The TXT records published at a name, in the order answered: empty when
// there are none. A lookup that failed raises.
using TqmTxtLookup = std::function<std::vector<std::string>(const std::string& name)>;

// The DMARC result of a message whose DKIM signatures were judged as dkim
// says (DkimResults, their alignment taken against the From domain).
TqmDmarcResult EvaluateDmarc(const TqmMessageSource& source, const std::vector<TqmDkimResult>& dkim,
                             const TqmTxtLookup& lookup);
// The same from a header already parsed.
TqmDmarcResult EvaluateDmarc(TqmDkimHeaderFieldList& header, const std::vector<TqmDkimResult>& dkim,
                             const TqmTxtLookup& lookup);
// The same for a message under check: its header, and its policy lookups
// within the deadline its DKIM and ARC lookups share.
TqmDmarcResult EvaluateDmarc(TqmMessageCheck& check, const std::vector<TqmDkimResult>& dkim);

}  // namespace qm
