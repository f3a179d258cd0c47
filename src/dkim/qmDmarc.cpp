/*
 * Computes a DMARC result for one message from its header and the DKIM results already found, with
 * SPF left out. EvaluateDmarc finds the single author domain in From. EvaluateDomain looks up the
 * policy record at "_dmarc." plus that domain, and moves on to the organizational domain only when
 * the first name holds no versioned record. ParseDmarcRecord reads the record's tags. Any passing
 * signature that aligns with the author domain gives pass, and none gives fail; a missing or
 * unreadable record leaves none, a raising lookup gives temperror and an unclear author gives
 * permerror.
 */
#include "dkim/qmDmarc.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include "dkim/qmDkimUtils.h"
#include "dkim/qmMessageCheck.h"
#include "text/qmEmailAddress.h"
#include "text/qmStringUtils.h"

namespace qm {

namespace {

// Appended to every pass and fail reason, since only DKIM is weighed.
constexpr std::string_view cNoSpf = "; SPF not evaluated";

// Strips only spaces and tabs from both ends; an all-blank text gives an empty view.
std::string_view TrimWsp(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Any word that SameText does not match to one of the three, the empty word included, gives
// nullopt, which the caller reads as an invalid p= or sp=.
std::optional<TqmDmarcPolicy> PolicyOf(std::string_view word) {
  if (SameText(word, "none")) return TqmDmarcPolicy::dpNone;
  if (SameText(word, "quarantine")) return TqmDmarcPolicy::dpQuarantine;
  if (SameText(word, "reject")) return TqmDmarcPolicy::dpReject;
  return std::nullopt;
}

// dmarc-uri (RFC 7489, 6.4): a URI with a scheme, "!" and a size may follow.
bool HasReportAddress(std::string_view value) {
  // A piece counts when it has a colon that is neither its first nor its last character: "mailto:"
  // alone and ":x" do not count. One such piece is enough.
  for (const std::string& piece : SplitQuoted(value, ',', false)) {
    const std::string_view uri = TrimWsp(piece);
    const size_t colon = uri.find(':');
    if (colon != std::string_view::npos && colon > 0 && colon + 1 < uri.size()) return true;
  }
  return false;
}

struct TqmTag {
  std::string_view name;
  std::string_view value;
};

// tag-spec = tag-name *WSP "=" *WSP tag-value; pieces without "=" are
// syntax errors, which the record's own rules ignore.
std::optional<TqmTag> SplitTag(std::string_view piece) {
  // Splits at the first "=", so a value may itself hold "="; a piece such as "p" with no "=" gives
  // nullopt and is skipped by the caller.
  const size_t equals = piece.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return TqmTag{TrimWsp(piece.substr(0, equals)), TrimWsp(piece.substr(equals + 1))};
}

// Trims, drops one trailing dot and lowers the case, so "Example.COM." and "example.com" compare
// equal.
std::string NormalName(std::string_view domain) {
  domain = TrimView(domain);
  if (domain.ends_with('.')) domain.remove_suffix(1);
  return LowerCase(domain);
}

struct TqmAuthorDomain {
  std::string domain;
  // Why there is no single author domain; empty when there is one.
  std::string problem;
};

// Exactly one From field with exactly one address. RFC 7489, 6.6.1 leaves a
// receiver free to check each of several authors; several are a permerror
// here, as a message that names its author ambiguously.
TqmAuthorDomain AuthorDomain(TqmDkimHeaderFieldList& list) {
  // GetNextFieldIndex keeps its place between calls, so without this reset an earlier reader of
  // From could make the first From look absent.
  list.ResetFieldIndexes();
  const int index = list.GetNextFieldIndex("From");
  if (index < 0) return {{}, "the message has no From field"};
  // A second call that still finds a From means the header holds more than one.
  if (list.GetNextFieldIndex("From") >= 0) return {{}, "the message has several From fields"};
  int count = 0;
  std::string address;
  for (const std::string& piece : SplitQuoted(list.GetFieldValue(index), ',', true, "\"(", "\")")) {
    // Blank pieces, such as the one after a trailing comma, are not counted as authors.
    if (TrimView(piece).empty()) continue;
    ++count;
    address = TqmEmailAddressItem::ExtractAddress(piece);
  }
  if (count > 1) return {{}, "the From field names several authors"};
  // The domain is what follows the last "@"; an address without "@", or with nothing after it,
  // gives an empty domain and so a permerror.
  const size_t at = address.rfind('@');
  const std::string domain = at == std::string::npos
                                 ? std::string()
                                 : NormalName(std::string_view(address).substr(at + 1));
  if (domain.empty()) return {{}, "the From field has no address with a domain"};
  return {domain, {}};
}

// The policy records published at name (6.6.3, steps 1-2 and 4): records
// that do not start with the version are not policy records.
struct TqmRecordSet {
  // How many answers began with v=DMARC1: only 0 moves the search on to the organizational domain,
  // and only 1 can yield a record.
  int versioned = 0;
  // The record read, when there is exactly one and it is valid.
  std::optional<TqmDmarcRecord> record;
};

TqmRecordSet RecordsAt(const std::string& name, const TqmTxtLookup& lookup) {
  TqmRecordSet set;
  for (const std::string& text : lookup(name)) {
    // The version is checked on the first ";" piece only, so "v=DMARC1; p=none" counts while
    // "p=none; v=DMARC1" is skipped as no policy record.
    const std::optional<TqmTag> first = SplitTag(std::string_view(text).substr(0, text.find(';')));
    if (!first || first->name != "v" || first->value != "DMARC1") continue;
    ++set.versioned;
    // Each versioned answer is parsed; the reset below discards the parse unless exactly one
    // answer was versioned.
    set.record = ParseDmarcRecord(text);
  }
  if (set.versioned != 1) set.record.reset();
  return set;
}

// The result for one author domain.
TqmDmarcResult EvaluateDomain(const std::string& domain, const std::vector<TqmDkimResult>& dkim,
                              const TqmTxtLookup& lookup) {
  TqmDmarcResult result;
  result.Domain = domain;

  TqmRecordSet set;
  std::string name;
  // Every step that may raise sits inside the try: a failed lookup at either name ends the
  // evaluation as temperror, and name tells which lookup was made last.
  try {
    name = "_dmarc." + result.Domain;
    set = RecordsAt(name, lookup);
    result.RecordDomain = result.Domain;
    // Only a name without any policy record sends the search on to the
    // organizational domain; several records or an invalid one end it there
    // (6.6.3, steps 3, 5 and 6).
    const std::string organization = OrganizationalDomain(result.Domain);
    // When the From domain's own name has no versioned record and its organizational domain
    // differs, that domain is searched next and becomes RecordDomain, even when it too holds
    // nothing.
    if (set.versioned == 0 && !organization.empty() && organization != result.Domain) {
      name = "_dmarc." + organization;
      set = RecordsAt(name, lookup);
      result.RecordDomain = organization;
    }
  } catch (const std::exception& error) {
    result.Result = TqmAuthResult::arTempError;
    result.RecordDomain.clear();
    result.Reason = "the lookup of the policy record " + name + " failed: " + error.what();
    return result;
  }
  // Without a single valid record the Result keeps its default, none, and RecordDomain is cleared.
  if (!set.record) {
    result.Reason = set.versioned == 0  ? "no DMARC record for " + result.Domain
                    : set.versioned > 1 ? "several DMARC records at " + name
                                        : "the DMARC record at " + name + " is not valid";
    result.RecordDomain.clear();
    return result;
  }
  const TqmDmarcRecord& record = *set.record;

  // Mail from a domain below the one that published the record takes sp= when sp= was set, else
  // p=.
  const bool subdomain = result.RecordDomain != result.Domain;
  result.Policy = DmarcPolicyWord(subdomain && record.SubdomainPolicy ? *record.SubdomainPolicy
                                                                      : record.Policy);
  result.Alignment = AlignmentWord(record.DkimAlignment);
  result.Percent = record.Percent;
  // The first passing signature that aligns wins. A strict match always counts, and a relaxed
  // match counts only under adkim=r; under adkim=s a signature that aligns only relaxed is passed
  // over.
  for (const TqmDkimResult& signature : dkim) {
    if (signature.Result != TqmAuthResult::arPass) continue;
    const TqmDkimAlignment alignment = DkimAlignment(signature.Domain, result.Domain);
    if (alignment == TqmDkimAlignment::dalStrict ||
        (alignment == TqmDkimAlignment::dalRelaxed &&
         record.DkimAlignment == TqmDkimAlignment::dalRelaxed)) {
      result.Result = TqmAuthResult::arPass;
      result.Reason = "the DKIM signature of " + NormalName(signature.Domain) + " aligns (" +
                      AlignmentWord(alignment) + ")" + std::string(cNoSpf);
      return result;
    }
  }
  // Reached when no signature aligns, including when dkim is empty; Policy, Alignment and Percent
  // stay filled.
  result.Result = TqmAuthResult::arFail;
  result.Reason = "no verified DKIM signature aligns with " + result.Domain +
                  " (adkim=" + (record.DkimAlignment == TqmDkimAlignment::dalStrict ? "s" : "r") +
                  ")" + std::string(cNoSpf) + ", so this is a DKIM-only result";
  return result;
}

}  // namespace

const char* DmarcPolicyWord(TqmDmarcPolicy policy) {
  switch (policy) {
    case TqmDmarcPolicy::dpNone:
      return "none";
    case TqmDmarcPolicy::dpQuarantine:
      return "quarantine";
    case TqmDmarcPolicy::dpReject:
      return "reject";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::optional<TqmDmarcRecord> ParseDmarcRecord(std::string_view text) {
  std::vector<std::string_view> pieces;
  // Splits at every ";" and keeps empty pieces. The loop runs at least once, so front() below
  // always has a piece, even for an empty text; a trailing ";" adds an empty piece that SplitTag
  // skips.
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find(';', start), text.size());
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // dmarc-version = "v" *WSP "=" *WSP %x44 %x4d %x41 %x52 %x43 %x31: the
  // value is case-sensitive, and the tag comes first.
  const std::optional<TqmTag> version = SplitTag(pieces.front());
  if (!version || version->name != "v" || version->value != "DMARC1") return std::nullopt;

  TqmDmarcRecord record;
  // policyValid starts false, so a record without p= needs the fallback below; subdomainValid
  // starts true, since sp= is optional. A repeated p=, sp= or rua= is judged by its last
  // occurrence.
  bool policyValid = false;
  bool subdomainValid = true;
  bool reportAddress = false;
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::optional<TqmTag> tag = SplitTag(pieces[i]);
    if (!tag) continue;
    if (SameText(tag->name, "p")) {
      const auto policy = PolicyOf(tag->value);
      policyValid = policy.has_value();
      if (policy) record.Policy = *policy;
    } else if (SameText(tag->name, "sp")) {
      record.SubdomainPolicy = PolicyOf(tag->value);
      subdomainValid = record.SubdomainPolicy.has_value();
    } else if (SameText(tag->name, "adkim")) {
      // Anything but s or r keeps the default (6.3: errors give defaults).
      if (SameText(tag->value, "s")) record.DkimAlignment = TqmDkimAlignment::dalStrict;
      if (SameText(tag->value, "r")) record.DkimAlignment = TqmDkimAlignment::dalRelaxed;
    } else if (SameText(tag->name, "pct")) {
      int percent = -1;
      // pct= must be a whole decimal number from 0 to 100 filling the whole value: "50" sets 50,
      // while "50%", "-1" or "101" leave the default 100.
      const auto [end, error] =
          std::from_chars(tag->value.data(), tag->value.data() + tag->value.size(), percent);
      if (error == std::errc() && end == tag->value.data() + tag->value.size() && percent >= 0 &&
          percent <= 100) {
        record.Percent = percent;
      }
    } else if (SameText(tag->name, "rua")) {
      reportAddress = HasReportAddress(tag->value);
    }
  }
  // A record whose p= is missing or invalid, or whose sp= is invalid, survives only when rua=
  // names a report address. It then reads as p=none without sp=, keeping adkim= and pct=:
  // "v=DMARC1; p=bogus; adkim=s" gives nullopt, while the same with such a rua= gives p=none under
  // adkim=s.
  if (policyValid && subdomainValid) return record;
  if (!reportAddress) return std::nullopt;
  TqmDmarcRecord fallback;
  fallback.DkimAlignment = record.DkimAlignment;
  fallback.Percent = record.Percent;
  return fallback;
}

TqmDmarcResult EvaluateDmarc(const TqmMessageSource& source, const std::vector<TqmDkimResult>& dkim,
                             const TqmTxtLookup& lookup) {
  // A fresh header list, so this call shares no field-index place with any other reader.
  TqmDkimHeaderFieldList list;
  list.Parse(0, source);
  return EvaluateDmarc(list, dkim, lookup);
}

TqmDmarcResult EvaluateDmarc(TqmMessageCheck& check, const std::vector<TqmDkimResult>& dkim) {
  // The lambda holds check by reference and is used only during this call.
  return EvaluateDmarc(check.Header(), dkim,
                       [&check](const std::string& name) { return check.LookUpTxtRecords(name); });
}

TqmDmarcResult EvaluateDmarc(TqmDkimHeaderFieldList& header, const std::vector<TqmDkimResult>& dkim,
                             const TqmTxtLookup& lookup) {
  const TqmAuthorDomain author = AuthorDomain(header);
  if (!author.problem.empty()) {
    TqmDmarcResult result;
    result.Result = TqmAuthResult::arPermError;
    result.Reason = author.problem;
    return result;
  }
  return EvaluateDomain(author.domain, dkim, lookup);
}

}  // namespace qm
