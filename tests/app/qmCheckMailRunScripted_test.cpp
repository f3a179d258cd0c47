// The mailbox run against hostile mailboxes served by a scripted server: the
// listing is the mailbox, one line per message whatever a message holds, and
// a server whose answers cannot be read ends the run instead of passing for
// an empty mailbox or folder.

#include <gtest/gtest.h>

#include <sstream>

#include <unistd.h>

#include "../dns/dnsTestServer.h"
#include "cli/qmDkimCheckCli.h"
#include "core/qmCheckMailRun.h"
#include "pop3ScriptedPeer.h"

namespace qm {
namespace {

using test::Pop3Session;
using test::ScriptedMailbox;
using test::ScriptedPop3;

std::string Message(const std::string& subject, const std::string& body,
                    const std::string& extraHeader = "") {
  return "From: a@example.test\r\nSubject: " + subject + "\r\n" + extraHeader + "\r\n" + body;
}

// Parts enough to pass a small part limit.
std::string ManyParts(int parts) {
  std::string body;
  for (int i = 0; i < parts; ++i) body += "--b\r\nContent-Type: text/plain\r\n\r\npart\r\n";
  return Message("parts", body + "--b--\r\n",
                 "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n");
}

// The mailbox of peer, keys looked up at dnsPort of this machine.
TqmCheckMailSettings SettingsFor(const ScriptedPop3& peer, int dnsPort, int timeOutSeconds) {
  TqmCheckMailSettings settings;
  settings.Server = "127.0.0.1";
  settings.Port = peer.Port();
  settings.UserName = "alice";
  settings.Password = "secret";
  settings.DnsServer = "127.0.0.1";
  settings.DnsPort = dnsPort;
  settings.TimeOutSeconds = timeOutSeconds;
  return settings;
}

std::vector<TqmMessageResult> RunOn(const ScriptedPop3& peer, bool pipelining) {
  TqmCheckMailRun run;
  // Key lookups go to a port where nobody answers: a refused lookup.
  run.Apply(SettingsFor(peer, testsupport::FreeTcpPort(), 5));
  run.Pop3().SetUsePipelining(pipelining);
  run.MailMessage().SetMaxMessageSize(4000);
  run.MailMessage().SetMaxParts(3);
  run.MailMessage().SetMaxHeaderFields(5);
  std::vector<TqmMessageResult> results;
  TqmCheckMailEvents events;
  events.OnMessage = [&results](const TqmMessageResult& result) { results.push_back(result); };
  run.Run(events);
  return results;
}

TEST(CheckMailRunScripted, EveryMessageGetsItsLineAndTheRunGoesOn) {
  const std::string signature =
      "DKIM-Signature: v=1; a=rsa-sha256; d=example.test; s=sel;\r\n"
      " h=from:subject; bh=AAAA; b=AAAA\r\n";
  const ScriptedMailbox mailbox{{
      Message("one", "hello\r\n"),
      // A lone CR before a dot line, then what looks like a second message.
      Message("carrier", "x\r.\r\n" + Message("forged", "hi\r\n", signature)),
      std::nullopt,
      Message("too large", std::string(5000, 'l') + "\r\n", signature),
      ManyParts(5),
      Message("signed, no key", "body\r\n", signature),
      Message("fields", "x\r\n", "X: 1\r\nX: 2\r\nX: 3\r\n" + signature),
      Message("last", "bye\r\n"),
  }};
  const struct Expected {
    TqmDkimCheckStatus status;
    const char* subject;
    bool error;
  } expected[] = {
      {TqmDkimCheckStatus::csNoDkim, "one", false},
      {TqmDkimCheckStatus::csNoDkim, "carrier", false},
      // Refused by the server: nobody looked for a signature.
      {TqmDkimCheckStatus::csFail, "", true},
      {TqmDkimCheckStatus::csFail, "too large", true},
      {TqmDkimCheckStatus::csNoDkim, "parts", true},
      {TqmDkimCheckStatus::csFail, "signed, no key", true},
      // Refused for its header, with a signature in it: not "no DKIM".
      {TqmDkimCheckStatus::csFail, "", true},
      {TqmDkimCheckStatus::csNoDkim, "last", false},
  };
  for (bool pipelining : {false, true}) {
    SCOPED_TRACE(pipelining ? "pipelined" : "one command at a time");
    ScriptedMailbox served = mailbox;
    served.pipelining = pipelining;
    ScriptedPop3 peer([&](Pop3Session& s) { served.Serve(s); });
    const std::vector<TqmMessageResult> results = RunOn(peer, pipelining);
    ASSERT_EQ(results.size(), std::size(expected));
    for (size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(i + 1);
      EXPECT_EQ(results[i].Number, static_cast<int>(i + 1));
      EXPECT_EQ(results[i].Status, expected[i].status);
      EXPECT_EQ(results[i].Subject, expected[i].subject);
      EXPECT_EQ(!results[i].Error.empty(), expected[i].error) << results[i].Error;
      // Only the refused message is unread: one over the limit or with a
      // broken structure was read.
      EXPECT_EQ(results[i].Unread, i == 2);
    }
    EXPECT_EQ(results[3].Error, "The message is larger than the limit of 4000 bytes");
    EXPECT_EQ(results[3].Size, static_cast<int64_t>(mailbox.messages[3]->size()));
    EXPECT_EQ(results[6].Error, "The message header has more than 5 fields");
  }
}

// A message the server refuses to send is a line of its own: nothing of the
// signed message before it (size, header, signatures) becomes its.
TEST(CheckMailRunScripted, RefusedMessageTakesNothingFromTheOneBefore) {
  const std::string signature =
      "DKIM-Signature: v=1; a=rsa-sha256; d=example.test; s=sel;\r\n"
      " h=from:subject; bh=AAAA; b=AAAA\r\n";
  for (bool pipelining : {false, true}) {
    SCOPED_TRACE(pipelining ? "pipelined" : "one command at a time");
    ScriptedMailbox mailbox{{Message("signed", "body\r\n", signature), std::nullopt}};
    mailbox.pipelining = pipelining;
    ScriptedPop3 peer([&](Pop3Session& s) { mailbox.Serve(s); });
    const std::vector<TqmMessageResult> results = RunOn(peer, pipelining);
    ASSERT_EQ(results.size(), 2u);
    ASSERT_FALSE(results[0].Signatures.empty());
    const TqmMessageResult& refused = results[1];
    EXPECT_EQ(refused.Error, "-ERR no such message");
    EXPECT_TRUE(refused.Unread);
    EXPECT_EQ(refused.Status, TqmDkimCheckStatus::csFail);
    EXPECT_EQ(refused.Size, 0);
    EXPECT_EQ(refused.Subject, "");
    EXPECT_EQ(refused.From, "");
    EXPECT_EQ(refused.FromDomain, "");
    EXPECT_EQ(refused.Header, "");
    EXPECT_TRUE(refused.Signatures.empty());
  }
}

// As the window checks (and "check --json"), with ARC and DMARC: the key
// lookups of DKIM and ARC and the policy lookup of one message wait within
// one KeyLookupTimeLimit together. DKIM's lookup at a server that never
// answers uses it up; ARC's and DMARC's are then not made.
TEST(CheckMailRunScripted, DkimArcAndDmarcOfAMessageShareOneDeadline) {
  const int silent = test::BoundUdpSocket("127.0.0.1", 0);
  // Body hashes of the empty body, so that both checks reach their keys.
  const std::string bodyHash = "bh=frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=";
  const ScriptedMailbox mailbox{
      {Message("arc", "",
               "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.test; s=sel;\r\n"
               " h=from; " +
                   bodyHash +
                   "; b=AAAA\r\n"
                   "ARC-Seal: i=1; a=rsa-sha256; cv=none; d=arc.test; s=seal; b=AAAA\r\n"
                   "ARC-Message-Signature: i=1; a=rsa-sha256; c=simple/simple; d=arc.test;\r\n"
                   " s=ams; h=from; " +
                   bodyHash +
                   "; b=AAAA\r\n"
                   "ARC-Authentication-Results: i=1; mx.arc.test; dkim=pass\r\n")}};
  ScriptedPop3 peer([&](Pop3Session& s) { mailbox.Serve(s); });
  TqmCheckMailRun run;
  run.Apply(SettingsFor(peer, test::LocalPort(silent), 30));
  run.Dkim().SetKeyLookupTimeLimit(1000);
  run.SetEvaluateArc(true);
  run.SetEvaluateDmarc(true);
  std::vector<TqmMessageResult> results;
  TqmCheckMailEvents events;
  events.OnMessage = [&results](const TqmMessageResult& result) { results.push_back(result); };
  run.Run(events);
  ::close(silent);

  ASSERT_EQ(results.size(), 1u);
  const TqmMessageResult& result = results[0];
  EXPECT_EQ(result.Status, TqmDkimCheckStatus::csFail);
  ASSERT_EQ(result.Signatures.size(), 1u);
  EXPECT_EQ(result.Signatures[0].AuthResult, TqmAuthResult::arTempError);
  const std::string notMade =
      " was not made: the key lookups of this message took longer than 1000 ms";
  ASSERT_TRUE(result.Arc && result.Dmarc);
  EXPECT_EQ(result.Arc->Reason,
            "ARC-Message-Signature 1: The DNS lookup of the key record ams._domainkey.arc.test" +
                notMade);
  EXPECT_EQ(result.Dmarc->Result, TqmAuthResult::arTempError);
  EXPECT_NE(result.Dmarc->Reason.find(notMade), std::string::npos) << result.Dmarc->Reason;
}

// A message the server would not send is a failed line with the reason, a
// line on standard error, and a run that completes with an exit status of
// its own: it is not passed off as a message without a signature.
TEST(CheckMailRunScripted, RefusedMessageIsAFailureOfItsOwn) {
  const ScriptedMailbox mailbox{{Message("one", "hello\r\n"), std::nullopt, Message("last", "")}};
  ScriptedPop3 peer([&](Pop3Session& s) { mailbox.Serve(s); });
  const std::string where = "127.0.0.1:" + std::to_string(peer.Port());
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "lines");
    std::ostringstream out, err;
    TqmCliIo io{out, err, [](const char*) -> const char* { return "secret"; }, {}, false};
    std::vector<std::string> args = {
        "check",      "--server", "127.0.0.1", "--port", std::to_string(peer.Port()),
        "--user",     "alice",    "--timeout", "5",      "--dns",
        "127.0.0.1:9"};
    // No policy lookups: nobody answers at the DNS port.
    if (json) args.insert(args.end(), {"--json", "--no-dmarc"});
    EXPECT_EQ(RunDkimCheck(args, io), cecUnread) << err.str();
    EXPECT_EQ(err.str(), "dkimcheck: " + where +
                             ": message 2 could not be read: -ERR no such message\n"
                             "dkimcheck: " +
                             where + ": 1 of 3 messages could not be read\n");
    if (!json) {
      EXPECT_EQ(out.str(),
                "( NO DKIM ) one\n( DKIM FAIL ) -ERR no such message\n( NO DKIM ) last\nDone\n");
      continue;
    }
    std::istringstream lines(out.str());
    std::string line;
    for (int i = 0; i < 2; ++i) std::getline(lines, line);
    EXPECT_NE(line.find("\"status\":\"fail\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"error\":\"-ERR no such message\""), std::string::npos) << line;
  }
}

