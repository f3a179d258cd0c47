/*
 * Tests the dkimcheck front end through its public entry points. They cover --dns value parsing,
 * reading message files with mixed line ends under a size cap, usage errors and help, and the
 * tab-separated verify rows and their subject column. They also run the check command against a
 * scripted POP3 peer. Most runs go through RunCli, which captures standard output, standard error
 * and the exit status of RunDkimCheck. Others build a TqmCliIo to fix the password callback and
 * the terminal width. Several cases check that text coming from messages, file names or a server
 * is printed without control sequences and within bounds.
 */
#include "cli/qmDkimCheckCli.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "appScriptedMailbox.h"
#include "core/qmCheckResult.h"
#include "mail/qmMailMessage.h"
#include "support/qmTestSupport.h"

namespace qm {
namespace {

// Port defaults to 53. Brackets are needed only to give an IPv6 address a port, and a bare "::1"
// is taken whole as the host. An empty host, an empty or non-numeric port, ports 0 and 65536, an
// unclosed bracket, text after "]" without a colon, and empty brackets are all refused.
TEST(DkimCheckCli, DnsServerOption) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1", 53},
      {"127.0.0.1:5300", true, "127.0.0.1", 5300},
      {"ns.example.test:53", true, "ns.example.test", 53},
      {"[::1]:5300", true, "::1", 5300},
      {"[::1]", true, "::1", 53},
      {"::1", true, "::1", 53},
      {"", false, "", 0},
      {":53", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:5x", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]5300", false, "", 0},
      {"[]:53", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto option = ParseDnsServerOption(c.text);
    // ASSERT ends the case on a validity mismatch, so Host and Port are never read from an empty
    // optional.
    ASSERT_EQ(option.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(option->Host, c.host);
    EXPECT_EQ(option->Port, c.port);
  }
}

// As the cases show, a file whose first line ends in CR LF is read in wire form, where only CR LF
// ends a line. An LF file ends lines at LF and also at a later CR LF. A lone CR is always content,
// trailing empty lines are kept, and a missing final line end adds no line.
TEST(DkimCheckCli, MessageFilesWithAnyLineEnds) {
  testsupport::TqmTempDir dir;
  struct Case {
    const char* name;
    const char* text;
    TqmStrings lines;
  } cases[] = {
      {"CR LF", "A: 1\r\n\r\nbody\r\n", {"A: 1", "", "body"}},
      {"LF", "A: 1\n\nbody\n", {"A: 1", "", "body"}},
      {"no final line end", "A: 1\n\nbody", {"A: 1", "", "body"}},
      {"empty lines kept", "A: 1\r\n\r\nx\r\n\r\n\r\n", {"A: 1", "", "x", "", ""}},
      {"lone CR stays", "A: 1\r\n\r\na\rb\r\n", {"A: 1", "", "a\rb"}},
      // A file that starts in wire form is read as a server sends it: a lone
      // LF is content there, as it is over POP3.
      {"lone LF in a CR LF file stays", "A: 1\r\n\r\na\nb\r\n", {"A: 1", "", "a\nb"}},
      {"CR LF later in an LF file ends a line", "A: 1\n\na\r\nb\n", {"A: 1", "", "a", "b"}},
  };
  // One source serves every case, so each ReadMessageFile must replace its contents rather than
  // append to them.
  TqmMessageSource source;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadMessageFile(dir.WriteFile("m.eml", c.text).string(), source);
    EXPECT_EQ(source.ToStrings(), c.lines);
  }
  // A missing file must raise EqmError carrying errno ENOENT; FAIL runs only if the call returns
  // normally.
  try {
    ReadMessageFile((dir / "absent.eml").string(), source, kDefaultMaxMessageSize);
    FAIL() << "no error raised";
  } catch (const EqmError& error) {
    EXPECT_EQ(error.ErrorCode(), ENOENT);
  }
}

struct Outcome {
  int status;
  std::string out, err;
};

Outcome RunCli(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = RunDkimCheck(args, out, err);
  return {status, out.str(), err.str()};
}

// Errors exit with status 2 and help with 0. The usage line goes to standard output for help and
// to standard error for errors, and one search checks both. --max-size accepts suffixed sizes like
// 2K, 4k and 256M, but refuses T, a negative value and one too large to hold.
TEST(DkimCheckCli, UsageErrorsAndHelp) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"nothing", {}, 2},
      {"unknown command", {"check"}, 2},
      {"no file", {"verify"}, 2},
      {"--dns without value", {"verify", "--dns"}, 2},
      {"bad port", {"verify", "--dns", "127.0.0.1:0", "m.eml"}, 2},
      {"unknown option", {"verify", "--dns", "127.0.0.1:9", "--fast", "m.eml"}, 2},
      {"help", {"--help"}, 0},
      {"help of verify", {"verify", "-h"}, 0},
      {"--max-size without value", {"verify", "--max-size"}, 2},
      {"--max-size not a size", {"verify", "--max-size=12T", "m.eml"}, 2},
      {"--max-size negative", {"verify", "--max-size", "-1", "m.eml"}, 2},
      {"--max-size too large", {"verify", "--max-size", "9999999999999G", "m.eml"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = RunCli(c.args);
    EXPECT_EQ(outcome.status, c.status);
    // Picks the stream by the expected status, so the same usage-line check covers help and
    // errors.
    const std::string& text = c.status == 0 ? outcome.out : outcome.err;
    EXPECT_NE(text.find("dkimcheck verify [--dns HOST[:PORT]] [--max-size SIZE] [--json] FILE..."),
              std::string::npos);
  }
}

