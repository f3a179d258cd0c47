#include "dkim/qmDmarc.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace qm {
namespace {

TEST(DmarcRecord, Syntax) {
  struct Case {
    const char* text;
    bool valid;
    TqmDmarcPolicy policy = TqmDmarcPolicy::dpNone;
    const char* subdomain = "";  // "" for no sp=
    TqmDkimAlignment alignment = TqmDkimAlignment::dalRelaxed;
    int percent = 100;
  } cases[] = {
      {"v=DMARC1; p=reject", true, TqmDmarcPolicy::dpReject},
      {"v=DMARC1;p=quarantine;sp=none;adkim=s;pct=20", true, TqmDmarcPolicy::dpQuarantine, "none",
       TqmDkimAlignment::dalStrict, 20},
      {"v = DMARC1 ;\tp = Reject ; ", true, TqmDmarcPolicy::dpReject},
      // Errors in the other tags fall back to their defaults.
      {"v=DMARC1; p=none; adkim=x; pct=101; fo=9; bogus", true},
      {"v=DMARC1; p=none; pct=-1", true},
      // The version comes first and is case-sensitive.
      {"p=reject; v=DMARC1", false},
      {"v=dmarc1; p=reject", false},
      {"v=DMARC2; p=reject", false},
      {"", false},
      // Without a valid p= (or with a bad sp=) the record is none, unless it
      // names a report address: then it reads as p=none.
      {"v=DMARC1", false},
      {"v=DMARC1; p=block", false},
      {"v=DMARC1; p=reject; sp=maybe", false},
      {"v=DMARC1; p=block; rua=mailto:reports@example.org", true},
      {"v=DMARC1; rua=mailto:a@example.org; adkim=s", true, TqmDmarcPolicy::dpNone, "",
       TqmDkimAlignment::dalStrict},
      {"v=DMARC1; rua=nothing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto record = ParseDmarcRecord(c.text);
    ASSERT_EQ(record.has_value(), c.valid);
    if (!record) continue;
    EXPECT_EQ(record->Policy, c.policy);
    EXPECT_EQ(record->SubdomainPolicy ? DmarcPolicyWord(*record->SubdomainPolicy) : "",
              std::string(c.subdomain));
    EXPECT_EQ(record->DkimAlignment, c.alignment);
    EXPECT_EQ(record->Percent, c.percent);
  }
}

TqmDkimResult Signature(TqmAuthResult result, const char* domain) {
  TqmDkimResult signature;
  signature.Result = result;
  signature.Domain = domain;
  return signature;
}

TqmStrings Message(const char* from) { return {std::string("From: ") + from, "Subject: x", ""}; }

struct Zone {
  std::map<std::string, std::vector<std::string>> records;
  std::vector<std::string> asked;
  TqmTxtLookup Lookup() {
    return [this](const std::string& name) {
      asked.push_back(name);
      if (name == "_dmarc.broken.example") throw std::runtime_error("SERVFAIL");
      const auto found = records.find(name);
      return found == records.end() ? std::vector<std::string>() : found->second;
    };
  }
};

TEST(Dmarc, ResultsByAlignmentAndPolicy) {
  Zone zone;
  zone.records["_dmarc.example.com"] = {"v=DMARC1; p=reject; sp=quarantine"};
  zone.records["_dmarc.strict.example"] = {"v=DMARC1; p=quarantine; adkim=s"};
  zone.records["_dmarc.two.example"] = {"v=DMARC1; p=reject", "v=DMARC1; p=none"};
  zone.records["_dmarc.other.example"] = {"v=spf1 -all", "v=DMARC1; p=none"};
  zone.records["_dmarc.bad.example.com"] = {"v=DMARC1; p=bogus"};
  zone.records["_dmarc.twice.example.com"] = {"v=DMARC1; p=none", "v=DMARC1; p=none"};
  zone.records["_dmarc.spf.example.com"] = {"v=spf1 -all"};
  struct Case {
    const char* from;
    std::vector<TqmDkimResult> dkim;
    const char* result;
    const char* policy;
    const char* recordDomain;
  } cases[] = {
      {"a@example.com",
       {Signature(TqmAuthResult::arPass, "example.com")},
       "pass",
       "reject",
       "example.com"},
      // A subdomain reads its organizational domain's record, and its sp=.
      {"a@mail.example.com",
       {Signature(TqmAuthResult::arPass, "example.com")},
       "pass",
       "quarantine",
       "example.com"},
      {"a@mail.example.com",
       {Signature(TqmAuthResult::arFail, "mail.example.com")},
       "fail",
       "quarantine",
       "example.com"},
      // Only a verified signature of an aligned domain counts.
      {"a@example.com",
       {Signature(TqmAuthResult::arPass, "lookalike.example"),
        Signature(TqmAuthResult::arTempError, "example.com")},
       "fail",
       "reject",
       "example.com"},
      {"a@strict.example",
       {Signature(TqmAuthResult::arPass, "sub.strict.example")},
       "fail",
       "quarantine",
       "strict.example"},
      {"a@strict.example",
       {Signature(TqmAuthResult::arPass, "Strict.Example.")},
       "pass",
       "quarantine",
       "strict.example"},
      // No record, two records, or a lookup that failed.
      {"a@nowhere.example", {Signature(TqmAuthResult::arPass, "nowhere.example")}, "none", "", ""},
      {"a@two.example", {}, "none", "", ""},
      {"a@other.example", {}, "fail", "none", "other.example"},
      {"a@broken.example", {}, "temperror", "", ""},
      // A subdomain's own record, invalid or twice, ends the search there:
      // only a name without any policy record sends it on to the
      // organizational domain.
      {"a@bad.example.com", {}, "none", "", ""},
      {"a@twice.example.com", {}, "none", "", ""},
      {"a@spf.example.com", {}, "fail", "quarantine", "example.com"},
      // Several authors: no single author domain.
      {"a@example.com, b@example.com", {}, "permerror", "", ""},
      {"a@example.com, b@strict.example",
       {Signature(TqmAuthResult::arPass, "example.com")},
       "permerror",
       "",
       ""},
      // No author domain to check.
      {"undisclosed", {}, "permerror", "", ""},
      {"a@example.com, undisclosed", {}, "permerror", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const TqmDmarcResult result =
        EvaluateDmarc(TqmMessageSource(Message(c.from)), c.dkim, zone.Lookup());
    EXPECT_STREQ(AuthResultWord(result.Result), c.result) << result.Reason;
    EXPECT_EQ(result.Policy, c.policy);
    EXPECT_EQ(result.RecordDomain, c.recordDomain);
    if (result.Result == TqmAuthResult::arPass || result.Result == TqmAuthResult::arFail) {
      EXPECT_NE(result.Reason.find("SPF not evaluated"), std::string::npos) << result.Reason;
    }
  }
}

TEST(Dmarc, SeveralFromFieldsAndLookupOrder) {
  Zone zone;
  const TqmStrings twoFields = {"From: a@example.com", "From: b@example.com", ""};
  EXPECT_EQ(EvaluateDmarc(TqmMessageSource(twoFields), {}, zone.Lookup()).Result,
            TqmAuthResult::arPermError);
  EXPECT_TRUE(zone.asked.empty());

  // The author's own name first, then the organizational domain, no further.
  EvaluateDmarc(TqmMessageSource(Message("\"A, B\" <a@x.y.example.co.uk>")), {}, zone.Lookup());
  EXPECT_EQ(zone.asked,
            (std::vector<std::string>{"_dmarc.x.y.example.co.uk", "_dmarc.example.co.uk"}));
}

}  // namespace
}  // namespace qm
