// ARC and DMARC against mailauth as a second peer: chains it seals validated
// by our verifier (and by dkimpy), chains dkimpy seals validated by mailauth,
// and DMARC results of dkimcheck verify --json beside mailauth's, keys and
// policy records served by NSD. Where mailauth departs from the RFC, the row
// holds both answers and names the section we follow.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dkim/qmArc.h"
#include "dkim/qmDkim.h"
#include "dns/qmDnsQuery.h"
#include "dnsPeer.h"
#include "text/qmEncoder.h"

namespace qm {
namespace {

const std::string kPeers = QM_PEERS_DIR "/dkim_interop/";

// RFC 8463, appendix A: the Ed25519 private key as PKCS #8.
const char* const kEd25519Pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
const char* const kEd25519Public = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// The PKCS #8 DER of kEd25519Pem.
TqmByteArray Ed25519PrivateKeyInfo() {
  std::string base64 = kEd25519Pem;
  base64 = base64.substr(base64.find('\n') + 1);
  base64 = base64.substr(0, base64.find('\n'));
  return TqmEncoder::DecodeBytes(base64, TqmEncodeMethod::cmBase64);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TqmStrings Lines(const std::string& text) {
  TqmStrings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::vector<std::string> Columns(const std::string& line) {
  std::vector<std::string> columns;
  std::istringstream in(line);
  for (std::string column; std::getline(in, column, '\t');) columns.push_back(column);
  return columns;
}

// The string value of "name":"..." inside the "dmarc" object of a JSON line.
std::string DmarcValue(const std::string& line, const std::string& name) {
  const size_t object = line.find("\"dmarc\":{");
  if (object == std::string::npos) return "<no dmarc>";
  const std::string key = "\"" + name + "\":\"";
  const size_t start = line.find(key, object);
  if (start == std::string::npos) return "<no " + name + ">";
  const size_t from = start + key.size();
  return line.substr(from, line.find('"', from) - from);
}

// Hop n signs as hopN.example.test, with the rsa1024 key.
std::string HopDomain(int hop) { return "hop" + std::to_string(hop) + ".example.test"; }

// The fixture keys, the rsa1024 key under the hops' domains and two more
// signers', the Ed25519 key, and when policies the records of the DMARC
// table.
std::string Zone(bool policies) {
  std::string zone = test::TqmNsdPeer::FixtureZone();
  for (const char* signer : {"hop1", "hop2", "hop3", "none", "strict"}) {
    zone += std::string("rsa1024._domainkey.") + signer + " IN TXT \"" +
            test::TqmNsdPeer::KeyRecord("rsa1024") + "\"\n";
  }
  zone += std::string("ed._domainkey IN TXT \"v=DKIM1; k=ed25519; p=") + kEd25519Public + "\"\n";
  if (!policies) return zone;
  return zone +
         "_dmarc IN TXT \"v=DMARC1; p=reject; sp=quarantine\"\n"
         "_dmarc.none IN TXT \"v=DMARC1; p=none\"\n"
         "_dmarc.quarantine IN TXT \"v=DMARC1; p=quarantine\"\n"
         "_dmarc.own IN TXT \"v=DMARC1; p=reject; sp=none\"\n"
         "_dmarc.strict IN TXT \"v=DMARC1; p=reject; adkim=s\"\n"
         "_dmarc.relaxed IN TXT \"v=DMARC1; p=quarantine; adkim=r\"\n"
         "_dmarc.pct IN TXT \"v=DMARC1; p=reject; pct=20\"\n"
         "_dmarc.invalid IN TXT \"v=DMARC1; p=bogus\"\n"
         "_dmarc.reported IN TXT \"v=DMARC1; p=bogus; rua=mailto:r@example.test\"\n"
         "_dmarc.twice IN TXT \"v=DMARC1; p=none\"\n"
         "_dmarc.twice IN TXT \"v=DMARC1; p=reject\"\n"
         "_dmarc.lower IN TXT \"v=dmarc1; p=none\"\n";
}

void ExpectHops(const TqmArcResult& result, int count) {
  ASSERT_EQ(result.Chain.size(), static_cast<size_t>(count)) << result.Reason;
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(result.Chain[i].Instance, i + 1);
    EXPECT_EQ(result.Chain[i].Domain, HopDomain(i + 1));
    EXPECT_EQ(result.Chain[i].SaidDkim, "pass");
  }
}

class Mailauth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = std::make_unique<test::TqmNsdPeer>(Zone(true));
    bare_ = std::make_unique<test::TqmNsdPeer>(Zone(false));
  }
  static void TearDownTestSuite() {
    peer_.reset();
    bare_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(QM_NODE_MODULES "/mailauth/package.json"))
        << "mailauth is not installed: run scripts/install-deps.sh";
  }

