// "dkimcheck check" against Dovecot and NSD on loopback with the sample
// mailbox of the demo.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "appPeers.h"
#include "cli/qmDkimCheckCli.h"
#include "core/qmCheckMailRun.h"
#include "dkim/qmDkim.h"
#include "mailproto/qmPop3.h"
#include "text/qmEncoder.h"
#include "text/qmLineSplitter.h"

namespace qm {
namespace {

using test::PasswordOf;
using test::SampleMessages;
using test::SampleOrder;

// What one in-process run gives back: the exit status (-1 until RunDkimCheck sets it) and
// everything written to standard output and standard error.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// All tests share one mail peer and one DNS peer, started once for the suite; a test that needs
// different server settings starts a peer of its own.
class DkimCheckCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> sample;
    for (const std::string& name : SampleOrder()) sample.push_back(SampleMessages().at(name).Text);
    // Three mailboxes on one peer with TLS on: the sample messages in mailbox order, one with no
    // messages, and the hostile set. The same peer serves plain POP3, POP3S, IMAP and IMAPS, so
    // the TLS and IMAP tests reuse it.
    pop3_ = test::StartPop3Peer({{"sample", sample}, {"empty", {}}, {"hostile", Hostile()}}, true);
    dns_ = std::make_unique<test::TqmNsdPeer>(test::SampleZone());
  }
  static void TearDownTestSuite() {
    pop3_.reset();
    dns_.reset();
  }

