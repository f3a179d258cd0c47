// The DKIM result words, alignment and weak flags in the shared message
// result, and dkimcheck verify --json.

#include <gtest/gtest.h>

#include <sstream>

#include "cli/qmDkimCheckCli.h"
#include "core/qmCheckResult.h"
#include "core/qmResultJson.h"
#include "dkim/qmDkimSignature.h"
#include "support/qmTestSupport.h"

namespace qm {
namespace {

// Three header lines carry a DKIM-Signature each. The first and third sign for example.org, the
// parent of the From address's domain mail.example.org. The second signs for an unrelated domain,
// so the results below differ in alignment with From.
TqmStrings ThreeSignatures() {
  return {"DKIM-Signature: v=1; a=rsa-sha1; d=example.org; s=one; h=From; bh=AA==; b=AAAA",
          "DKIM-Signature: v=1; a=rsa-sha256; d=look-alike.test; s=two; h=From; bh=AA==; b=BB",
          "DKIM-Signature: v=1; a=ed25519-sha256; d=example.org; s=three; h=From; bh=AA==; b=C",
          "From: Ann <ann@mail.example.org>",
          "",
          "body"};
}

// Two examined signatures (both passed), the third not reached.
TqmMessageResult ResultOf(const TqmStrings& lines, TqmDkimSignatureList& signatures) {
  // Only the first two lines become list entries. substr(16) drops the 16-character
  // "DKIM-Signature: " prefix, so Parse sees just the tag list.
  for (int i = 0; i < 2; ++i) {
    TqmDkimSignature& signature = signatures.Add(std::make_unique<TqmDkimSignature>());
    signature.Parse(lines[i].substr(16));
    // Each entry is marked verified directly, without any key lookup, so both read as pass.
    signature.VerifyStatus().SetVerified();
  }
  TqmMessageResult result;
  result.Signatures = SignatureResults(signatures, "");
  // The assertions below expect three results although the list holds two entries. The third
  // signature is therefore filled in from the raw header lines, with its domain and algorithm but
  // no verification.
  AddDkimResults(result, lines, signatures, "mx.example.net");
  return result;
}

TEST(CheckResultDkim, WordsAlignmentAndWeakFlags) {
  const TqmStrings lines = ThreeSignatures();
  TqmDkimSignatureList signatures;
  const TqmMessageResult result = ResultOf(lines, signatures);
  // The From domain keeps the full host part of the address, subdomain included, rather than being
  // cut to example.org.
  EXPECT_EQ(result.FromDomain, "mail.example.org");
  ASSERT_EQ(result.Signatures.size(), 3u);

  const TqmSignatureResult& sha1 = result.Signatures[0];
  EXPECT_EQ(sha1.AuthResult, TqmAuthResult::arPass);
  EXPECT_EQ(sha1.Alignment, TqmDkimAlignment::dalRelaxed);
  EXPECT_TRUE(sha1.WeakAlgorithm);
  // Detail parts are joined with "; ": the result word, the alignment, then the weak-algorithm
  // note naming a=.
  EXPECT_EQ(SignatureDetail(sha1), "pass; aligned with From (relaxed); weak algorithm rsa-sha1");

  const TqmSignatureResult& lookAlike = result.Signatures[1];
  EXPECT_TRUE(lookAlike.UnalignedPass);
  // d=look-alike.test shares nothing with mail.example.org, so its pass is flagged UnalignedPass
  // and the detail says so instead of reporting an alignment mode.
  EXPECT_EQ(SignatureDetail(lookAlike), "pass; NOT aligned with From: a look-alike signer");

  const TqmSignatureResult& unread = result.Signatures[2];
  EXPECT_EQ(unread.Outcome, TqmSignatureOutcome::soUnchecked);
  EXPECT_EQ(unread.AuthResult, TqmAuthResult::arNeutral);
  EXPECT_EQ(unread.Domain, "example.org");
  EXPECT_EQ(unread.Algorithm, "ed25519-sha256");
  EXPECT_EQ(SignatureDetail(unread), "neutral (not examined)");

  // The header value starts with the authserv-id that was passed in. It then has one dkim= clause
  // per signature, in header order, separated by "; ". The weak flag appears as a parenthesised
  // comment after pass, and the unexamined signature gets a quoted reason.
  EXPECT_EQ(result.AuthenticationResults,
            "mx.example.net; dkim=pass (weak algorithm) header.d=example.org header.s=one "
            "header.a=rsa-sha1 header.b=AAAA; dkim=pass header.d=look-alike.test header.s=two "
            "header.a=rsa-sha256 header.b=BB; dkim=neutral reason=\"not examined\" "
            "header.d=example.org header.s=three header.a=ed25519-sha256 header.b=C");

  // The JSON is searched for fragments rather than compared whole, so only these keys, their
  // values and their relative order are pinned.
  std::string json;
  AppendDkimJson(json, result);
  EXPECT_NE(json.find("\"fromDomain\":\"mail.example.org\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"dkim\":\"pass\",\"reason\":\"signature verified\",\"alignment\":"
                      "\"relaxed\",\"unalignedPass\":false,\"weakAlgorithm\":true"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"dkim\":\"neutral\",\"reason\":\"not examined\""), std::string::npos);
}

TEST(CheckResultDkim, FailureDetail) {
  TqmSignatureResult failed;
  failed.Outcome = TqmSignatureOutcome::soFailed;
  failed.FailureText = "Body hash values differ";
  failed.AuthResult = TqmAuthResult::arFail;
  failed.Reason = "body hash mismatch";
  // With a result word and a reason set, the detail reads "word (reason): failure text".
  EXPECT_EQ(SignatureDetail(failed), "fail (body hash mismatch): Body hash values differ");
  // A result made without the words still reads as before.
  failed.AuthResult = TqmAuthResult::arNone;
  failed.Reason.clear();
  EXPECT_EQ(SignatureDetail(failed), "failed: Body hash values differ");
}

// The status line follows the signatures' result words, whatever error
// ended the check: only a message whose every signature passed is OK.
TEST(CheckResultDkim, StatusFromResultWords) {
  using A = TqmAuthResult;
  const struct {
    const char* name;
    std::vector<A> words;
    TqmDkimCheckStatus status;
  } cases[] = {
      {"no signature", {}, TqmDkimCheckStatus::csNoDkim},
      {"all pass", {A::arPass, A::arPass}, TqmDkimCheckStatus::csOk},
      {"one not reached", {A::arPass, A::arNeutral}, TqmDkimCheckStatus::csFail},
      {"never read (a refused header)", {A::arPermError}, TqmDkimCheckStatus::csFail},
      {"lookup failed", {A::arTempError, A::arPass}, TqmDkimCheckStatus::csFail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TqmSignatureResult> signatures(c.words.size());
    // Only AuthResult is set on otherwise default results, so MessageStatus is shown to depend on
    // the result words alone. An empty list gives csNoDkim, and any word other than pass gives
    // csFail even when other signatures pass.
    for (size_t i = 0; i < c.words.size(); ++i) signatures[i].AuthResult = c.words[i];
    EXPECT_EQ(MessageStatus(signatures), c.status);
  }
}

TEST(CheckResultDkim, VerifyJsonOption) {
  const TqmCliCommand command =
      ParseCommandLine({"verify", "--json", "--authserv-id=mx.test", "a.eml"});
  EXPECT_TRUE(command.Verify.Json);
  EXPECT_EQ(command.Verify.AuthServId, "mx.test");
  // An --authserv-id with an empty value is a usage error rather than an empty id, and --json is
  // off unless given.
  EXPECT_THROW(ParseCommandLine({"verify", "--authserv-id=", "a.eml"}), EqmUsageError);
  EXPECT_FALSE(ParseCommandLine({"verify", "a.eml"}).Verify.Json);
}

// Sender text stays valid UTF-8 JSON: invalid bytes as U+FFFD, C0, DEL and
// C1 escaped.
TEST(CheckResultDkim, JsonStringIsValidUtf8) {
  std::string out;
  AppendJsonString(out, "a\"\\b\xFF\x1B[2J\xC2\x9B\x7F\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(out, "\"a\\\"\\\\b\uFFFD\\u001b[2J\\u009b\\u007f\u00E9\U0001F600\"");
}

TEST(CheckResultDkim, VerifyJsonOfAMessageWithoutSignature) {
  testsupport::TqmTempDir dir;
  const auto file = dir.WriteFile("m.eml", "From: a@b.example\r\nSubject: \"hi\"\r\n\r\nx\r\n");
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(
      RunDkimCheck({"verify", "--json", "--no-dmarc", "--authserv-id", "mx.test", file.string()},
                   out, err),
      0)
      << err.str();
  // The whole output is compared: one JSON object and a newline. With --no-dmarc there is no dmarc
  // key. A message without a signature has verdict and status none and an empty signatures array.
  // The ARC object still appears with zero instance counts, and the subject's quotes arrive
  // escaped.
  EXPECT_EQ(out.str(),
            "{\"file\":\"" + file.string() +
                "\",\"verdict\":\"none\",\"subject\":\"\\\"hi\\\"\",\"from\":"
                "\"a@b.example\",\"status\":\"none\",\"fromDomain\":\"b.example\","
                "\"authenticationResults\":\"mx.test; dkim=none; arc=none\",\"signatures\":[],"
                "\"arc\":{\"result\":\"none\",\"reason\":\"no ARC sets\","
                "\"failedInstance\":0,\"chain\":[],\"oldestPass\":0}}\n");
}

// The detail view's rows for ARC and DMARC: what each hop said stays its
// own word, and a chain that passes says where the message was changed.
TEST(CheckResultDkim, PolicyDetails) {
  TqmMessageResult result;
  EXPECT_TRUE(PolicyDetails(result).empty());
  result.Arc = TqmArcResult();
  // A default-constructed ARC result adds no rows, just as an absent one does.
  EXPECT_TRUE(PolicyDetails(result).empty());
  TqmArcResult arc;
  arc.Result = TqmAuthResult::arPass;
  arc.OldestPass = 2;
  // Chain entries hold the instance, the hop's domain and the dkim word that hop recorded. The
  // empty word of hop 2 is shown as "(nothing)", and OldestPass 2 yields "changed after hop 1" in
  // the expected text.
  arc.Chain = {{1, "example.org", "pass"}, {2, "lists.example.net", ""}};
  result.Arc = arc;
  TqmDmarcResult dmarc;
  dmarc.Result = TqmAuthResult::arFail;
  dmarc.Domain = "example.org";
  dmarc.Policy = "reject";
  dmarc.Reason = "no verified DKIM signature aligns";
  result.Dmarc = dmarc;
  const std::vector<TqmDetailRow> rows = PolicyDetails(result);
  // Four rows: the ARC summary, one row per chain hop, then the DMARC row, whose label carries the
  // domain and whose text carries the p= policy.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Label, "ARC");
  EXPECT_EQ(rows[0].Text, "arc: pass (changed after hop 1)");
  EXPECT_EQ(rows[1].Label, "  hop 1: example.org");
  EXPECT_EQ(rows[1].Text, "the hop said dkim=pass");
  EXPECT_EQ(rows[2].Text, "the hop said dkim=(nothing)");
  EXPECT_EQ(rows[3].Label, "DMARC example.org");
  EXPECT_EQ(rows[3].Text, "dmarc: fail (p=reject): no verified DKIM signature aligns");
}

}  // namespace
}  // namespace qm
