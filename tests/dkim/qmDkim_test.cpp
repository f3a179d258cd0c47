/*
 * Checks DKIM signing and verification end to end: messages are signed either through
 * TqmDkim::Sign (SignWith) or by building a DKIM-Signature field by hand with any tag order and
 * spacing (HandSign), then checked by TestDkim, which takes its public key from OnGetPublicKey or
 * parses key records handed to its overridden DNS query. VerifyError turns whatever Verify raises
 * into one integer, so each case compares a single code. Parameterized suites cover
 * canonicalization round trips, verify modes, key record shapes, hostile tags and the tag checks
 * made before hashing. A counting hash type shows how many body passes one verification makes.
 * Most cases share one 1024-bit key that is generated once.
 */
#include "dkim/qmDkim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "crypto/qmCryptUtils.h"
#include "text/qmEncoder.h"

namespace qm {
namespace {

// Expected bh= values for an empty hashed body: EmptyBodyHashes expects kEmptySha256 under relaxed
// body canonicalization or l=0, and kCrLfSha256 for a message with no body at all signed simple.
const char* const kEmptySha256 = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
const char* const kCrLfSha256 = "frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=";

// Init runs before the length is set and the key generated; each call yields an independent key,
// so Key() below caches one instance instead of generating a key per test.
std::unique_ptr<TqmRsaKey> MakeKey(int bits) {
  auto key = TqmDkimConfig().CreateRsaKey();
  key->Init();
  key->SetKeyLength(bits);
  key->GenerateKey();
  return key;
}

const TqmRsaKey& Key() {
  // A function-local static is built on first use, with initialization that C++ makes thread-safe,
  // and lives to program exit, so the returned reference stays valid for every test.
  static const auto key = MakeKey(1024);
  return *key;
}

// The header holds two From fields, a To field folded onto a tab-led continuation line and a
// Subject with runs of blanks; after the empty separator the body has a line with a double blank
// and a trailing tab, a line of bytes above 0x7F and two trailing empty lines. Counted from the
// end, size()-5 is the first body line and size()-3 the high-byte line, which stays true after
// signature fields are inserted at the top.
TqmStrings SampleMessage() {
  return {"Received: from relay by mx; Mon, 6 May 2024 10:00:00 +0000",
          "From: Ann <ann@example.org>",
          "To: bob@example.net,",
          "\tcarol@example.net",
          "Subject:  Quarterly   report",
          "Date: Mon, 6 May 2024 09:59:00 +0000",
          "From: second@example.org",
          "MIME-Version: 1.0",
          "Content-Type: text/plain; charset=utf-8",
          "",
          "Hello  Bob,\t",
          "",
          "caf\xC3\xA9 \xE2\x82\xAC",
          "",
          ""};
}

// Signs with our own signer: the component's Sign.
void SignWith(TqmStrings& lines, const std::string& canonicalization,
              const std::string& algorithm = "rsa-sha256", int64_t length = kDkimWholeBody,
              const TqmRsaKey& key = Key()) {
  // From is listed twice and Reply-To, which the sample lacks, is listed too; under RFC 6376 each
  // listed name takes the next instance from the bottom and an exhausted name signs the field's
  // absence, so both From fields are covered and an added From or Reply-To would break the
  // signature.
  TqmDkim signer;
  signer.PrivateKey().SetRsaPrivateKey(key.GetRsaPrivateKey());
  signer.SetDomain("example.org");
  signer.SetSelector("sel");
  signer.SetCanonicalization(canonicalization);
  signer.SetSignatureAlgorithm(algorithm);
  signer.SetBodyLength(length);
  signer.SetSignedHeaderFields({"From", "From", "To", "Subject", "Date", "Reply-To"});
  // Sign inserts the new field at the top of lines, so repeated calls stack signatures with the
  // latest first.
  signer.Sign(lines);
}

// Adds a DKIM-Signature field whose tags stand in the given order; "{bh}"
// is replaced by the body hash and the b= value is computed. It writes
// layouts that our Sign never produces. The value goes where "{b}" stands,
// or else right after "; b=".
void HandSign(TqmStrings& lines, std::string tags, const TqmRsaKey& key = Key()) {
  TqmDkimConfig config;
  TqmDkimSignature layout;
  // tags is a by-value copy; "{bh}" becomes the placeholder "AA==" so Parse sees a valid bh= value
  // and yields the algorithms, l= and h= list. Every layout must contain "{bh}", since find
  // returning npos would make replace throw.
  layout.Parse(tags.replace(tags.find("{bh}"), 4, "AA=="));
  auto hash = config.CreateHash(layout.GetHashAlgorithm());
  auto body = config.CreateCanonicalizer(layout.GetBodyCanonicalization());
  // The body hash uses the layout's own hash, body canonicalization and l=; BodyStart is taken
  // before the field is inserted, and WriteBody streams the canonical body piece by piece into the
  // hash.
  body->WriteBody(lines, TqmDkimCanonicalizer::BodyStart(lines), layout.BodyLength(),
                  [&](std::string_view piece) { hash->Update(piece); });
  // The placeholder is swapped for the real digest; the first "AA==" found is the one written
  // above.
  tags.replace(tags.find("AA=="), 4,
               TqmEncoder::EncodeBytesNoCrlf(hash->Digest(), TqmEncodeMethod::cmBase64));
  // mark is taken after bh= has its final value, so its offset stays valid for the finished field;
  // removing "{b}" leaves b= empty while the field is hashed.
  const size_t mark = tags.find("{b}");
  if (mark != std::string::npos) tags.erase(mark, 3);
  lines.insert(lines.begin(), "DKIM-Signature: " + tags);

  // Header hash order per RFC 6376 3.7: the fields named in h= in their canonical form, then the
  // signature field itself with its empty b= value.
  auto header = config.CreateCanonicalizer(layout.GetHeaderCanonicalization());
  auto rsa = config.CreateSignatureRsa(layout.SignatureAlgorithm());
  rsa->Init();
  rsa->SetPrivateKey(key);
  rsa->Update(header->CanonicalizeHeaders(lines, layout.SignedHeaderFields()));
  // The canonical field ends in CR LF, which the signature field does not contribute to the hash,
  // so the last two characters are dropped.
  std::string field = header->CanonicalizeHeader(TqmStrings{lines[0]}, "DKIM-Signature");
  rsa->Update(field.substr(0, field.size() - 2));
  const std::string b = TqmEncoder::EncodeBytesNoCrlf(rsa->Sign(), TqmEncodeMethod::cmBase64);
  // With a marker the value goes at the prefix length plus the marker's offset. Otherwise "; b="
  // is located first so a "b=" inside another value is skipped, then "b=" from there plus 2 points
  // just past the "=": for a field ending "...; b=" that is the end of the line.
  const size_t at = mark != std::string::npos ? std::string("DKIM-Signature: ").size() + mark
                                              : lines[0].find("b=", lines[0].find("; b=")) + 2;
  lines[0].insert(at, b);
}

// A verifier that takes its key from the event, or key records from the
// DNS seam when records are given.
class TestDkim : public TqmDkim {
 public:
  // With nullptr OnGetPublicKey stays unset and the key-record tests rely on the key then coming
  // from records through QueryDnsKeys.
  explicit TestDkim(const TqmRsaKey* key = &Key()) {
    if (key) {
      OnGetPublicKey = [key](TqmDkim&, TqmDkimSignature&, TqmByteArray& octets) {
        octets = key->GetPublicKeyInfo();
      };
    }
    // The handlers capture this, so a TestDkim must not be copied or moved: the copies would still
    // write to the original object.
    OnVerify = [this](TqmDkim&, TqmDkimSignature&, const TqmMessageSource&,
                      TqmDkimSignatureVerifyStatus& status) {
      verified.push_back(status.Status());
    };
    OnKeyReceived = [this](TqmDkim&, TqmDkimSignature&, TqmDkimKey&) { ++keysReceived; };
    OnKeyRevoked = [this](TqmDkim&, TqmDkimSignature&, TqmDkimKey&) { ++keysRevoked; };
  }

