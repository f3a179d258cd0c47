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

std::vector<TqmMessageResult> RunOn(const ScriptedPop3& peer, bool pipelining) {
  TqmCheckMailRun run;
  TqmCheckMailSettings settings;
  settings.Server = "127.0.0.1";
  settings.Port = peer.Port();
  settings.UserName = "alice";
  settings.Password = "secret";
  // Key lookups go to a port where nobody answers: a refused lookup.
  settings.DnsServer = "127.0.0.1";
  settings.DnsPort = testsupport::FreeTcpPort();
  settings.TimeOutSeconds = 5;
  run.Apply(settings);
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
      {TqmDkimCheckStatus::csNoDkim, "", true},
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
    EXPECT_EQ(refused.Status, TqmDkimCheckStatus::csNoDkim);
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
  TqmCheckMailSettings settings;
  settings.Server = "127.0.0.1";
  settings.Port = peer.Port();
  settings.UserName = "alice";
  settings.Password = "secret";
  settings.DnsServer = "127.0.0.1";
  settings.DnsPort = test::LocalPort(silent);
  settings.TimeOutSeconds = 30;
  run.Apply(settings);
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

// Over IMAP too: an answer to EXAMINE without a count the client can read,
// or a listing of fewer messages than the folder holds, ends the run; it is
// not shown as a folder checked with "Done".
TEST(CheckMailRunScripted, UnreadableImapFolderEndsTheRun) {
  struct Case {
    const char* name;
    std::string examined;  // untagged replies to EXAMINE
    std::string listing;   // untagged replies to UID FETCH 1:* (RFC822.SIZE)
    const char* error;
  };
  const Case cases[] = {
      {"no EXISTS", "", "", "EXAMINE is not a message count"},
      {"a count past 32 bits", "* 4294967296 EXISTS\r\n", "", "EXAMINE is not a message count"},
      {"a listing of fewer messages", "* 2 EXISTS\r\n", "* 1 FETCH (UID 4 RFC822.SIZE 10)\r\n",
       "UID FETCH is not a listing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3 peer([&c](Pop3Session& s) {
      s.Send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
      for (std::string line; !(line = s.ReadLine()).empty();) {
        const std::string tag = line.substr(0, line.find(' '));
        const std::string command = line.substr(tag.size() + 1);
        if (command.starts_with("EXAMINE")) {
          s.Send(c.examined + tag + " OK [READ-ONLY] done\r\n");
        } else if (command.starts_with("UID FETCH")) {
          s.Send(c.listing + tag + " OK done\r\n");
        } else if (command == "LOGOUT") {
          s.Send("* BYE bye\r\n" + tag + " OK done\r\n");
          return;
        } else {
          s.Send(tag + " OK done\r\n");
        }
      }
    });
    std::ostringstream out, err;
    TqmCliIo io{out, err, [](const char*) -> const char* { return "secret"; }, {}, false};
    const int status =
        RunDkimCheck({"check", "--protocol", "imap", "--server", "127.0.0.1", "--port",
                      std::to_string(peer.Port()), "--user", "alice", "--timeout", "5"},
                     io);
    EXPECT_EQ(status, cecFailed);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find(c.error), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace qm
