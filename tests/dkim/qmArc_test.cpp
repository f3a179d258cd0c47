// ARC without DNS: keys handed to the verifier through OnGetPublicKey, and
// our own seals.

#include "dkim/qmArc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dkim/qmDkim.h"

namespace qm {
namespace {

std::unique_ptr<TqmRsaKey> MakeKey() {
  auto key = TqmDkimConfig().CreateRsaKey();
  key->Init();
  key->SetKeyLength(1024);
  key->GenerateKey();
  return key;
}

const TqmRsaKey& Key() {
  static const auto key = MakeKey();
  return *key;
}

TqmStrings Message() {
  return {"From: Ann <ann@example.org>",
          "To: bob@example.net",
          "Subject: hello",
          "Date: Mon, 6 May 2024 09:59:00 +0000",
          "",
          "Hello Bob,",
          ""};
}

// A verifier that asks no name server: every key is Key().
void HandOverKey(TqmDkim& dkim) {
  dkim.OnGetPublicKey = [](TqmDkim&, TqmDkimSignature&, TqmByteArray& key) {
    key = Key().GetPublicKeyInfo();
  };
}

void SealAs(TqmStrings& lines, const std::string& domain, TqmAuthResult chain,
            const std::string& algorithm = "rsa-sha256") {
  TqmDkim hop;
  hop.PrivateKey().SetRsaPrivateKey(Key().GetRsaPrivateKey());
  hop.SetDomain(domain);
  hop.SetSelector("arc");
  hop.SetCanonicalization("relaxed/relaxed");
  hop.SetSignatureAlgorithm(algorithm);
  TqmArcSigner(hop).Seal(lines, "mx." + domain, "dkim=pass", chain);
}

TEST(ArcWithHandedKeys, OurTwoHopChainPassesAndABodyChangeIsFound) {
  TqmStrings lines = Message();
  SealAs(lines, "one.test", TqmAuthResult::arNone);
  SealAs(lines, "two.test", TqmAuthResult::arPass);
  TqmDkim dkim;
  HandOverKey(dkim);

  TqmArcResult result = TqmArcVerifier(dkim).Validate(TqmMessageSource(lines));
  EXPECT_EQ(result.Result, TqmAuthResult::arPass) << result.Reason;
  ASSERT_EQ(result.Chain.size(), 2u);
  EXPECT_EQ(result.Chain[1].Domain, "two.test");

  lines[lines.size() - 2] = "Hello Eve,";
  result = TqmArcVerifier(dkim).Validate(TqmMessageSource(lines));
  EXPECT_EQ(result.Result, TqmAuthResult::arFail);
  EXPECT_EQ(result.FailedInstance, 2);
}

// Puts replacement where tag (a tag's "name=") starts in the field-th ARC
// field from the top.
void ReplaceTag(TqmStrings& lines, int field, const std::string& tag,
                const std::string& replacement) {
  int seen = -1;
  for (std::string& line : lines) {
    if (line.starts_with("ARC-")) ++seen;
    if (seen != field) continue;
    for (size_t at = line.find(tag); at != std::string::npos; at = line.find(tag, at + 1)) {
      if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t' || line[at - 1] == ';') {
        line.replace(at, tag.size(), replacement);
        return;
      }
    }
  }
  FAIL() << "no " << tag << " in ARC field " << field;
}

// rsa-sha1 verifies in DKIM, but an ARC set may not use it: the signer
// refuses to seal with it and the verifier names ARC, not DKIM-Signature,
// in what it reports.
TEST(ArcWithHandedKeys, AlgorithmsAndTextsAreArcsOwn) {
  TqmStrings lines = Message();
  try {
    SealAs(lines, "one.test", TqmAuthResult::arNone, "rsa-sha1");
    FAIL() << "sealed with rsa-sha1";
  } catch (const EqmDkimError& error) {
    EXPECT_EQ(error.ErrorCode(), kDkimParameterError);
  }
  EXPECT_EQ(lines, Message());

  SealAs(lines, "one.test", TqmAuthResult::arNone);
  TqmDkim dkim;
  HandOverKey(dkim);
  struct Case {
    const char* name;
    int field;  // among the ARC fields from the top: 0 the seal, 1 the message signature
    std::string tag, replacement;
    std::string reason;
  } cases[] = {
      {"a=rsa-sha1 in the seal", 0,
       "a=", "a=rsa-sha1;x=", "ARC-Seal 1: The algorithm rsa-sha1 is not allowed in an ARC set"},
      {"b= that is no Base64", 1, "b=", "b=*",
       "ARC-Message-Signature 1: The ARC field is malformed: b= is not Base64"},
      {"no d=", 1, "d=", "x=",
       "ARC-Message-Signature 1: The ARC field is malformed: a required tag is missing"},
      {"an empty tag", 1,
       "d=", ";d=", "ARC-Message-Signature 1: The ARC field is malformed: its tag list is broken"},
      {"a name that is no name", 0,
       "d=", "_=x; d=", "ARC-Seal 1: The ARC field is malformed: its tag list is broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmStrings changed = lines;
    ReplaceTag(changed, c.field, c.tag, c.replacement);
    const TqmArcResult result = TqmArcVerifier(dkim).Validate(TqmMessageSource(changed));
    EXPECT_EQ(result.Result, TqmAuthResult::arFail);
    EXPECT_EQ(result.Reason, c.reason);
  }
}

}  // namespace
}  // namespace qm