  // records: key record texts parsed, in order, by QueryDnsKeys. verified: each status OnVerify
  // reported, in order. keysReceived and keysRevoked count OnKeyReceived and OnKeyRevoked.
  // queriedName: the last name KeyRecordName produced.
  TqmStrings records;
  std::vector<TqmDkimSignatureStatus> verified;
  int keysReceived = 0;
  int keysRevoked = 0;
  std::string queriedName;

 protected:
  // Stands in for the DNS lookup: no query is sent, each string in records becomes one parsed key
  // in the list, and an empty records leaves the list empty.
  void QueryDnsKeys(const TqmDkimSignature& signature, TqmDkimKeyList& keys) override {
    queriedName = KeyRecordName(signature);
    for (const std::string& record : records)
      keys.Add(std::make_unique<TqmDkimKey>()).Parse(record);
  }
};

// The base64 text used as a p= value in hand-written key records.
std::string PublicKeyText(const TqmRsaKey& key = Key()) {
  return TqmEncoder::EncodeBytesNoCrlf(key.GetPublicKeyInfo(), TqmEncodeMethod::cmBase64);
}

// The code of the DKIM or crypto error that Verify raises; 0 when none.
int VerifyError(TqmDkim& dkim, const TqmStrings& lines) {
  // Each case compares one integer: 0 for success, the DKIM error's own code, or 1 for a crypto
  // failure, which stands apart from the negative DKIM codes the cases expect. Any other exception
  // escapes and fails the test.
  try {
    dkim.Verify(lines);
  } catch (const EqmDkimError& e) {
    return e.ErrorCode();
  } catch (const EqmCryptError&) {
    return 1;  // the RSA check failed
  }
  return 0;
}

void Replace(std::string& line, const std::string& from, const std::string& to) {
  const size_t at = line.find(from);
  // ASSERT_NE in a void helper returns only from Replace, so a missing text is reported but the
  // calling test goes on.
  ASSERT_NE(at, std::string::npos) << from << " in " << line;
  line.replace(at, from.size(), to);
}

TEST(Dkim, MessageWithoutSignature) {
  // Without any DKIM-Signature field Verify raises nothing, records no signature and never fires
  // OnVerify.
  TestDkim dkim;
  dkim.Verify(SampleMessage());
  EXPECT_EQ(dkim.Signatures().Count(), 0);
  EXPECT_TRUE(dkim.verified.empty());
}

struct RoundTripCase {
  // name becomes the suffix of the generated test name, so it must be a valid identifier.
  const char* name;
  std::string canonicalization;
  std::string algorithm;
  int64_t length;
};

class DkimRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(DkimRoundTrip, SignedMessageVerifiesAndDetectsChanges) {
  const RoundTripCase& c = GetParam();
  TqmStrings lines = SampleMessage();
  // The same verifier is reused for every variant below; keysReceived is checked after the first
  // Verify only.
  SignWith(lines, c.canonicalization, c.algorithm, c.length);

  TestDkim dkim;
  dkim.Verify(lines);
  ASSERT_EQ(dkim.Signatures().Count(), 1);
  EXPECT_EQ(dkim.Signatures().Items(0).VerifyStatus().Status(),
            TqmDkimSignatureStatus::dvsVerified);
  EXPECT_EQ(dkim.keysReceived, 1);

  TqmStrings unsignedField = lines;
  // The unsigned field goes just before the first empty line, the header-body separator, so it
  // lands in the header and is covered by no h= entry.
  unsignedField.insert(std::find(unsignedField.begin(), unsignedField.end(), ""), "X-Spam: no");
  EXPECT_EQ(VerifyError(dkim, unsignedField), 0);

