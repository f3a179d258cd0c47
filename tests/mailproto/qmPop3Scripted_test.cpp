// The POP3 client against a scripted peer on loopback: replies cut at every
// byte, faults of servers and networks, the logon fallbacks no real server
// shows, and the reply parsing rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "dkim/qmDkim.h"
#include "mail/qmMailMessage.h"
#include "mailproto/qmPop3.h"
#include "pop3ScriptedPeer.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::CommandTrace;
using test::Pop3Session;
using test::ScriptedPop3;

constexpr const char* kGreeting = "+OK POP3 ready <1896.697170952@dbc.mtview.ca.us>\r\n";

void Configure(TqmPop3& pop3, const ScriptedPop3& peer, int timeOut = 5000) {
  pop3.SetServer("127.0.0.1");
  pop3.SetPort(peer.Port());
  pop3.SetUserName("alice");
  pop3.SetPassword("tanstaaf");
  pop3.SetTimeOut(timeOut);
}

// Logs on by USER/PASS and hands each later command to answer.
void LoggedOn(Pop3Session& s) {
  s.Send(kGreeting);
  s.ReadLine();
  s.Send("+OK\r\n");
  s.ReadLine();
  s.Send("+OK logged in\r\n");
}

template <class E, class F>
E ErrorOf(F&& action) {
  try {
    action();
  } catch (const E& error) {
    return error;
  }
  throw std::logic_error("no error raised");
}

// A message whose lines look like protocol: stuffed dots, a lone ".."
// (a data line "."), and status lines inside the data.
const std::string kStuffedReply =
    "+OK 97 octets\r\n"
    "Subject: dots\r\n"
    "\r\n"
    "..leading dot\r\n"
    "..\r\n"
    "+OK not a status\r\n"
    "-ERR not an error\r\n"
    "...two dots\r\n"
    "last\r\n"
    ".\r\n";
const TqmStrings kStuffedLines = {
    "Subject: dots",     "",           ".leading dot", ".", "+OK not a status",
    "-ERR not an error", "..two dots", "last"};

TEST(Pop3ScriptedTest, ReplySplitAtEveryByteReadsTheSameMessage) {
  const size_t replies = kStuffedReply.size() - 1;
  ScriptedPop3 peer([&](Pop3Session& s) {
    LoggedOn(s);
    for (size_t at = 1; at <= replies; ++at) {
      s.ReadLine();
      s.SendSplit(kStuffedReply, at);
    }
    s.AnswerAll();
  });
  TqmPop3 pop3;
  Configure(pop3, peer);
  pop3.Open();
  for (size_t at = 1; at <= replies; ++at) {
    SCOPED_TRACE(at);
    pop3.Retrieve(1, nullptr);
    EXPECT_TRUE(pop3.MessageSource() == kStuffedLines);
  }
  pop3.Close();
}

// A message's octets are the sender's: only CR LF ends one of its lines, and
// a lone CR or LF, a NUL or an 8-bit octet reaches the message unchanged.
TEST(Pop3ScriptedTest, MessageOctetsArriveAsSent) {
  const std::string huge(3 * 1024 * 1024, 'h');
  const char oddOctets[] = "lf only\nCR only\rnul\0inside\xe9";
  const std::string odd(oddOctets, sizeof oddOctets - 1);
  ScriptedPop3 peer([&](Pop3Session& s) {
    LoggedOn(s);
    s.ReadLine();
    s.Send("+OK\r\n" + odd + "\r\n" + huge + "\r\nx\r.\r\n.\r\n");
    s.AnswerAll();
  });
  TqmPop3 pop3;
  Configure(pop3, peer);
  pop3.Open();
  pop3.Retrieve(1, nullptr);
  const TqmMessageSource& source = pop3.MessageSource();
  ASSERT_EQ(source.LineCount(), 3u);
  EXPECT_EQ(source.Line(0), odd);
  EXPECT_TRUE(source.Line(1) == huge) << source.Line(1).size();
  EXPECT_EQ(source.Line(2), "x\r.");
  EXPECT_EQ(pop3.RetrievedSize(), static_cast<int64_t>(source.Text().size()));
}

// A message over the limit is read to its end but not kept: its header
// names it, the error is the message's own and the next message arrives.
TEST(Pop3ScriptedTest, MessageOverTheLimitIsReadPast) {
  const std::string big = "Subject: big\r\nDKIM-Signature: v=1\r\n\r\n" + std::string(5000, 'b') +
                          "\r\n" + std::string(5000, 'c') + "\r\n";
  test::ScriptedMailbox mailbox{{big, "Subject: small\r\n\r\nhi\r\n"}};
  ScriptedPop3 peer([&](Pop3Session& s) { mailbox.Serve(s); });
  TqmPop3 pop3;
  Configure(pop3, peer);
  pop3.Open();
  TqmMailMessage message;
  message.SetMaxMessageSize(4000);
  auto error = ErrorOf<EqmMailError>([&] { pop3.Retrieve(1, &message); });
  EXPECT_EQ(error.Scope(), TqmErrorScope::esMessage);
  EXPECT_STREQ(error.what(), "The message is larger than the limit of 4000 bytes");
  EXPECT_EQ(message.Subject(), "big");
  EXPECT_EQ(pop3.MessageSource().LineCount(), 2u);
  EXPECT_EQ(pop3.RetrievedSize(), static_cast<int64_t>(big.size()));
  pop3.Retrieve(2, &message);
  EXPECT_EQ(message.Subject(), "small");
  pop3.Close();
}