  // Standard output of a command; any exit status but 0 (or 1 when
  // mayFail) fails the test.
  std::string Run(const std::string& command, bool mayFail = false) {
    const std::string err = (dir_ / "command.err").string();
    FILE* pipe = ::popen(("timeout 60 " + command + " 2>" + Quote(err)).c_str(), "r");
    std::string out;
    if (!pipe) return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_TRUE(code == 0 || (mayFail && code == 1)) << command << "\n" << ReadFile(err);
    return out;
  }

  std::string File(const std::string& name, const std::string& text) {
    return dir_.WriteFile(name, text).string();
  }

  // The message with the Authentication-Results of hop srvId on top: what
  // it found of DKIM, and of the chain when arcWord is set.
  std::string Received(const std::string& message, const std::string& srvId,
                       const std::string& arcWord) {
    std::string field = "Authentication-Results: " + srvId + "; dkim=pass header.d=example.test";
    if (!arcWord.empty()) field += "; arc=" + arcWord;
    return File("in.eml", field + "\r\n" + message);
  }

  // The message as mailauth seals it as hop n, having found the chain as cv.
  std::string MailauthSeal(const std::string& message, int hop, const std::string& cv) {
    const std::string srvId = "mx" + std::to_string(hop) + ".test";
    const std::string in = Received(message, srvId, hop == 1 ? "" : cv);
    return Run("node " + Quote(kPeers + "mailauth_peer.js") + " seal rsa1024 " + HopDomain(hop) +
               " " + Quote(test::KeyPath("rsa1024")) + " " + srvId + " rsa-sha256 " + cv + " <" +
               Quote(in));
  }

  // The same with dkimpy, which reads the chain's status from the arc= of
  // the hop's Authentication-Results.
  std::string DkimpySeal(const std::string& message, int hop, const std::string& cv) {
    const std::string srvId = "mx" + std::to_string(hop) + ".test";
    const std::string in = Received(message, srvId, hop == 1 ? "" : cv);
    return Run("/usr/bin/python3 " + Quote(kPeers + "dkimpy_arc.py") + " sign rsa1024 " +
               HopDomain(hop) + " " + Quote(test::KeyPath("rsa1024")) + " " + srvId + " <" +
               Quote(in));
  }

  // The message as our signer seals it as hop n (rsa1024 under the hop's
  // domain), or with the Ed25519 key ("ed" under example.test).
  static std::string OurSeal(const std::string& message, int hop, TqmAuthResult chain,
                             bool ed25519 = false) {
    TqmDkim signer;
    signer.SetCanonicalization("relaxed/relaxed");
    if (ed25519) {
      signer.SetSignatureAlgorithm("ed25519-sha256");
      signer.SetDomain("example.test");
      signer.SetSelector("ed");
      signer.Ed25519PrivateKey().SetPrivateKeyInfo(Ed25519PrivateKeyInfo());
    } else {
      static const std::string der = test::PrivateKeyDer("rsa1024");
      signer.SetDomain(HopDomain(hop));
      signer.SetSelector("rsa1024");
      signer.PrivateKey().SetRsaPrivateKey(TqmByteArray(der.begin(), der.end()));
    }
    TqmStrings lines = Lines(message);
    TqmArcSigner(signer).Seal(lines, "mx" + std::to_string(hop) + ".test",
                              "dkim=pass header.d=example.test", chain);
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
  }

