// ARC chains sealed by dkimpy and by our signer, hop by hop, validated by
// our verifier with the keys on NSD, and the same messages validated by
// dkimpy.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "dkim/qmArc.h"
#include "dkim/qmDkim.h"
#include "dkim/qmDkimUtils.h"
#include "dns/qmDnsQuery.h"
#include "dnsPeer.h"
#include "text/qmEncoder.h"

namespace qm {
namespace {

const std::string kArcPeer = QM_PEERS_DIR "/dkim_interop/dkimpy_arc.py";

std::string Quote(const std::string& text) { return "'" + text + "'"; }

std::string RunShell(const std::string& command) {
  FILE* pipe = ::popen(("timeout 60 " + command).c_str(), "r");
  std::string out;
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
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

std::string Text(const TqmStrings& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The seed of the Ed25519 key whose record is the first under "two".
const char* const kEd25519Seed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";

class ArcChain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = std::make_unique<test::TqmNsdPeer>(); }
  static void TearDownTestSuite() { peer_.reset(); }

  // The message as hop srvId seals it, having found the chain as arcWord.
  std::string Seal(const std::string& message, const std::string& srvId,
                   const std::string& arcWord) {
    std::string received = "Authentication-Results: " + srvId + "; dkim=pass header.d=example.test";
    if (!arcWord.empty()) received += "; arc=" + arcWord;
    const std::string in = dir_.WriteFile("in.eml", received + "\r\n" + message).string();
    return RunShell("/usr/bin/python3 " + Quote(kArcPeer) + " sign rsa1024 example.test " +
                    Quote(test::KeyPath("rsa1024")) + " " + srvId + " <" + Quote(in));
  }

  // The message as our signer seals it for hop srvId, with the rsa1024 key
  // or (ed25519-sha256) the Ed25519 key under selector "two".
  static std::string OurSeal(const std::string& message, const std::string& srvId,
                             TqmAuthResult chain, const std::string& algorithm = "rsa-sha256") {
    TqmDkim signer;
    signer.SetSignatureAlgorithm(algorithm);
    signer.SetDomain("example.test");
    signer.SetCanonicalization("relaxed/relaxed");
    if (algorithm == "ed25519-sha256") {
      signer.SetSelector("two");
      signer.Ed25519PrivateKey().SetRawPrivateKey(
          TqmEncoder::DecodeBytes(kEd25519Seed, TqmEncodeMethod::cmBase64));
    } else {
      static const std::string der = test::PrivateKeyDer("rsa1024");
      signer.SetSelector("rsa1024");
      signer.PrivateKey().SetRsaPrivateKey(TqmByteArray(der.begin(), der.end()));
    }
    TqmStrings lines = Lines(message);
    TqmArcSigner(signer).Seal(lines, srvId, "dkim=pass header.d=example.test", chain);
    return Text(lines);
  }

  TqmArcResult Validate(const std::string& message) {
    TqmDkim dkim;
    dkim.DnsQuery().SetServer("127.0.0.1");
    dkim.DnsQuery().SetPort(peer_->Port());
    return TqmArcVerifier(dkim).Validate(TqmMessageSource(Lines(message)));
  }

  // dkimpy's chain validation status of the same message.
  std::string PeerStatus(const std::string& message) {
    const std::string key = dir_.WriteFile("key.b64", test::PublicKeyBase64("rsa1024")).string();
    const std::string file = dir_.WriteFile("check.eml", message).string();
    const std::string out = RunShell("/usr/bin/python3 " + Quote(kArcPeer) + " verify " +
                                     Quote(key) + " " + Quote(file));
    return out.substr(0, out.find(' '));
  }

  static std::unique_ptr<test::TqmNsdPeer> peer_;
  testsupport::TqmTempDir dir_;
};

std::unique_ptr<test::TqmNsdPeer> ArcChain::peer_;

const std::string kMessage =
    "From: Ann <ann@example.test>\r\nTo: list@lists.example.test\r\nSubject: minutes\r\n"
    "\r\nThe minutes.\r\n";

TqmStrings Replaced(const std::string& message, const std::string& from, const std::string& to) {
  std::string text = message;
  text.replace(text.find(from), from.size(), to);
  return Lines(text);
}

TEST(ArcVerifier, NoArcFieldsIsNone) {
  TqmDkim dkim;
  const TqmArcResult result = TqmArcVerifier(dkim).Validate(TqmMessageSource(Lines(kMessage)));
  EXPECT_EQ(result.Result, TqmAuthResult::arNone);
  EXPECT_TRUE(result.Chain.empty());
}

TEST_F(ArcChain, IntactChainsPassWithTheirHops) {
  const std::string one = Seal(kMessage, "mx.one.test", "");
  const std::string two = Seal(one, "mx.two.test", "pass");
  const std::string three = Seal(two, "mx.three.test", "pass");
  for (const std::string* message : {&one, &two, &three}) {
    const TqmArcResult result = Validate(*message);
    EXPECT_EQ(result.Result, TqmAuthResult::arPass) << result.Reason;
    EXPECT_EQ(result.OldestPass, 0);
    EXPECT_EQ(PeerStatus(*message), "pass");
  }
  const TqmArcResult result = Validate(three);
  ASSERT_EQ(result.Chain.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(result.Chain[i].Instance, i + 1);
    EXPECT_EQ(result.Chain[i].Domain, "example.test");
    EXPECT_EQ(result.Chain[i].SaidDkim, "pass");
  }
}

// A list that changes the subject after the first hop sealed: the chain
// stays intact, and the first hop's message signature no longer verifies.
TEST_F(ArcChain, ChangedOnTheWayStillPassesWithOldestPass) {
  const std::string one = Seal(kMessage, "mx.one.test", "");
  const std::string changed = Text(Replaced(one, "Subject: minutes", "Subject: [list] minutes"));
  const std::string two = Seal(changed, "mx.two.test", "pass");
  const TqmArcResult result = Validate(two);
  EXPECT_EQ(result.Result, TqmAuthResult::arPass) << result.Reason;
  EXPECT_EQ(result.OldestPass, 2);
  EXPECT_EQ(PeerStatus(two), "pass");
}

TEST_F(ArcChain, BrokenChainsFailAtTheirInstance) {
  const std::string one = Seal(kMessage, "mx.one.test", "");
  const std::string two = Seal(one, "mx.two.test", "pass");
  struct Case {
    const char* name;
    std::string message;
    int instance;
    const char* peer = "fail";
  } cases[] = {
      // The body changed after the newest hop: its message signature fails.
      {"body changed", Text(Replaced(two, "The minutes.", "The minutes!")), 2},
      // What hop 1 said was rewritten: the newest seal covers it.
      {"results rewritten",
       Text(Replaced(two, "i=1; mx.one.test; dkim=pass", "i=1; mx.one.test; dkim=fail")), 2},
      // A set without its seal, and a chain whose newest hop found it failed.
      {"seal missing", Text(Replaced(two, "ARC-Seal: i=1;", "X-Old-Seal: i=1;")), 1},
      // dkimpy calls this chain "terminated", no status; RFC 8617, 5.2 step 2
      // says fail.
      {"cv=fail", Seal(one, "mx.two.test", "fail"), 2, "terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TqmArcResult result = Validate(c.message);
    EXPECT_EQ(result.Result, TqmAuthResult::arFail) << result.Reason;
    EXPECT_EQ(result.FailedInstance, c.instance) << result.Reason;
    EXPECT_EQ(PeerStatus(c.message), c.peer);
  }
}

// One ARC set of instance i whose signatures are never looked at.
TqmStrings ArcSet(int i, const char* cv) {
  const std::string n = std::to_string(i);
  return TqmStrings{
      "ARC-Seal: i=" + n + "; cv=" + cv + "; a=rsa-sha256; d=x.test; s=s; b=AA==",
      "ARC-Message-Signature: i=" + n + "; a=rsa-sha256; d=x.test; s=s; h=from; bh=AA==; b=AA==",
      "ARC-Authentication-Results: i=" + n + "; mx.test; dkim=pass"};
}

TEST(ArcVerifier, ShapeRulesBeforeAnyLookup) {
  struct Case {
    const char* name;
    std::vector<TqmStrings> sets;
    int instance;
  } cases[] = {
      {"gap", {ArcSet(1, "none"), ArcSet(3, "pass")}, 2},
      {"pass at 1", {ArcSet(1, "pass")}, 1},
      {"none above 1", {ArcSet(1, "none"), ArcSet(2, "none")}, 2},
      {"duplicate", {ArcSet(1, "none"), ArcSet(1, "none")}, 1},
      {"instance 51", {ArcSet(51, "pass")}, 0},
      {"instance 0", {ArcSet(0, "none")}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmStrings lines;
    for (const TqmStrings& fields : c.sets) lines.insert(lines.end(), fields.begin(), fields.end());
    lines.insert(lines.end(), {"From: a@x.test", "", "body"});
    TqmDkim dkim;
    // No server answers on this port: a lookup would fail as "lookup".
    dkim.DnsQuery().SetServer("127.0.0.1");
    dkim.DnsQuery().SetPort(9);
    dkim.DnsQuery().SetTimeOut(100);
    const TqmArcResult result = TqmArcVerifier(dkim).Validate(TqmMessageSource(lines));
    EXPECT_EQ(result.Result, TqmAuthResult::arFail);
    EXPECT_EQ(result.FailedInstance, c.instance) << result.Reason;
    EXPECT_EQ(result.Reason.find("lookup"), std::string::npos) << result.Reason;
  }
}

// Our seals among dkimpy's: each peer's hops verify under the other's,
// whichever sealed first, and our Ed25519 seals verify as well.
TEST_F(ArcChain, OurSealsJoinChainsBothWays) {
  const std::string ours1 = OurSeal(kMessage, "mx.one.test", TqmAuthResult::arNone);
  const std::string peer2 = Seal(ours1, "mx.two.test", "pass");
  const std::string ours3 = OurSeal(peer2, "mx.three.test", TqmAuthResult::arPass);
  const std::string peer1 = Seal(kMessage, "mx.one.test", "");
  const std::string ours2 = OurSeal(peer1, "mx.two.test", TqmAuthResult::arPass);
  for (const std::string* message : {&ours1, &peer2, &ours3, &ours2}) {
    const TqmArcResult result = Validate(*message);
    EXPECT_EQ(result.Result, TqmAuthResult::arPass) << result.Reason << "\n" << *message;
    EXPECT_EQ(PeerStatus(*message), "pass") << *message;
  }
  const TqmArcResult three = Validate(ours3);
  ASSERT_EQ(three.Chain.size(), 3u);
  EXPECT_EQ(three.Chain[2].SaidDkim, "pass");

  const std::string ed1 = OurSeal(kMessage, "mx.one.test", TqmAuthResult::arNone, "ed25519-sha256");
  const std::string ed2 = OurSeal(ed1, "mx.two.test", TqmAuthResult::arPass, "ed25519-sha256");
  EXPECT_NE(ed2.find("a=ed25519-sha256"), std::string::npos);
  EXPECT_EQ(Validate(ed2).Result, TqmAuthResult::arPass) << Validate(ed2).Reason;
  // A changed subject breaks the Ed25519 message signature of the newest
  // hop as it does an RSA one.
  const TqmArcResult changed = Validate(Text(Replaced(ed2, "Subject: minutes", "Subject: x")));
  EXPECT_EQ(changed.Result, TqmAuthResult::arFail);
  EXPECT_EQ(changed.FailedInstance, 2);
}

// A hop that changes the message and seals again keeps the chain intact;
// a hop that found the chain broken says so, and the chain ends there.
TEST_F(ArcChain, OurSealRecordsWhatTheHopFound) {
  const std::string one = OurSeal(kMessage, "mx.one.test", TqmAuthResult::arNone);
  const std::string listed =
      OurSeal(Text(Replaced(one, "Subject: minutes", "Subject: [list] minutes")), "lists.test",
              TqmAuthResult::arPass);
  const TqmArcResult result = Validate(listed);
  EXPECT_EQ(result.Result, TqmAuthResult::arPass) << result.Reason;
  EXPECT_EQ(result.OldestPass, 2);

  const std::string broken = Text(Replaced(one, "The minutes.", "Other minutes."));
  const std::string marked = OurSeal(broken, "mx.two.test", TqmAuthResult::arFail);
  EXPECT_NE(marked.find("cv=fail"), std::string::npos);
  const TqmArcResult found = Validate(marked);
  EXPECT_EQ(found.Result, TqmAuthResult::arFail);
  EXPECT_EQ(found.FailedInstance, 2);
  EXPECT_EQ(PeerStatus(marked), "terminated");
}

TEST(ArcSigner, RefusesWhatNoHopMayAdd) {
  std::vector<TqmStrings> fifty;
  for (int i = 1; i <= kArcMaxInstances; ++i) fifty.push_back(ArcSet(i, i == 1 ? "none" : "pass"));
  struct Case {
    const char* name;
    std::vector<TqmStrings> sets;
    TqmAuthResult chain;
  } cases[] = {
      {"newest said fail", {ArcSet(1, "none"), ArcSet(2, "fail")}, TqmAuthResult::arFail},
      {"fifty sets", fifty, TqmAuthResult::arPass},
      {"sets found as none", {ArcSet(1, "none")}, TqmAuthResult::arNone},
      {"broken chain found as pass", {ArcSet(1, "none"), ArcSet(3, "pass")}, TqmAuthResult::arPass},
      {"instance out of range", {ArcSet(1, "none"), ArcSet(60, "pass")}, TqmAuthResult::arFail},
  };
  TqmDkim signer;
  signer.SetDomain("x.test");
  signer.SetSelector("s");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmStrings lines;
    for (const TqmStrings& fields : c.sets) lines.insert(lines.end(), fields.begin(), fields.end());
    lines.insert(lines.end(), {"From: a@x.test", "", "body"});
    const TqmStrings before = lines;
    try {
      TqmArcSigner(signer).Seal(lines, "mx.test", "dkim=pass", c.chain);
      ADD_FAILURE() << "sealed";
    } catch (const EqmDkimError& error) {
      EXPECT_EQ(error.ErrorCode(), kDkimParameterError);
    }
    EXPECT_EQ(lines, before);
  }
}

}  // namespace
}  // namespace qm