// TimeOut bounds each wait; a server that sends a byte now and then must
// still deliver its reply at the least rate.
TEST(Pop3ScriptedTest, TrickledReplyIsCutOff) {
  std::atomic<bool> stop{false};
  ScriptedPop3 peer([&](Pop3Session& s) {
    LoggedOn(s);
    s.ReadLine();
    s.Send("+OK\r\n");
    for (int i = 0; i < 400 && !stop; ++i) {
      if (!s.Send("x")) return;
      std::this_thread::sleep_for(25ms);
    }
  });
  TqmPop3 pop3;
  Configure(pop3, peer, 500);
  pop3.Open();
  const auto started = std::chrono::steady_clock::now();
  auto error = ErrorOf<EqmTcpClientError>([&] { pop3.Retrieve(1, nullptr); });
  stop = true;
  EXPECT_EQ(error.ErrorCode(), cReplyTooSlow) << error.what();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(pop3.Active());
}

// The floor holds for every stretch of an answer, not on average: a fast
// start buys no hours of trickle after it.
TEST(Pop3ScriptedTest, TrickleAfterAFastStartIsCutOff) {
  std::atomic<bool> stop{false};
  ScriptedPop3 peer([&](Pop3Session& s) {
    LoggedOn(s);
    s.ReadLine();
    s.Send("+OK\r\nSubject: burst\r\n\r\n" + std::string(300 * 1024, 'x') + "\r\n");
    // 300 KB would cover five minutes of trickle on average.
    for (int i = 0; i < 150 && !stop; ++i) {
      std::this_thread::sleep_for(100ms);
      if (!s.Send("y")) return;
    }
    s.Send("\r\n.\r\n");
    s.WaitForClose();
  });
  TqmPop3 pop3;
  Configure(pop3, peer, 1000);
  pop3.Open();
  const auto started = std::chrono::steady_clock::now();
  auto error = ErrorOf<EqmTcpClientError>([&] { pop3.Retrieve(1, nullptr); });
  stop = true;
  EXPECT_EQ(error.ErrorCode(), cReplyTooSlow) << error.what();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(pop3.Active());
}

// The error of a refusal is the line that refused, cut to a sane length,
// not every line the server sent before it.
TEST(Pop3ScriptedTest, ErrorTextIsTheRefusingLine) {
  ScriptedPop3 peer([&](Pop3Session& s) {
    LoggedOn(s);
    s.ReadLine();
    std::string junk;
    for (int i = 0; i < 1000; ++i) junk += "junk line " + std::to_string(i) + "\r\n";
    s.Send(junk + "-ERR " + std::string(2000, 'e') + "\r\n");
    s.AnswerAll();
  });
  TqmPop3 pop3;
  Configure(pop3, peer);
  pop3.Open();
  auto error = ErrorOf<EqmProtocolError>([&] { pop3.MessageCount(); });
  EXPECT_EQ(error.ErrorCode(), cPop3Err);
  EXPECT_EQ(std::string(error.what()), "-ERR " + std::string(cMaxReplyErrorText - 5, 'e'));
}