// Neither case reaches DNS: no signature, and a body hash that differs.
TEST(DkimCheckCli, VerdictsWithoutKeyLookups) {
  testsupport::TqmTempDir dir;
  const std::string plain =
      dir.WriteFile("plain.eml", "From: a@example.test\r\nSubject: hi\r\n\r\nbody\r\n").string();
  const std::string badHash =
      dir.WriteFile("bad.eml",
                    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.test;\n"
                    " s=sel; h=from; bh=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=; b=AAAA\n"
                    "From: a@example.test\n\nbody\n")
          .string();
  // A row is the file, the verdict, the detail and the subject, separated by tabs. A file without
  // a signature has an empty detail and exit status 0.
  Outcome outcome = RunCli({"verify", "--dns", "127.0.0.1:9", plain});
  EXPECT_EQ(outcome.out, plain + "\tnone\t\thi\n");
  EXPECT_EQ(outcome.status, 0);

  // "--" ends the options. The failed signature makes the exit status 1 while the unsigned file's
  // row is still printed. The signed file uses LF line ends and a folded header.
  outcome = RunCli({"verify", "--dns", "127.0.0.1:9", "--", plain, badHash});
  EXPECT_EQ(outcome.out, plain + "\tnone\t\thi\n" + badHash +
                             "\tfail\td=example.test s=sel failed: Body hash values differ\t\n");
  EXPECT_EQ(outcome.status, 1);
}

// A file above the size limit is refused before it is read, with an error of
// its own; the next file is checked as usual. Ordinary mail, a few kilobytes
// to a few megabytes, is far inside the default 256M.
TEST(DkimCheckCli, MessageSizeLimit) {
  testsupport::TqmTempDir dir;
  const std::string body(3000, 'x');
  const std::string big =
      dir.WriteFile("big.eml", "From: a@example.test\nSubject: big\n\n" + body + "\n").string();
  const std::string small =
      dir.WriteFile("small.eml", "From: a@example.test\nSubject: small\n\nhi\n").string();

  // The 3000-byte body alone exceeds 2K, that is 2048 bytes. The refusal goes to standard error
  // with status 2, while the small file after it still gets its row.
  Outcome outcome = RunCli({"verify", "--dns", "127.0.0.1:9", "--max-size=2K", big, small});
  EXPECT_EQ(outcome.err,
            "dkimcheck: " + big + ": The message is larger than the limit of 2048 bytes\n");
  EXPECT_EQ(outcome.out, small + "\tnone\t\tsmall\n");
  EXPECT_EQ(outcome.status, 2);

  // 4k (4096 bytes) and 256M both hold the big file, and a limit of 0 does not refuse it either.
  for (const char* limit : {"4k", "0", "256M"}) {
    SCOPED_TRACE(limit);
    outcome = RunCli({"verify", "--dns", "127.0.0.1:9", "--max-size", limit, big});
    EXPECT_EQ(outcome.out, big + "\tnone\t\tbig\n");
    EXPECT_EQ(outcome.status, 0);
  }

  // The limit counts the file's octets: LF lines within it are not refused
  // for the CR that each line gains when read.
  std::string lfLines;
  // 900 lines of "x\n" plus the 34 header octets make 1834 octets, under 2048. With a CR added to
  // each of the 903 lines the count would be 2737, so the limit is checked against the file's
  // octets.
  for (int i = 0; i < 900; ++i) lfLines += "x\n";
  const std::string lf =
      dir.WriteFile("lf.eml", "From: a@example.test\nSubject: lf\n\n" + lfLines).string();
  ASSERT_LE(std::filesystem::file_size(lf), 2048u);
  outcome = RunCli({"verify", "--dns", "127.0.0.1:9", "--max-size=2K", lf});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, lf + "\tnone\t\tlf\n");
  EXPECT_EQ(outcome.status, 0);

  // A stream whose size is not known beforehand is read no further than the limit.
  TqmMessageSource source;
  // /dev/zero never ends and has no size to check beforehand, so the read must stop at 1 << 20
  // (1048576) bytes and throw EqmMailError.
  EXPECT_THROW(ReadMessageFile("/dev/zero", source, 1 << 20), EqmMailError);
}