  TqmStrings changedHeader = lines;
  for (std::string& line : changedHeader) {
    if (line.starts_with("Subject:")) line += "!";
  }
  // Only the header hash differs, so the body hash matches and the RSA check fails, which
  // VerifyError reports as 1.
  EXPECT_EQ(VerifyError(dkim, changedHeader), 1);

  TqmStrings changedBody = lines;
  // The first byte of the high-byte body line is changed; l=0 hashes no body and l=10 ends inside
  // the first body line, so only whole-body signatures see the change and fail with -13, which
  // also shows kDkimWholeBody is negative.
  changedBody[changedBody.size() - 3][0] = 'C';
  EXPECT_EQ(VerifyError(dkim, changedBody), c.length >= 0 ? 0 : -13);

  TqmStrings moreEmptyLines = lines;
  // Both simple and relaxed body canonicalization drop trailing empty lines, so extra ones at the
  // end change no hash.
  moreEmptyLines.insert(moreEmptyLines.end(), 3, "");
  EXPECT_EQ(VerifyError(dkim, moreEmptyLines), 0);
}

// An empty c= means simple/simple, and the one-word "relaxed" names only the header algorithm, as
// OneWordCanonicalizationKeepsBodySimple checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, DkimRoundTrip,
    testing::Values(RoundTripCase{"SimpleDefault", "", "rsa-sha256", kDkimWholeBody},
                    RoundTripCase{"Relaxed", "relaxed/relaxed", "rsa-sha256", kDkimWholeBody},
                    RoundTripCase{"RelaxedSimple", "relaxed/simple", "rsa-sha1", kDkimWholeBody},
                    RoundTripCase{"SimpleRelaxed", "simple/relaxed", "rsa-sha1", kDkimWholeBody},
                    RoundTripCase{"OneWordRelaxed", "relaxed", "rsa-sha256", kDkimWholeBody},
                    RoundTripCase{"LengthZero", "relaxed/relaxed", "rsa-sha256", 0},
                    RoundTripCase{"LengthTen", "simple/simple", "rsa-sha256", 10}),
    [](const auto& info) { return info.param.name; });

TEST(Dkim, LengthLimitsTheHashedBody) {
  TqmStrings lines = SampleMessage();
  // Worked l=12: relaxed turns "Hello  Bob,\t" into "Hello Bob," (10 bytes) plus CR LF, so the
  // limit covers exactly the first body line.
  SignWith(lines, "relaxed/relaxed", "rsa-sha256", 12);
  TestDkim dkim;
  lines.push_back("appended below the signed part");
  EXPECT_EQ(VerifyError(dkim, lines), 0);
  // After the push_back size()-6 is that first body line; "Hello Bob?" differs in byte 10, inside
  // the limit, so the body hash no longer matches.
  lines[lines.size() - 6] = "Hello Bob?";
  EXPECT_EQ(VerifyError(dkim, lines), -13);
}

// The body hash of an empty body: CR LF under simple, nothing under relaxed,
// nothing at all for l=0.
TEST(Dkim, EmptyBodyHashes) {
  struct Row {
    std::string canonicalization;
    int64_t length;
    std::string bodyHash;
  };
  for (const Row& row : {Row{"simple/simple", kDkimWholeBody, kCrLfSha256},
                         Row{"relaxed/relaxed", kDkimWholeBody, kEmptySha256},
                         Row{"simple/relaxed", kDkimWholeBody, kEmptySha256},
                         Row{"relaxed/simple", 0, kEmptySha256}}) {
    // The body is an empty line and a line of a blank and a tab: relaxed strips the trailing
    // blanks and then the trailing empty lines, leaving nothing, while simple keeps " \t" as
    // content.
    TqmStrings lines{"From: a@example.org", "Subject: empty", "", "", " \t"};
    SignWith(lines, row.canonicalization, "rsa-sha256", row.length);
    TqmDkimSignature parsed;
    TqmDkimHeaderFieldList list;
    // The signature field Sign just inserted is field 0 of the parsed header list.
    list.Parse(0, &lines);
    parsed.Parse(list.GetFieldValue(0));
    if (row.canonicalization == "simple/simple") {
      // The blank-only line is content under simple.
      EXPECT_NE(parsed.BodyHash(), row.bodyHash);
    } else {
      EXPECT_EQ(parsed.BodyHash(), row.bodyHash) << row.canonicalization;
    }
    TestDkim dkim;
    EXPECT_EQ(VerifyError(dkim, lines), 0) << row.canonicalization;
  }
  // Without an empty separator line the message has no body; simple canonicalization then hashes a
  // single CR LF. The lines are joined because Sign may fold the field over several lines.
  TqmStrings noBody{"From: a@example.org", "Subject: empty"};
  SignWith(noBody, "simple/simple");
  std::string field;
  for (const std::string& line : noBody) field += line;
  EXPECT_NE(field.find(std::string("bh=") + kCrLfSha256), std::string::npos);
}

// c=relaxed names the header algorithm; the body is canonicalized simple,
// so a change of blanks in the body breaks the signature.
TEST(Dkim, OneWordCanonicalizationKeepsBodySimple) {
  // Only the two blanks in the first body line are collapsed, a change that relaxed body
  // canonicalization would hide but simple does not.
  TqmStrings lines = SampleMessage();
  SignWith(lines, "relaxed");
  TestDkim dkim;
  EXPECT_EQ(VerifyError(dkim, lines), 0);
  Replace(lines[lines.size() - 5], "Hello  Bob,", "Hello Bob,");
  EXPECT_EQ(VerifyError(dkim, lines), -13);
}

// RFC 6376, 3.7: the signature field is hashed without its final CR LF, also
// when b= is not its last tag, and a base64 value ending in "b=" or "d=" is
// no tag.
TEST(Dkim, TagOrderAndPositionOfB) {
  // Sign always writes one tag order, so these layouts are built by hand: b= in the middle, b=
  // before h= with a trailing t=, b= last, and every tag reversed with lower-case h= names under
  // rsa-sha1.
  const std::vector<std::string> layouts{
      "v=1; a=rsa-sha256; b=; c=relaxed/relaxed; d=example.org; s=sel; h=From:Subject; bh={bh}",
      "v=1; a=rsa-sha256; c=simple/simple; d=example.org; s=sel; b=; h=From:To; bh={bh}; t=5",
      "v=1; a=rsa-sha256; c=relaxed/simple; d=example.org; s=sel; t=1; bh={bh}; h=From:To; b=",
      "bh={bh}; h=from:subject; s=sel; d=example.org; c=relaxed/relaxed; a=rsa-sha1; v=1; b="};
  for (const std::string& layout : layouts) {
    // Each layout gets a fresh message so signature fields do not stack.
    TqmStrings lines = SampleMessage();
    HandSign(lines, layout);
    TestDkim dkim;
    EXPECT_EQ(VerifyError(dkim, lines), 0) << layout;
  }
}

// Blanks and folding around the "=" of b= and upper-case tag names, as any
// signer may write them: the name and "=" are hashed as written, the value
// with the white space around it is not, and "B=" is just an unknown tag.
TEST(Dkim, SpacingAroundTheBTag) {
  // With "{b}" the value is put exactly where the marker stood, after the space in "b = {b}"; the
  // fourth layout carries a separate "B=" tag and the fifth puts blanks around every "=" and a tab
  // before the "=" of b.
  const std::vector<std::string> layouts{
      "v=1; a=rsa-sha256; c=simple/simple; d=example.org; s=sel; h=From:To; bh={bh}; b ={b}",
      "v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=sel; h=From:To; bh={bh}; b = {b}",
      "v=1; a=rsa-sha256; b ={b}; c=simple/simple; d=example.org; s=sel; h=From:To; bh={bh}",
      "v=1; a=rsa-sha256; c=relaxed/simple; B=QUJD; d=example.org; s=sel; h=From; bh={bh}; b={b}",
      "v = 1; a = rsa-sha256; c = simple/simple; d = example.org; s = sel; h = From : To; "
      "bh = {bh}; b\t={b}"};
  for (const std::string& layout : layouts) {
    TqmStrings lines = SampleMessage();
    HandSign(lines, layout);
    TestDkim dkim;
    EXPECT_EQ(VerifyError(dkim, lines), 0) << layout;
  }
}

// Folding inside the b= value is cleared with the value; folding between
// tags is part of what simple canonicalization signs, and invisible to
// relaxed.
TEST(Dkim, FoldedSignatureField) {
  // The lambda signs a one-line field, then cuts it after foldAfter and moves the rest onto
  // continuation lines led by a tab and a blank, which makes them folded parts of the same field.
  auto signedAndFolded = [](const std::string& canonicalization, const std::string& foldAfter) {
    TqmStrings lines = SampleMessage();
    HandSign(lines, "v=1; a=rsa-sha256; c=" + canonicalization +
                        "; d=example.org; s=sel; h=From:To; bh={bh}; b=");
    std::string& first = lines[0];
    const size_t at = first.find(foldAfter) + foldAfter.size();
    const std::string rest = first.substr(at);
    first.erase(at);
    // The b= value is cut in two; any other rest moves down whole.
    const size_t cut = foldAfter == "; b=" ? 50 : rest.size();
    lines.insert(lines.begin() + 1, "\t " + rest.substr(0, cut));
    if (cut < rest.size()) lines.insert(lines.begin() + 2, "\t " + rest.substr(cut));
    return lines;
  };
  TestDkim dkim;
  // Folding inside b= is removed with the value, so simple still verifies; between tags relaxed
  // unfolds and compresses the blanks, but simple hashes the new CR LF and blanks as written and
  // the RSA check fails with 1.
  EXPECT_EQ(VerifyError(dkim, signedAndFolded("simple/simple", "; b=")), 0);
  EXPECT_EQ(VerifyError(dkim, signedAndFolded("relaxed/relaxed", "s=sel;")), 0);
  EXPECT_EQ(VerifyError(dkim, signedAndFolded("simple/simple", "s=sel;")), 1);
}

// Counts the body hashes a verification computes.
struct CountingSha256 : TqmSha256 {
  // Every hash object built by the verifier's config adds one; created is shared by all instances
  // and reset before each Verify being measured.
  CountingSha256() { ++created; }
  static inline int created = 0;
};

class BodyHashCountingDkim : public TestDkim {
 protected:
  // Registering CountingSha256 under "sha256" makes the sha256 hashes this config builds counting
  // ones.
  std::unique_ptr<TqmDkimConfig> CreateConfig() override {
    auto config = std::make_unique<TqmDkimConfig>();
    config->SetType<CountingSha256>("sha256");
    return config;
  }
};

// Signatures that share the body algorithms and l= share one pass over the
// body; a different l= or canonicalization still gets its own.
TEST(Dkim, SignaturesShareTheirBodyHash) {
  // Body groups, from the bottom up: relaxed whole body for the first, second and fifth
  // signatures, relaxed with l=4 for the third, simple whole body for the fourth, hence three body
  // hashes for five signatures.
  TqmStrings lines = SampleMessage();
  SignWith(lines, "relaxed/relaxed");
  SignWith(lines, "simple/relaxed");
  SignWith(lines, "relaxed/relaxed", "rsa-sha256", 4);
  SignWith(lines, "relaxed/simple");
  SignWith(lines, "relaxed/relaxed");

  BodyHashCountingDkim dkim;
  dkim.SetVerifyMode(TqmDkimVerifyMode::dvmVerifyAll);
  CountingSha256::created = 0;
  EXPECT_EQ(VerifyError(dkim, lines), 0);
  EXPECT_EQ(dkim.verified,
            std::vector<TqmDkimSignatureStatus>(5, TqmDkimSignatureStatus::dvsVerified));
  EXPECT_EQ(CountingSha256::created, 3);

  // Replacing the last empty line turns the trailing empty lines into content, which breaks each
  // whole-body hash; the l=4 signature hashes only "Hell" of the relaxed body and still verifies.
  // dvmVerifyAll records the failures without raising, so VerifyError returns 0.
  lines.back() = "tampered";
  CountingSha256::created = 0;
  EXPECT_EQ(VerifyError(dkim, lines), 0);
  EXPECT_EQ(CountingSha256::created, 3);  // a new message computes anew
  for (int i = 0; i < dkim.Signatures().Count(); ++i) {
    const bool limited = dkim.Signatures().Items(i).BodyLength() == 4;
    EXPECT_EQ(dkim.Signatures().Items(i).VerifyStatus().Status(),
              limited ? TqmDkimSignatureStatus::dvsVerified : TqmDkimSignatureStatus::dvsFailed);
  }
}

// One verifier checks message after message and keeps its RSA verifier
// between them: each message is checked with its own key and hash, never
// with the ones of the message before, and a failure leaves no trace.
TEST(Dkim, ReusedVerifierTakesEachMessagesOwnKey) {
  // Built once per process like Key(); the handler reads key through a reference, so each step
  // changes the published key before Verify without building a new verifier.
  static const auto otherKey = MakeKey(1024);
  const TqmRsaKey* key = &Key();
  TestDkim dkim(nullptr);
  dkim.OnGetPublicKey = [&key](TqmDkim&, TqmDkimSignature&, TqmByteArray& octets) {
    octets = key->GetPublicKeyInfo();
  };
  struct Step {
    const TqmRsaKey* signedWith;
    const TqmRsaKey* published;
    const char* algorithm;
    bool verifies;
  } const steps[] = {{&Key(), &Key(), "rsa-sha256", true},
                     {otherKey.get(), &Key(), "rsa-sha256", false},
                     {otherKey.get(), otherKey.get(), "rsa-sha256", true},
                     {&Key(), otherKey.get(), "rsa-sha256", false},
                     {&Key(), &Key(), "rsa-sha1", true},
                     {&Key(), &Key(), "rsa-sha256", true}};
  // Steps alternate matching and mismatched keys and switch to rsa-sha1 and back, so a key or hash
  // kept from the previous message would change an outcome.
  for (const Step& step : steps) {
    TqmStrings lines = SampleMessage();
    SignWith(lines, "relaxed/relaxed", step.algorithm, kDkimWholeBody, *step.signedWith);
    key = step.published;
    EXPECT_EQ(VerifyError(dkim, lines) == 0, step.verifies) << step.algorithm;
  }
}

// Ordinary mail carries one to three signatures; a message with more than
// MaxSignatures fails as a whole before any key is fetched.
TEST(Dkim, SignatureCountIsBounded) {
  TqmStrings lines = SampleMessage();
  // Exactly the default maximum of signatures is accepted: each is verified and each asks for its
  // key once.
  for (int i = 0; i < kDkimDefaultMaxSignatures; ++i) SignWith(lines, "relaxed/relaxed");

  TestDkim dkim;
  EXPECT_EQ(dkim.MaxSignatures(), 10);
  EXPECT_EQ(dkim.KeyLookupTimeLimit(), 15000);
  int keysAsked = 0;
  dkim.OnGetPublicKey = [&keysAsked](TqmDkim&, TqmDkimSignature&, TqmByteArray& octets) {
    ++keysAsked;
    octets = Key().GetPublicKeyInfo();
  };
  dkim.SetVerifyMode(TqmDkimVerifyMode::dvmVerifyAll);
  EXPECT_EQ(VerifyError(dkim, lines), 0);
  EXPECT_EQ(dkim.verified, std::vector<TqmDkimSignatureStatus>(
                               kDkimDefaultMaxSignatures, TqmDkimSignatureStatus::dvsVerified));
  EXPECT_EQ(keysAsked, kDkimDefaultMaxSignatures);

  // The eleventh signature makes the whole message fail before any key is asked for;
  // dvmVerifyUntilFail raises kDkimTooManySignatures, dvmVerifyAll only records it, and either way
  // a single failed status stands for the message and OnVerify fires once.
  SignWith(lines, "relaxed/relaxed");
  for (TqmDkimVerifyMode mode :
       {TqmDkimVerifyMode::dvmVerifyUntilFail, TqmDkimVerifyMode::dvmVerifyAll}) {
    dkim.SetVerifyMode(mode);
    dkim.verified.clear();
    keysAsked = 0;
    EXPECT_EQ(VerifyError(dkim, lines),
              mode == TqmDkimVerifyMode::dvmVerifyUntilFail ? kDkimTooManySignatures : 0);
    EXPECT_EQ(keysAsked, 0);
    ASSERT_EQ(dkim.Signatures().Count(), 1);
    const TqmDkimSignatureVerifyStatus& status = dkim.Signatures().Items(0).VerifyStatus();
    EXPECT_EQ(status.Status(), TqmDkimSignatureStatus::dvsFailed);
    EXPECT_EQ(status.ErrorCode(), kDkimTooManySignatures);
    EXPECT_EQ(status.ErrorText(),
              "The message has 11 DKIM-Signature fields, more than the 10 that are checked");
    EXPECT_EQ(dkim.verified, std::vector{TqmDkimSignatureStatus::dvsFailed});
  }

  // Raising the limit to 11 lets the same message verify, with all eleven signatures recorded.
  dkim.SetMaxSignatures(11);
  dkim.SetVerifyMode(TqmDkimVerifyMode::dvmVerifyUntilFail);
  EXPECT_EQ(VerifyError(dkim, lines), 0);
  EXPECT_EQ(dkim.Signatures().Count(), 11);
}

struct ModeCase {
  // raised is the code VerifyError must return and statuses the statuses in the order the
  // signatures are examined.
  const char* name;
  TqmDkimVerifyMode mode;
  bool firstFails;
  int raised;
  std::vector<TqmDkimSignatureStatus> statuses;
};

class DkimVerifyModes : public testing::TestWithParam<ModeCase> {};

TEST_P(DkimVerifyModes, TwoSignatures) {
  using S = TqmDkimSignatureStatus;
  const ModeCase& c = GetParam();
  TqmStrings lines = SampleMessage();
  SignWith(lines, "relaxed/relaxed");                       // the lower one
  SignWith(lines, "simple/simple");                         // the upper one
  // The key comes from the event whatever the selector, so changing s= only alters the upper
  // field's own hashed text and its RSA check fails with 1.
  if (c.firstFails) Replace(lines[0], "s=sel", "s=other");  // breaks only the upper one

  // The upper signature is examined first; dvmVerifyUntilFail raises at the first failure,
  // dvmVerifyUntilSuccess stops at the first success, and dvmVerifyAll examines both.
  TestDkim dkim;
  dkim.SetVerifyMode(c.mode);
  EXPECT_EQ(VerifyError(dkim, lines), c.raised);
  std::vector<S> statuses;
  for (int i = 0; i < dkim.Signatures().Count(); ++i) {
    statuses.push_back(dkim.Signatures().Items(i).VerifyStatus().Status());
  }
  EXPECT_EQ(statuses, c.statuses);
  EXPECT_EQ(dkim.verified, c.statuses);  // OnVerify once per examined signature
}

using S = TqmDkimSignatureStatus;
INSTANTIATE_TEST_SUITE_P(Cases, DkimVerifyModes,
                         testing::Values(ModeCase{"UntilFailStopsAtFirstFailure",
                                                  TqmDkimVerifyMode::dvmVerifyUntilFail,
                                                  true,
                                                  1,
                                                  {S::dvsFailed}},
                                         ModeCase{"UntilSuccessGoesOn",
                                                  TqmDkimVerifyMode::dvmVerifyUntilSuccess,
                                                  true,
                                                  0,
                                                  {S::dvsFailed, S::dvsVerified}},
                                         ModeCase{"AllGoesOn",
                                                  TqmDkimVerifyMode::dvmVerifyAll,
                                                  true,
                                                  0,
                                                  {S::dvsFailed, S::dvsVerified}},
                                         ModeCase{"UntilSuccessStopsAtFirstSuccess",
                                                  TqmDkimVerifyMode::dvmVerifyUntilSuccess,
                                                  false,
                                                  0,
                                                  {S::dvsVerified}},
                                         ModeCase{"UntilFailChecksEvery",
                                                  TqmDkimVerifyMode::dvmVerifyUntilFail,
                                                  false,
                                                  0,
                                                  {S::dvsVerified, S::dvsVerified}},
                                         ModeCase{"AllChecksEvery",
                                                  TqmDkimVerifyMode::dvmVerifyAll,
                                                  false,
                                                  0,
                                                  {S::dvsVerified, S::dvsVerified}}),
                         [](const auto& info) { return info.param.name; });

TEST(Dkim, FailureIsRecordedBeforeItTravels) {
  TqmStrings lines = SampleMessage();
  SignWith(lines, "relaxed/relaxed");
  // Tampering the body makes the body hash differ, so the status is set with -13 and its text and
  // passed to OnVerify before the same error leaves Verify.
  lines.back() = "tampered";
  TestDkim dkim;
  TqmDkimSignatureVerifyStatus seen;
  dkim.OnVerify = [&](TqmDkim&, TqmDkimSignature&, const TqmMessageSource&,
                      TqmDkimSignatureVerifyStatus& status) { seen = status; };
  EXPECT_EQ(VerifyError(dkim, lines), -13);
  EXPECT_EQ(seen.Status(), S::dvsFailed);
  EXPECT_EQ(seen.ErrorCode(), -13);
  EXPECT_EQ(seen.ErrorText(), "Body hash values differ");
}

struct KeyRecordCase {
  const char* name;
  // received and revoked are the expected OnKeyReceived and OnKeyRevoked counts.
  TqmStrings records;  // "{p}" stands for the right public key
  int raised;
  int received;
  int revoked;
};

class DkimKeyRecords : public testing::TestWithParam<KeyRecordCase> {};

TEST_P(DkimKeyRecords, PicksTheFirstUsableKey) {
  const KeyRecordCase& c = GetParam();
  TqmStrings lines = SampleMessage();
  SignWith(lines, "relaxed/relaxed");
  TestDkim dkim(nullptr);
  // record is a copy so the case's own strings stay untouched; only the first "{p}" in each is
  // replaced.
  for (std::string record : c.records) {
    const size_t at = record.find("{p}");
    if (at != std::string::npos) record.replace(at, 3, PublicKeyText());
    dkim.records.push_back(record);
  }
  EXPECT_EQ(VerifyError(dkim, lines), c.raised);
  // The key record name is built as selector, "._domainkey." and domain.
  EXPECT_EQ(dkim.queriedName, "sel._domainkey.example.org");
  EXPECT_EQ(dkim.keysReceived, c.received);
  EXPECT_EQ(dkim.keysRevoked, c.revoked);
}

// Records are tried in order and the first usable RSA key wins; when none is usable the last
// record's error is raised, so an ed25519 record followed by an empty p= ends with -18 and one
// revocation. Version and key type are compared case-sensitively, h= case-insensitively; a
// repeated tag, a piece without "=" or a ";" inside quotes makes the record invalid; an upper-case
// tag name is another tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, DkimKeyRecords,
    testing::Values(KeyRecordCase{"NoRecord", {}, -15, 0, 0},
                    KeyRecordCase{"Plain", {"v=DKIM1; k=rsa; p={p}"}, 0, 1, 0},
                    KeyRecordCase{"Revoked", {"v=DKIM1; p="}, -18, 0, 1},
                    KeyRecordCase{"VersionCaseCounts", {"v=dkim1; p={p}"}, -19, 0, 0},
                    KeyRecordCase{"HashCaseDoesNotCount", {"h=SHA1:SHA256; p={p}"}, 0, 1, 0},
                    KeyRecordCase{"HashNotAccepted", {"h=sha1; p={p}"}, -19, 0, 0},
                    KeyRecordCase{"KeyTypeCaseCounts", {"k=RSA; p={p}"}, -19, 0, 0},
                    KeyRecordCase{
                        "OtherKeyTypeThenRsa", {"k=ed25519; p=AAAA", "k=rsa; p={p}"}, 0, 1, 0},
                    KeyRecordCase{"RsaFirstWins", {"p={p}", "k=ed25519; p=AAAA"}, 0, 1, 0},
                    KeyRecordCase{"LastErrorIsReported", {"k=ed25519; p=AAAA", "p="}, -18, 0, 1},
                    KeyRecordCase{"RevokedThenWrongVersion", {"p=", "v=DKIM2; p={p}"}, -19, 0, 1},
                    KeyRecordCase{"MalformedBase64InP", {"p=MIIB!!"}, -19, 0, 0},
                    KeyRecordCase{"NotAKeyRecord", {"hello world"}, -18, 0, 1},
                    // A key for other services only is no key for mail; unknown service
                    // words beside "email" do no harm.
                    KeyRecordCase{"OtherServiceOnly", {"s=tlsrpt; p={p}"}, -19, 0, 0},
                    KeyRecordCase{"EmailAmongServices", {"s=foo:email; p={p}"}, 0, 1, 0},
                    KeyRecordCase{"AnyService", {"s=*; p={p}"}, 0, 1, 0},
                    // A repeated tag makes the record invalid, whichever p= would win.
                    KeyRecordCase{"RepeatedTag", {"p={p}; p="}, -19, 0, 0},
                    // So does a piece without "=" among tags, such as a ";"
                    // inside quotes in n= (n= has no quoting).
                    KeyRecordCase{"BareWordAmongTags", {"v=DKIM1; k=rsa; junk; p={p}"}, -19, 0, 0},
                    KeyRecordCase{"SemicolonInQuotedNotes", {"n=\"a;b\"; p={p}"}, -19, 0, 0},
                    // Odd but valid shapes: blanks around "=" and ";", quotes
                    // in n=, the obsolete g=, an unknown tag, a trailing ";".
                    KeyRecordCase{"OddButValidShape",
                                  {" v = DKIM1 ;\tg=nobody; zz=any words; n=a \"quoted\" note;"
                                   " k = rsa ; p = {p} ; "},
                                  0,
                                  1,
                                  0},
                    KeyRecordCase{"UpperCaseTagIsAnother", {"P=AAAA; p={p}"}, 0, 1, 0},
                    KeyRecordCase{"StrictWithoutIdentity", {"t=y:s; p={p}"}, 0, 1, 0}),
    [](const auto& info) { return info.param.name; });