// Lines before a status are counted, not kept: Response holds the first
// line and a short tail, the status last; the exchange reads on as before,
// and lines without a status end at MaxReplySize.
TEST(Pop3ScriptedTest, LinesBeforeTheStatusAreNotKept) {
  const std::string lines = [] {
    std::string text = "first junk\r\n";
    for (int i = 0; i < 20000; ++i) text += i % 2 ? "\r\n" : "junk\r\n";
    return text;
  }();
  struct Case {
    const char* name;
    std::string reply;  // to RETR 1
    int code;           // 0: the message arrives
  };
  const Case cases[] = {
      {"then -ERR", lines + "-ERR no such message\r\n", cPop3Err},
      {"then +OK and the message", lines + "+OK 21 octets\r\nSubject: kept\r\n\r\nhi\r\n.\r\n", 0},
      {"without end", lines + lines + lines, cReplyTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3 peer([&c](Pop3Session& s) {
      LoggedOn(s);
      s.ReadLine();
      s.Send(c.reply);
      s.AnswerAll();
    });
    TqmPop3 pop3;
    Configure(pop3, peer);
    pop3.SetMaxReplySize(static_cast<int64_t>(2 * lines.size()));
    pop3.Open();
    TqmMailMessage message;
    try {
      pop3.Retrieve(1, &message);
      EXPECT_EQ(c.code, 0);
      EXPECT_EQ(message.Subject(), "kept");
    } catch (const EqmSocketError& error) {
      EXPECT_EQ(error.ErrorCode(), c.code) << error.what();
      EXPECT_FALSE(pop3.Active());
      continue;
    } catch (const EqmProtocolError& error) {
      EXPECT_EQ(error.ErrorCode(), c.code) << error.what();
      EXPECT_STREQ(error.what(), "-ERR no such message");
    }
    ASSERT_EQ(pop3.Response().size(), cMaxResponseLines);
    EXPECT_EQ(pop3.Response().front(), "first junk");
    EXPECT_EQ(pop3.DroppedResponseLines() + static_cast<int64_t>(cMaxResponseLines), 20002);
    // The session reads on from the right place.
    EXPECT_EQ(pop3.MessageCount(), -1);
    EXPECT_EQ(pop3.Response(), TqmStrings{"+OK"});
    pop3.Close();
    EXPECT_EQ(peer.Commands().back(), "QUIT");
  }
}

TEST(Pop3ScriptedTest, ErrAnswerToRetrLeavesTheConnectionUsable) {
  ScriptedPop3 peer([&](Pop3Session& s) {
    LoggedOn(s);
    s.ReadLine();
    s.Send("-ERR no such message\r\n");
    s.ReadLine();
    s.Send("+OK\r\nSubject: second\r\n\r\nbody\r\n.\r\n");
    s.AnswerAll();
  });
  TqmPop3 pop3;
  Configure(pop3, peer);
  pop3.Open();
  auto error = ErrorOf<EqmProtocolError>([&] { pop3.Retrieve(7, nullptr); });
  EXPECT_EQ(error.ErrorCode(), cPop3Err);
  EXPECT_EQ(error.Scope(), TqmErrorScope::esMessage);
  EXPECT_STREQ(error.what(), "-ERR no such message");
  TqmMailMessage message;
  pop3.Retrieve(8, &message);
  EXPECT_EQ(message.Subject(), "second");
  pop3.Close();
  EXPECT_EQ(peer.Commands().back(), "QUIT");
}

// A message the server will not send hands over nothing, not what the
// message before it left: one at a time or pipelined alike.
TEST(Pop3ScriptedTest, RefusedRetrLeavesNoMessageBehind) {
  for (bool pipelining : {false, true}) {
    SCOPED_TRACE(pipelining ? "pipelined" : "one command at a time");
    test::ScriptedMailbox mailbox{
        {"From: a@example.test\r\nSubject: first\r\n\r\nhi\r\n", std::nullopt}};
    mailbox.pipelining = pipelining;
    ScriptedPop3 peer([&](Pop3Session& s) { mailbox.Serve(s); });
    TqmPop3 pop3;
    Configure(pop3, peer);
    pop3.SetUsePipelining(pipelining);
    pop3.Open();
    TqmMailMessage message;
    pop3.RetrieveAhead(1, 2, &message);
    ASSERT_GT(pop3.RetrievedSize(), 0);
    message.Clear();
    auto error = ErrorOf<EqmProtocolError>([&] { pop3.RetrieveAhead(2, 2, &message); });
    EXPECT_EQ(error.Scope(), TqmErrorScope::esMessage);
    EXPECT_EQ(pop3.RetrievedSize(), 0);
    EXPECT_EQ(pop3.MessageSource().LineCount(), 0u);
    EXPECT_EQ(message.Subject(), "");
    pop3.Close();
  }
}

// "-ERR" is the server's refusal, apart from a broken exchange: a catch of
// socket errors does not take it, and its response code (RFC 2449) is kept.
TEST(Pop3ScriptedTest, RefusalIsAProtocolErrorWithItsResponseCode) {
  const struct Row {
    const char* line;
    const char* code;
  } rows[] = {
      {"-ERR [AUTH] Authentication failed.", "AUTH"},
      {"-ERR [SYS/TEMP] try later", "SYS/TEMP"},
      {"-ERR [IN-USE]", "IN-USE"},
      {"-ERR no such message", ""},
      {"-ERR [never closed", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    ScriptedPop3 peer([&](Pop3Session& s) {
      LoggedOn(s);
      s.AnswerAll(std::string(row.line) + "\r\n");
    });
    TqmPop3 pop3;
    Configure(pop3, peer);
    pop3.Open();
    try {
      pop3.MessageCount();
      ADD_FAILURE() << "no error";
    } catch (const EqmSocketError& error) {
      ADD_FAILURE() << "a socket error: " << error.what();
    } catch (const EqmProtocolError& error) {
      EXPECT_EQ(error.Protocol(), "POP3");
      EXPECT_EQ(error.Status(), "-ERR");
      EXPECT_EQ(error.ResponseCode(), row.code);
      EXPECT_STREQ(error.what(), row.line);
      EXPECT_EQ(error.Scope(), TqmErrorScope::esExchange);
    }
    EXPECT_TRUE(pop3.Active());
    pop3.Close();
  }
}

struct FaultCase {
  const char* name;
  std::function<void(Pop3Session&)> script;
  // What the client does after Open; null when Open itself must fail.
  bool failsInOpen;
  int code;
};

// Each fault ends in a clear error within the time-out, the partial message
// never reaches the mail message, and the connection is closed without QUIT.
TEST(Pop3ScriptedTest, ServerFaultsEndWithAClearError) {
  const int timeOut = 400;
  const FaultCase cases[] = {
      {"StallAfterGreeting",
       [](Pop3Session& s) {
         s.Send(kGreeting);
         s.WaitForClose();
       },
       true, secTimeout},
      {"StallInTheMiddleOfRetr",
       [](Pop3Session& s) {
         LoggedOn(s);
         s.ReadLine();
         s.Send("+OK\r\nSubject: cut\r\n\r\nhalf a bo");
         s.WaitForClose();
       },
       false, secTimeout},
      {"DisconnectInTheMiddleOfRetr",
       [](Pop3Session& s) {
         LoggedOn(s);
         s.ReadLine();
         s.Send("+OK\r\nSubject: cut\r\n\r\nhalf a body\r\n");
       },
       false, cConnectionLost},
      {"GarbageGreetingThenHangUp",
       [](Pop3Session& s) { s.Send("HTTP/1.1 400 Bad Request\r\n\r\n"); }, true, cInvalidReply},
      {"GarbageGreetingThenStall",
       [](Pop3Session& s) {
         s.Send("SSH-2.0-OpenSSH\r\n");
         s.WaitForClose();
       },
       true, cInvalidReply},
      {"LineWithoutEnd",
       [](Pop3Session& s) {
         LoggedOn(s);
         s.ReadLine();
         std::string block(64 * 1024, 'x');
         s.Send("+OK\r\n");
         while (s.Send(block)) {
         }
       },
       false, cReplyTooLarge},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3 peer(c.script);
    TqmPop3 pop3;
    Configure(pop3, peer, timeOut);
    pop3.SetMaxReplySize(1024 * 1024);
    pop3.SetMaxDataSize(2 * 1024 * 1024);
    TqmMailMessage message;
    auto start = std::chrono::steady_clock::now();
    auto error = ErrorOf<EqmSocketError>([&] {
      pop3.Open();
      ASSERT_FALSE(c.failsInOpen);
      pop3.Retrieve(1, &message);
    });
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error.ErrorCode(), c.code) << error.what();
    EXPECT_STRNE(error.what(), "");
    EXPECT_LT(elapsed, std::chrono::milliseconds(timeOut * 3));
    EXPECT_FALSE(pop3.Active());
    EXPECT_EQ(message.Subject(), "");
    pop3.Close();
    for (const std::string& line : peer.Commands()) EXPECT_NE(line, "QUIT");
  }
}

TEST(Pop3ScriptedTest, SaslFallsBackToApopAndSaslOnlyRefuses) {
  struct Case {
    const char* name;
    const char* greeting;
    const char* authReply;
    bool saslOnly;
    const char* apopLine;  // null: no APOP may be sent
  };
  const Case cases[] = {
      {"AuthRefusedWithTimeStamp", kGreeting, "-ERR no SASL\r\n", false,
       "APOP alice c4c9334bac560ecc979e58001b3e22fb"},
      {"AuthRefusedNoTimeStamp", "+OK ready\r\n", "-ERR no SASL\r\n", false, "APOP alice "},
      {"NoKnownMechanism", kGreeting, "+OK\r\nPLAIN\r\nLOGIN\r\n.\r\n", false,
       "APOP alice c4c9334bac560ecc979e58001b3e22fb"},
      {"AuthRefusedSaslOnly", kGreeting, "-ERR no SASL\r\n", true, nullptr},
      {"NoKnownMechanismSaslOnly", kGreeting, "+OK\r\nPLAIN\r\n.\r\n", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3 peer([&](Pop3Session& s) {
      s.Send(c.greeting);
      s.ReadLine();
      s.Send(c.authReply);
      s.AnswerAll();
    });
    TqmPop3 pop3;
    Configure(pop3, peer);
    pop3.SetUseSasl(true);
    pop3.SetSaslOnly(c.saslOnly);
    if (c.apopLine) {
      pop3.Open();
      pop3.Close();
      auto commands = peer.Commands();
      ASSERT_GE(commands.size(), 2u);
      EXPECT_EQ(commands[1], c.apopLine);
    } else {
      auto error = ErrorOf<EqmTcpClientError>([&] { pop3.Open(); });
      EXPECT_EQ(error.ErrorCode(), cSecureLogonFailed);
      EXPECT_STREQ(error.what(), cSecureLogonFailedText);
      EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"AUTH"}));
    }
  }
}

