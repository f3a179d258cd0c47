/*
 * Tests TqmDkimSignature, which holds a DKIM-Signature field value. Parse reads the tag list into
 * typed accessors and throws EqmDkimError with code -10 on any break of the tag-list grammar, yet
 * keeps some of what it read. The c= and a= values are split into their parts. Build needs a
 * complete set of parameters and inserts the field at the top of the lines, with an empty b= on
 * its own line. UpdateSignature then writes the signature into the top-most field's b=, folding to
 * the given width. The file ends with the transitions of the verify status.
 */
#include "dkim/qmDkimSignature.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm {
namespace {

// A minimal value with every required tag. Grammar cases append to it, so it must stay valid on
// its own and end without a semicolon.
const std::string kValid =
    "v=1; a=rsa-sha256; d=example.org; s=sel; h=From:To; bh=QkhCSA==; b=U0lHTg==";

// Returns the code Parse raised, or 0 when nothing was thrown. Each format error must carry the
// same text, which is checked here once for all cases.
int ParseError(const std::string& value) {
  TqmDkimSignature signature;
  try {
    signature.Parse(value);
  } catch (const EqmDkimError& e) {
    EXPECT_STREQ(e.what(), "The format of the DKIM-Signature header field is ivalid");
    return e.ErrorCode();
  }
  return 0;
}

TEST(DkimSignatureParse, ReadsEveryTag) {
  TqmDkimSignature s;
  s.Parse(
      "v=1; a=rsa-sha1; c=relaxed/simple; d=example.org; s=sel; h=From : To:; l=42; "
      "i=user=40ex=3Bample.org; q=dns/txt; t=1700000000; x=1800000000; "
      "z=From:=20a|Subject:=20line1=0D=0A=09line2; bh=QkhCSA==; b=U0lH Tg==");
  EXPECT_EQ(s.Version(), 1);
  EXPECT_EQ(s.SignatureAlgorithm(), "rsa-sha1");
  EXPECT_EQ(s.Canonicalization(), "relaxed/simple");
  EXPECT_EQ(s.Domain(), "example.org");
  EXPECT_EQ(s.Selector(), "sel");
  // h= is split at colons only and keeps the blanks around each name, including the empty name
  // after a trailing colon.
  EXPECT_EQ(s.SignedHeaderFields(), (TqmStrings{"From ", " To", ""}));
  EXPECT_EQ(s.BodyLength(), 42);
  // i= and z= are quoted-printable decoded, so =40 gives @ and =3B a semicolon. z= is split at the
  // vertical bar, and its =0D=0A=09 yields a separate continuation line that starts with a tab.
  EXPECT_EQ(s.UserIdentity(), "user@ex;ample.org");
  EXPECT_EQ(s.PublicKeyLocation(), "dns/txt");
  EXPECT_EQ(DkimTimeValue(s.SignatureTimestamp()), 1700000000);
  EXPECT_EQ(DkimTimeValue(s.SignatureExpiration()), 1800000000);
  EXPECT_EQ(s.CopiedHeaderFields(), (TqmStrings{"From: a", "Subject: line1", "\tline2"}));
  EXPECT_EQ(s.BodyHash(), "QkhCSA==");
  // The value of b= keeps its inner blank as written.
  EXPECT_EQ(s.Signature(), "U0lH Tg==");
}

struct ErrorCase {
  const char* name;
  std::string value;
};

class DkimSignatureParseError : public testing::TestWithParam<ErrorCase> {};

// Each case must fail with -10 specifically. Because ParseError returns 0 when nothing is thrown,
// a parse that wrongly succeeds fails the comparison.
TEST_P(DkimSignatureParseError, RaisesFormatError) { EXPECT_EQ(ParseError(GetParam().value), -10); }

// The errors cover a missing v, d, s or h; a version that is not a positive number; an empty
// algorithm; a negative or non-numeric l=; a name repeated, even with blanks before the equals
// sign; and each break of the tag-list grammar.
INSTANTIATE_TEST_SUITE_P(
    Cases, DkimSignatureParseError,
    testing::Values(ErrorCase{"VersionZero", "v=0; a=rsa-sha256; d=e; s=s; h=From"},
                    ErrorCase{"VersionMissing", "a=rsa-sha256; d=e; s=s; h=From"},
                    ErrorCase{"VersionNotANumber", "v=one; a=rsa-sha256; d=e; s=s; h=From"},
                    ErrorCase{"AlgorithmEmpty", "v=1; a= ; d=e; s=s; h=From"},
                    ErrorCase{"DomainMissing", "v=1; a=rsa-sha256; s=s; h=From"},
                    ErrorCase{"SelectorMissing", "v=1; a=rsa-sha256; d=e; h=From"},
                    ErrorCase{"HeadersMissing", "v=1; a=rsa-sha256; d=e; s=s"},
                    ErrorCase{"NegativeLength", "v=1; a=rsa-sha256; d=e; s=s; h=From; l=-5"},
                    ErrorCase{"LengthNotANumber", "v=1; a=rsa-sha256; d=e; s=s; h=From; l=1k"},
                    // A repeated tag makes the whole list invalid, even with
                    // the same value.
                    ErrorCase{"RepeatedTag", "v=1; a=rsa-sha256; d=e; s=s; h=From; d=e"},
                    ErrorCase{"RepeatedTagWithBlanks", "v=1; a=rsa-sha256; d=e; s=s; h=From; d =x"},
                    // So does a piece without "=".
                    ErrorCase{"BareWord", "v=1; a=rsa-sha256; d=e; s=s; junk; h=From"},
                    // And any other break of the tag-list grammar, as in an
                    // ARC set: an empty piece, or a name that is no name.
                    ErrorCase{"EmptyTag", "v=1;; a=rsa-sha256; d=e; s=s; h=From; bh=QQ==; b=QQ=="},
                    ErrorCase{"BlankTag", kValid + "; ; t=1"},
                    ErrorCase{"TwoSemicolonsAtTheEnd", kValid + ";;"},
                    ErrorCase{"SemicolonFirst", ";" + kValid},
                    ErrorCase{"NameUnderscore", kValid + "; _=x"},
                    ErrorCase{"NameStartsWithDigit", kValid + "; 1x=y"},
                    ErrorCase{"NameEmpty", kValid + "; =x"},
                    ErrorCase{"NameWithHyphen", kValid + "; x-y=1"}),
    [](const auto& info) { return info.param.name; });

// What the grammar allows beside the usual: one ";" at the end (with white
// space after it), and names with digits and "_" after a letter.
TEST(DkimSignatureParse, AcceptsTheWholeTagListGrammar) {
  // Each value is kValid plus one allowed variant. Domain is checked as well, so a parse that
  // stopped early would show.
  for (const std::string& value :
       {kValid + ";", kValid + " ;  ", kValid + "; x_1=v", kValid + "; X9=", kValid + ";\t z =1"}) {
    TqmDkimSignature s;
    EXPECT_NO_THROW(s.Parse(value)) << value;
    EXPECT_EQ(s.Domain(), "example.org") << value;
  }
}

TEST(DkimSignatureParse, KeepsTagsReadBeforeTheFailure) {
  TqmDkimSignature s;
  // The missing s= makes Parse throw, yet a= and d= stay set while h= does not, although h= is in
  // the text. After a failed parse, not every tag in the text can be expected in the accessors.
  EXPECT_THROW(s.Parse("v=1; a=rsa-sha256; d=example.org; h=From"), EqmDkimError);
  EXPECT_EQ(s.SignatureAlgorithm(), "rsa-sha256");
  EXPECT_EQ(s.Domain(), "example.org");
  EXPECT_TRUE(s.SignedHeaderFields().empty());
}

// An absent l= hashes the whole body; l=0 hashes no body octet at all.
TEST(DkimSignatureParse, BodyLengthAbsentEmptyAndZero) {
  struct Row {
    std::string tag;
    int64_t length;
  };
  // An empty l= counts as absent and gives kDkimWholeBody. Blanks around the number are trimmed,
  // and a value too large for int64 saturates at INT64_MAX instead of failing.
  for (const Row& row : {Row{"", kDkimWholeBody}, Row{"; l=", kDkimWholeBody}, Row{"; l=0", 0},
                         Row{"; l= 17 ", 17}, Row{"; l=99999999999999999999999999", INT64_MAX}}) {
    TqmDkimSignature s;
    s.Parse(kValid + row.tag);
    EXPECT_EQ(s.BodyLength(), row.length) << row.tag;
  }
}

// Tags are found only where a tag starts, whatever order a signer uses and
// whatever a base64 value ends with.
TEST(DkimSignatureParse, FindsTagsOnlyAtTagBoundaries) {
  // The bh and b values end in d= and b=. In the second value bh and b also come before s= and d=.
  // Only a name right after a semicolon and blanks counts as a tag.
  TqmDkimSignature s;
  s.Parse(
      "v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=sel; t=1; "
      "bh=abcd=; h=From:Subject; b=xyzb=");
  EXPECT_EQ(s.SignedHeaderFields(), (TqmStrings{"From", "Subject"}));
  EXPECT_EQ(s.BodyHash(), "abcd=");
  EXPECT_EQ(s.Signature(), "xyzb=");

  TqmDkimSignature t;
  t.Parse("v=1; a=rsa-sha256; bh=Zm9vd=; b=YmFyd=; s=sel; h=From; d=real.example");
  EXPECT_EQ(t.Domain(), "real.example");
}

// Tag names keep their letter case: "D=" and "B=" are unknown tags that a
// verifier skips, not d= and b=.
TEST(DkimSignatureParse, TagNamesMatchWithTheirCase) {
  // A case-blind match would read d= twice, which is an error, or take the upper-case values
  // instead.
  TqmDkimSignature s;
  s.Parse(
      "v=1; a=rsa-sha256; D=other.example; B=QUJD; d=example.org; s=sel; H=To; h=From; "
      "bh=QkhCSA==; b=U0lHTg==");
  EXPECT_EQ(s.Domain(), "example.org");
  EXPECT_EQ(s.SignedHeaderFields(), TqmStrings{"From"});
  EXPECT_EQ(s.Signature(), "U0lHTg==");
}

// Tag values are never quoted: an apostrophe in a local part (legal in i= and
// in copied fields) must not hide the tags after it.
TEST(DkimSignatureParse, QuoteCharactersAreOrdinaryText) {
  // A quote opens no quoted string, so the semicolons after the i= and z= values still end them
  // and bh= and b= are found.
  TqmDkimSignature s;
  s.Parse(
      "v=1; a=rsa-sha256; d=example.org; i=o'brien@example.org; s=sel; "
      "z=Subject:=20don't; h=From; bh=QkhCSA==; b=U0lHTg==");
  EXPECT_EQ(s.UserIdentity(), "o'brien@example.org");
  EXPECT_EQ(s.BodyHash(), "QkhCSA==");
  EXPECT_EQ(s.Signature(), "U0lHTg==");

  // Double quotes likewise stay part of the value.
  TqmDkimSignature t;
  t.Parse(
      "v=1; a=rsa-sha256; d=example.org; s=sel; i=\"x\"@example.org; h=From; "
      "bh=QkhCSA==; b=U0lHTg==");
  EXPECT_EQ(t.UserIdentity(), "\"x\"@example.org");
  EXPECT_EQ(t.Signature(), "U0lHTg==");
}

struct CanonicalizationCase {
  const char* name;
  std::string tag;
  std::string header;
  std::string body;
};

class DkimSignatureCanonicalization : public testing::TestWithParam<CanonicalizationCase> {};

TEST_P(DkimSignatureCanonicalization, SplitsTheCTag) {
  TqmDkimSignature s;
  s.Parse(kValid + GetParam().tag);
  EXPECT_EQ(s.GetHeaderCanonicalization(), GetParam().header);
  EXPECT_EQ(s.GetBodyCanonicalization(), GetParam().body);
}

// Per the cases: relaxed alone or relaxed/ becomes the header value unchanged with a simple body.
// Two words split into header and body. No c= means simple for both, and a/b/c also falls back to
// simple for both.
INSTANTIATE_TEST_SUITE_P(
    Cases, DkimSignatureCanonicalization,
    testing::Values(
        // One word names the header algorithm only; the body stays simple.
        CanonicalizationCase{"OneWord", "; c=relaxed", "relaxed", "simple"},
        CanonicalizationCase{"TrailingSlash", "; c=relaxed/", "relaxed/", "simple"},
        CanonicalizationCase{"TwoWords", "; c=relaxed/simple", "relaxed", "simple"},
        CanonicalizationCase{"BodyRelaxed", "; c=simple/relaxed", "simple", "relaxed"},
        CanonicalizationCase{"Absent", "", "simple", "simple"},
        CanonicalizationCase{"ThreeWords", "; c=a/b/c", "simple", "simple"}),
    [](const auto& info) { return info.param.name; });

TEST(DkimSignature, HashAlgorithmNeedsExactlyTwoWords) {
  // The algorithm is split at hyphens with empty pieces ignored, so -rsa--sha1- still yields two
  // words, and the hash is the second. One word, three words or none throw -12.
  auto hashOf = [](const std::string& a) {
    TqmDkimSignature s;
    s.SetSignatureAlgorithm(a);
    return s.GetHashAlgorithm();
  };
  EXPECT_EQ(hashOf("rsa-sha256"), "sha256");
  EXPECT_EQ(hashOf("-rsa--sha1-"), "sha1");
  for (const char* bad : {"rsa-sha256-x", "rsa", ""}) {
    try {
      hashOf(bad);
      ADD_FAILURE() << bad;
    } catch (const EqmDkimError& e) {
      EXPECT_EQ(e.ErrorCode(), -12);
      EXPECT_STREQ(e.what(), "The SignatureAlgorithm is invalid");
    }
  }
}

// Fixture with every required parameter set and a three-field message; tests that need a fresh
// signature call SetUp again.
class DkimSignatureBuild : public testing::Test {
 protected:
  void SetUp() override {
    s.SetVersion(1);
    s.SetSignatureAlgorithm("rsa-sha256");
    s.SetDomain("example.org");
    s.SetSelector("sel");
    s.AssignSignedHeaderFields({"From", "To", "Subject"});
    s.SetBodyHash("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  }

  TqmDkimSignature s;
  TqmStrings lines{"From: a@example.org", "To: b@example.org", "Subject: hi", "", "body"};
};

TEST_F(DkimSignatureBuild, WritesTagsAndAnEmptyBOnItsOwnLine) {
  s.SetCanonicalization("relaxed/relaxed");
  s.SetBodyLength(0);
  s.SetUserIdentity("user@example.org");
  s.SetSignatureTimestamp(TqmDkimTime{std::chrono::seconds{1700000000}});
  s.SetSignatureExpiration(TqmDkimTime{std::chrono::seconds{1800000000}});
  // At width 76 the field folds over several lines. The last of them holds only a tab and b=,
  // right above the original first field, so the message's five lines follow the new field.
  s.Build(lines, 76);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0].rfind("DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=sel;", 0), 0u);
  EXPECT_EQ(lines[lines.size() - 6], "\tb=");
  EXPECT_EQ(lines[lines.size() - 5], "From: a@example.org");