// A STAT answer the client can only guess at ends the run with an error; it
// is not shown as an empty mailbox with "Done".
TEST(CheckMailRunScripted, UnreadableStatEndsTheRun) {
  for (const char* stat : {"+OK plenty of messages\r\n", "+OK -5 1000\r\n",
                           "+OK 2147483648 1000\r\n", "+OK 2 lots\r\n", "+OK 1 1 1\r\n"}) {
    SCOPED_TRACE(stat);
    ScriptedMailbox mailbox{{Message("one", "hello\r\n")}};
    mailbox.stat = stat;
    ScriptedPop3 peer([&](Pop3Session& s) { mailbox.Serve(s); });
    std::ostringstream out, err;
    TqmCliIo io{out, err, [](const char*) -> const char* { return "secret"; }, {}, false};
    const int status =
        RunDkimCheck({"check", "--server", "127.0.0.1", "--port", std::to_string(peer.Port()),
                      "--user", "alice", "--timeout", "5"},
                     io);
    EXPECT_EQ(status, cecFailed);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find("STAT is not a message count"), std::string::npos) << err.str();
  }
}

// Serves an IMAP folder: examined (untagged replies to EXAMINE), listing
// (to UID FETCH 1:*), and to any other UID FETCH the message "hello" as UID 4.
void ServeImapFolder(Pop3Session& s, const std::string& examined, const std::string& listing) {
  const std::string hello = "From: a@example.test\r\nSubject: hello\r\n\r\nhi\r\n";
  s.Send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
  for (std::string line; !(line = s.ReadLine()).empty();) {
    const std::string tag = line.substr(0, line.find(' '));
    const std::string command = line.substr(tag.size() + 1);
    if (command.starts_with("EXAMINE")) {
      s.Send(examined + tag + " OK [READ-ONLY] done\r\n");
    } else if (command.starts_with("UID FETCH 1:*")) {
      s.Send(listing + tag + " OK done\r\n");
    } else if (command.starts_with("UID FETCH")) {
      s.Send("* 1 FETCH (UID 4 RFC822.SIZE " + std::to_string(hello.size()) + " BODY[] {" +
             std::to_string(hello.size()) + "}\r\n" + hello + ")\r\n" + tag + " OK done\r\n");
    } else if (command == "LOGOUT") {
      s.Send("* BYE bye\r\n" + tag + " OK done\r\n");
      return;
    } else {
      s.Send(tag + " OK done\r\n");
    }
  }
}