// A mechanism that cannot answer cancels with "*"; the logon then raises
// the mechanism's error, not the server's refusal of the cancel, and a
// PLAIN challenged again cancels too.
TEST(Pop3ScriptedTest, SaslCancelsWithAStarAndRaisesTheCause) {
  struct Row {
    const char* name;
    const char* mechanism;
    const char* user;
    bool sspiError;
  } rows[] = {
      {"NTLM without a user name", "NTLM", "", true},
      {"PLAIN challenged after its response", "PLAIN", "alice", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPop3 peer([&](Pop3Session& s) {
      s.Send(kGreeting);
      s.ReadLine();
      s.Send("+ \r\n");
      if (s.ReadLine() == "*") s.Send("-ERR [AUTH] cancelled\r\n");
      s.AnswerAll();
    });
    TqmPop3 pop3;
    Configure(pop3, peer);
    pop3.SetUserName(row.user);
    pop3.SetAuthMechanism(row.mechanism);
    try {
      pop3.Open();
      ADD_FAILURE() << "logged on";
    } catch (const EqmSSPIError&) {
      EXPECT_TRUE(row.sspiError);
    } catch (const EqmProtocolError& error) {
      EXPECT_FALSE(row.sspiError);
      EXPECT_STREQ(error.what(), "-ERR [AUTH] cancelled");
    }
    pop3.Close();
    const auto commands = peer.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1], "*");
  }
}

