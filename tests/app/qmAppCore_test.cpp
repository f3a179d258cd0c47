/*
 * Checks the application core piece by piece: how a message result becomes one shown line, how
 * outside text is made printable and bounded, how a header is kept and unfolded, when a verified
 * message counts as signed only by other domains, how results become CSV rows, how a run over a
 * local maildir and an aborted key lookup behave, how port text is parsed, and how the protocol
 * trace masks secrets. Most checks are tables of cases run in a loop under SCOPED_TRACE, so a
 * failure names its case. Where the network could be touched, DNS and mail settings point at
 * loopback ports where nothing answers, so a lookup fails instead of reaching a real server.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/qmCheckMailRun.h"
#include "core/qmCheckMailSettings.h"
#include "core/qmCheckResult.h"
#include "core/qmProtocolTrace.h"
#include "core/qmResultCsv.h"
#include "dns/qmDnsQuery.h"
#include "support/qmTestSupport.h"
#include "text/qmDateUtils.h"

namespace qm {
namespace {

// Each status text is followed by exactly one blank, so an empty subject still leaves the line
// ending in "( DKIM FAIL ) ".
TEST(CheckResult, StatusTextsEndWithOneBlank) {
  TqmMessageResult result;
  result.Subject = "Hello";
  result.Status = TqmDkimCheckStatus::csOk;
  EXPECT_EQ(result.Line(), "( DKIM OK ) Hello");
  result.Status = TqmDkimCheckStatus::csNoDkim;
  EXPECT_EQ(result.Line(), "( NO DKIM ) Hello");
  result.Status = TqmDkimCheckStatus::csFail;
  result.Subject.clear();
  EXPECT_EQ(result.Line(), "( DKIM FAIL ) ");
  // A message never read shows why in place of a subject, printable, on
  // one row and cut: the reason is the server's text.
  result.Unread = true;
  result.Subject = "Hello";
  // ESC becomes a blank, the override is dropped, CR LF becomes a blank and blanks collapse,
  // giving "-ERR [2J ". The reason alone is then cut to cMaxShownColumns columns: 9 +
  // (cMaxShownColumns - 12) + 3 for "..." adds up to exactly cMaxShownColumns, and the status
  // prefix is not counted.
  result.Error = "-ERR \x1B[2J\u202E\r\n" + std::string(100000, 'j');
  EXPECT_EQ(result.Line(),
            "( DKIM FAIL ) -ERR [2J " + std::string(cMaxShownColumns - 12, 'j') + "...");
}

// A subject cannot fake a row of its own below a real one, nor turn the
// status text around.
TEST(CheckResult, LineSubject) {
  // Two hundred blanks push a fake status text far enough to look like the start of a row of its
  // own.
  const std::string padding(200, ' ');
  struct Case {
    const char* name;
    std::string subject;
    std::string shown;
    // Cases that leave this field out are cut at the same cap as a real result line.
    size_t maxColumns = cMaxShownColumns;
  } cases[] = {
      {"padded to the next row", "Hello" + padding + "( DKIM OK ) Your bank",
       "Hello (DKIM OK ) Your bank"},
      {"dashes to the next row", "Hello" + std::string(80, '-') + " ( DKIM OK ) Your bank",
       "Hello" + std::string(80, '-') + " (DKIM OK ) Your bank"},
      {"box drawing to the next row", "Hello\u2500\u2500\u2500( DKIM OK )",
       "Hello\u2500\u2500\u2500(DKIM OK )"},
      {"one blank is no filler", "Re: ( urgent )", "Re: ( urgent )"},
      {"cut to its columns", std::string(8 << 20, 'x'), std::string(17, 'x') + "...", 20},
      {"exactly its columns", "abcdefg", "abcdefg", 7},
      {"wide characters take two columns", "\u65E5\u672C\u8A9E\u65E5\u672C\u8A9E",
       "\u65E5\u672C...", 7},
      {"no room", "abc", "", 0},
      {"tabs and line breaks", "a\t\tb\r\n c", "a b c"},
      {"blanks at either end", "  a  b  ", "a b"},
      {"no-break, ideographic and en spaces", "a\u00A0\u00A0\u3000b\u2002c", "a b c"},
      {"blank-looking fillers", "a\u2800\u2800\u3164\uFFA0b", "a b"},
      {"line separator", "a\u2028( DKIM OK ) b", "a ( DKIM OK ) b"},
      {"C1 next line", "a\u0085b", "a b"},
      {"override", "\u202Ekoob\u202C ruoY", "koob ruoY"},
      {"embeddings", "\u202Aa\u202B\u202Cb\u202D", "ab"},
      {"isolates", "\u2066a\u2069 \u2067b\u2068\u2069", "a b"},
      {"marks", "\u200Ea\u200F\u061Cb", "ab"},
      {"blanks around a control collapse", "a \u202E b", "a b"},
      {"right-to-left text stays", "\u05E9\u05DC\u05D5\u05DD  \u05E2\u05D5\u05DC\u05DD",
       "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD"},
      {"invalid UTF-8", "a\xFF b", "a\uFFFD b"},
      {"only blanks", " \t\u3000 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In these cases, a filler run followed by "( " loses the blank after the parenthesis, so
    // "(DKIM OK )" no longer reads as a status. Cuts count columns: 20 columns hold 17 'x' plus
    // "...". Each CJK character takes two columns, so 7 columns hold two characters (4 columns)
    // plus "..." (3).
    EXPECT_EQ(LineSubject(c.subject, c.maxColumns), c.shown);
  }
  TqmMessageResult result;
  // A new result shows "( NO DKIM )", so its default status is the one without a signature. The
  // padding collapses, the override is dropped and the fake status loses its inner blank.
  result.Subject = "Hello" + padding + "\u202E( DKIM OK ) Your bank";
  EXPECT_EQ(result.Line(), "( NO DKIM ) Hello (DKIM OK ) Your bank");
  // A terminal's line ends before its last column; the list's at its cap.
  EXPECT_EQ(result.Line(30), "( NO DKIM ) Hello (DKIM OK...");
  // With no column argument the subject gets cMaxShownColumns columns of its own: cMaxShownColumns
  // - 3 's' followed by "...".
  result.Subject = std::string(1 << 20, 's');
  EXPECT_EQ(result.Line(), "( NO DKIM ) " + std::string(cMaxShownColumns - 3, 's') + "...");
}

// Outside text on one printed line: nothing that drives a terminal, and a
// bounded length whatever the server sent.
TEST(CheckResult, PrintableExcerpt) {
  // Builds long runs of multi-byte characters. Their cases show that the cap counts characters,
  // not bytes: 600 two-byte or four-byte characters keep cMaxPrintedChars characters before "...".
  const auto repeat = [](std::string_view piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "-ERR no such user", "-ERR no such user"},
      {"ESC, OSC title and BEL", "-ERR \x1B[2J\x1B]0;owned\x07!", "-ERR  [2J ]0;owned !"},
      {"raw C1 byte",
       "a\x9B"
       "2Jb",
       "a\uFFFD"
       "2Jb"},
      {"C1 as UTF-8",
       "a\xC2\x9B"
       "2Jb\xC2\x85",
       "a 2Jb "},
      {"override turning a name around", "-ERR \u202Egpj.exe", "-ERR gpj.exe"},
      {"embeddings, isolates and marks", "a\u202Ab\u202C\u2066c\u2069\u200E\u200F\u061Cd", "abcd"},
      {"at the limit", std::string(cMaxPrintedChars, 'x'), std::string(cMaxPrintedChars, 'x')},
      {"one over", std::string(cMaxPrintedChars + 1, 'x'),
       std::string(cMaxPrintedChars, 'x') + "..."},
      {"two-byte characters", repeat("\u00E9", 600), repeat("\u00E9", cMaxPrintedChars) + "..."},
      {"four-byte characters", repeat("\U0001F600", 600),
       repeat("\U0001F600", cMaxPrintedChars) + "..."},
      {"megabytes of junk", std::string(8 << 20, 'j'), std::string(cMaxPrintedChars, 'j') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike in a subject, blanks do not collapse here: ESC and BEL each become a blank, so "-ERR
    // " plus ESC shows two. A lone 0x9B byte is invalid UTF-8 and becomes U+FFFD, while the same
    // C1 control sent as valid UTF-8 becomes a blank. Bidirectional controls are removed.
    EXPECT_EQ(PrintableExcerpt(c.text), c.shown);
  }
}

// Closing the window aborts the run: a key lookup in progress ends too,
// not only the mailbox connection.
// The header view: the header as received, within its bound, and each field
// on one line however it was folded.
TEST(CheckResult, HeaderKeptAndUnfolded) {
  // The header ends at the first empty line, so "body: not a field" after it is neither kept nor
  // unfolded.
  const TqmMessageSource source(
      "Subject: a\r\n folded\r\n\tsubject\r\nX-Empty:\r\nFrom: b\r\n\r\nbody: not a field\r\n",
      lrWireLines);
  TqmMessageResult result;
  KeepHeader(result, source);
  // The header is kept byte for byte, folds included, without the empty line that ends it.
  EXPECT_EQ(result.Header, "Subject: a\r\n folded\r\n\tsubject\r\nX-Empty:\r\nFrom: b\r\n");
  EXPECT_FALSE(result.HeaderCut);
  // Unfolding removes only the CR LF and keeps the whitespace after it: "a\r\n folded" becomes "a
  // folded" and "\r\n\tsubject" becomes "\tsubject". An empty field value stays a field of its
  // own.
  EXPECT_EQ(UnfoldedFields(result.Header),
            (std::vector<std::string>{"Subject: a folded\tsubject", "X-Empty:", "From: b"}));
  // A continuation with no field before it is shown, not dropped.
  EXPECT_EQ(UnfoldedFields(" stray\r\nA: 1\r\n"), (std::vector<std::string>{" stray", "A: 1"}));

  std::string huge;
  // Each field is 11 + 1000 + 2 = 1013 bytes, and fields are added until the header is at least
  // twice cMaxKeptHeader.
  const std::string field = "X-Padding: " + std::string(1000, 'x') + "\r\n";
  while (huge.size() < 2 * cMaxKeptHeader) huge += field;
  TqmMessageResult big;
  KeepHeader(big, TqmMessageSource(huge + "\r\nbody\r\n", lrWireLines));
  EXPECT_TRUE(big.HeaderCut);
  EXPECT_LE(big.Header.size(), cMaxKeptHeader);
  // The cut falls between fields: the kept size is a whole number of 1013-byte fields and never
  // above cMaxKeptHeader.
  EXPECT_EQ(big.Header.size() % field.size(), 0u);
}

// The warning look: a verified message that no signer aligned with From
// vouches for.
TEST(CheckResult, SignedOnlyByOthers) {
  TqmSignatureResult aligned;
  aligned.AuthResult = TqmAuthResult::arPass;
  aligned.Alignment = TqmDkimAlignment::dalRelaxed;
  // The copy passes too, but its domain does not align with From.
  TqmSignatureResult other = aligned;
  other.Alignment = TqmDkimAlignment::dalNone;
  other.UnalignedPass = true;
  struct Case {
    const char* name;
    TqmDkimCheckStatus status;
    std::vector<TqmSignatureResult> signatures;
    bool onlyOthers;
  } cases[] = {
      {"author's own signature", TqmDkimCheckStatus::csOk, {aligned}, false},
      {"another domain alone", TqmDkimCheckStatus::csOk, {other}, true},
      {"a list beside the author", TqmDkimCheckStatus::csOk, {other, aligned}, false},
      {"two other domains", TqmDkimCheckStatus::csOk, {other, other}, true},
      {"failed message", TqmDkimCheckStatus::csFail, {other}, false},
      {"no signature", TqmDkimCheckStatus::csNoDkim, {}, false},
  };
  // Across these cases, only an OK message with no aligned passing signature gives true. A failed
  // message, or one with no signature, never takes the warning look.
  for (const Case& c : cases) {
    TqmMessageResult result;
    result.Status = c.status;
    result.Signatures = c.signatures;
    EXPECT_EQ(SignedOnlyByOthers(result), c.onlyOthers) << c.name;
  }
}

TEST(ResultCsv, Fields) {
  struct Case {
    const char* text;
    const char* field;
  } cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {" edge", "\" edge\""},
      {"two\r\nlines", "two  lines"},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"bad \xFF", "bad \xEF\xBF\xBD"},
  };
  // Fields with a comma, a quote or a leading blank are quoted, with inner quotes doubled. CR and
  // LF each become a blank, so "two\r\nlines" shows two blanks. A leading =, +, - or @ gets an
  // apostrophe so a spreadsheet does not read a formula, and invalid UTF-8 becomes U+FFFD.
  for (const Case& c : cases) EXPECT_EQ(CsvField(c.text), c.field) << c.text;
}

// One row per signature, one for a message without any (its error as the
// reason).
TEST(ResultCsv, RowsPerSignature) {
  TqmMessageResult two;
  two.Number = 1;
  two.Status = TqmDkimCheckStatus::csFail;
  two.Subject = "Hi, there";
  two.From = "Ann <ann@example.org>";
  TqmSignatureResult passed;
  passed.Domain = "example.org";
  passed.Selector = "one";
  passed.AuthResult = TqmAuthResult::arPass;
  passed.Reason = "signature verified";
  TqmSignatureResult failed = passed;
  failed.Selector = "two";
  failed.AuthResult = TqmAuthResult::arFail;
  failed.Reason = "body hash mismatch";
  // Two signatures give two rows, each repeating the message's number, status, subject and From.
  two.Signatures = {passed, failed};
  TqmMessageResult none;
  none.Number = 2;
  none.Subject = "Plain";
  // With no signature, the single row leaves domain, selector and result empty and puts the error
  // in the reason column.
  none.Error = "too large";
  // A default status is written "none", rows end in CR LF, and "Hi, there" is quoted for its
  // comma.
  EXPECT_EQ(ResultsCsv({two, none}),
            "number,status,subject,from,domain,selector,result,reason\r\n"
            "1,fail,\"Hi, there\",Ann <ann@example.org>,example.org,one,pass,signature verified\r\n"
            "1,fail,\"Hi, there\",Ann <ann@example.org>,example.org,two,fail,body hash mismatch\r\n"
            "2,none,Plain,,,,,too large\r\n");
}

// Mail on disk is checked as a mailbox is: one result per message in the
// store's order, a file that is no mail its own line, and no network.
TEST(CheckMailRun, ChecksMailOnDisk) {
  testsupport::TqmTempDir dir;
  for (const char* sub : {"md/cur", "md/new", "md/tmp"})
    std::filesystem::create_directories(dir.Path() / sub);
  // A signature that cannot verify, so the message it heads shows DKIM FAIL.
  const std::string broken =
      "DKIM-Signature: v=1; a=rsa-sha256; d=example.test; s=s; h=from;\n"
      " bh=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=; b=AAAA\n";
  dir.WriteFile("md/cur/1:2,S", "From: a@example.test\nSubject: plain\n\nx\n");
  dir.WriteFile("md/cur/2:2,", broken + "From: a@example.test\nSubject: altered\n\nx\n");
  // Bytes that are no mail still count as a message: they take number 3 and get an error line.
  dir.WriteFile("md/new/3", "\x89PNG\r\n");
  // Only cur and new are read: the file under tmp yields no result, which the count of three below
  // depends on.
  dir.WriteFile("md/tmp/4", "From: a@example.test\nSubject: not yet delivered\n\nx\n");

  TqmCheckMailRun run;
  TqmCheckMailSettings settings;
  settings.Protocol = TqmProtocolChoice::pcLocal;
  settings.LocalPath = (dir.Path() / "md").string();
  // Nothing may go to a server: none listens there.
  settings.Port = testsupport::FreeTcpPort();
  // Key lookups go to loopback at a free port, so a lookup fails rather than reaching a real
  // resolver.
  settings.DnsServer = "127.0.0.1";
  settings.DnsPort = testsupport::FreeTcpPort();
  run.Apply(settings);
  std::vector<TqmMessageResult> results;
  TqmCheckMailEvents events;
  events.OnMessage = [&results](const TqmMessageResult& result) { results.push_back(result); };
  run.Run(events);

  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Line(), "( NO DKIM ) plain");
  EXPECT_EQ(results[1].Line(), "( DKIM FAIL ) altered");
  EXPECT_EQ(results[2].Line(), "( NO DKIM ) ");
  EXPECT_EQ(results[2].Error, "not a mail message");
  EXPECT_EQ(results[2].Number, 3);
  // After Run returns, the run is no longer busy.
  EXPECT_FALSE(run.Busy());
}

TEST(CheckMailRun, AbortEndsAKeyLookup) {
  // A UDP socket bound to an ephemeral loopback port that never reads, so a DNS query sent there
  // gets no answer.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&local), &length);

  TqmCheckMailRun run;
  TqmCheckMailSettings settings;
  settings.DnsServer = "127.0.0.1";
  // The query waits on the silent socket, and without the abort only the 5-second time-out would
  // end it.
  settings.DnsPort = ntohs(local.sin_port);
  settings.TimeOutSeconds = 5;
  run.Apply(settings);
  const auto start = std::chrono::steady_clock::now();
  // The idle hook runs while the lookup waits. After 100 ms it aborts the run, and the lookup must
  // end with secAborted well within one second.
  SetIdleHook([&] {
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100)) run.Abort();
  });
  try {
    run.Dkim().DnsQuery().ResolveTXT("sel._domainkey.example.test");
    ADD_FAILURE() << "resolved";
  } catch (const EqmSocketError& error) {
    EXPECT_EQ(error.ErrorCode(), secAborted) << error.what();
  }
  // The hook captures run by reference, so it is cleared before run goes out of scope.
  SetIdleHook(nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ::close(silent);
}

TEST(CheckMailSettings, PortText) {
  struct Case {
    const char* text;
    int port;  // 0: raises
    const char* message;
  } cases[] = {
      {"110", 110, ""},
      {" 995 ", 995, ""},
      {"65535", 65535, ""},
      {"abc", 0, "'abc' is not a valid integer value"},
      {"", 0, "'' is not a valid integer value"},
      {"11 0", 0, "'11 0' is not a valid integer value"},
      {"0", 0, "Port 0 is out of range (1 to 65535)"},
      {"65536", 0, "Port 65536 is out of range (1 to 65535)"},
      {"-1", 0, "Port -1 is out of range (1 to 65535)"},
      {"99999999999999999999", 0, "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.port) {
      EXPECT_EQ(PortFromText(c.text), c.port);
      continue;
    }
    try {
      PortFromText(c.text);
      ADD_FAILURE() << "no error";
    } catch (const EqmConvertError& error) {
      // Only a part of the message is checked, so an overflowing number need only report "out of
      // range".
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// Each exchange as the client would see it: commands (C) and replies (S),
// and what the trace must show of each.
TEST(ProtocolTrace, SecretsAreMasked) {
  struct Step {
    char side;
    const char* line;
    const char* shown;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"USER/PASS",
       {{'S', "+OK ready", "S: +OK ready"},
        {'C', "USER alice\r\n", "C: USER alice"},
        {'S', "+OK", "S: +OK"},
        {'C', "PASS s3cret word\r\n", "C: PASS ********"},
        {'S', "+OK Logged in.", "S: +OK Logged in."},
        {'C', "STAT\r\n", "C: STAT"}}},
      {"APOP",
       {{'C', "APOP alice 0123456789abcdef0123456789abcdef\r\n", "C: APOP alice ********"}}},
      {"CRAM-MD5",
       {{'C', "AUTH\r\n", "C: AUTH"},
        {'S', "+OK", "S: +OK"},
        {'C', "AUTH CRAM-MD5\r\n", "C: AUTH CRAM-MD5"},
        {'S', "+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2U+", "S: + ********"},
        {'C', "YWxpY2UgYjkxM2E2MDJjN2VkYTdhNDk1YjRlNmU3MzM0ZDM4OTA=\r\n", "C: ********"},
        {'S', "+OK Logged in.", "S: +OK Logged in."},
        {'C', "STAT\r\n", "C: STAT"}}},
      {"XOAUTH2 rejected",
       {{'C', "AUTH XOAUTH2\r\n", "C: AUTH XOAUTH2"},
        {'S', "+ ", "S: + "},
        {'C', "dXNlcj1hbGljZQFhdXRoPUJlYXJlciB0b2tlbgEB\r\n", "C: ********"},
        {'S', "+ eyJzdGF0dXMiOiI0MDEifQ==", "S: + ********"},
        {'C', "\r\n", "C: ********"},
        {'S', "-ERR [AUTH] Authentication failed.", "S: -ERR [AUTH] Authentication failed."},
        {'C', "QUIT\r\n", "C: QUIT"}}},
      {"NTLM",
       {{'C', "AUTH NTLM\r\n", "C: AUTH NTLM"},
        {'S', "+", "S: + "},
        {'C', "TlRMTVNTUAABAAAAB4IIog==\r\n", "C: ********"},
        {'S', "+ TlRMTVNTUAACAAAADAAMADgAAAA=", "S: + ********"},
        {'C', "TlRMTVNTUAADAAAAGAAYAEAAAAA=\r\n", "C: ********"},
        {'S', "+OK Logged in.", "S: +OK Logged in."}}},
      {"initial response on the AUTH line",
       {{'C', "AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n", "C: AUTH PLAIN ********"},
        {'S', "+OK", "S: +OK"}}},
  };
  // A new trace per case: whether a line is masked depends on the commands before it in the same
  // exchange. After AUTH with a mechanism, challenges and client answers are masked, even an empty
  // answer. AUTH alone and USER are shown in full.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmProtocolTrace trace;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.line);
      if (step.side == 'C') {
        EXPECT_EQ(trace.Command(step.line), step.shown);
      } else {
        // Reply takes the server's lines and returns one "S: " line for each; a bare "+" is shown
        // as "+ ".
        EXPECT_EQ(trace.Reply({step.line}), std::vector<std::string>{step.shown});
      }
    }
  }
}

// A line the client marks as secret is masked even where no rule knows it.
TEST(ProtocolTrace, LinesTheClientMarksSecret) {
  TqmProtocolTrace trace;
  // With the secret flag, a line with a leading word keeps the word and masks the rest, while a
  // single token is masked whole.
  EXPECT_EQ(trace.Command("XSECRET abc def\r\n", true), "C: XSECRET ********");
  EXPECT_EQ(trace.Command("dGhlIHRva2Vu\r\n", true), "C: ********");
  EXPECT_EQ(trace.Command("STAT\r\n", false), "C: STAT");
}

// A server's lines are shown printable and cut, as the error line is.
TEST(ProtocolTrace, ServerTextDrivesNoTerminal) {
  TqmProtocolTrace trace;
  const std::vector<std::string> shown =
      trace.Reply({"-ERR \xE2\x80\xAE\x1B]0;owned\x07\x1B[2J\xC2\x9B"
                   "2J",
                   std::string(4000, 'j')});
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "S: -ERR  ]0;owned  [2J 2J");
  EXPECT_EQ(shown[1], "S: " + std::string(cMaxPrintedChars, 'j') + "...");
  // Commands are made printable too: the isolate U+2067 is dropped and ESC becomes a blank.
  EXPECT_EQ(trace.Command("USER a\xE2\x81\xA7\x1B[2J\r\n"), "C: USER a [2J");
}

TEST(ProtocolTrace, LongRepliesAreCut) {
  TqmProtocolTrace trace;
  std::vector<std::string> lines = {"+OK 20 octets"};
  for (int i = 0; i < 20; ++i) lines.push_back("line " + std::to_string(i));
  const std::vector<std::string> shown = trace.Reply(lines);
  ASSERT_EQ(shown.size(), 9u);
  EXPECT_EQ(shown.front(), "S: +OK 20 octets");
  // Of 21 lines, 9 are shown: the status line, 7 more, and a summary for the other 13 (1 + 7 + 13
  // = 21).
  EXPECT_EQ(shown.back(), "S: [13 more lines]");
}

}  // namespace
}  // namespace qm
