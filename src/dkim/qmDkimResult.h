#pragma once

// What a verification means in the words of Authentication-Results (RFC
// 8601): one result word and a short reason per signature, whether the
// signing domain aligns with the From domain (RFC 7489, 3.1), and whether the
// algorithm is too weak to trust (RFC 8301). The verifier's statuses, codes
// and texts stay as they are; these are read from them.

#include <string>
#include <string_view>
#include <vector>

#include "text/qmMessageSource.h"
#include "text/qmUtils.h"

namespace qm {

class TqmDkimHeaderFieldList;
class TqmDkimSignature;
class TqmDkimSignatureList;
struct TqmDmarcResult;
struct TqmArcResult;

enum class TqmAuthResult { arNone, arPass, arFail, arNeutral, arPolicy, arTempError, arPermError };
// "none", "pass", "fail", "neutral", "policy", "temperror", "permerror".
const char* AuthResultWord(TqmAuthResult result);

enum class TqmDkimAlignment { dalNone, dalRelaxed, dalStrict };
// "none", "relaxed", "strict".
const char* AlignmentWord(TqmDkimAlignment alignment);

// The organizational domain of a domain name (RFC 7489, 3.2), from the Public
// Suffix List: "example.co.uk" for "mail.example.co.uk". Lower-case, without a
// final dot; empty for a name that is itself a public suffix, or not a name.
std::string OrganizationalDomain(std::string_view domain);

// strict: the same name; relaxed: the same organizational domain; else none.
// Letter case and a final dot do not count.
TqmDkimAlignment DkimAlignment(std::string_view signingDomain, std::string_view fromDomain);

// The domain of the message's From address, lower-case; empty when the
// header has no From field, several of them, or no address with a domain.
std::string FromDomain(const TqmMessageSource& source);
std::string FromDomain(const TqmStrings& lines);
// The same from a header already parsed.
std::string FromDomain(TqmDkimHeaderFieldList& header);

struct TqmDkimResult {
  TqmAuthResult Result = TqmAuthResult::arNone;
  // A few words on why: "signature verified", "body hash mismatch", ...
  std::string Reason;
  std::string Domain;
  std::string Selector;
  std::string Algorithm;
  std::string Identity;
  // The first characters of b=, which tell signatures of one domain apart
  // (header.b, RFC 6008).
  std::string SignaturePrefix;
  // rsa-sha1: it verifies, but SHA-1 no longer proves much (RFC 8301).
  bool WeakAlgorithm = false;
  // For a passing signature; none for every other result.
  TqmDkimAlignment Alignment = TqmDkimAlignment::dalNone;
  // The verifier's own record: its code (0 for none) and text.
  int ErrorCode = 0;
  std::string ErrorText;

  // A pass by a domain that neither equals nor shares an organizational
  // domain with From: the signature proves nothing about the author.
  bool IsUnalignedPass() const {
    return Result == TqmAuthResult::arPass && Alignment == TqmDkimAlignment::dalNone;
  }
};

// The result word and reason of one signature the verifier examined, from
// its status and code; an unexamined signature is neutral.
TqmDkimResult DkimResultOf(const TqmDkimSignature& signature);

// One result per DKIM-Signature field of the message, in header order.
// signatures is what Verify left for these lines: the fields it did not reach
// (the verify mode stopped earlier) are read here and come out neutral.
// Passing signatures get their alignment with fromDomain.
std::vector<TqmDkimResult> DkimResults(const TqmMessageSource& source,
                                       const TqmDkimSignatureList& signatures,
                                       std::string_view fromDomain);
std::vector<TqmDkimResult> DkimResults(const TqmStrings& lines,
                                       const TqmDkimSignatureList& signatures,
                                       std::string_view fromDomain);
std::vector<TqmDkimResult> DkimResults(const TqmDkimHeaderFieldList& header,
                                       const TqmDkimSignatureList& signatures,
                                       std::string_view fromDomain);

// An Authentication-Results field value: the authserv-id, then
// "dkim=RESULT reason=... header.d=... header.s=... header.a=... header.b=..."
// per signature, or "dkim=none" for a message without one.
std::string AuthenticationResultsValue(std::string_view authServId,
                                       const std::vector<TqmDkimResult>& results);
// The same value followed by the message's ARC entry, "arc=RESULT
// header.oldest-pass=N" or with a reason, and its DMARC entry, "dmarc=RESULT
// (p=...) reason=... header.from=...", for those given.
std::string AuthenticationResultsValue(std::string_view authServId,
                                       const std::vector<TqmDkimResult>& results,
                                       const TqmArcResult* arc, const TqmDmarcResult* dmarc);

}  // namespace qm