// RFC 2195's example exchange; an empty password sends the user and a blank.
TEST(Pop3ScriptedTest, CramMd5SendsTheDigestOfTheRfcExample) {
  for (const char* password : {"tanstaaftanstaaf", ""}) {
    ScriptedPop3 peer([&](Pop3Session& s) {
      s.Send(kGreeting);
      s.ReadLine();
      s.Send("+OK\r\nCRAM-MD5\r\n.\r\n");
      s.ReadLine();
      s.Send("+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n");
      s.ReadLine();
      s.Send("+OK\r\n");
      s.AnswerAll();
    });
    TqmPop3 pop3;
    Configure(pop3, peer);
    pop3.SetUserName("tim");
    pop3.SetPassword(password);
    pop3.SetUseSasl(true);
    CommandTrace trace;
    trace.Attach(pop3);
    pop3.Open();
    pop3.Close();
    auto commands = peer.Commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[1], "AUTH CRAM-MD5");
    EXPECT_EQ(TqmEncoder::DecodeString(commands[2], TqmEncodeMethod::cmBase64),
              *password ? "tim b913a602c7eda7a495b4e6e7334d3890" : "tim ");
    EXPECT_TRUE(trace.Secret[2]);
  }
}

TEST(Pop3ScriptedTest, AuthorizationSwitchesToXOAuth2WithoutAskingForMechanisms) {
  ScriptedPop3 peer([&](Pop3Session& s) {
    s.Send(kGreeting);
    s.ReadLine();
    s.Send("+OK\r\n");
    s.AnswerAll();
  });
  TqmPop3 pop3;
  Configure(pop3, peer);
  pop3.SetAuthorization("Bearer ya29.token");
  EXPECT_TRUE(pop3.UseSasl());
  CommandTrace trace;
  trace.Attach(pop3);
  pop3.Open();
  pop3.Close();
  auto commands = peer.Commands();
  ASSERT_GE(commands.size(), 1u);
  // The token rides on the AUTH line (RFC 5034), masked in a trace.
  ASSERT_TRUE(commands[0].starts_with("AUTH XOAUTH2 ")) << commands[0];
  EXPECT_EQ(TqmEncoder::DecodeString(commands[0].substr(13), TqmEncodeMethod::cmBase64),
            std::string("user=alice\x01"
                        "auth=Bearer ya29.token\x01\x01"));
  EXPECT_TRUE(trace.Secret[0]);
}

// The logon asked for is the one sent, whatever the server lists and
// whatever SASL would prefer: no mechanism listing is asked for.
TEST(Pop3ScriptedTest, AskedLogonIsTheOneSent) {
  struct Row {
    const char* mechanism;
    const char* firstCommand;  // null: refused before anything is sent
  } rows[] = {
      {"USER", "USER alice"},
      {"login", "USER alice"},
      {"APOP", "APOP alice c4c9334bac560ecc979e58001b3e22fb"},
      {"PLAIN", "AUTH PLAIN AGFsaWNlAHRhbnN0YWFm"},
      {"cram-md5", "AUTH CRAM-MD5"},
      {"NTLM", "AUTH NTLM"},
      {"GSSAPI", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mechanism);
    ScriptedPop3 peer([&](Pop3Session& s) {
      s.Send(kGreeting);
      s.AnswerAll();
    });
    TqmPop3 pop3;
    Configure(pop3, peer);
    pop3.SetUseSasl(true);
    pop3.SetSaslOnly(true);
    pop3.SetAuthMechanism(row.mechanism);
    if (!row.firstCommand) {
      EXPECT_EQ(ErrorOf<EqmTcpClientError>([&] { pop3.Open(); }).ErrorCode(), cSecureLogonFailed);
      pop3.Close();
      continue;
    }
    pop3.Open();
    pop3.Close();
    const auto commands = peer.Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands[0], row.firstCommand);
  }
}

TEST(Pop3ScriptedTest, GreetingTimeStamp) {
  struct Case {
    const char* greeting;
    const char* timeStamp;
  };
  for (const Case& c :
       {Case{kGreeting, "<1896.697170952@dbc.mtview.ca.us>"}, Case{"+OK no stamp\r\n", ""},
        Case{"+OK > then <\r\n", ""}, Case{"+OK <a> <b>\r\n", "<a>"}}) {
    SCOPED_TRACE(c.greeting);
    ScriptedPop3 peer([&](Pop3Session& s) {
      s.Send(c.greeting);
      s.AnswerAll();
    });
    TqmPop3 pop3;
    Configure(pop3, peer);
    pop3.Open();
    EXPECT_EQ(pop3.TimeStamp(), c.timeStamp);
  }
}

TEST(Pop3ScriptedTest, StatAndListReplies) {
  struct Case {
    const char* statReply;
    int count;
    int64_t size;
  };
  for (const Case& c : {Case{"+OK 2 320\r\n", 2, 320}, Case{"+OK 2 320 extra\r\n", -1, -1},
                        Case{"+OK two 320\r\n", 0, 320}, Case{"+OK\r\n", -1, -1}}) {
    SCOPED_TRACE(c.statReply);
    ScriptedPop3 peer([&](Pop3Session& s) {
      LoggedOn(s);
      s.ReadLine();
      s.Send(c.statReply);
      s.ReadLine();
      s.Send("+OK 1 120\r\n");
      s.AnswerAll("+OK 7 7\r\n");
    });
    TqmPop3 pop3;
    Configure(pop3, peer);
    pop3.Open();
    EXPECT_EQ(pop3.MessageCount(), c.count);
    EXPECT_EQ(pop3.MailBoxSize(), c.size);
    EXPECT_EQ(pop3.GetMessageSize(1), 120);
    EXPECT_EQ(pop3.MessageNumber(), 1);
    // A count that was not understood is asked for again.
    pop3.MessageCount();
    pop3.Close();
    auto commands = peer.Commands();
    int stats = static_cast<int>(std::count(commands.begin(), commands.end(), "STAT"));
    EXPECT_EQ(stats, c.count < 0 ? 2 : 1);
  }
}

