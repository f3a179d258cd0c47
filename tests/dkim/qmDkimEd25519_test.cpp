// ed25519-sha256 signatures (RFC 8463): the RFC's own example, key type
// checks, and our signer.

#include <gtest/gtest.h>

#include <map>

#include "crypto/qmCryptUtils.h"
#include "dkim/qmDkim.h"
#include "text/qmEncoder.h"

namespace qm {
namespace {

// RFC 8463, appendix A.
const char* const kSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
// Served for selector "brisbane", the ed25519 signature's selector; kRsaRecord is served for
// "test", the RSA signature's selector.
const char* const kEd25519Record =
    "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const char* const kRsaRecord =
    "v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDkHlOQoBTzWRiGs5V6NpP3idY6Wk08a5qhdR6"
    "wy5bdOKb2jLQiY/J16JYi0Qvx/byYzCNb3W91y3FutACDfzwQ/BC/e/8uBsCR+yz1Lxj+PL6lHvqMKrM3rG4hstT5Qjv"
    "HO9PzoxZyVYLzBfO2EeC3Ip3G+2kryOTIKT+l/K4w3QIDAQAB";

TqmStrings Rfc8463Message() {
  return {"DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed;",
          " d=football.example.com; i=@football.example.com;",
          " q=dns/txt; s=brisbane; t=1528637909; h=from : to :",
          " subject : date : message-id : from : subject : date;",
          " bh=2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=;",
          " b=/gCrinpcQOoIfuHNQIbq4pgh9kyIK3AQUdt9OdqQehSwhEIug4D11Bus",
          " Fa3bT3FY5OsU7ZbnKELq+eXdp1Q1Dw==",
          "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;",
          " d=football.example.com; i=@football.example.com;",
          " q=dns/txt; s=test; t=1528637909; h=from : to : subject :",
          " date : message-id : from : subject : date;",
          " bh=2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=;",
          " b=F45dVWDfMbQDGHJFlXUNB2HKfbCeLRyhDXgFpEL8GwpsRe0IeIixNTe3",
          " DhCVlUrSjV4BwcVcOF6+FF3Zo9Rpo1tFOeS9mPYQTnGdaSGsgeefOsk2Jz",
          " dA+L10TeYt9BgDfQNZtKdN1WO//KgIqXP7OdEFE4LjFYNcUxZQ4FADY+8=",
          "From: Joe SixPack <joe@football.example.com>",
          "To: Suzie Q <suzie@shopping.example.net>",
          "Subject: Is dinner ready?",
          "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)",
          "Message-ID: <20030712040037.46341.5F8J@football.example.com>",
          "",
          "Hi.",
          "",
          "We lost the game.  Are you hungry yet?",
          "",
          "Joe."};
}

// Key records from a table instead of DNS, by selector.
class TableDkim : public TqmDkim {
 public:
  // Maps a selector to the TXT strings returned for it; tests overwrite entries to present other
  // records.
  std::map<std::string, TqmStrings> records{{"brisbane", {kEd25519Record}}, {"test", {kRsaRecord}}};

