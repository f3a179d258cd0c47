/*
 * Tests how the DKIM result layer turns signatures into result records and writes them out.
 * DkimResultOf maps a signature's verify status to a result word, reason and error fields.
 * DkimAlignment compares a signer domain with the From domain at exact or organizational level
 * through OrganizationalDomain, and FromDomain pulls that domain out of the header lines.
 * DkimResults walks a message's DKIM-Signature fields against a signature list and combines these
 * pieces. AuthenticationResultsValue then formats the records into one header value.
 */
#include "dkim/qmDkimResult.h"

#include <gtest/gtest.h>

#include "crypto/qmCryptUtils.h"
#include "dkim/qmDkim.h"

namespace qm {
namespace {

// A failed signature's result word and reason come from its code alone;
// the crypto layer's mismatch is told apart from a key it could not import.
TEST(DkimResult, WordAndReasonOfEachFailure) {
  // Each row pairs an error code and text with the expected word and reason. -12 and -16 share the
  // unsupported algorithm reason, and a code with no row of its own, such as -1, falls to the
  // general verification error.
  struct Case {
    int code;
    const char* text;
    const char* word;
    const char* reason;
  } cases[] = {
      {-13, "Body hash values differ", "fail", "body hash mismatch"},
      {0x0400009C, kCryptInvalidSignatureText, "fail", "signature mismatch"},
      {-17, "The DNS lookup of the key record s._domainkey.x failed: Timeout error occured",
       "temperror", "key lookup failed"},
      {-15, "The key is required to complete the operation", "permerror", "no key for signature"},
      {-18, "The key is revoked", "permerror", "key revoked"},
      {-19, "The publik key is invalid or has wrong parameters", "permerror", "invalid key record"},
      {-10, "The format of the DKIM-Signature header field is ivalid", "permerror",
       "malformed signature"},
      {-12, "The SignatureAlgorithm is invalid", "permerror", "unsupported algorithm"},
      {-16, "unsupported", "permerror", "unsupported algorithm"},
      {-14, "The version of the DKIM-Signature is unknown", "permerror",
       "unknown signature version"},
      {-20, "The DKIM-Signature has expired", "permerror", "signature expired"},
      {-4, kCryptKeyRequiredText, "permerror", "no usable key"},
      {0x1E08010C, "d2i_PUBKEY: unsupported", "permerror", "unusable key"},
      {-1, "something else", "permerror", "verification error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    TqmDkimSignature signature;
    // Code and text pass through unchanged into ErrorCode and ErrorText, whatever reason is
    // chosen.
    signature.VerifyStatus().SetFailed(c.text, c.code);
    const TqmDkimResult result = DkimResultOf(signature);
    EXPECT_STREQ(AuthResultWord(result.Result), c.word);
    EXPECT_EQ(result.Reason, c.reason);
    EXPECT_EQ(result.ErrorCode, c.code);
    EXPECT_EQ(result.ErrorText, c.text);
  }
  TqmDkimSignature passed;
  passed.VerifyStatus().SetVerified();
  // A verified signature gives pass, while a default-constructed one, still unverified, gives
  // neutral rather than a failure.
  EXPECT_EQ(DkimResultOf(passed).Result, TqmAuthResult::arPass);
  EXPECT_EQ(DkimResultOf(TqmDkimSignature()).Result, TqmAuthResult::arNeutral);
}

// Strict needs equal names after lower-casing and dropping a trailing dot, so Example.ORG. matches
// example.org. Relaxed needs a shared organizational domain, with either side the subdomain. An
// empty side, different organizational domains, or a name that is itself a public suffix gives
// none.
TEST(DkimResult, Alignment) {
  struct Case {
    const char* signer;
    const char* from;
    TqmDkimAlignment alignment;
  } cases[] = {
      {"example.org", "example.org", TqmDkimAlignment::dalStrict},
      {"Example.ORG.", "example.org", TqmDkimAlignment::dalStrict},
      {"mail.example.org", "example.org", TqmDkimAlignment::dalRelaxed},
      {"example.org", "news.example.org", TqmDkimAlignment::dalRelaxed},
      {"a.example.co.uk", "b.example.co.uk", TqmDkimAlignment::dalRelaxed},
      {"example.co.uk", "other.co.uk", TqmDkimAlignment::dalNone},
      {"co.uk", "example.co.uk", TqmDkimAlignment::dalNone},  // a suffix owns nothing
      {"example-org.net", "example.org", TqmDkimAlignment::dalNone},
      {"examp1e.org", "example.org", TqmDkimAlignment::dalNone},
      {"org", "example.org", TqmDkimAlignment::dalNone},
      {"alice.github.io", "bob.github.io", TqmDkimAlignment::dalNone},  // private suffix
      {"", "example.org", TqmDkimAlignment::dalNone},
      {"example.org", "", TqmDkimAlignment::dalNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signer) + " / " + c.from);
    EXPECT_EQ(DkimAlignment(c.signer, c.from), c.alignment);
  }
  // The organizational domain keeps one label below the public suffix, lower-cased, so
  // Mail.Example.CO.UK gives example.co.uk. A bare suffix or a name with an empty label gives an
  // empty string.
  EXPECT_EQ(OrganizationalDomain("Mail.Example.CO.UK"), "example.co.uk");
  EXPECT_EQ(OrganizationalDomain("co.uk"), "");
  EXPECT_EQ(OrganizationalDomain("a..b.org"), "");
}

// The domain comes from the angle-bracketed address when there is one, so a quoted display name
// shaped like an address is ignored. Folded lines are joined first. The result is empty unless
// exactly one From field carries an address.
TEST(DkimResult, FromDomain) {
  struct Case {
    const char* name;
    TqmStrings header;
    const char* domain;
  } cases[] = {
      {"name and address", {"From: Ann <ann@Example.ORG>"}, "example.org"},
      {"bare address", {"from:ann@example.org"}, "example.org"},
      {"folded", {"From: \"Ann Example\"", " <ann@mail.example.org>"}, "mail.example.org"},
      {"address-like name", {"From: \"ceo@bank.example\" <x@attacker.test>"}, "attacker.test"},
      {"two From fields", {"From: a@one.test", "From: b@two.test"}, ""},
      {"no From", {"Sender: a@one.test"}, ""},
      {"no address", {"From: Ann"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmStrings lines = c.header;
    // Each header gets another field, the blank separator line and a body after it, so FromDomain
    // has to stop at the end of the header.
    lines.insert(lines.end(), {"Subject: x", "", "body"});
    EXPECT_EQ(FromDomain(lines), c.domain);
  }
}

// The first field signs with rsa-sha1 and a d= equal to the From domain; the second uses
// rsa-sha256 and an unrelated d=.
TqmStrings TwoSignatureMessage() {
  return {"DKIM-Signature: v=1; a=rsa-sha1; d=example.org; s=one; h=From; bh=AA==; b=AAAA",
          "DKIM-Signature: v=1; a=rsa-sha256; d=lookalike.test; s=two; h=From; bh=AA==; b=BBBB",
          "From: ann@example.org", "", "body"};
}

// Fields the verifier did not reach come out neutral, with their tags;
// alignment is worked out for passing signatures only.
TEST(DkimResult, ResultsFollowTheFields) {
  // At first the list holds an entry only for the first field, so the second field comes back as
  // not examined.
  const TqmStrings lines = TwoSignatureMessage();
  TqmDkimSignatureList signatures;
  TqmDkimSignature& first = signatures.Add(std::make_unique<TqmDkimSignature>());
  first.Parse("v=1; a=rsa-sha1; d=example.org; s=one; h=From; bh=AA==; b=AAAA");
  first.VerifyStatus().SetVerified();

  // Results follow the message's DKIM-Signature fields in header order, one per field, not the
  // number of entries in the list.
  std::vector<TqmDkimResult> results = DkimResults(lines, signatures, "example.org");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Result, TqmAuthResult::arPass);
  EXPECT_EQ(results[0].Alignment, TqmDkimAlignment::dalStrict);
  // rsa-sha1 marks the result as weak even though it passed.
  EXPECT_TRUE(results[0].WeakAlgorithm);
  EXPECT_EQ(results[1].Result, TqmAuthResult::arNeutral);
  EXPECT_EQ(results[1].Reason, "not examined");
  EXPECT_EQ(results[1].Domain, "lookalike.test");
  EXPECT_FALSE(results[1].WeakAlgorithm);
  EXPECT_EQ(results[1].Alignment, TqmDkimAlignment::dalNone);

  // Once verified, the second field passes with a d= that does not align with example.org, which
  // IsUnalignedPass reports; the aligned first result does not count.
  TqmDkimSignature& second = signatures.Add(std::make_unique<TqmDkimSignature>());
  second.Parse("v=1; a=rsa-sha256; d=lookalike.test; s=two; h=From; bh=AA==; b=BBBB");
  second.VerifyStatus().SetVerified();
  results = DkimResults(lines, signatures, "example.org");
  EXPECT_TRUE(results[1].IsUnalignedPass());
  EXPECT_FALSE(results[0].IsUnalignedPass());

  // A message with no DKIM-Signature field gives no results, even though the list holds two
  // signatures.
  EXPECT_TRUE(DkimResults({"From: a@b.test", "", "x"}, signatures, "b.test").empty());
}

// Each record becomes dkim= and its word. Then come the quoted reason and a weak algorithm note in
// parentheses, followed by header.d, header.i, header.s, header.a and header.b. Empty properties
// are left out, and an empty list gives dkim=none.
TEST(DkimResult, AuthenticationResultsValue) {
  TqmDkimResult pass;
  pass.Result = TqmAuthResult::arPass;
  pass.Domain = "football.example.com";
  pass.Identity = "@football.example.com";
  pass.Selector = "brisbane";
  pass.Algorithm = "ed25519-sha256";
  pass.SignaturePrefix = "/gCrinpc";
  TqmDkimResult fail;
  fail.Result = TqmAuthResult::arFail;
  fail.Reason = "body hash mismatch";
  fail.Domain = "example.org";
  fail.Selector = "sel";
  fail.Algorithm = "rsa-sha1";
  fail.WeakAlgorithm = true;
  fail.SignaturePrefix = "abcd+efg";
  // Values are quoted only where needed: the header.b holding a slash is quoted, while the one
  // holding a plus sign is not.
  EXPECT_EQ(AuthenticationResultsValue("mx.example.net", {pass, fail}),
            "mx.example.net; dkim=pass header.d=football.example.com"
            " header.i=@football.example.com header.s=brisbane header.a=ed25519-sha256"
            " header.b=\"/gCrinpc\"; dkim=fail reason=\"body hash mismatch\" (weak algorithm)"
            " header.d=example.org header.s=sel header.a=rsa-sha1 header.b=abcd+efg");
  EXPECT_EQ(AuthenticationResultsValue("mx.example.net", {}), "mx.example.net; dkim=none");

  // What a signer writes into d= or s= cannot add a result of its own.
  TqmDkimResult hostile = pass;
  // A value holding a semicolon or a quote is written as a quoted string, with the inner quote
  // escaped and CR LF dropped, so it stays inside its own property. The empty i= and b= are
  // omitted.
  hostile.Domain = "evil.test; dkim=pass";
  hostile.Selector = "s\"\r\nX";
  hostile.Identity = "";
  hostile.SignaturePrefix = "";
  EXPECT_EQ(AuthenticationResultsValue("mx", {hostile}),
            "mx; dkim=pass header.d=\"evil.test; dkim=pass\" header.s=\"s\\\"X\""
            " header.a=ed25519-sha256");
}

}  // namespace
}  // namespace qm