TEST(Pop3ScriptedTest, ProgressAsksForTheSizeAndEndsAtTheTotal) {
  const std::string body(20000, 'b');
  ScriptedPop3 peer([&](Pop3Session& s) {
    LoggedOn(s);
    s.ReadLine();
    s.Send("+OK 1 20002\r\n");
    s.ReadLine();
    s.SendSplit("+OK\r\n" + body + "\r\n.\r\n", 7000);
    s.AnswerAll();
  });
  TqmPop3 pop3;
  Configure(pop3, peer);
  std::vector<std::pair<int64_t, int64_t>> reports;
  pop3.OnProgress = [&](TqmTcpCommandClient&, int64_t done, int64_t total) {
    reports.emplace_back(done, total);
  };
  pop3.Open();
  pop3.Retrieve(1, nullptr);
  pop3.Close();
  EXPECT_EQ(peer.Commands()[2], "LIST 1");
  ASSERT_FALSE(reports.empty());
  for (auto [done, total] : reports) {
    EXPECT_EQ(total, 20002);
    EXPECT_LE(done, total);
  }
  EXPECT_EQ(reports.back(), std::make_pair(int64_t{20002}, int64_t{20002}));
}

// A DKIM verdict raised while the message loads leaves a connection whose
// exchange is complete: the next message can be read.
TEST(Pop3ScriptedTest, DkimFailureOfTheLinkedMessageLeavesTheConnectionUsable) {
  const std::string badBodyHash =
      "+OK\r\n"
      "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.test; s=sel;\r\n"
      " h=from; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=; b=AAAA\r\n"
      "From: a@example.test\r\nSubject: forged\r\n\r\nnot the signed body\r\n.\r\n";
  ScriptedPop3 peer([&](Pop3Session& s) {
    LoggedOn(s);
    s.ReadLine();
    s.Send(badBodyHash);
    s.ReadLine();
    s.Send("+OK\r\nSubject: plain\r\n\r\nbody\r\n.\r\n");
    s.AnswerAll();
  });
  TqmPop3 pop3;
  Configure(pop3, peer);
  TqmDkim dkim;
  TqmMailMessage message;
  message.SetDkim(&dkim);
  {
    TqmMailMessage gone;
    pop3.SetMailMessage(&gone);
  }
  EXPECT_EQ(pop3.MailMessage(), nullptr);
  pop3.SetMailMessage(&message);
  pop3.Open();
  EXPECT_THROW(pop3.Retrieve(1), EqmDkimError);
  pop3.Retrieve(2);
  EXPECT_EQ(message.Subject(), "plain");
  EXPECT_TRUE(pop3.Active());
  pop3.Close();
  EXPECT_EQ(peer.Commands().back(), "QUIT");
}

// Timers come from the application's event loop; this one fires by hand.
class ManualTimers : public TqmTimerService {
 public:
  int StartTimer(int, std::function<void()> callback) override {
    pending_ = std::move(callback);
    return ++id_;
  }
  void StopTimer(int) override { pending_ = nullptr; }
  void Fire() {
    if (auto callback = std::exchange(pending_, nullptr)) callback();
  }

 private:
  std::function<void()> pending_;
  int id_ = 0;
};

// The keep-alive NOOP goes out between exchanges, never inside one: a tick
// that arrives while a reply is awaited (the wait runs the event loop) is
// skipped.
TEST(Pop3ScriptedTest, KeepAliveNoopOnlyBetweenExchanges) {
  ScriptedPop3 peer([&](Pop3Session& s) {
    LoggedOn(s);
    s.ReadLine();
    s.Send("+OK\r\n");
    s.ReadLine();
    s.SendSplit("+OK\r\nSubject: slow\r\n\r\nbody\r\n.\r\n", 10, 300ms);
    s.AnswerAll();
  });
  ManualTimers timers;
  SetTimerService(&timers);
  SetIdleHook([&] { timers.Fire(); });
  TqmPop3 pop3;
  Configure(pop3, peer);
  pop3.SetKeepAlive(1000);
  pop3.Open();
  timers.Fire();
  pop3.Retrieve(1, nullptr);
  pop3.Close();
  SetIdleHook(nullptr);
  SetTimerService(nullptr);
  EXPECT_EQ(peer.Commands(),
            (std::vector<std::string>{"USER alice", "PASS tanstaaf", "NOOP", "RETR 1", "QUIT"}));
}

