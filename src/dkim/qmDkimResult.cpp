/*
 * Turns DKIM verification outcomes into Authentication-Results terms. Each DKIM-Signature field
 * gets a result word and reason from its verify status, plus the tags it names. A passing
 * signature also gets its alignment with the From domain, judged through the public suffix list.
 * DkimResults pairs the header's signature fields, in order, with the verified signatures.
 * AuthenticationResultsValue writes the results, optionally with ARC and DMARC results, as one
 * header value whose properties are quoted whenever they are no plain token.
 */
#include "dkim/qmDkimResult.h"

#include <libpsl.h>

#include <memory>

#include "crypto/qmCryptUtils.h"
#include "dkim/qmArc.h"
#include "dkim/qmDkimSignature.h"
#include "dkim/qmDkimUtils.h"
#include "dkim/qmDmarc.h"
#include "text/qmEmailAddress.h"

namespace qm {

namespace {

struct TqmPslFree {
  // Lets unique_ptr free a list that psl_latest loaded.
  void operator()(psl_ctx_t* psl) const noexcept { psl_free(psl); }
};

// The newest list at hand: the system's (package publicsuffix) when it is
// newer than the one built into libpsl. Loaded once; libpsl only reads it.
const psl_ctx_t* PublicSuffixList() {
  // The static is initialised once, thread-safely under C++ rules. When psl_latest gives nothing,
  // libpsl's built-in list is used; that list is not freed here.
  static const std::unique_ptr<psl_ctx_t, TqmPslFree> list(psl_latest(nullptr));
  return list ? list.get() : psl_builtin();
}

std::string NormalDomain(std::string_view domain) {
  // Example: " Mail.Example.COM. " becomes "mail.example.com": trimmed, one trailing dot dropped,
  // lower-cased.
  domain = TrimView(domain);
  if (domain.ends_with('.')) domain.remove_suffix(1);
  return LowerCase(domain);
}

struct TqmWordAndReason {
  TqmAuthResult result;
  const char* reason;
};

// RFC 8601 2.7.1 with RFC 6376 6.1: a signature that does not match the
// message fails; one that cannot be evaluated is a permanent error, unless
// the key lookup failed for a reason that may pass (time-out, SERVFAIL).
TqmWordAndReason WordForCode(int code, const std::string& text) {
  // Codes not listed here fall through to the checks on the crypto layer's text and code below.
  switch (code) {
    case kDkimBodyHashDiffers:
      return {TqmAuthResult::arFail, "body hash mismatch"};
    case kDkimKeyLookupFailed:
      return {TqmAuthResult::arTempError, "key lookup failed"};
    case kDkimKeyRequired:
      return {TqmAuthResult::arPermError, "no key for signature"};
    case kDkimKeyRevoked:
      return {TqmAuthResult::arPermError, "key revoked"};
    case kDkimInvalidKey:
      return {TqmAuthResult::arPermError, "invalid key record"};
    case kDkimFormatError:
      return {TqmAuthResult::arPermError, "malformed signature"};
    case kDkimInvalidAlgorithm:
    case kDkimUnsupportedAlgorithm:
      return {TqmAuthResult::arPermError, "unsupported algorithm"};
    case kDkimUnknownVersion:
      return {TqmAuthResult::arPermError, "unknown signature version"};
    case kDkimSignatureExpired:
      return {TqmAuthResult::arPermError, "signature expired"};
    case kCryptKeyRequired:
      return {TqmAuthResult::arPermError, "no usable key"};
    default:
      break;
  }
  // The crypto layer's mismatch has a fixed text and OpenSSL's code; any
  // other crypto error is a key that could not be imported.
  if (text == kCryptInvalidSignatureText) return {TqmAuthResult::arFail, "signature mismatch"};
  // Reached only when the text is not the mismatch text, so a code of -1 here is some other error
  // raised while verifying.
  if (code == -1) return {TqmAuthResult::arPermError, "verification error"};
  return {TqmAuthResult::arPermError, "unusable key"};
}

void FillTags(TqmDkimResult& result, const TqmDkimSignature& signature) {
  result.Domain = signature.Domain();
  result.Selector = signature.Selector();
  result.Algorithm = signature.SignatureAlgorithm();
  result.Identity = signature.UserIdentity();
  std::string b;
  // The first 8 characters above space in b= become the header.b prefix, skipping folding white
  // space inside the base64. A shorter value keeps all it has.
  for (char c : signature.Signature()) {
    if (static_cast<unsigned char>(c) > ' ') b += c;
    if (b.size() == 8) break;
  }
  result.SignaturePrefix = b;
  // The value is trimmed before comparing, so white space around "rsa-sha1" still marks the
  // algorithm as weak.
  result.WeakAlgorithm = SameText(TrimView(signature.SignatureAlgorithm()), "rsa-sha1");
}

// RFC 2045 token characters; anything else is written as a quoted string.
bool IsToken(std::string_view value) {
  // An empty value counts as no token, so PropertyValue writes it as "" instead of letting it
  // vanish from the header.
  if (value.empty()) return false;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte >= 0x7F ||
        std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string PropertyValue(std::string_view value) {
  if (IsToken(value)) return std::string(value);
  std::string quoted = "\"";
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Control characters are dropped, not escaped: a CR or LF inside the quoted string would end
    // the header line.
    if (byte < ' ' || byte == 0x7F) continue;  // no line breaks into a header
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

// A domain is written as it is when it is a plain dot-atom; anything else a
// signer put in d= is quoted, so it cannot add properties of its own.
std::string DomainValue(std::string_view domain) {
  for (char c : domain) {
    // Each character is tested alone. "mail.example.com" stays bare, while "a;b.com" is quoted
    // because ';' is no token character.
    if (!(IsToken(std::string_view(&c, 1)) || c == '.')) return PropertyValue(domain);
  }
  // An empty domain is written as "" through PropertyValue.
  return domain.empty() ? PropertyValue(domain) : std::string(domain);
}

// header.i: written as local-part@domain when both are plain, else quoted.
std::string IdentityValue(std::string_view identity) {
  const size_t at = identity.rfind('@');
  bool plain = at != std::string_view::npos;
  for (size_t i = 0; plain && i < identity.size(); ++i) {
    const char c = identity[i];
    plain = i == at || c == '.' || (IsToken(std::string_view(&c, 1)) && c != '@');
  }
  return plain ? std::string(identity) : PropertyValue(identity);
}

}  // namespace

const char* AuthResultWord(TqmAuthResult result) {
  switch (result) {
    case TqmAuthResult::arNone:
      return "none";
    case TqmAuthResult::arPass:
      return "pass";
    case TqmAuthResult::arFail:
      return "fail";
    case TqmAuthResult::arNeutral:
      return "neutral";
    case TqmAuthResult::arPolicy:
      return "policy";
    case TqmAuthResult::arTempError:
      return "temperror";
    case TqmAuthResult::arPermError:
      return "permerror";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

const char* AlignmentWord(TqmDkimAlignment alignment) {
  switch (alignment) {
    case TqmDkimAlignment::dalNone:
      return "none";
    case TqmDkimAlignment::dalRelaxed:
      return "relaxed";
    case TqmDkimAlignment::dalStrict:
      return "strict";
  }
  return "";
}

std::string OrganizationalDomain(std::string_view domain) {
  const std::string name = NormalDomain(domain);
  // Names with an empty label, such as ".com" or "a..b", are rejected before the list is asked.
  if (name.empty() || name.starts_with('.') || name.find("..") != std::string::npos) return {};
  const psl_ctx_t* list = PublicSuffixList();
  if (list == nullptr) return {};
  // Example: "mail.example.co.uk" gives "example.co.uk". A name that is itself a public suffix
  // gives null from libpsl, and so an empty result.
  const char* registrable = psl_registrable_domain(list, name.c_str());
  return registrable ? std::string(registrable) : std::string();
}

TqmDkimAlignment DkimAlignment(std::string_view signingDomain, std::string_view fromDomain) {
  const std::string signer = NormalDomain(signingDomain);
  const std::string from = NormalDomain(fromDomain);
  if (signer.empty() || from.empty()) return TqmDkimAlignment::dalNone;
  // Strict means identical after normalizing. Relaxed means both share a non-empty organizational
  // domain, as "mail.example.com" and "news.example.com" share "example.com".
  if (signer == from) return TqmDkimAlignment::dalStrict;
  const std::string organization = OrganizationalDomain(signer);
  if (!organization.empty() && organization == OrganizationalDomain(from))
    return TqmDkimAlignment::dalRelaxed;
  return TqmDkimAlignment::dalNone;
}

std::string FromDomain(const TqmStrings& lines) { return FromDomain(TqmMessageSource(lines)); }

std::string FromDomain(const TqmMessageSource& source) {
  TqmDkimHeaderFieldList list;
  list.Parse(0, source);
  return FromDomain(list);
}

std::string FromDomain(TqmDkimHeaderFieldList& list) {
  // Resets the per-name iteration, so the two GetNextFieldIndex calls return the first and the
  // second From field.
  list.ResetFieldIndexes();
  const int index = list.GetNextFieldIndex("From");
  // Several From fields leave the author open: nothing can align with it.
  if (index < 0 || list.GetNextFieldIndex("From") >= 0) return {};
  const std::string address = TqmEmailAddressItem::ExtractAddress(list.GetFieldValue(index));
  const size_t at = address.rfind('@');
  // The domain is whatever follows the last @ of the extracted address.
  if (at == std::string::npos) return {};
  return NormalDomain(std::string_view(address).substr(at + 1));
}

TqmDkimResult DkimResultOf(const TqmDkimSignature& signature) {
  TqmDkimResult result;
  FillTags(result, signature);
  const TqmDkimSignatureVerifyStatus& status = signature.VerifyStatus();
  result.ErrorCode = status.ErrorCode();
  result.ErrorText = status.ErrorText();
  switch (status.Status()) {
    case TqmDkimSignatureStatus::dvsVerified:
      result.Result = TqmAuthResult::arPass;
      result.Reason = "signature verified";
      break;
    case TqmDkimSignatureStatus::dvsUnverified:
      result.Result = TqmAuthResult::arNeutral;
      result.Reason = "not examined";
      break;
    case TqmDkimSignatureStatus::dvsFailed: {
      const TqmWordAndReason word = WordForCode(status.ErrorCode(), status.ErrorText());
      result.Result = word.result;
      result.Reason = word.reason;
      break;
    }
  }
  return result;
}

std::vector<TqmDkimResult> DkimResults(const TqmStrings& lines,
                                       const TqmDkimSignatureList& signatures,
                                       std::string_view fromDomain) {
  return DkimResults(TqmMessageSource(lines), signatures, fromDomain);
}

std::vector<TqmDkimResult> DkimResults(const TqmMessageSource& source,
                                       const TqmDkimSignatureList& signatures,
                                       std::string_view fromDomain) {
  TqmDkimHeaderFieldList list;
  list.Parse(0, source);
  return DkimResults(list, signatures, fromDomain);
}

std::vector<TqmDkimResult> DkimResults(const TqmDkimHeaderFieldList& list,
                                       const TqmDkimSignatureList& signatures,
                                       std::string_view fromDomain) {
  std::vector<TqmDkimResult> results;
  // Walks every header field from top to bottom, and pairs the n-th DKIM-Signature field with
  // signatures.Items(n). The pairing is right only when signatures holds them in the same header
  // order.
  const int count = static_cast<int>(list.FieldList().size());
  int examined = 0;
  for (int i = 0; i < count; ++i) {
    if (!SameText(list.GetFieldName(i), "DKIM-Signature")) continue;
    // Signature fields beyond those verified are still reported. Their tags are read from the
    // field, and their result comes from the status a newly constructed TqmDkimSignature has.
    if (examined < signatures.Count()) {
      results.push_back(DkimResultOf(signatures.Items(examined++)));
    } else {
      // Read for its tags only; a malformed one keeps what it had.
      TqmDkimSignature unread;
      try {
        unread.Parse(list.GetFieldValue(i));
      } catch (const EqmDkimError&) {
      }
      results.push_back(DkimResultOf(unread));
    }
    TqmDkimResult& result = results.back();
    // Alignment is worked out only for passing signatures; the others keep TqmDkimResult's
    // default.
    if (result.Result == TqmAuthResult::arPass)
      result.Alignment = DkimAlignment(result.Domain, fromDomain);
  }
  return results;
}

std::string AuthenticationResultsValue(std::string_view authServId,
                                       const std::vector<TqmDkimResult>& results) {
  std::string value = DomainValue(authServId);
  // A message with no signature fields still gets one result: dkim=none.
  if (results.empty()) return value + "; dkim=none";
  for (const TqmDkimResult& result : results) {
    value += "; dkim=";
    value += AuthResultWord(result.Result);
    // Example: a body hash mismatch gives "; dkim=fail reason="body hash mismatch"
    // header.d=example.com header.s=sel header.a=rsa-sha256", followed by header.b= when a prefix
    // was read. The reason is quoted because it contains spaces.
    if (result.Result != TqmAuthResult::arPass) value += " reason=" + PropertyValue(result.Reason);
    // Written in parentheses, as a comment inside the header value.
    if (result.WeakAlgorithm) value += " (weak algorithm)";
    value += " header.d=" + DomainValue(result.Domain);
    if (!result.Identity.empty()) value += " header.i=" + IdentityValue(result.Identity);
    value += " header.s=" + PropertyValue(result.Selector);
    value += " header.a=" + PropertyValue(result.Algorithm);
    if (!result.SignaturePrefix.empty())
      value += " header.b=" + PropertyValue(result.SignaturePrefix);
  }
  return value;
}

std::string AuthenticationResultsValue(std::string_view authServId,
                                       const std::vector<TqmDkimResult>& results,
                                       const TqmArcResult* arc, const TqmDmarcResult* dmarc) {
  std::string value = AuthenticationResultsValue(authServId, results);
  if (arc) {
    value += "; arc=";
    value += AuthResultWord(arc->Result);
    if (arc->Result == TqmAuthResult::arPass) {
      // oldest-pass appears only on pass, and a reason only on fail; other ARC results carry
      // neither.
      value += " header.oldest-pass=" + std::to_string(arc->OldestPass);
    } else if (arc->Result == TqmAuthResult::arFail) {
      value += " reason=" + PropertyValue(arc->Reason);
    }
  }
  if (dmarc) {
    value += "; dmarc=";
    value += AuthResultWord(dmarc->Result);
    // The policy goes into a parenthesised comment, written as it stands.
    if (!dmarc->Policy.empty()) value += " (p=" + dmarc->Policy + ")";
    if (dmarc->Result != TqmAuthResult::arPass) value += " reason=" + PropertyValue(dmarc->Reason);
    if (!dmarc->Domain.empty()) value += " header.from=" + DomainValue(dmarc->Domain);
  }
  return value;
}

}  // namespace qm