// A t=s key signs for its own domain only: i= in a subdomain of d= fails.
TEST(Dkim, StrictKeyRejectsSubdomainIdentity) {
  // The identity's domain is compared case-insensitively, so only the subdomain case fails under
  // t=s.
  const std::pair<std::string, int> cases[] = {
      {"ann@example.org", 0}, {"ann@EXAMPLE.org", 0}, {"ann@mail.example.org", -19}};
  for (const auto& [identity, expected] : cases) {
    TqmStrings lines = SampleMessage();
    HandSign(lines, "v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=sel; i=" + identity +
                        "; h=From:To; bh={bh}; b=");
    TestDkim dkim(nullptr);
    dkim.records = {"v=DKIM1; t=s; p=" + PublicKeyText()};
    EXPECT_EQ(VerifyError(dkim, lines), expected) << identity;
  }
}

TEST(Dkim, NoKeyFromEventOrDns) {
  TqmStrings lines = SampleMessage();
  SignWith(lines, "relaxed/relaxed");
  TestDkim dkim(nullptr);
  // FAIL() is reached only if Verify returns; without an event handler and with no records Verify
  // raises -15 and that message text.
  try {
    dkim.Verify(lines);
    FAIL();
  } catch (const EqmDkimError& e) {
    EXPECT_EQ(e.ErrorCode(), -15);
    EXPECT_STREQ(e.what(), "The key is required to complete the operation");
  }
}