// Closing from the event loop while a reply is awaited ends the wait at once,
// without QUIT into the half-read reply.
TEST(Pop3ScriptedTest, CloseDuringAWaitEndsItWithoutQuit) {
  ScriptedPop3 peer([&](Pop3Session& s) {
    LoggedOn(s);
    s.ReadLine();
    s.Send("+OK\r\nSubject: never ends\r\n");
    s.WaitForClose();
  });
  TqmPop3 pop3;
  Configure(pop3, peer, 5000);
  pop3.Open();
  SetIdleHook([&] { pop3.Close(); });
  auto start = std::chrono::steady_clock::now();
  auto error = ErrorOf<EqmSocketError>([&] { pop3.Retrieve(1, nullptr); });
  SetIdleHook(nullptr);
  EXPECT_EQ(error.ErrorCode(), secNotActive) << error.what();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(pop3.Active());
  for (const std::string& line : peer.Commands()) EXPECT_NE(line, "QUIT");
}

// Clear text that follows the answer to STLS would otherwise be read as the
// first reply of the protected session.
TEST(Pop3ScriptedTest, DataInjectedAfterTheStlsAnswerIsRefused) {
  ScriptedPop3 peer([&](Pop3Session& s) {
    s.Send(kGreeting);
    s.ReadLine();
    s.Send("+OK begin TLS\r\n+OK injected\r\n");
    s.WaitForClose();
  });
  TqmPop3 pop3;
  Configure(pop3, peer);
  pop3.SetUseTLS(TqmClientTlsMode::ctExplicit);
  auto error = ErrorOf<EqmTcpClientError>([&] { pop3.Open(); });
  EXPECT_EQ(error.ErrorCode(), cInvalidReply);
  EXPECT_FALSE(pop3.Active());
  EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"STLS"}));
}

TEST(CommandClientTest, AcceptedCodesEndAtTheFirstZero) {
  ScriptedPop3 peer([&](Pop3Session& s) {
    LoggedOn(s);
    s.AnswerAll("-ERR refused\r\n");
  });
  TqmPop3 pop3;
  Configure(pop3, peer);
  pop3.Open();
  auto error = ErrorOf<EqmProtocolError>([&] { pop3.SendCommandCheck("NOOP", {10, 0, 20}); });
  EXPECT_EQ(error.ErrorCode(), cPop3Err);
  EXPECT_EQ(pop3.LastResponseCode(), cPop3Err);
}

TEST(CommandClientTest, TraceSeesLinesAsSentAndMarksSecrets) {
  ScriptedPop3 peer([&](Pop3Session& s) {
    LoggedOn(s);
    s.AnswerAll();
  });
  TqmPop3 pop3;
  Configure(pop3, peer);
  CommandTrace trace;
  trace.Attach(pop3);
  std::vector<TqmStrings> replies;
  pop3.OnReceiveResponse = [&](TqmTcpCommandClient&, const TqmStrings& lines) {
    replies.push_back(lines);
  };
  pop3.Open();
  pop3.Close();
  EXPECT_EQ(trace.Lines,
            (std::vector<std::string>{"USER alice\r\n", "PASS tanstaaf\r\n", "QUIT\r\n"}));
  EXPECT_EQ(trace.Secret, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(trace.Masked().find("tanstaaf"), std::string::npos);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies.back(), TqmStrings{"+OK bye"});
}

// A line break in a value would put a second command on the wire.
TEST(CommandClientTest, ValuesWithLineBreaksAreRefusedBeforeSending) {
  ScriptedPop3 peer([&](Pop3Session& s) {
    s.Send(kGreeting);
    s.AnswerAll();
  });
  TqmPop3 pop3;
  Configure(pop3, peer);
  pop3.SetUserName("alice\r\nDELE 1");
  auto error = ErrorOf<EqmTcpClientError>([&] { pop3.Open(); });
  EXPECT_EQ(error.ErrorCode(), cInvalidCommand);
  EXPECT_FALSE(pop3.Active());
  EXPECT_TRUE(peer.Commands().empty());
}

// The maildrop is only read: a removal, or any command outside the
// read-only set, asked through the public command call is refused before
// anything is written, and the session goes on.
TEST(CommandClientTest, RemovalIsNeverWritten) {
  ScriptedPop3 peer([&](Pop3Session& s) {
    s.Send(kGreeting);
    s.AnswerAll();
  });
  TqmPop3 pop3;
  Configure(pop3, peer);
  pop3.Open();
  for (const char* command : {"DELE 1", "dele 2", "XTND XMIT", ""}) {
    SCOPED_TRACE(command);
    auto error = ErrorOf<EqmTcpClientError>([&] { pop3.SendCommand(command); });
    EXPECT_EQ(error.ErrorCode(), cInvalidCommand);
  }
  EXPECT_TRUE(pop3.Active());
  pop3.Close();
  EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"USER alice", "PASS tanstaaf", "QUIT"}));
}

// The application's classification comes first: here it accepts a greeting
// that the POP3 table would not.
TEST(CommandClientTest, ApplicationClassifiesReplyLines) {
  ScriptedPop3 peer([&](Pop3Session& s) {
    s.Send("* HELLO from an odd server\r\n");
    s.AnswerAll();
  });
  TqmPop3 pop3;
  Configure(pop3, peer);
  pop3.OnGetResponseCode = [](TqmTcpCommandClient&, const std::string& line, int& code) {
    if (line.starts_with("* HELLO")) code = cPop3Ok;
  };
  pop3.Open();
  EXPECT_EQ(pop3.LastResponseCode(), cPop3Ok);
  pop3.Close();
}