  // Plain POP3 to the suite's peer by address, with the DNS peer for key lookups; the extra flags
  // go after these defaults.
  static std::vector<std::string> Args(const std::string& user,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"check",
                                     "--server",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(pop3_->Port()),
                                     "--user",
                                     user,
                                     "--dns",
                                     "127.0.0.1:" + std::to_string(dns_->Port()),
                                     "--timeout",
                                     "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // In-process, with this environment and this terminal answer.
  static Outcome Run(const std::vector<std::string>& args,
                     std::map<std::string, std::string> env = {},
                     std::optional<std::string> typed = {}) {
    std::ostringstream out, err;
    // The environment lookup answers only for names in env and gives nullptr for the rest; its
    // pointer stays valid because env lives until Run returns. The prompt gives typed whatever it
    // asks, and an empty optional stands for no answer.
    TqmCliIo io{out, err,
                [&env](const char* name) -> const char* {
                  const auto found = env.find(name);
                  return found == env.end() ? nullptr : found->second.c_str();
                },
                [&typed](const std::string&) { return typed; }, false};
    Outcome outcome;
    outcome.status = RunDkimCheck(args, io);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  // Only the environment variable is set, so the run takes its password from there.
  static std::map<std::string, std::string> PasswordEnv(const std::string& user) {
    return {{"DKIMCHECK_PASSWORD", PasswordOf(user)}};
  }

  // For the sample mailbox: each message's window line in mailbox order, then Done.
  static std::string ExpectedLines() {
    std::string lines;
    for (const std::string& name : SampleOrder()) lines += SampleMessages().at(name).Line + "\n";
    return lines + "Done\n";
  }

  // A message signed with the sample's key (selector "mail" of example.test).
  static std::string Signed(const std::string& subject, const std::string& body) {
    const std::string text =
        "From: Alice <alice@example.test>\r\nTo: bob@example.test\r\n"
        "Subject: " +
        subject + "\r\n\r\n" + body;
    // The signer works on the list of lines; afterwards they are joined again with CR LF after
    // each one, so the signed message ends with a line end.
    TqmStrings lines;
    ForEachLine(text, TqmLineBreaks::lbCrLf,
                [&lines](std::string_view l) { lines.emplace_back(l); });
    TqmDkim signer;
    const std::string& der = test::SamplePrivateKeyDer();
    // The sample's key, whose record the DNS peer serves as selector "mail", so these signatures
    // verify against the suite's peer.
    signer.PrivateKey().SetRsaPrivateKey(TqmByteArray(der.begin(), der.end()));
    signer.SetDomain("example.test");
    signer.SetSelector("mail");
    signer.Sign(lines);
    std::string signedText;
    for (const std::string& line : lines) signedText += line + "\r\n";
    return signedText;
  }

  // Messages whose octets a reader that ends lines at a lone CR, or blanks
  // NULs, gets wrong; the carrier holds a genuinely signed copy of another
  // message after "x" CR "." CR LF, which such a reader lists as a message
  // of its own.
  static const std::vector<std::string>& Hostile() {
    // Built once. HostileLines expects the two signed messages to verify. The carrier has no
    // signature header of its own, because the signed copy sits in its body, so it counts as
    // unsigned. The last message is the sample's unsigned one, shown with its sample line.
    static const std::vector<std::string> messages = {
        Signed("first", "hello\r\n"),
        "From: a@example.test\r\nSubject: carrier\r\n\r\nbefore\r\nx\r.\r\n" +
            SampleMessages().at("relaxed-utf8").Text + "after\r\n",
        Signed("bare cr", "a\rb\r\nx\r.\r\n"),
        SampleMessages().at("unsigned-ascii").Text,
    };
    return messages;
  }
  static std::string HostileLines() {
    return "( DKIM OK ) first\n( NO DKIM ) carrier\n( DKIM OK ) bare cr\n" +
           SampleMessages().at("unsigned-ascii").Line + "\nDone\n";
  }

  // Shared by every test in the suite; SetUpTestSuite fills them and TearDownTestSuite empties
  // them.
  static inline std::unique_ptr<testsupport::TqmDovecotPeer> pop3_;
  static inline std::unique_ptr<test::TqmNsdPeer> dns_;
};

TEST_F(DkimCheckCheck, OneLinePerMessageThenDone) {
  Outcome outcome = Run(Args("sample"), PasswordEnv("sample"));
  EXPECT_EQ(outcome.status, cecSuccess) << outcome.err;
  EXPECT_EQ(outcome.out, ExpectedLines());
  EXPECT_EQ(outcome.err, "");

  // A mailbox with no messages still succeeds and prints only Done.
  outcome = Run(Args("empty"), PasswordEnv("empty"));
  EXPECT_EQ(outcome.status, cecSuccess) << outcome.err;
  EXPECT_EQ(outcome.out, "Done\n");
}

// The same lines over implicit TLS and after STLS, the server checked
// against the test CA; a server the CA does not vouch for ends the run.
TEST_F(DkimCheckCheck, OverTls) {
  // The peer's CA certificate file, handed to the run by --ca-file or --add-ca-file.
  const std::string ca = pop3_->CaFile().string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"implicit",
       {"check", "--server", "localhost", "--port", std::to_string(pop3_->Pop3sPort()), "--tls",
        "implicit", "--ca-file", ca},
       cecSuccess},
      {"stls",
       {"check", "--server", "localhost", "--port", std::to_string(pop3_->Port()), "--tls", "stls",
        "--ca-file", ca},
       cecSuccess},
      {"CA file beside the system store",
       {"check", "--server", "localhost", "--port", std::to_string(pop3_->Pop3sPort()), "--tls",
        "implicit", "--add-ca-file", ca},
       cecSuccess},
      {"CA file without the server's CA",
       {"check", "--server", "localhost", "--port", std::to_string(pop3_->Pop3sPort()), "--tls",
        "implicit", "--ca-file", std::string(QM_PEERS_DIR) + "/dkim/rsa1024.pem"},
       cecFailed},
  };
  // Reads SSL_CERT_FILE, or nothing when it is unset; it is compared before and after each run.
  const auto processTrust = [] {
    const char* file = std::getenv("SSL_CERT_FILE");
    return file ? std::optional<std::string>(file) : std::nullopt;
  };
  const std::optional<std::string> trustBefore = processTrust();
  // Each case connects to localhost, on the POP3S port for implicit TLS and on the plain port for
  // stls; the same user, timeout and DNS peer are appended to every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    for (const char* extra : {"--user", "sample", "--timeout", "10"}) args.push_back(extra);
    args.push_back("--dns");
    args.push_back("127.0.0.1:" + std::to_string(dns_->Port()));
    const Outcome outcome = Run(args, PasswordEnv("sample"));
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    // A failed run prints no message line at all, not even Done.
    EXPECT_EQ(outcome.out, c.status == cecSuccess ? ExpectedLines() : "");
    // The CA file is the run's own: the process's trust store is left alone.
    EXPECT_EQ(processTrust(), trustBefore);
  }
}