  TqmArcResult Validate(const std::string& message) {
    TqmDkim dkim;
    dkim.DnsQuery().SetServer("127.0.0.1");
    dkim.DnsQuery().SetPort(peer_->Port());
    return TqmArcVerifier(dkim).Validate(TqmMessageSource(Lines(message)));
  }

  // mailauth's verify columns of each file: ARC, DMARC, policy, ARC comment.
  std::vector<std::vector<std::string>> MailauthVerify(const std::vector<std::string>& files,
                                                       const test::TqmNsdPeer& peer) {
    std::string command =
        "node " + Quote(kPeers + "mailauth_peer.js") + " verify " + std::to_string(peer.Port());
    for (const std::string& file : files) command += " " + Quote(file);
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : Lines(Run(command))) rows.push_back(Columns(line));
    EXPECT_EQ(rows.size(), files.size());
    rows.resize(files.size());
    return rows;
  }

  // mailauth's ARC result; a failure with the instance its comment names
  // first ("fail i=2").
  std::string MailauthArc(const std::string& message) {
    const std::vector<std::string> row = MailauthVerify({File("check.eml", message)}, *peer_)[0];
    if (row.empty()) return "<no line>";
    if (row[0] != "fail" || row.size() < 4) return row[0];
    return row[0] + " " + row[3].substr(0, row[3].find(' '));
  }

  // dkimpy's chain validation status (its stand-in serves the rsa1024 key
  // under every name).
  std::string DkimpyArc(const std::string& message) {
    const std::string key = File("key.b64", test::PublicKeyBase64("rsa1024"));
    const std::string out = Run("/usr/bin/python3 " + Quote(kPeers + "dkimpy_arc.py") + " verify " +
                                Quote(key) + " " + Quote(File("check.eml", message)));
    return out.substr(0, out.find(' '));
  }

  struct TqmChainCase {
    const char* name;
    std::string message;
    int hops;
  };

  // An intact chain of c.hops: mailauth, dkimpy and we all say pass.
  void ExpectPassEverywhere(const TqmChainCase& c) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MailauthArc(c.message), "pass");
    EXPECT_EQ(DkimpyArc(c.message), "pass");
    const TqmArcResult result = Validate(c.message);
    EXPECT_EQ(result.Result, TqmAuthResult::arPass) << result.Reason;
    ExpectHops(result, c.hops);
  }

  static std::unique_ptr<test::TqmNsdPeer> peer_;
  // The same keys, and no policy record at all.
  static std::unique_ptr<test::TqmNsdPeer> bare_;
  testsupport::TqmTempDir dir_;
};

std::unique_ptr<test::TqmNsdPeer> Mailauth::peer_;
std::unique_ptr<test::TqmNsdPeer> Mailauth::bare_;

const std::string kMessage =
    "From: Ann <ann@example.test>\r\nTo: list@lists.example.test\r\nSubject: minutes\r\n"
    "\r\nThe minutes.\r\n";

TEST_F(Mailauth, SealedChainsPassWithTheirHops) {
  std::string message = kMessage;
  for (int hop = 1; hop <= 3; ++hop) {
    SCOPED_TRACE("hop " + std::to_string(hop));
    message = MailauthSeal(message, hop, hop == 1 ? "none" : "pass");
    const TqmArcResult result = Validate(message);
    EXPECT_EQ(result.Result, TqmAuthResult::arPass) << result.Reason;
    EXPECT_EQ(result.OldestPass, 0);
    ExpectHops(result, hop);
    EXPECT_EQ(MailauthArc(message), "pass");
    EXPECT_EQ(DkimpyArc(message), "pass");
  }
}