// Command lines go out in CharSet, replies come back from it as UTF-8.
TEST(CommandClientTest, CharSetConvertsBothWays) {
  ScriptedPop3 peer([&](Pop3Session& s) {
    s.Send("+OK Gr\xFC\xDF Gott\r\n");
    s.AnswerAll();
  });
  TqmPop3 pop3;
  Configure(pop3, peer);
  pop3.SetCharSet("iso-8859-1");
  pop3.SetUserName("j\xC3\xA4ger");
  std::vector<TqmStrings> replies;
  pop3.OnReceiveResponse = [&](TqmTcpCommandClient&, const TqmStrings& lines) {
    replies.push_back(lines);
  };
  pop3.Open();
  pop3.Close();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies[0], TqmStrings{"+OK Gr\xC3\xBC\xC3\x9F Gott"});
  ASSERT_FALSE(peer.Commands().empty());
  EXPECT_EQ(peer.Commands()[0], "USER j\xE4ger");
}

TEST(CommandClientTest, NotConnected) {
  TqmPop3 pop3;
  auto error = ErrorOf<EqmSocketError>([&] { pop3.SendCommand("NOOP"); });
  EXPECT_EQ(error.ErrorCode(), secNotActive);
  EXPECT_THROW(pop3.SendSilentCommand("QUIT", {10}), EqmSocketError);
  EXPECT_EQ(TqmPop3().Port(), 110);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Whether another command line is already waiting on the socket.
bool CommandWaiting(Pop3Session& s, std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
  char c;
  return ::recv(s.Socket(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

std::string NumberedReply(int n) {
  return "+OK\r\nSubject: " + std::to_string(n) + "\r\n\r\nbody\r\n.\r\n";
}

// RETR commands go ahead only to a server whose CAPA lists PIPELINING; one
// without it, or without CAPA at all, gets one command at a time. The
// server answers RETR n only after checking whether RETR n+1 came first.
TEST(Pop3ScriptedTest, RetrieveAheadPipelinesOnlyWhenTheServerSaysSo) {
  struct Row {
    const char* name;
    const char* capa;
    bool pipelined;
  } rows[] = {
      {"Listed", "+OK\r\nUSER\r\npipelining\r\n.\r\n", true},
      {"NotListed", "+OK\r\nUSER\r\nTOP\r\n.\r\n", false},
      {"NoCapa", "-ERR unknown command\r\n", false},
  };
  constexpr int kCount = 5;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<bool> ahead;
    ScriptedPop3 peer([&](Pop3Session& s) {
      LoggedOn(s);
      if (s.ReadLine() != "CAPA") return;
      s.Send(row.capa);
      for (int n = 1; n <= kCount; ++n) {
        if (s.ReadLine() != "RETR " + std::to_string(n)) return;
        ahead.push_back(n < kCount && CommandWaiting(s, 50ms));
        s.Send(NumberedReply(n));
      }
      s.AnswerAll();
    });
    TqmPop3 pop3;
    Configure(pop3, peer);
    pop3.SetUsePipelining(true);
    pop3.SetPipelineWindow(3);
    TqmMailMessage message;
    pop3.SetMailMessage(&message);
    pop3.Open();
    for (int n = 1; n <= kCount; ++n) {
      pop3.RetrieveAhead(n, kCount);
      EXPECT_EQ(message.Subject(), std::to_string(n));
    }
    pop3.Close();
    EXPECT_EQ(pop3.ServerPipelines(), row.pipelined);
    ASSERT_EQ(ahead.size(), static_cast<size_t>(kCount));
    for (int n = 0; n < kCount - 1; ++n) EXPECT_EQ(ahead[n], row.pipelined) << "RETR " << n + 1;
    EXPECT_EQ(peer.Commands().back(), "QUIT");
  }
}

// Closing with replies still on the wire reads them first, so QUIT's reply
// is QUIT's; an -ERR among the pipelined replies fails that message only.
TEST(Pop3ScriptedTest, PipelinedRepliesAreReadBeforeQuitAndErrFailsOneMessage) {
  ScriptedPop3 peer([&](Pop3Session& s) {
    LoggedOn(s);
    s.ReadLine();
    s.Send("+OK\r\nPIPELINING\r\n.\r\n");
    for (int n = 1; n <= 4; ++n) {
      s.ReadLine();
      s.Send(n == 2 ? "-ERR no such message\r\n" : NumberedReply(n));
    }
    s.AnswerAll("-ERR not expected\r\n");
  });
  TqmPop3 pop3;
  Configure(pop3, peer);
  pop3.SetUsePipelining(true);
  pop3.SetPipelineWindow(4);
  TqmMailMessage message;
  pop3.SetMailMessage(&message);
  pop3.Open();
  pop3.RetrieveAhead(1, 4);
  EXPECT_EQ(message.Subject(), "1");
  EXPECT_EQ(ErrorOf<EqmProtocolError>([&] { pop3.RetrieveAhead(2, 4); }).ErrorCode(), cPop3Err);
  pop3.RetrieveAhead(3, 4);
  EXPECT_EQ(message.Subject(), "3");
  pop3.Close();
  const auto commands = peer.Commands();
  EXPECT_EQ(commands.back(), "QUIT");
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR 4"), 1);
}

}  // namespace
}  // namespace qm