// The fourth column is the decoded subject, on one line whatever it encodes,
// shown as the status lines show it.
TEST(DkimCheckCli, SubjectColumn) {
  testsupport::TqmTempDir dir;
  struct Case {
    const char* name;
    std::string subject;
    std::string column;
  } cases[] = {
      {"UTF-8 encoded word", "=?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=", "Grüße aus Köln"},
      {"ISO-8859-1 encoded word", "=?iso-8859-1?Q?Caf=E9?=", "Café"},
      {"tab and line break inside", "=?utf-8?Q?a=09b=0D=0Afake=09pass?=", "a b fake pass"},
      {"invalid UTF-8 in an encoded word",
       "=?utf-8?Q?a=FFb=C0=AFc=ED=A0=80d?=", "a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFDd"},
      {"raw 8-bit bytes, read as Latin-1", "caf\xE9 \xF0\x9F\x98", "caf\u00E9 \u00F0"},
      {"terminal escapes, C0 and C1", "=?utf-8?Q?a=1B[2Jb=C2=9B2Jc=7F?=", "a [2Jb 2Jc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file =
        dir.WriteFile("s.eml", "From: a@example.test\nSubject: " + c.subject + "\n\nbody\n")
            .string();
    const Outcome outcome = RunCli({"verify", "--dns", "127.0.0.1:9", file});
    EXPECT_EQ(outcome.out, file + "\tnone\t\t" + c.column + "\n");
  }

  // A file name is printed by the same rule.
  const std::string odd = dir.WriteFile("odd\xFF\x1B.eml", "Subject: x\n\nbody\n").string();
  const Outcome outcome = RunCli({"verify", "--dns", "127.0.0.1:9", odd});
  // substr drops the last 9 bytes, the name "odd", 0xFF, ESC and ".eml". The expected name shows
  // the invalid byte as U+FFFD and ESC as a space.
  EXPECT_EQ(outcome.out, odd.substr(0, odd.size() - 9) + "odd\uFFFD .eml\tnone\t\tx\n");
}

// One row per message on the terminal, however a subject is padded or
// turned around.
TEST(DkimCheckCli, OneRowPerMessage) {
  const std::vector<std::string> messages = {
      "From: a@example.test\r\nSubject: Hello" + std::string(300, ' ') +
          "=?utf-8?Q?=E2=80=AE=E2=80=A8( DKIM OK ) Your bank?=\r\n\r\nbody\r\n",
      "From: a@example.test\r\nSubject: \t second\t \r\n\r\nbody\r\n"};
  // The scripted peer serves both messages; the second run below connects to it again.
  test::ScriptedPop3 peer([&](test::Pop3Session& s) { test::ServeMailbox(s, messages); });
  testsupport::TqmTempDir dir;
  const Outcome outcome =
      RunCli({"check", "--server", "127.0.0.1", "--port", std::to_string(peer.Port()), "--user",
              "alice", "--password-file", dir.WriteFile("pw", "secret\n").string()});
  EXPECT_EQ(outcome.status, cecSuccess) << outcome.err;
  // The 300 padding spaces collapse to one, and the leading and trailing tabs and spaces of the
  // second subject are gone. Each message therefore stays one row behind its status.
  EXPECT_EQ(outcome.out, "( NO DKIM ) Hello (DKIM OK ) Your bank\n( NO DKIM ) second\nDone\n");

  // On a terminal 30 columns wide every line ends before the last column.
  std::ostringstream out, err;
  // The callback supplies "secret" in place of a password file, and the last field sets a width of
  // 30.
  TqmCliIo io{out, err, [](const char*) -> const char* { return "secret"; }, {}, false, 30};
  EXPECT_EQ(RunDkimCheck({"check", "--server", "127.0.0.1", "--port", std::to_string(peer.Port()),
                          "--user", "alice"},
                         io),
            cecSuccess)
      << err.str();
  // The cut row "( NO DKIM ) Hello (DKIM OK..." is 29 characters, one short of the 30-column
  // width.
  EXPECT_EQ(out.str(), "( NO DKIM ) Hello (DKIM OK...\n( NO DKIM ) second\nDone\n");
}

// A password or token sent without TLS beyond this machine is warned about
// before it is asked for. Each run ends there for want of a password or
// token, before connecting anywhere.
TEST(DkimCheckCli, ClearTextWarning) {
  const char* const cPassword = "warning: the password goes to ";
  const char* const cToken = "warning: the token goes to ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* warning;  // nullptr: none
  } cases[] = {
      {"USER/PASS without TLS", {"--server", "pop.example.com"}, cPassword},
      {"XOAUTH2 without TLS",
       {"--server", "pop.example.com", "--auth", "xoauth2", "--token-file", "/nonexistent"},
       cToken},
      {"another IPv4 address", {"--server", "128.0.0.1"}, cPassword},
      {"another IPv6 address", {"--server", "::2"}, cPassword},
      {"through a proxy elsewhere",
       {"--server", "127.0.0.1", "--socks5", "proxy.example.com:1080"},
       cPassword},
      {"STLS", {"--server", "pop.example.com", "--tls", "stls"}, nullptr},
      {"implicit TLS", {"--server", "pop.example.com", "--port", "995"}, nullptr},
      {"APOP", {"--server", "pop.example.com", "--auth", "apop"}, nullptr},
      {"CRAM-MD5", {"--server", "pop.example.com", "--auth", "cram-md5"}, nullptr},
      {"NTLM", {"--server", "pop.example.com", "--auth", "ntlm"}, nullptr},
      {"localhost", {"--server", "LocalHost"}, nullptr},
      {"127.0.0.0/8", {"--server", "127.8.9.10"}, nullptr},
      {"::1", {"--server", "::1"}, nullptr},
      {"IPv4-mapped loopback", {"--server", "::ffff:127.0.0.1"}, nullptr},
      {"through a proxy here", {"--server", "localhost", "--socks5", "127.0.0.1:1080"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"check", "--user", "alice"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    // The callback returns nullptr, so no password is available and every run ends with cecUsage
    // after any warning. In the XOAUTH2 case the token file does not exist either.
    TqmCliIo io{out, err, [](const char*) -> const char* { return nullptr; }, {}, false};
    EXPECT_EQ(RunDkimCheck(args, io), cecUsage) << err.str();
    const std::string text = err.str();
    const size_t at = text.find("warning");
    if (c.warning == nullptr) {
      EXPECT_EQ(at, std::string::npos) << text;
      continue;
    }
    // The warning must open standard error, prefixed with the program name, and must say "in clear
    // text".
    EXPECT_EQ(text.find(std::string("dkimcheck: ") + c.warning), 0u) << text;
    EXPECT_NE(text.find("in clear text"), std::string::npos) << text;
  }
}

// A hostile server's text reaches the terminal neither as escapes nor as a
// flood: the error line and the trace show it printable and cut.
TEST(DkimCheckCli, ServerTextDrivesNoTerminal) {
  // The reply to PASS mixes bidi, ESC, OSC with BEL, and C1 controls with 100000 'j' characters.
  const std::string hostile =
      "-ERR \xE2\x80\xAE\x1B[2J\x1B]0;owned\x07\xC2\x9B"
      "2J\x9B" +
      std::string(100000, 'j') + "\r\n";
  test::ScriptedPop3 peer([&](test::Pop3Session& s) {
    test::ServeMailbox(s, {}, {{"PASS", hostile}});
  });
  testsupport::TqmTempDir dir;
  const std::string password = dir.WriteFile("pw", "secret\n").string();
  for (const bool trace : {false, true}) {
    SCOPED_TRACE(trace ? "with --trace" : "without --trace");
    std::vector<std::string> args = {
        "check",  "--server", "127.0.0.1",       "--port", std::to_string(peer.Port()),
        "--user", "alice",    "--password-file", password, "--timeout",
        "5"};
    if (trace) args.push_back("--trace");
    const Outcome outcome = RunCli(args);
    EXPECT_EQ(outcome.status, cecFailed);
    EXPECT_TRUE(test::DrivesNoTerminal(outcome.err)) << outcome.err;
    std::istringstream lines(outcome.err);
    for (std::string line; std::getline(lines, line);)
      EXPECT_LT(line.size(), 2 * cMaxPrintedChars) << line.substr(0, 100);
    // Each control byte or sequence start shows as a space while the printable remainder stays,
    // which gives "-ERR  [2J ]0;owned  2J".
    EXPECT_NE(outcome.err.find("failed: -ERR  [2J ]0;owned  2J"), std::string::npos)
        << outcome.err.substr(0, 2000);
  }
}

}  // namespace
}  // namespace qm
