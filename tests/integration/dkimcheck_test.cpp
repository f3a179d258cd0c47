// End to end: messages signed by dkimpy and OpenDKIM, verified by the
// dkimcheck program against NSD on loopback.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dnsPeer.h"

namespace qm {
namespace {

// The unsigned source that every test signs. It uses CRLF line ends throughout, and its Subject
// value "Greetings" is the last tab-separated field the checker prints on each line.
const char* const cMessage =
    "From: Alice <alice@example.test>\r\n"
    "To: Bob <bob@example.test>\r\n"
    "Subject: Greetings\r\n"
    "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
    "Message-ID: <1@example.test>\r\n"
    "\r\n"
    "Hello Bob,\r\n"
    "this is a test.\r\n";

// status is -1 when popen fails or the shell does not exit normally; otherwise it is the shell's
// exit code.
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

// Wraps a path in single quotes so the shell takes it as one word.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs a shell command; its standard error goes to errFile.
RunResult RunShell(const std::string& command, const std::string& errFile) {
  RunResult result;
  // Standard error goes to a file rather than the pipe, so out holds only standard output and the
  // tests can compare it whole.
  FILE* pipe = ::popen((command + " 2>" + Quote(errFile)).c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  // Reads until fread returns 0; pclose then waits for the shell to finish.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The error file is read after pclose, when the command has finished writing it.
  result.err = ReadFile(errFile);
  return result;
}

class DkimCheckEndToEnd : public ::testing::Test {
 protected:
  // One NSD instance serves the whole suite: it is started before the first test and destroyed
  // after the last.
  static void SetUpTestSuite() { peer_ = std::make_unique<test::TqmNsdPeer>(); }
  static void TearDownTestSuite() { peer_.reset(); }

  // Each test gets a fresh temp directory, so the signed files of different tests never collide.
  void SetUp() override { source_ = dir_.WriteFile("message.eml", cMessage).string(); }

  // Signs the message with dkimpy; returns the signed file.
  std::string SignWithDkimpy(const std::string& name, const std::string& selector,
                             const std::string& domain, const std::string& key,
                             const std::string& canon = "relaxed/simple") {
    const std::string target = (dir_ / name).string();
    // canon is "header/body", so "relaxed/simple" gives --hcanon relaxed --bcanon simple. Without
    // a slash, find returns npos, substr(0, npos) is the whole string and npos + 1 wraps to 0, so
    // both options get the whole text.
    const size_t slash = canon.find('/');
    const RunResult result =
        RunShell("dkimsign --hcanon " + canon.substr(0, slash) + " --bcanon " +
                     canon.substr(slash + 1) + " " + selector + " " + domain + " " +
                     Quote(test::KeyPath(key)) + " <" + Quote(source_) + " >" + Quote(target),
                 (dir_ / "sign.err").string());
    // EXPECT rather than ASSERT: the target path is returned even when signing failed, and the
    // later check then reports on that file.
    EXPECT_EQ(result.status, 0) << result.err;
    return target;
  }

  // The domain is fixed to example.test and the key file is named after the selector, so the
  // selector must be a fixture key name.
  std::string SignWithOpenDkim(const std::string& name, const std::string& selector) {
    const std::string target = (dir_ / name).string();
    const RunResult result =
        RunShell("opendkim-testmsg -C -d example.test -s " + selector + " -k " +
                     Quote(test::KeyPath(selector)) + " <" + Quote(source_) + " >" + Quote(target),
                 (dir_ / "sign.err").string());
    EXPECT_EQ(result.status, 0) << result.err;
    return target;
  }

  RunResult Check(const std::vector<std::string>& files) {
    // QM_DKIMCHECK is the program path given at build time; --dns points the program at the
    // suite's NSD port.
    std::string command =
        std::string(QM_DKIMCHECK) + " verify --dns 127.0.0.1:" + std::to_string(peer_->Port());
    // Files are passed in the given order, and the checker prints one line per file in that same
    // order.
    for (const std::string& file : files) command += " " + Quote(file);
    return RunShell(command, (dir_ / "check.err").string());
  }

  static std::unique_ptr<test::TqmNsdPeer> peer_;
  testsupport::TqmTempDir dir_;
  std::string source_;
};

std::unique_ptr<test::TqmNsdPeer> DkimCheckEndToEnd::peer_;

TEST_F(DkimCheckEndToEnd, MessagesSignedByOtherSignersPass) {
  struct Case {
    const char* name;
    std::string file;
    const char* selector;
  } cases[] = {
      {"dkimpy, 2048-bit key in several strings",
       SignWithDkimpy("py2048.eml", "rsa2048", "example.test", "rsa2048"), "rsa2048"},
      {"dkimpy, 4096-bit key over TCP, simple/relaxed",
       SignWithDkimpy("py4096.eml", "rsa4096", "example.test", "rsa4096", "simple/relaxed"),
       "rsa4096"},
      {"dkimpy, two key records", SignWithDkimpy("pytwo.eml", "two", "example.test", "rsa1024"),
       "two"},
      {"dkimpy, key record in an odd but valid shape",
       SignWithDkimpy("pyodd.eml", "odd", "example.test", "rsa1024"), "odd"},
      {"OpenDKIM, 1024-bit key", SignWithOpenDkim("od1024.eml", "rsa1024"), "rsa1024"},
      {"OpenDKIM, 2048-bit key", SignWithOpenDkim("od2048.eml", "rsa2048"), "rsa2048"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = Check({c.file});
    // The expected line joins the file, the verdict, "d=... s=... verified" and the subject with
    // tabs, and ends with a newline.
    EXPECT_EQ(result.out,
              c.file + "\tpass\td=example.test s=" + c.selector + " verified\tGreetings\n");
    // The exit status is 0 when every file passes.
    EXPECT_EQ(result.status, 0) << result.err;
  }
}

TEST_F(DkimCheckEndToEnd, LfLineEndsAreReadLikeCrLf) {
  const std::string signedFile = SignWithDkimpy("crlf.eml", "rsa1024", "example.test", "rsa1024");
  std::string text = ReadFile(signedFile);
  // Each pass finds the first remaining CRLF and drops its CR, so the loop ends once only bare LFs
  // are left. The signature itself was made over the CRLF text.
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  const std::string lfFile = dir_.WriteFile("lf.eml", text).string();
  const RunResult result = Check({lfFile});
  EXPECT_EQ(result.out, lfFile + "\tpass\td=example.test s=rsa1024 verified\tGreetings\n");
}

TEST_F(DkimCheckEndToEnd, FailuresNameTheirCause) {
  const std::string tampered = SignWithDkimpy("tampered.eml", "rsa2048", "example.test", "rsa2048");
  std::string text = ReadFile(tampered);
  // The nine octets "Hello Bob" become "Hello Eve". The headers stay as signed, so only the body
  // hash check fails.
  text.replace(text.find("Hello Bob"), 9, "Hello Eve");
  // Overwrites the signed file in place, so the case below reads the altered text under the same
  // path.
  dir_.WriteFile("tampered.eml", text);
  struct Case {
    const char* name;
    std::string file;
    std::string details;
  } cases[] = {
      {"body changed", tampered, "d=example.test s=rsa2048 failed: Body hash values differ"},
      {"revoked key", SignWithDkimpy("revoked.eml", "revoked", "example.test", "rsa1024"),
       "d=example.test s=revoked failed: The key is revoked"},
      {"bare word in the key record",
       SignWithDkimpy("stray.eml", "stray", "example.test", "rsa1024"),
       "d=example.test s=stray failed: The publik key is invalid or has wrong parameters"},
      {"no key record", SignWithDkimpy("nokey.eml", "nobody", "example.test", "rsa1024"),
       "d=example.test s=nobody failed: The key is required to complete the operation"},
      {"lookup refused", SignWithDkimpy("refused.eml", "sel", "elsewhere.test", "rsa1024"),
       "d=elsewhere.test s=sel failed: The DNS lookup of the key record "
       "sel._domainkey.elsewhere.test failed: Refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = Check({c.file});
    EXPECT_EQ(result.out, c.file + "\tfail\t" + c.details + "\tGreetings\n");
    // The exit status is 1 when a signature fails.
    EXPECT_EQ(result.status, 1);
  }
}

// A missing record stays the missing-key failure after a server has
// answered, and one file's failure does not stop the others.
TEST_F(DkimCheckEndToEnd, SeveralFilesOneLineEachInOrder) {
  const std::string good = SignWithDkimpy("good.eml", "rsa1024", "example.test", "rsa1024");
  const std::string nokey = SignWithDkimpy("nokey.eml", "nobody", "example.test", "rsa1024");
  const std::string missingFile = (dir_ / "absent.eml").string();

  // source_ carries no signature, so its verdict is "none" with an empty details field, and the
  // run still exits 0.
  RunResult result = Check({good, source_});
  EXPECT_EQ(result.out, good + "\tpass\td=example.test s=rsa1024 verified\tGreetings\n" + source_ +
                            "\tnone\t\tGreetings\n");
  EXPECT_EQ(result.status, 0);

  // The failing middle file does not stop the third from being checked, and a single failure sets
  // status 1 for the whole run.
  result = Check({good, nokey, good});
  EXPECT_EQ(result.out,
            good + "\tpass\td=example.test s=rsa1024 verified\tGreetings\n" + nokey +
                "\tfail\td=example.test s=nobody failed: The key is required to complete the "
                "operation\tGreetings\n" +
                good + "\tpass\td=example.test s=rsa1024 verified\tGreetings\n");
  EXPECT_EQ(result.status, 1);

  // A file that cannot be read prints no line on standard output. Its path appears on standard
  // error instead, and the status becomes 2.
  result = Check({good, missingFile});
  EXPECT_EQ(result.out, good + "\tpass\td=example.test s=rsa1024 verified\tGreetings\n");
  EXPECT_NE(result.err.find(missingFile), std::string::npos);
  EXPECT_EQ(result.status, 2);
}

}  // namespace
}  // namespace qm