std::vector<std::string> ImapArgs(const ScriptedPop3& peer) {
  return {"check",
          "--protocol",
          "imap",
          "--server",
          "127.0.0.1",
          "--port",
          std::to_string(peer.Port()),
          "--user",
          "alice",
          "--timeout",
          "5"};
}

// Over IMAP too: an answer to EXAMINE without a count the client can read
// ends the run; it is not shown as a folder checked with "Done".
TEST(CheckMailRunScripted, UnreadableImapFolderEndsTheRun) {
  struct Case {
    const char* name;
    std::string examined;  // untagged replies to EXAMINE
  };
  const Case cases[] = {
      {"no EXISTS", ""},
      {"a count past 32 bits", "* 4294967296 EXISTS\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3 peer([&c](Pop3Session& s) { ServeImapFolder(s, c.examined, ""); });
    std::ostringstream out, err;
    TqmCliIo io{out, err, [](const char*) -> const char* { return "secret"; }, {}, false};
    EXPECT_EQ(RunDkimCheck(ImapArgs(peer), io), cecFailed);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find("EXAMINE is not a message count"), std::string::npos) << err.str();
  }
}

// A listing of fewer messages than the folder holds: the listed ones are
// checked, the run says what was left out, and each missing message is a
// failed line of its own, so the run cannot end as if all had been checked.
TEST(CheckMailRunScripted, ShortImapListingCountsTheMissingAsUnread) {
  ScriptedPop3 peer([](Pop3Session& s) {
    ServeImapFolder(s, "* 3 EXISTS\r\n",
                    "* 1 FETCH (UID 4 RFC822.SIZE 10)\r\n* 2 FETCH (UID 0 RFC822.SIZE 10)\r\n");
  });
  const std::string where = "127.0.0.1:" + std::to_string(peer.Port());
  const std::string leftOut = "The server left this message out of its UID listing (1 of 3 listed)";
  std::ostringstream out, err;
  TqmCliIo io{out, err, [](const char*) -> const char* { return "secret"; }, {}, false};
  std::vector<std::string> args = ImapArgs(peer);
  args.insert(args.end(), {"--dns", "127.0.0.1:9"});
  EXPECT_EQ(RunDkimCheck(args, io), cecUnread) << err.str();
  EXPECT_EQ(out.str(), "( NO DKIM ) hello\n( DKIM FAIL ) " + leftOut + "\n( DKIM FAIL ) " +
                           leftOut + "\nDone\n");
  EXPECT_EQ(err.str(), "dkimcheck: " + where + ": the server's listing left out 2 of 3 messages\n" +
                           "dkimcheck: " + where + ": message 2 could not be read: " + leftOut +
                           "\n" + "dkimcheck: " + where +
                           ": message 3 could not be read: " + leftOut + "\n" +
                           "dkimcheck: " + where + ": 2 of 3 messages could not be read\n");
}

}  // namespace
}  // namespace qm