// The programs offer TLS 1.3: a server that speaks nothing older works, which
// the library's default set alone would not reach.
TEST_F(DkimCheckCheck, ServerThatSpeaksOnlyTls13) {
  // A separate peer whose minimum protocol is TLS 1.3, so no older version can be agreed with it.
  testsupport::TqmDovecotOptions options;
  options.Users = {{"empty", PasswordOf("empty")}};
  options.Mailboxes = {{"empty", {}}};
  options.Tls = true;
  options.ExtraConfig = {"ssl_min_protocol = TLSv1.3\n"};
  testsupport::TqmDovecotPeer dovecot(options);
  const std::string port = std::to_string(dovecot.Pop3sPort());
  const std::string ca = dovecot.CaFile().string();

  const Outcome outcome = Run({"check", "--server", "localhost", "--port", port, "--tls",
                               "implicit", "--ca-file", ca, "--user", "empty", "--timeout", "10"},
                              PasswordEnv("empty"));
  EXPECT_EQ(outcome.status, cecSuccess) << outcome.err;
  EXPECT_EQ(outcome.out, "Done\n");

  // The library client with its TLS flags left at their default. Ignoring an unknown authority
  // keeps the certificate check out of the outcome, so the throw comes from the versions offered.
  TqmPop3 library;
  library.SetServer("localhost");
  library.SetPort(dovecot.Pop3sPort());
  library.SetUseTLS(TqmClientTlsMode::ctImplicit);
  library.SetCertificateFlags({TqmCertificateVerifyFlag::cfIgnoreUnknownAuthority});
  library.SetUserName("empty");
  library.SetPassword(PasswordOf("empty"));
  EXPECT_THROW(library.Open(), EqmError);
  // The failed open leaves the client inactive.
  EXPECT_FALSE(library.Active());
}

// IMAP gives the same lines as POP3 for the same mailbox, in clear, after
// STARTTLS and over implicit TLS, and the JSON names each message's UID and
// folder. (Flags are checked in the client's own Dovecot tests: Dovecot's
// POP3 marks what RETR reads as seen, and this server serves both.)
TEST_F(DkimCheckCheck, SameLinesOverImap) {
  const std::string ca = pop3_->CaFile().string();
  const std::string imap = std::to_string(pop3_->ImapPort());
  struct Case {
    const char* name;
    std::string user;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"plain", "sample", {"--port", imap}, ExpectedLines()},
      {"hostile", "hostile", {"--port", imap}, HostileLines()},
      {"starttls", "sample", {"--port", imap, "--tls", "stls", "--ca-file", ca}, ExpectedLines()},
      {"implicit",
       "sample",
       {"--port", std::to_string(pop3_->ImapsPort()), "--tls", "implicit", "--ca-file", ca},
       ExpectedLines()},
      {"folders", "sample", {"--port", imap, "--list-folders"}, "INBOX\nDone\n"},
      {"empty", "empty", {"--port", imap, "--auth", "plain"}, "Done\n"},
  };
  // Each case runs over IMAP to localhost, with the case's user and flags after the common ones.
  // Plain and hostile must match the POP3 lines for the same mailboxes, and --list-folders prints
  // the one folder, INBOX, then Done.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"check",
                                     "--protocol",
                                     "imap",
                                     "--server",
                                     "localhost",
                                     "--user",
                                     c.user,
                                     "--timeout",
                                     "10",
                                     "--dns",
                                     "127.0.0.1:" + std::to_string(dns_->Port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = Run(args, PasswordEnv(c.user));
    EXPECT_EQ(outcome.status, cecSuccess) << outcome.err;
    EXPECT_EQ(outcome.out, c.out);
  }
  // Only the start of the first JSON object is checked: number 1, UID 1, folder INBOX.
  const Outcome json =
      Run({"check", "--protocol", "imap", "--server", "127.0.0.1", "--port", imap, "--user",
           "sample", "--json", "--dns", "127.0.0.1:" + std::to_string(dns_->Port())},
          PasswordEnv("sample"));
  EXPECT_EQ(json.status, cecSuccess) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\"number\":1,\"uid\":1,\"folder\":\"INBOX\",")) << json.out;
}

// Over IMAP a refused logon and a folder that is not there say which step
// failed, with the server's words.
TEST_F(DkimCheckCheck, ImapRunsThatEndEarlySayWhat) {
  const std::string imap = std::to_string(pop3_->ImapPort());
  struct Case {
    const char* name;
    std::string password;
    std::vector<std::string> extra;
    const char* message;
  } cases[] = {
      {"wrong password", "wrong", {}, "opening the mailbox (connect, TLS, logon) failed: NO"},
      {"no such folder",
       PasswordOf("sample"),
       {"--folder", "Nowhere"},
       "opening the folder \"Nowhere\" failed: NO"},
  };
  // Both cases log on as sample: the first fails at logon and the second at opening the folder.
  // Each time standard error names the step and quotes the server's NO, and standard output stays
  // empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"check",     "--protocol", "imap", "--server",
                                     "127.0.0.1", "--port",     imap,   "--user",
                                     "sample",    "--timeout",  "10"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome outcome = Run(args, {{"DKIMCHECK_PASSWORD", c.password}});
    EXPECT_EQ(outcome.status, cecFailed);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
  }
}