 protected:
  // Replaces the DNS query. Each record for the signature's selector is parsed into a new key.
  // operator[] on an unknown selector inserts an empty list, so no key is added.
  void QueryDnsKeys(const TqmDkimSignature& signature, TqmDkimKeyList& keys) override {
    for (const std::string& record : records[signature.Selector()])
      keys.Add(std::make_unique<TqmDkimKey>()).Parse(record);
  }
};

// Copies status, code and text out of each signature so that they can be compared after the next
// Verify.
struct TqmOutcome {
  TqmDkimSignatureStatus status;
  int code;
  std::string text;
};

// Verifies every signature rather than raising at the first failure. Outcomes follow the
// signatures' order, so index 0 is the ed25519 signature and index 1 the RSA one.
std::vector<TqmOutcome> VerifyAll(TableDkim& dkim, const TqmStrings& lines) {
  dkim.SetVerifyMode(TqmDkimVerifyMode::dvmVerifyAll);
  dkim.Verify(lines);
  std::vector<TqmOutcome> outcomes;
  for (int i = 0; i < dkim.Signatures().Count(); ++i) {
    const auto& status = dkim.Signatures().Items(i).VerifyStatus();
    outcomes.push_back({status.Status(), status.ErrorCode(), status.ErrorText()});
  }
  return outcomes;
}

bool Verified(const TqmOutcome& outcome) {
  return outcome.status == TqmDkimSignatureStatus::dvsVerified;
}

// The second run on the same object yields two outcomes, not four, so Verify replaces the previous
// signature list.
TEST(DkimEd25519, Rfc8463ExampleVerifiesBothSignatures) {
  TableDkim dkim;
  EXPECT_NO_THROW(
      dkim.Verify(Rfc8463Message()));  // the default mode: the first failure would raise
  ASSERT_EQ(dkim.Signatures().Count(), 2);
  EXPECT_EQ(dkim.Signatures().Items(0).SignatureAlgorithm(), "ed25519-sha256");
  const auto outcomes = VerifyAll(dkim, Rfc8463Message());
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(Verified(outcomes[0]));
  EXPECT_TRUE(Verified(outcomes[1]));
}

// A changed body line breaks the body hash (-13). A changed signed field or b= octet leaves the
// body hash intact and fails the signature check itself. For those cases, code 1 only selects a
// check of the text, not of the code.
TEST(DkimEd25519, ChangesToTheExampleFail) {
  struct Case {
    const char* name;
    std::function<void(TqmStrings&)> change;
    int code;  // of the ed25519 signature; 1 for a signature mismatch
  } cases[] = {
      {"body", [](TqmStrings& m) { m.back() = "Jim."; }, -13},
      {"subject", [](TqmStrings& m) { m[17] = "Subject: Is dinner ready?!"; }, 1},
      {"b= octet", [](TqmStrings& m) { m[5][4] = 'h'; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmStrings message = Rfc8463Message();
    c.change(message);
    TableDkim dkim;
    const auto outcomes = VerifyAll(dkim, message);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].status, TqmDkimSignatureStatus::dvsFailed);
    if (c.code == 1) {
      EXPECT_EQ(outcomes[0].text, kCryptInvalidSignatureText);
    } else {
      EXPECT_EQ(outcomes[0].code, c.code);
    }
  }
}

// k= must name the key type of a=; a record of the other type is a wrong
// key (-19), and the next record is tried.
TEST(DkimEd25519, KeyTypeMustMatchTheAlgorithm) {
  const std::string rsaAsEd = std::string(kRsaRecord).replace(10, 3, "ed25519");
  const std::string edAsRsa = std::string(kEd25519Record).replace(10, 7, "rsa");
  const std::string edWithoutK = "v=DKIM1; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  // Each case sets records for both selectors. A record of the other key type gives -19, and the
  // next record is tried, so a right record after a wrong one still verifies. An ed25519 record
  // without k= or with k=ED25519 fails.
  struct Case {
    const char* name;
    TqmStrings ed25519Records;
    TqmStrings rsaRecords;
    bool ed25519Verifies;
    bool rsaVerifies;
  } cases[] = {
      {"ed25519 key as k=rsa", {edAsRsa}, {kRsaRecord}, false, true},
      {"ed25519 key without k=", {edWithoutK}, {kRsaRecord}, false, true},
      {"RSA key as k=ed25519", {kEd25519Record}, {rsaAsEd}, true, false},
      {"ed25519 record before the RSA one",
       {kEd25519Record},
       {kEd25519Record, kRsaRecord},
       true,
       true},
      {"wrong type after the right one", {kEd25519Record, kRsaRecord}, {kRsaRecord}, true, true},
      {"k=ED25519 (letter case counts)",
       {"k=ED25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="},
       {kRsaRecord},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableDkim dkim;
    dkim.records = {{"brisbane", c.ed25519Records}, {"test", c.rsaRecords}};
    const auto outcomes = VerifyAll(dkim, Rfc8463Message());
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(Verified(outcomes[0]), c.ed25519Verifies);
    EXPECT_EQ(Verified(outcomes[1]), c.rsaVerifies);
    if (!c.ed25519Verifies) {
      EXPECT_EQ(outcomes[0].code, -19);
    }
    if (!c.rsaVerifies) {
      EXPECT_EQ(outcomes[1].code, -19);
    }
  }
}

// The p= values are too short, cut off before the end of the valid key, and not base64; each fails
// only the ed25519 signature while RSA still verifies.
TEST(DkimEd25519, MalformedKeyRecordFailsOnlyItsSignature) {
  for (const char* p : {"AAAA", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR", "!!"}) {
    SCOPED_TRACE(p);
    TableDkim dkim;
    dkim.records["brisbane"] = {std::string("k=ed25519; p=") + p};
    const auto outcomes = VerifyAll(dkim, Rfc8463Message());
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].status, TqmDkimSignatureStatus::dvsFailed);
    EXPECT_TRUE(Verified(outcomes[1]));
  }
}

// For each canonicalization the RFC seed is the signer's raw private key, and domain and selector
// match the "brisbane" record. Sign inserts the signature into message itself, which TableDkim
// must then find as the only one. The event verifier receives the raw public key derived from the
// same seed.
TEST(DkimEd25519, OurSignaturesVerify) {
  for (const char* canonicalization : {"relaxed/relaxed", "simple/simple", "relaxed/simple"}) {
    SCOPED_TRACE(canonicalization);
    TqmDkim signer;
    signer.SetSignatureAlgorithm("ed25519-sha256");
    signer.Ed25519PrivateKey().SetRawPrivateKey(
        TqmEncoder::DecodeBytes(kSeed, TqmEncodeMethod::cmBase64));
    signer.SetDomain("football.example.com");
    signer.SetSelector("brisbane");
    signer.SetCanonicalization(canonicalization);
    signer.SetSignedHeaderFields({"From", "To", "Subject", "Date", "Message-ID"});
    TqmStrings message = Rfc8463Message();
    // Leaves the five fields, the empty line and the body, so that the new signature is the only
    // one.
    message.erase(message.begin(), message.begin() + 15);  // the RFC's signatures
    signer.Sign(message);
    EXPECT_EQ(signer.Signatures().Items(0).SignatureAlgorithm(), "ed25519-sha256");

    TableDkim dkim;
    EXPECT_NO_THROW(dkim.Verify(message));
    ASSERT_EQ(dkim.Signatures().Count(), 1);
    EXPECT_EQ(dkim.Signatures().Items(0).VerifyStatus().Status(),
              TqmDkimSignatureStatus::dvsVerified);

    // A key handed over by the event is raw octets of the signature's type.
    TqmDkim fromEvent;
    fromEvent.OnGetPublicKey = [](TqmDkim&, TqmDkimSignature&, TqmByteArray& key) {
      TqmEd25519Key ed;
      ed.SetRawPrivateKey(TqmEncoder::DecodeBytes(kSeed, TqmEncodeMethod::cmBase64));
      key = ed.GetRawPublicKey();
    };
    EXPECT_NO_THROW(fromEvent.Verify(message));
  }
}

// Signing without a private key throws EqmCryptError -4, and the message still has its three
// lines, so no field was inserted before the failure.
TEST(DkimEd25519, SigningWithoutAKeyRaisesKeyRequired) {
  TqmDkim signer;
  signer.SetSignatureAlgorithm("ed25519-sha256");
  signer.SetDomain("example.org");
  signer.SetSelector("sel");
  TqmStrings message = {"From: a@example.org", "", "x"};
  try {
    signer.Sign(message);
    ADD_FAILURE() << "signed without a key";
  } catch (const EqmCryptError& e) {
    EXPECT_EQ(e.ErrorCode(), -4);
  }
  EXPECT_EQ(message.size(), 3u);
}

}  // namespace
}  // namespace qm