  // Reading the built field back shows every set tag survives folding and encoding, and b= stays
  // empty until UpdateSignature.
  TqmDkimHeaderFieldList list;
  list.Parse(0, &lines);
  TqmDkimSignature parsed;
  parsed.Parse(list.GetFieldValue(0));
  EXPECT_EQ(parsed.Canonicalization(), "relaxed/relaxed");
  EXPECT_EQ(parsed.BodyLength(), 0);
  EXPECT_EQ(parsed.UserIdentity(), "user@example.org");
  EXPECT_EQ(DkimTimeValue(parsed.SignatureTimestamp()), 1700000000);
  EXPECT_EQ(DkimTimeValue(parsed.SignatureExpiration()), 1800000000);
  EXPECT_EQ(parsed.SignedHeaderFields(), s.SignedHeaderFields());
  EXPECT_EQ(parsed.BodyHash(), s.BodyHash());
  EXPECT_EQ(parsed.Signature(), "");
}

TEST_F(DkimSignatureBuild, LeavesOutEmptyOptionalTags) {
  // Width 0 means no folding, so all tags stay on the first line in the order v, a, d, s, h, bh,
  // while b= still goes on its own line. Unset c, l, i, t, x and z are omitted.
  s.Build(lines, 0);
  EXPECT_EQ(lines[0],
            "DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=sel; h=From:To:Subject; "
            "bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;");
  EXPECT_EQ(lines[1], "\tb=");
}

TEST_F(DkimSignatureBuild, CopiedFieldsEscapeTheirSeparator) {
  // The copied fields include a vertical bar inside a value and a continuation line. The round
  // trip shows that the bar in a value is escaped and is not read as a field separator.
  s.CopiedHeaderFields() = {"Subject: a|b", "\tcontinued", "To: x"};
  s.Build(lines, 0);
  TqmDkimHeaderFieldList list;
  list.Parse(0, &lines);
  TqmDkimSignature parsed;
  parsed.Parse(list.GetFieldValue(0));
  EXPECT_EQ(parsed.CopiedHeaderFields(), s.CopiedHeaderFields());
}

TEST_F(DkimSignatureBuild, ParameterErrorsLeaveTheMessageAlone) {
  // Each breaker spoils one parameter, and Build must then throw -11 before touching lines. A
  // blank algorithm counts as none, and an expiration equal to the timestamp is already an error.
  const TqmStrings original = lines;
  std::vector<std::pair<const char*, std::function<void()>>> breakers{
      {"NegativeVersion", [&] { s.SetVersion(-1); }},
      {"NoAlgorithm", [&] { s.SetSignatureAlgorithm(" "); }},
      {"NoDomain", [&] { s.SetDomain(""); }},
      {"NoSelector", [&] { s.SetSelector(""); }},
      {"NoHeaders", [&] { s.AssignSignedHeaderFields({}); }},
      {"NoBodyHash", [&] { s.SetBodyHash(""); }},
      {"ExpiresBeforeSigned", [&] {
         s.SetSignatureTimestamp(TqmDkimTime{std::chrono::seconds{20}});
         s.SetSignatureExpiration(TqmDkimTime{std::chrono::seconds{20}});
       }}};
  for (auto& [name, breakIt] : breakers) {
    // SetUp restores a complete signature after the previous breaker spoiled it. lines is never
    // reset, so it still equalling original proves no Build changed it.
    SetUp();
    breakIt();
    try {
      s.Build(lines, 76);
      ADD_FAILURE() << name;
    } catch (const EqmDkimError& e) {
      EXPECT_EQ(e.ErrorCode(), -11) << name;
      EXPECT_STREQ(e.what(), "There are errors in signature parameters");
    }
    EXPECT_EQ(lines, original) << name;
  }
}

TEST_F(DkimSignatureBuild, UpdateSignatureFillsTheTopMostB) {
  // An older field is already at the top, so Build puts the new field above it. UpdateSignature
  // must then fill the new field's b=, not the older one's.
  TqmStrings older{"DKIM-Signature: v=1; b=old"};
  lines.insert(lines.begin(), older.begin(), older.end());
  s.Build(lines, 40);
  // UpdateSignature throws while the signature value is still empty.
  EXPECT_THROW(s.UpdateSignature(lines, 40), EqmDkimError);
  // 120 characters at width 40 force b= to fold over several lines, and each line of the new field
  // must stay within 42 characters.
  const std::string b(120, 'Q');
  s.SetSignature(b);
  s.UpdateSignature(lines, 40);

  TqmDkimHeaderFieldList list;
  list.Parse(0, &lines);
  EXPECT_EQ(list.GetFieldValueItem(list.GetFieldValue(0), "b"), b);
  EXPECT_EQ(list.GetFieldValueItem(list.GetFieldValue(1), "b"), "old");
  for (int i = 0; i <= list.GetFieldEnd(0); ++i) EXPECT_LE(lines[i].size(), 42u) << lines[i];
}

TEST(DkimSignatureVerifyStatus, Transitions) {
  // Status starts unverified. SetFailed stores the text and the code, and SetVerified clears them
  // back to empty and 0.
  TqmDkimSignatureVerifyStatus status;
  EXPECT_EQ(status.Status(), TqmDkimSignatureStatus::dvsUnverified);
  status.SetFailed("bad", -13);
  EXPECT_EQ(status.Status(), TqmDkimSignatureStatus::dvsFailed);
  EXPECT_EQ(status.ErrorText(), "bad");
  EXPECT_EQ(status.ErrorCode(), -13);
  status.SetVerified();
  EXPECT_EQ(status.Status(), TqmDkimSignatureStatus::dvsVerified);
  EXPECT_EQ(status.ErrorText(), "");
  EXPECT_EQ(status.ErrorCode(), 0);
}

}  // namespace
}  // namespace qm