TEST_F(DkimCheckCheck, PasswordFromEachSource) {
  testsupport::TqmTempDir dir;
  const std::string password = PasswordOf("empty");
  // The first file has one trailing LF. The second has CR LF and then a further line, and neither
  // that line nor the CR may become part of the password.
  const std::string file = dir.WriteFile("pw", password + "\n").string();
  const std::string crlfFile = dir.WriteFile("pw-crlf", password + "\r\nnext line\n").string();
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    std::optional<std::string> typed;
    int status;
  } cases[] = {
      {"file", {"--password-file", file}, {}, {}, cecSuccess},
      {"file with CR LF", {"--password-file", crlfFile}, {}, {}, cecSuccess},
      {"environment", {}, PasswordEnv("empty"), {}, cecSuccess},
      {"prompt", {}, {}, password, cecSuccess},
      {"file before environment",
       {"--password-file", file},
       {{"DKIMCHECK_PASSWORD", "wrong"}},
       {},
       cecSuccess},
      {"wrong password typed", {}, {}, std::string("wrong"), cecFailed},
      {"no source", {}, {}, {}, cecUsage},
      {"missing file", {"--password-file", (dir / "absent").string()}, {}, {}, cecUsage},
  };
  // A file wins over a wrong password in the environment, and a wrong typed password is a refused
  // logon (cecFailed). No source at all, or a password file that is not there, is a usage error
  // (cecUsage).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Run(Args("empty", c.extra), c.env, c.typed);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(outcome.out, c.status == cecSuccess ? "Done\n" : "");
  }
}

