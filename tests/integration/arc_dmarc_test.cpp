// ARC and DMARC by DKIM alone, end to end: policy records and keys served
// by NSD, messages signed and sealed by dkimpy, results read from dkimcheck
// verify --json.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "dnsPeer.h"

namespace qm {
namespace {

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Standard output of a shell command; its exit status goes to status.
std::string RunShell(const std::string& command, int& status) {
  FILE* pipe = ::popen(("timeout 60 " + command + " 2>&1").c_str(), "r");
  std::string out;
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int code = ::pclose(pipe);
  status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  return out;
}

// The string value of "name":"..." in the "dmarc" object of a JSON line.
std::string DmarcValue(const std::string& line, const std::string& name) {
  const size_t object = line.find("\"dmarc\":{");
  if (object == std::string::npos) return "<no dmarc>";
  const std::string key = "\"" + name + "\":\"";
  const size_t start = line.find(key, object);
  if (start == std::string::npos) return "<no " + name + ">";
  const size_t from = start + key.size();
  return line.substr(from, line.find('"', from) - from);
}

class DmarcEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = std::make_unique<test::TqmNsdPeer>(
        test::TqmNsdPeer::FixtureZone() +
        "_dmarc IN TXT \"v=DMARC1; p=reject; sp=quarantine; rua=mailto:r@example.test\"\n"
        "_dmarc.strict IN TXT \"v=DMARC1; p=none; adkim=s\"\n");
  }
  static void TearDownTestSuite() { peer_.reset(); }

  // A message from author, signed by dkimpy for signer when signer is set.
  std::string Message(const std::string& name, const std::string& author,
                      const std::string& signer) {
    const std::string plain =
        dir_.WriteFile(name + ".plain", "From: " + author +
                                            "\r\nTo: b@example.test\r\nSubject: hi\r\n"
                                            "\r\nHello\r\n")
            .string();
    if (signer.empty()) return plain;
    const std::string target = (dir_ / (name + ".eml")).string();
    int status = -1;
    const std::string out =
        RunShell("dkimsign rsa1024 " + signer + " " + Quote(test::KeyPath("rsa1024")) + " <" +
                     Quote(plain) + " >" + Quote(target),
                 status);
    EXPECT_EQ(status, 0) << out;
    return target;
  }

  std::string Verify(const std::string& file, const std::string& extra = "") {
    int status = -1;
    return RunShell(std::string(QM_DKIMCHECK) +
                        " verify --json --authserv-id mx.test --dns 127.0.0.1:" +
                        std::to_string(peer_->Port()) + extra + " " + Quote(file),
                    status);
  }

  static std::unique_ptr<test::TqmNsdPeer> peer_;
  testsupport::TqmTempDir dir_;
};

std::unique_ptr<test::TqmNsdPeer> DmarcEndToEnd::peer_;

TEST_F(DmarcEndToEnd, ResultPolicyAndRecordDomain) {
  struct Case {
    const char* name;
    const char* author;
    const char* signer;
    const char* result;
    const char* policy;
    const char* recordDomain;
  } cases[] = {
      {"aligned", "a@example.test", "example.test", "pass", "reject", "example.test"},
      {"unsigned", "a@example.test", "", "fail", "reject", "example.test"},
      // A subdomain without a record of its own takes sp= of its
      // organizational domain, and relaxed alignment with it.
      {"subdomain", "a@mail.example.test", "example.test", "pass", "quarantine", "example.test"},
      {"subdomain unsigned", "a@mail.example.test", "", "fail", "quarantine", "example.test"},
      // adkim=s: the parent's signature does not align.
      {"strict", "a@strict.example.test", "example.test", "fail", "none", "strict.example.test"},
      // NSD refuses names outside its zone: the lookup failed.
      {"refused", "a@elsewhere.test", "", "temperror", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = Verify(Message(c.name, c.author, c.signer));
    EXPECT_EQ(DmarcValue(line, "result"), c.result) << line;
    EXPECT_EQ(DmarcValue(line, "policy"), c.policy) << line;
    EXPECT_EQ(DmarcValue(line, "recordDomain"), c.recordDomain) << line;
    if (std::string(c.result) == "fail") {
      EXPECT_NE(DmarcValue(line, "reason").find("SPF not evaluated"), std::string::npos) << line;
    }
  }
}

TEST_F(DmarcEndToEnd, AuthenticationResultsAndOptOut) {
  const std::string file = Message("m", "Alice <a@example.test>", "example.test");
  const std::string line = Verify(file);
  EXPECT_NE(line.find("; dmarc=pass (p=reject) header.from=example.test\""), std::string::npos)
      << line;
  const std::string without = Verify(file, " --no-dmarc");
  EXPECT_EQ(without.find("dmarc"), std::string::npos) << without;
  EXPECT_NE(without.find("\"dkim\":\"pass\""), std::string::npos) << without;
}

// A chain of two hops, the second after a list changed the subject: the
// chain passes, the first hop's message signature no longer verifies.
TEST_F(DmarcEndToEnd, ArcChainInJsonAndAuthenticationResults) {
  const std::string peer = QM_PEERS_DIR "/dkim_interop/dkimpy_arc.py";
  const auto seal = [&](const std::string& message, const std::string& srvId,
                        const std::string& arc) {
    const std::string in =
        dir_.WriteFile("in.eml", "Authentication-Results: " + srvId +
                                     "; dkim=pass header.d=example.test" + arc + "\r\n" + message)
            .string();
    int status = -1;
    const std::string out =
        RunShell("/usr/bin/python3 " + Quote(peer) + " sign rsa1024 example.test " +
                     Quote(test::KeyPath("rsa1024")) + " " + srvId + " <" + Quote(in),
                 status);
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  std::string one =
      seal("From: a@example.test\r\nSubject: minutes\r\n\r\nText\r\n", "mx.one.test", "");
  one.replace(one.find("Subject: minutes"), 16, "Subject: [list] minutes");
  const std::string file =
      dir_.WriteFile("arc.eml", seal(one, "mx.two.test", "; arc=pass")).string();
  const std::string line = Verify(file);
  EXPECT_NE(line.find("\"arc\":{\"result\":\"pass\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"chain\":[{\"instance\":1,\"domain\":\"example.test\",\"saidDkim\":"
                      "\"pass\"},{\"instance\":2,"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"oldestPass\":2}"), std::string::npos) << line;
  EXPECT_NE(line.find("; arc=pass header.oldest-pass=2; dmarc="), std::string::npos) << line;
}

}  // namespace
}  // namespace qm