// Whatever a hostile message holds fails its signature with a DKIM error and
// a recorded status, never with another exception class.
struct HostileCase {
  // from is replaced by to in the first signature line after signing; code is the error expected
  // in both verify modes.
  const char* name;
  std::string from;
  std::string to;
  int code;
};

class DkimHostileTags : public testing::TestWithParam<HostileCase> {};

TEST_P(DkimHostileTags, FailWithDkimErrors) {
  const HostileCase& c = GetParam();
  TqmStrings lines = SampleMessage();
  HandSign(lines,
           "v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=sel; h=From:To; bh={bh}; b=");
  // The change lands in the already signed field, but each case is expected to fail on a tag check
  // before any RSA check, with its own code.
  Replace(lines[0], c.from, c.to);
  TestDkim dkim;
  dkim.SetVerifyMode(TqmDkimVerifyMode::dvmVerifyAll);
  // dvmVerifyAll records the failure without raising; the same message under dvmVerifyUntilFail
  // must then raise the recorded code.
  dkim.Verify(lines);
  const auto& status = dkim.Signatures().Items(0).VerifyStatus();
  EXPECT_EQ(status.Status(), S::dvsFailed);
  EXPECT_EQ(status.ErrorCode(), c.code) << status.ErrorText();
  dkim.SetVerifyMode(TqmDkimVerifyMode::dvmVerifyUntilFail);
  EXPECT_EQ(VerifyError(dkim, lines), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DkimHostileTags,
    testing::Values(HostileCase{"MalformedB", "; b=", "; b=!!!!", -10},
                    HostileCase{"MalformedBodyHash", "bh=", "bh=\t*", -10},
                    HostileCase{"UnknownAlgorithm", "a=rsa-sha256", "a=rsa-sha512", -16},
                    HostileCase{"AlgorithmOfWrongKind", "a=rsa-sha256", "a=rsa-relaxed", -16},
                    HostileCase{"UnknownHeaderCanonicalization", "c=relaxed/", "c=fancy/", -16},
                    HostileCase{"UnknownBodyCanonicalization", "/relaxed", "/fancy", -16},
                    HostileCase{"BadAlgorithmShape", "a=rsa-sha256", "a=rsa", -12},
                    HostileCase{"VersionTwo", "v=1", "v=2", -14},
                    HostileCase{"VersionZero", "v=1", "v=0", -10}),
    [](const auto& info) { return info.param.name; });

// Checks RFC 6376 6.1.1 asks for before any hashing.
struct RequiredTagCase {
  // tags is inserted between s= and bh=, so each case varies h=, i=, t= or x= alone.
  const char* name;
  std::string tags;
  int code;
};

class DkimRequiredTags : public testing::TestWithParam<RequiredTagCase> {};

TEST_P(DkimRequiredTags, AreEnforced) {
  TqmStrings lines = SampleMessage();
  HandSign(lines, "v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=sel; " + GetParam().tags +
                      "; bh={bh}; b=");
  TestDkim dkim;
  EXPECT_EQ(VerifyError(dkim, lines), GetParam().code);
}

// From must appear in h= in any case and spacing; i= must name d= or a subdomain of it, compared
// case-insensitively, must contain "@", and a domain merely ending in the same letters is
// rejected; an x= already passed fails with -20.
INSTANTIATE_TEST_SUITE_P(
    Cases, DkimRequiredTags,
    testing::Values(RequiredTagCase{"FromNotSigned", "h=To:Subject", -10},
                    RequiredTagCase{"FromInAnyCase", "h=to : fROM", 0},
                    RequiredTagCase{"IdentityInDomain", "h=From; i=ann@example.org", 0},
                    RequiredTagCase{"IdentityInSubdomain", "h=From; i=@mail.Example.ORG", 0},
                    RequiredTagCase{"IdentityElsewhere", "h=From; i=ann@example.net", -10},
                    RequiredTagCase{"IdentityLookalike", "h=From; i=ann@badexample.org", -10},
                    RequiredTagCase{"IdentityWithoutAt", "h=From; i=example.org", -10},
                    RequiredTagCase{"Expired", "h=From; t=1000000000; x=1000000100", -20},
                    RequiredTagCase{"NotYetExpired", "h=From; t=1000000000; x=4102444800", 0}),
    [](const auto& info) { return info.param.name; });

// RFC 8301: keys below 1024 bits prove nothing.
TEST(Dkim, ShortKeyFails) {
  // A fresh 512-bit key rather than the shared one; the verifier is given the same key, so only
  // its length can cause the failure.
  const auto weak = MakeKey(512);
  TqmStrings lines = SampleMessage();
  SignWith(lines, "relaxed/relaxed", "rsa-sha256", kDkimWholeBody, *weak);
  TestDkim dkim(weak.get());
  EXPECT_EQ(VerifyError(dkim, lines), -19);
}

TEST(Dkim, SignNeedsAPrivateKey) {
  TqmDkim signer;
  signer.SetDomain("example.org");
  signer.SetSelector("sel");
  TqmStrings lines = SampleMessage();
  // Without a private key Sign raises a crypto error with code -4, and the message lines are left
  // exactly as they were.
  try {
    signer.Sign(lines);
    FAIL();
  } catch (const EqmCryptError& e) {
    EXPECT_EQ(e.ErrorCode(), -4);
  }
  EXPECT_EQ(lines, SampleMessage());
}

TEST(Dkim, SignRecordsTheSignatureAndFiresOnSign) {
  TqmDkim signer;
  signer.PrivateKey().SetRsaPrivateKey(Key().GetRsaPrivateKey());
  signer.SetDomain("example.org");
  signer.SetSelector("sel");
  // Copied fields are kept as raw lines: the To continuation line is its own entry and the Subject
  // keeps its runs of blanks.
  signer.SetCopiedHeaderFields({"To", "Subject"});
  int signs = 0;
  // OnSign fires once the field is already at the top of the message and the signature value is
  // set.
  signer.OnSign = [&](TqmDkim&, TqmDkimSignature& s, TqmStrings& message) {
    ++signs;
    EXPECT_FALSE(s.Signature().empty());
    EXPECT_TRUE(message[0].starts_with("DKIM-Signature:"));
  };
  TqmStrings lines = SampleMessage();
  signer.Sign(lines);
  EXPECT_EQ(signs, 1);
  ASSERT_EQ(signer.Signatures().Count(), 1);
  EXPECT_EQ(
      signer.Signatures().Items(0).CopiedHeaderFields(),
      (TqmStrings{"To: bob@example.net,", "\tcarol@example.net", "Subject:  Quarterly   report"}));
  TestDkim dkim;
  EXPECT_EQ(VerifyError(dkim, lines), 0);
  // The key location recorded for the verified signature is "dns/txt", though Sign was given none.
  EXPECT_EQ(dkim.Signatures().Items(0).PublicKeyLocation(), "dns/txt");
}

}  // namespace
}  // namespace qm