// Each line is one JSON object; Python's json module reads them back.
TEST_F(DkimCheckCheck, JsonParsesBack) {
  // The JSON lines are written to a file, and a Python script reads them back, printing
  // number|size>0|status|subject|from|signatures|DMARC result for each object, with each signature
  // as domain/selector/algorithm/canonicalization/result/error.
  const Outcome outcome = Run(Args("sample", {"--json"}), PasswordEnv("sample"));
  ASSERT_EQ(outcome.status, cecSuccess) << outcome.err;
  testsupport::TqmTempDir dir;
  const std::string file = dir.WriteFile("out.json", outcome.out).string();
  // The size test prints 1 or 0 through %d; an empty error field leaves a trailing slash, as in
  // ".../verified/".
  const std::string script =
      "import json, sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    m = json.loads(line)\n"
      "    sigs = ','.join('%s/%s/%s/%s/%s/%s' % (s['domain'], s['selector'], s['algorithm'],\n"
      "                    s['canonicalization'], s['result'], s['error']) for s in "
      "m['signatures'])\n"
      "    print('%d|%d|%s|%s|%s|%s|%s' % (m['number'], m['size'] > 0, m['status'],\n"
      "                                    m['subject'], m['from'], sigs, m['dmarc']['result']))\n";
  const std::string scriptFile = dir.WriteFile("read.py", script).string();
  FILE* pipe = ::popen(("/usr/bin/python3 " + scriptFile + " " + file).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string parsed;
  char buffer[4096];
  // Reads the script's whole output until fread returns 0; pclose gives 0 only when the script
  // exits cleanly, which needs every line to parse.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) parsed.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0) << parsed;

  std::vector<std::string> rows;
  std::istringstream lines(parsed);
  for (std::string row; std::getline(lines, row);) rows.push_back(row);
  // One row per sample message in mailbox order, so row(name) finds a message by its position in
  // SampleOrder.
  ASSERT_EQ(rows.size(), SampleOrder().size());
  const auto row = [&](const std::string& name) {
    const auto at = std::find(SampleOrder().begin(), SampleOrder().end(), name);
    return rows[at - SampleOrder().begin()];
  };
  // relaxed-utf8 is the first message (number 1, size above zero), and its one signature verified
  // with no error text.
  EXPECT_EQ(row("relaxed-utf8"),
            "1|1|ok|Grüße aus Köln: Ihre Bestellung ist unterwegs|"
            "\"Alice Example\" <alice@example.test>|"
            "example.test/mail/rsa-sha256/relaxed/relaxed/verified/|none");
  // Two signatures for different domains and selectors, both verified.
  EXPECT_NE(row("two-signatures-koi8r")
                .find("|example.test/news/rsa-sha256/relaxed/relaxed/verified/,"
                      "lists.example.test/mail/rsa-sha256/relaxed/relaxed/verified/"),
            std::string::npos);
  EXPECT_NE(row("unsigned-ascii").find("|none|Plain note without a signature|"), std::string::npos);
  // A differing body hash makes the message fail, with the reason in the signature's error field.
  EXPECT_NE(row("list-footer").find("|fail|[team] Minutes of the weekly meeting|"),
            std::string::npos);
  EXPECT_NE(row("list-footer").find("/relaxed/simple/failed/Body hash values differ"),
            std::string::npos);
  EXPECT_NE(row("revoked-key").find("/failed/The key is revoked"), std::string::npos);
  EXPECT_NE(row("rsa-sha1").find("/rsa-sha1/"), std::string::npos);
}

TEST_F(DkimCheckCheck, TraceMasksThePassword) {
  const std::string password = PasswordOf("empty");
  // Each command sent is traced to standard error after "C: "; the PASS argument shows as eight
  // asterisks, and the password appears nowhere.
  const Outcome outcome = Run(Args("empty", {"--trace"}), PasswordEnv("empty"));
  ASSERT_EQ(outcome.status, cecSuccess) << outcome.err;
  EXPECT_NE(outcome.err.find("C: USER empty\n"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("C: PASS ********\n"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("C: STAT\n"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("C: QUIT\n"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find(password), std::string::npos) << outcome.err;
}

// Every logon against a Dovecot that offers them all, over POP3 and IMAP: the
// trace shows none of the secrets, neither plain nor in base64.
TEST_F(DkimCheckCheck, TraceMasksEveryLogon) {
  const std::string password = PasswordOf("empty");
  const std::string token = "tok-4f9a2c71e0";
  testsupport::TqmDovecotOptions options;
  options.Users = {{"empty", password}};
  options.OAuthTokens = {{"empty", token}};
  options.AuthMechanisms = "plain login cram-md5 apop xoauth2";
  options.Mailboxes = {{"empty", {}}};
  options.Imap = true;
  testsupport::TqmDovecotPeer dovecot(options);
  testsupport::TqmTempDir dir;
  const std::string tokenFile = dir.WriteFile("token", token + "\n").string();
  // Each secret as it could go over the wire: plain, in base64, and the SASL PLAIN message in
  // base64 (empty authorization identity, NUL, user, NUL, password).
  const std::string secrets[] = {
      password, token, TqmEncoder::EncodeStringNoCrlf(password, TqmEncodeMethod::cmBase64),
      TqmEncoder::EncodeStringNoCrlf(token, TqmEncodeMethod::cmBase64),
      TqmEncoder::EncodeStringNoCrlf(std::string(1, '\0') + "empty" + '\0' + password,
                                     TqmEncodeMethod::cmBase64)};
  // Nine logons, five over POP3 and four over IMAP.
  const std::pair<const char*, const char*> logons[] = {
      {"pop3", "user"},    {"pop3", "apop"},     {"pop3", "cram-md5"},
      {"pop3", "xoauth2"}, {"pop3", "plain"},    {"imap", "user"},
      {"imap", "plain"},   {"imap", "cram-md5"}, {"imap", "xoauth2"}};
  for (const auto& [protocol, auth] : logons) {
    SCOPED_TRACE(std::string(protocol) + " " + auth);
    const bool imap = std::string(protocol) == "imap";
    std::vector<std::string> args = {"check",
                                     "--protocol",
                                     protocol,
                                     "--server",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(imap ? dovecot.ImapPort() : dovecot.Port()),
                                     "--user",
                                     "empty",
                                     "--auth",
                                     auth,
                                     "--trace"};
    // Only xoauth2 takes the token, read from a file; the other logons take the password from the
    // environment.
    if (std::string(auth) == "xoauth2") {
      args.push_back("--token-file");
      args.push_back(tokenFile);
    }
    const Outcome outcome = Run(args, PasswordEnv("empty"));
    EXPECT_EQ(outcome.status, cecSuccess) << outcome.err;
    EXPECT_EQ(outcome.out, "Done\n");
    // Each trace shows the mask at least once and none of the five secrets.
    EXPECT_NE(outcome.err.find("********"), std::string::npos) << outcome.err;
    for (const std::string& secret : secrets) {
      EXPECT_EQ(outcome.err.find(secret), std::string::npos) << secret << "\n" << outcome.err;
    }
  }
}

TEST_F(DkimCheckCheck, RunsThatEndEarlySayWhatAndWhere) {
  // A port from FreeTcpPort that nothing in this test binds, so the second case has nobody to
  // connect to.
  const int closedPort = testsupport::FreeTcpPort();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"wrong password", Args("sample"), "opening the mailbox (connect, TLS, logon) failed: -ERR"},
      {"nobody listening",
       {"check", "--server", "127.0.0.1", "--port", std::to_string(closedPort), "--user", "x"},
       "opening the mailbox (connect, TLS, logon) failed"},
  };
  // Both runs give the wrong password. The error names the program and the server address and says
  // which step failed, and for the wrong password it also shows the server's -ERR.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Run(c.args, {{"DKIMCHECK_PASSWORD", "wrong"}});
    EXPECT_EQ(outcome.status, cecFailed);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("dkimcheck: 127.0.0.1:"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
  }
}

// A stock Dovecot passes a lone CR through: the listing is still exactly the
// mailbox, pipelined and not, and each message gets the verdict that
// "verify" gives for the same octets.
TEST_F(DkimCheckCheck, ListingIsTheMailboxWhateverTheMessagesHold) {
  // First the CLI, then the same mailbox through TqmCheckMailRun with pipelining off; both must
  // list exactly the four messages.
  const Outcome outcome = Run(Args("hostile"), PasswordEnv("hostile"));
  EXPECT_EQ(outcome.status, cecSuccess) << outcome.err;
  EXPECT_EQ(outcome.out, HostileLines());

  TqmCheckMailRun run;
  TqmCheckMailSettings settings;
  settings.Port = pop3_->Port();
  settings.UserName = "hostile";
  settings.Password = PasswordOf("hostile");
  settings.DnsServer = "127.0.0.1";
  settings.DnsPort = dns_->Port();
  settings.TimeOutSeconds = 10;
  run.Apply(settings);
  run.Pop3().SetUsePipelining(false);
  std::string lines;
  TqmCheckMailEvents events;
  events.OnMessage = [&lines](const TqmMessageResult& result) { lines += result.Line() + "\n"; };
  run.Run(events);
  EXPECT_EQ(lines + "Done\n", HostileLines());

  testsupport::TqmTempDir dir;
  std::vector<std::string> args = {"verify", "--dns", "127.0.0.1:" + std::to_string(dns_->Port())};
  // Each hostile message is written unchanged to 0.eml through 3.eml, so verify sees the same
  // octets the server served.
  for (size_t i = 0; i < Hostile().size(); ++i) {
    args.push_back((dir.Path() / (std::to_string(i) + ".eml")).string());
    std::ofstream(args.back(), std::ios::binary) << Hostile()[i];
  }
  const Outcome verified = Run(args);
  std::vector<std::string> verdicts;
  std::istringstream rows(verified.out);
  // A verify row is tab-separated with the verdict second. For "0.eml\tpass\t..." the slice runs
  // from after the first tab to the next one; if there is no second tab, substr takes the rest of
  // the row.
  for (std::string row; std::getline(rows, row);) {
    const size_t tab = row.find('\t');
    verdicts.push_back(row.substr(tab + 1, row.find('\t', tab + 1) - tab - 1));
  }
  // pass and none line up with DKIM OK and NO DKIM in HostileLines, message by message.
  EXPECT_EQ(verdicts, (std::vector<std::string>{"pass", "none", "pass", "none"})) << verified.out;
}

// The real program on a terminal: the password is asked for, and what is
// typed is not echoed.
TEST_F(DkimCheckCheck, PromptOnATerminal) {
  const std::string password = PasswordOf("empty");
  // The pty helper runs the real program on a pseudo-terminal, with the password as what to type;
  // each argument is wrapped in single quotes for the shell.
  std::string command = "/usr/bin/python3 '" + std::string(QM_PTY_RUN) + "' '" + password + "' '" +
                        QM_DKIMCHECK + "'";
  for (const std::string& arg : Args("empty")) command += " '" + arg + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string shown;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) shown.append(buffer, n);
  const int status = ::pclose(pipe);
  // Success needs a normal exit with status 0. The prompt names the user and the server, and the
  // typed password must not appear in what the terminal showed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_NE(shown.find("Password for empty at 127.0.0.1: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("Done"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(password), std::string::npos) << shown;
}

}  // namespace
}  // namespace qm