// A list tags the subject after hop 1: the chain holds, hop 1's message
// signature no longer verifies, and hop 2's does.
TEST_F(Mailauth, ChangedAfterTheFirstHopPassesWithOldestPass) {
  const std::string one = MailauthSeal(kMessage, 1, "none");
  const std::string two =
      MailauthSeal(Replaced(one, "Subject: minutes", "Subject: [list] minutes"), 2, "pass");
  const TqmArcResult result = Validate(two);
  EXPECT_EQ(result.Result, TqmAuthResult::arPass) << result.Reason;
  EXPECT_EQ(result.OldestPass, 2);
  EXPECT_EQ(MailauthArc(two), "pass");
}

TEST_F(Mailauth, BrokenChainsFailAtTheirInstance) {
  const std::string one = MailauthSeal(kMessage, 1, "none");
  const std::string two = MailauthSeal(one, 2, "pass");
  const std::string three = MailauthSeal(two, 3, "pass");
  struct Case {
    const char* name;
    std::string message;
    int instance;
  } cases[] = {
      // The body changed after the newest hop: its message signature fails.
      {"body changed", Replaced(three, "The minutes.", "The minutes!"), 3},
      // What hop 1 said was rewritten: hop 2's seal (and 3's) covers it, and
      // the newest seal fails first.
      {"results rewritten", Replaced(three, "i=1; mx1.test; dkim=pass", "i=1; mx1.test; dkim=fail"),
       3},
      // The oldest seal renamed: set 1 is incomplete.
      {"seal missing", Replaced(three, "ARC-Seal: i=1;", "X-Old-Seal: i=1;"), 1},
      // Hop 3 found the chain failed and said so: the chain stays failed.
      {"cv=fail", MailauthSeal(two, 3, "fail"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TqmArcResult result = Validate(c.message);
    EXPECT_EQ(result.Result, TqmAuthResult::arFail) << result.Reason;
    EXPECT_EQ(result.FailedInstance, c.instance) << result.Reason;
    EXPECT_EQ(MailauthArc(c.message), "fail i=" + std::to_string(c.instance));
  }
}

// Each peer validates the other's seals, also in one chain sealed by both
// in turn; ours agrees with both.
TEST_F(Mailauth, DkimpyChainsValidatedByMailauth) {
  const std::string one = DkimpySeal(kMessage, 1, "none");
  const std::string two = DkimpySeal(one, 2, "pass");
  const std::string mixed = DkimpySeal(MailauthSeal(one, 2, "pass"), 3, "pass");
  const std::string mixedOther = MailauthSeal(two, 3, "pass");
  const TqmChainCase cases[] = {{"dkimpy 1", one, 1},
                                {"dkimpy 2", two, 2},
                                {"dkimpy, mailauth, dkimpy", mixed, 3},
                                {"dkimpy, dkimpy, mailauth", mixedOther, 3}};
  for (const TqmChainCase& c : cases) ExpectPassEverywhere(c);
  const std::string broken = Replaced(mixed, "The minutes.", "The minutes!");
  EXPECT_EQ(MailauthArc(broken), "fail i=3");
  const TqmArcResult result = Validate(broken);
  EXPECT_EQ(result.Result, TqmAuthResult::arFail);
  EXPECT_EQ(result.FailedInstance, 3) << result.Reason;
}

// Our seals in chains with both peers' seals: each peer validates them,
// whoever sealed before or after, and a hop of ours that found the chain
// broken ends it for all three.
TEST_F(Mailauth, OurSealsValidatedByBothPeers) {
  const std::string one = OurSeal(kMessage, 1, TqmAuthResult::arNone);
  const std::string two = MailauthSeal(one, 2, "pass");
  const std::string three = OurSeal(two, 3, TqmAuthResult::arPass);
  const std::string afterDkimpy =
      OurSeal(DkimpySeal(kMessage, 1, "none"), 2, TqmAuthResult::arPass);
  const TqmChainCase cases[] = {{"ours", one, 1},
                                {"ours, mailauth", two, 2},
                                {"ours, mailauth, ours", three, 3},
                                {"dkimpy, ours", afterDkimpy, 2}};
  for (const TqmChainCase& c : cases) ExpectPassEverywhere(c);

  const std::string broken =
      OurSeal(Replaced(two, "The minutes.", "Other minutes."), 3, TqmAuthResult::arFail);
  EXPECT_EQ(MailauthArc(broken), "fail i=3");
  EXPECT_EQ(Validate(broken).FailedInstance, 3);

  // Neither peer seals with Ed25519. mailauth checks an Ed25519 seal over
  // the canonicalized sets themselves, where RFC 8463, 3 (which RFC 8617,
  // 4.1.3 takes over) signs their SHA-256 hash, as it does itself for the
  // message signature: our chain's newest seal fails there.
  const std::string ed =
      OurSeal(OurSeal(kMessage, 1, TqmAuthResult::arNone, true), 2, TqmAuthResult::arPass, true);
  const std::vector<std::string> row = MailauthVerify({File("ed.eml", ed)}, *peer_)[0];
  ASSERT_GE(row.size(), 4u);
  EXPECT_EQ(row[0] + " " + row[3], "fail i=2 seal signature validation failed");
  EXPECT_EQ(Validate(ed).Result, TqmAuthResult::arPass) << Validate(ed).Reason;
}

TEST_F(Mailauth, DmarcResultsSideBySide) {
  const std::string edKey = File("ed25519.pem", kEd25519Pem);
  struct Row {
    const char* name;
    const char* from;
    // "dkimpy DOMAIN", "mailauth DOMAIN", "mailauth-ed DOMAIN" or none.
    const char* signer;
    // "result/policy" as dkimcheck and as mailauth give them; peer is
    // nullptr where both agree.
    const char* ours;
    const char* peer = nullptr;
    // Served without any policy record.
    bool bare = false;
  } rows[] = {
      {"aligned", "a@example.test", "dkimpy example.test", "pass/reject"},
      {"unsigned", "a@example.test", "", "fail/reject"},
      {"Ed25519 signature", "a@example.test", "mailauth-ed example.test", "pass/reject"},
      // A subdomain without a record of its own: its organizational domain's
      // record and sp=.
      {"subdomain", "a@mail.example.test", "mailauth example.test", "pass/quarantine"},
      {"subdomain unsigned", "a@mail.example.test", "", "fail/quarantine"},
      // Between the subdomain and its organizational domain nothing is asked:
      // own.example.test's sp= is not for x.own.example.test.
      {"deeper subdomain", "a@x.own.example.test", "", "fail/quarantine"},
      // sp= is for subdomains, not for the domain that published it.
      {"sp= at its own domain", "a@own.example.test", "", "fail/reject"},
      {"p=none", "a@none.example.test", "mailauth none.example.test", "pass/none"},
      {"p=quarantine", "a@quarantine.example.test", "", "fail/quarantine"},
      {"adkim=r, a sibling signs", "a@relaxed.example.test", "dkimpy hop1.example.test",
       "pass/quarantine"},
      {"adkim=s, the same domain signs", "a@strict.example.test", "mailauth strict.example.test",
       "pass/reject"},
      // adkim=s asks for the same domain, not the same organizational domain
      // (RFC 7489, 3.1.1); mailauth only looks at the organizational domain.
      {"adkim=s, the parent signs", "a@strict.example.test", "dkimpy example.test", "fail/reject",
       "pass/reject"},
      // pct= samples what the policy does, not the result.
      {"pct=20", "a@pct.example.test", "", "fail/reject"},
      // A record without a valid p= and no report address means no DMARC
      // processing (RFC 7489, 6.6.3, step 6); with a report address it reads
      // as p=none. mailauth takes the word as the policy.
      {"p=bogus", "a@invalid.example.test", "", "none/", "fail/bogus"},
      {"p=bogus with rua=", "a@reported.example.test", "", "fail/none", "fail/bogus"},
      // Two records at the From domain end the search there (RFC 7489,
      // 6.6.3, step 5); mailauth goes on to the organizational domain.
      {"two records", "a@twice.example.test", "", "none/", "fail/quarantine"},
      // The version's value is case-sensitive (RFC 7489, 6.4: %x44 %x4d ...),
      // so this is no policy record and the organizational domain's applies;
      // mailauth takes it.
      {"v=dmarc1", "a@lower.example.test", "", "fail/quarantine", "fail/none"},
      // Several authors: no single author domain, a permerror here, where
      // RFC 7489, 6.6.1 leaves the choice to the receiver; mailauth gives no
      // DMARC result.
      {"two authors, one domain", "a@example.test, b@example.test", "dkimpy example.test",
       "permerror/", "/"},
      {"two authors, strict one fails", "a@none.example.test, b@strict.example.test",
       "dkimpy example.test", "permerror/", "/"},
      // The lookup was refused: NSD serves only example.test.
      {"refused", "a@elsewhere.test", "", "temperror/"},
      {"no record", "a@example.test", "dkimpy example.test", "none/", nullptr, true},
      {"no record for a subdomain", "a@mail.example.test", "", "none/", nullptr, true},
  };

  std::vector<std::string> files[2];
  std::vector<const Row*> order[2];
  for (const Row& row : rows) {
    const std::string name = "dmarc" + std::to_string(&row - rows);
    std::string message = File(name + ".plain", std::string("From: ") + row.from +
                                                    "\r\nTo: b@example.test\r\nSubject: hi\r\n"
                                                    "\r\nHello\r\n");
    const std::string signer = row.signer;
    if (!signer.empty()) {
      const std::string domain = signer.substr(signer.find(' ') + 1);
      const std::string plain = message;
      message = (dir_ / (name + ".eml")).string();
      const std::string key = Quote(test::KeyPath("rsa1024"));
      const std::string mailauth = "node " + Quote(kPeers + "mailauth_peer.js") + " sign ";
      if (signer.starts_with("dkimpy")) {
        Run("dkimsign rsa1024 " + domain + " " + key + " <" + Quote(plain) + " >" + Quote(message));
      } else if (signer.starts_with("mailauth-ed")) {
        Run(mailauth + "ed " + domain + " " + Quote(edKey) + " ed25519-sha256 <" + Quote(plain) +
            " >" + Quote(message));
      } else {
        Run(mailauth + "rsa1024 " + domain + " " + key + " rsa-sha256 <" + Quote(plain) + " >" +
            Quote(message));
      }
    }
    files[row.bare].push_back(message);
    order[row.bare].push_back(&row);
  }

  for (const bool bare : {false, true}) {
    const test::TqmNsdPeer& peer = bare ? *bare_ : *peer_;
    std::string command =
        std::string(QM_DKIMCHECK) +
        " verify --json --authserv-id mx.test --dns 127.0.0.1:" + std::to_string(peer.Port());
    for (const std::string& file : files[bare]) command += " " + Quote(file);
    TqmStrings ours = Lines(Run(command, true));
    ours.resize(files[bare].size());
    const auto theirs = MailauthVerify(files[bare], peer);
    for (size_t i = 0; i < files[bare].size(); ++i) {
      const Row& row = *order[bare][i];
      SCOPED_TRACE(row.name);
      EXPECT_EQ(DmarcValue(ours[i], "result") + "/" + DmarcValue(ours[i], "policy"), row.ours)
          << ours[i];
      const std::vector<std::string>& peerRow = theirs[i];
      ASSERT_GE(peerRow.size(), 3u);
      const std::string peerResult = peerRow[1] == "-" ? "" : peerRow[1];
      const std::string peerPolicy = peerRow[2] == "-" ? "" : peerRow[2];
      EXPECT_EQ(peerResult + "/" + peerPolicy, row.peer ? row.peer : row.ours);
    }
  }
}

}  // namespace
}  // namespace qm
