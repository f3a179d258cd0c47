// The IMAP client against a scripted peer on loopback, for what Dovecot will
// not do: a literal cut between writes, untagged replies in the middle of a
// fetch, a literal claim beyond every limit, BYE or a hang-up mid-fetch, a
// forged clear-text reply after STARTTLS, and LOGINDISABLED.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "mail/qmMailMessage.h"
#include "mailproto/qmImap.h"
#include "pop3ScriptedPeer.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Pop3Session;
using test::ScriptedPop3;

constexpr const char* kMessage =
    "Subject: literal\r\n\r\n* 9 FETCH (UID 9 BODY[] {3}\r\nA3 OK done\r\n.\r\n";

constexpr const char* kGreeting = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n";
constexpr const char* kExamined = "* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n";

// Logs on, examines (answering with the untagged replies examined), then
// hands each later command (tag, rest) to answer until LOGOUT, which it
// answers as a server does.
using CommandAnswer =
    std::function<void(Pop3Session&, const std::string& tag, const std::string& command)>;
void Serve(Pop3Session& s, const CommandAnswer& answer, const std::string& greeting = kGreeting,
           const std::string& examined = kExamined) {
  s.Send(greeting);
  for (std::string line; !(line = s.ReadLine()).empty();) {
    const std::string tag = line.substr(0, line.find(' '));
    const std::string command = line.substr(tag.size() + 1);
    if (command.starts_with("LOGIN")) {
      s.Send(tag + " OK logged in\r\n");
    } else if (command.starts_with("EXAMINE")) {
      s.Send(examined + tag + " OK [READ-ONLY] done\r\n");
    } else if (command == "LOGOUT") {
      s.Send("* BYE bye\r\n" + tag + " OK done\r\n");
      return;
    } else {
      answer(s, tag, command);
    }
  }
}

void Serve(Pop3Session& s, const std::function<void(Pop3Session&, const std::string&)>& answer,
           const std::string& greeting = kGreeting, const std::string& examined = kExamined) {
  Serve(
      s, [&answer](Pop3Session& s, const std::string& tag, const std::string&) { answer(s, tag); },
      greeting, examined);
}

void Configure(TqmImap& imap, const ScriptedPop3& peer) {
  imap.SetServer("127.0.0.1");
  imap.SetPort(peer.Port());
  imap.SetUserName("alice");
  imap.SetPassword("tanstaaf");
  imap.SetTimeOut(5000);
}

std::string Literal(const std::string& octets) {
  return "{" + std::to_string(octets.size()) + "}\r\n" + octets;
}

// The message arrives whole whatever its literal holds and wherever the
// writes cut it, past flag updates, EXPUNGE and EXISTS around it.
TEST(ImapScripted, FetchTakesTheLiteralByCountPastUntaggedReplies) {
  struct Case {
    const char* name;
    std::string before;  // untagged replies before the message's
    std::string message;
    size_t cut;  // where the reply is split between two writes
  };
  const std::string message = kMessage;
  const Case cases[] = {
      {"cut inside the literal", "", message, 40},
      {"cut in the count", "", message, 28},
      {"flags and expunge first", "* 1 FETCH (FLAGS (\\Seen))\r\n* 1 EXPUNGE\r\n", message, 60},
      {"empty message", "", "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3 peer([&c](Pop3Session& s) {
      Serve(s, [&c](Pop3Session& s, const std::string& tag) {
        const std::string reply = "* 2 FETCH (UID 9 BODY[] " + Literal(c.message) + ")\r\n";
        s.Send(c.before);
        s.SendSplit(reply, std::min(c.cut, reply.size() - 1));
        s.Send("* 3 EXISTS\r\n" + tag + " OK done\r\n");
      });
    });
    TqmImap imap;
    Configure(imap, peer);
    imap.Open();
    imap.Examine("INBOX");
    imap.Retrieve(9, nullptr);
    EXPECT_EQ(imap.MessageSource().Text(), c.message);
    EXPECT_EQ(imap.RetrievedSize(), static_cast<int64_t>(c.message.size()));
    EXPECT_EQ(imap.MessageCount(), 3u);
    imap.Close();
    EXPECT_EQ(peer.Commands().back(), "A4 LOGOUT");
  }
}

// A small message may come as a quoted string: it is the message all the same.
TEST(ImapScripted, QuotedBodyIsTheMessage) {
  ScriptedPop3 peer([](Pop3Session& s) {
    Serve(s, [](Pop3Session& s, const std::string& tag) {
      s.Send("* 2 FETCH (UID 9 BODY[] \"Subject: quoted\")\r\n" + tag + " OK done\r\n");
    });
  });
  TqmImap imap;
  Configure(imap, peer);
  imap.Open();
  imap.Examine("INBOX");
  TqmMailMessage message;
  imap.Retrieve(9, &message);
  EXPECT_EQ(message.Subject(), "quoted");
  EXPECT_EQ(imap.RetrievedSize(), 15);
  imap.Close();
}

// Each UID once, in the folder's order, whatever else the listing carries.
TEST(ImapScripted, ListingHidesNoMessage) {
  ScriptedPop3 peer([](Pop3Session& s) {
    Serve(s, [](Pop3Session& s, const std::string& tag) {
      s.Send(
          "* 1 FETCH (UID 4 RFC822.SIZE 10)\r\n"
          "* 2 FETCH (UID 9)\r\n"
          "* 1 FETCH (UID 4 RFC822.SIZE 10 FLAGS (\\Seen))\r\n"
          "* 3 FETCH (FLAGS ())\r\n" +
          tag + " OK done\r\n");
    });
  });
  TqmImap imap;
  Configure(imap, peer);
  imap.Open();
  imap.Examine("INBOX");
  const std::vector<TqmImapMessageInfo> messages = imap.ListMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Uid, 4u);
  EXPECT_EQ(messages[0].Size, 10u);
  EXPECT_EQ(messages[1].Uid, 9u);
  EXPECT_EQ(messages[1].Size, 0u);
  imap.Close();
}

// A folder whose size the answer to EXAMINE does not tell is no empty
// folder: the run ends with an error, and the session is still good for
// LOGOUT.
TEST(ImapScripted, ExamineWithoutAReadableCountFails) {
  struct Case {
    const char* name;
    std::string examined;  // the untagged replies before the tagged OK
  };
  const Case cases[] = {
      {"no EXISTS", "* OK [UIDVALIDITY 7] ok\r\n"},
      {"a count past 32 bits", "* 4294967296 EXISTS\r\n"},
      {"garbage before the count", "* junk 2 EXISTS\r\n"},
      {"a readable count, then garbage", "* 2 EXISTS\r\n* 2x EXISTS\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3 peer([&c](Pop3Session& s) {
      Serve(
          s, [](Pop3Session& s, const std::string& tag) { s.Send(tag + " OK done\r\n"); },
          kGreeting, c.examined);
    });
    TqmImap imap;
    Configure(imap, peer);
    imap.Open();
    try {
      imap.Examine("INBOX");
      ADD_FAILURE() << "no error";
    } catch (const EqmTcpClientError& error) {
      EXPECT_EQ(error.ErrorCode(), cInvalidReply) << error.what();
      EXPECT_TRUE(std::string(error.what()).starts_with("The server's answer to EXAMINE is not"))
          << error.what();
    }
    EXPECT_EQ(imap.Folder(), "");
    imap.Close();
    EXPECT_EQ(peer.Commands().back(), "A3 LOGOUT");
  }
}

// The listing must name as many messages as the folder holds (its last
// EXISTS): one it leaves out, or one removed meanwhile, is counted as
// missing, so that it is not passed over unseen.
TEST(ImapScripted, ListingOfFewerMessagesThanTheFolderCountsTheMissing) {
  struct Case {
    const char* name;
    std::string listing;  // the untagged replies to UID FETCH 1:* (RFC822.SIZE)
    size_t listed;
    uint32_t missing;
  };
  const Case cases[] = {
      {"one message left out", "* 1 FETCH (UID 4 RFC822.SIZE 10)\r\n", 1, 1},
      {"a message without its UID", "* 1 FETCH (UID 4)\r\n* 2 FETCH (RFC822.SIZE 3)\r\n", 1, 1},
      {"a message with UID 0", "* 1 FETCH (UID 4)\r\n* 2 FETCH (UID 0)\r\n", 1, 1},
      {"the folder grew meanwhile", "* 3 EXISTS\r\n* 1 FETCH (UID 4)\r\n* 2 FETCH (UID 9)\r\n", 2,
       1},
      {"a message removed meanwhile", "* 1 FETCH (UID 4)\r\n* 2 EXPUNGE\r\n", 1, 1},
      {"every message", "* 1 FETCH (UID 4)\r\n* 2 FETCH (UID 9)\r\n", 2, 0},
      {"nothing listed", "", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3 peer([&c](Pop3Session& s) {
      Serve(s, [&c](Pop3Session& s, const std::string& tag) {
        s.Send(c.listing + tag + " OK done\r\n");
      });
    });
    TqmImap imap;
    Configure(imap, peer);
    imap.Open();
    imap.Examine("INBOX");
    EXPECT_EQ(imap.ListMessages().size(), c.listed);
    EXPECT_EQ(imap.MissingMessages(), c.missing);
    imap.Close();
  }
}

// Once a crash: the nesting went down the stack. A reply that cannot be
// read ends the exchange; it is no message left out.
TEST(ImapScripted, ListingNestedTooDeepFails) {
  const std::string listing =
      "* 1 FETCH (UID 4 X " + std::string(200000, '(') + "\r\n* 2 FETCH (UID 9)\r\n";
  ScriptedPop3 peer([&listing](Pop3Session& s) {
    Serve(s, [&listing](Pop3Session& s, const std::string& tag) {
      s.Send(listing + tag + " OK done\r\n");
    });
  });
  TqmImap imap;
  Configure(imap, peer);
  imap.Open();
  imap.Examine("INBOX");
  try {
    imap.ListMessages();
    ADD_FAILURE() << "listed";
  } catch (const EqmTcpClientError& error) {
    EXPECT_EQ(error.ErrorCode(), cInvalidReply) << error.what();
  }
  imap.Close();
}

// Each reply of a listing is small, but together they are bounded as one
// reply is: a server that lists without end is cut off.
TEST(ImapScripted, EndlessListingIsCutOff) {
  ScriptedPop3 peer([](Pop3Session& s) {
    Serve(s, [](Pop3Session& s, const std::string&) {
      std::string listing;
      for (int uid = 1; uid <= 100; ++uid)
        listing += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + ")\r\n";
      s.Send(listing);
      ::shutdown(s.Socket(), SHUT_WR);
    });
  });
  TqmImap imap;
  Configure(imap, peer);
  imap.SetMaxReplySize(1000);
  imap.Open();
  imap.Examine("INBOX");
  try {
    imap.ListMessages();
    ADD_FAILURE() << "no error";
  } catch (const EqmTcpClientError& error) {
    EXPECT_EQ(error.ErrorCode(), cReplyTooLarge) << error.what();
  }
  EXPECT_FALSE(imap.Active());
}

// Faults that end the exchange: a clear error, the connection closed, and
// no LOGOUT written into a half-read reply.
TEST(ImapScripted, FaultsMidFetchEndTheExchange) {
  struct Case {
    const char* name;
    std::string reply;  // then the server hangs up
    int code;
  };
  const Case cases[] = {
      {"huge literal claim", "* 2 FETCH (UID 9 BODY[] {99999999999}\r\n", cReplyTooLarge},
      {"claim past 64 bits", "* 2 FETCH (UID 9 BODY[] {999999999999999999999999}\r\n",
       cReplyTooLarge},
      {"huge claim outside a body", "* 2 FETCH (UID 9 X-TEXT {2000}\r\n", cReplyTooLarge},
      {"BYE", "* BYE server shutting down\r\n", cImapBye},
      {"cut inside the literal", "* 2 FETCH (UID 9 BODY[] {100}\r\nSubject: x\r\n",
       cConnectionLost},
      {"reply of another tag", "A9 OK done\r\n", cInvalidReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3 peer([&c](Pop3Session& s) {
      Serve(s, [&c](Pop3Session& s, const std::string&) {
        s.Send(c.reply);
        ::shutdown(s.Socket(), SHUT_WR);
      });
    });
    TqmImap imap;
    Configure(imap, peer);
    imap.SetMaxReplySize(1000);
    imap.Open();
    imap.Examine("INBOX");
    TqmMailMessage message;
    try {
      imap.Retrieve(9, &message);
      ADD_FAILURE() << "no error";
    } catch (const EqmTcpClientError& error) {
      EXPECT_EQ(error.ErrorCode(), c.code) << error.what();
      EXPECT_EQ(error.Scope(), TqmErrorScope::esExchange);
    }
    EXPECT_FALSE(imap.Active());
    imap.Close();
    EXPECT_EQ(peer.Commands().back(), "A3 UID FETCH 9 (BODY.PEEK[])");
  }
}

// One message's failure is its own: the session goes on with the next.
TEST(ImapScripted, OneMessagesFailureLeavesTheSession) {
  struct Case {
    const char* name;
    std::string reply;  // before the tagged one
    std::string status;
  };
  const Case cases[] = {
      {"refused", "", "NO [UNAVAILABLE] cannot read"},
      {"gone", "", "OK done"},
      {"another message's body", "* 1 FETCH (UID 4 BODY[] " + Literal("x\r\n") + ")\r\n",
       "OK done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fetches = 0;
    ScriptedPop3 peer([&](Pop3Session& s) {
      Serve(s, [&](Pop3Session& s, const std::string& tag) {
        if (fetches++ == 0)
          s.Send(c.reply + tag + " " + c.status + "\r\n");
        else
          s.Send("* 2 FETCH (UID 9 BODY[] " + Literal(kMessage) + ")\r\n" + tag + " OK done\r\n");
      });
    });
    TqmImap imap;
    Configure(imap, peer);
    imap.Open();
    imap.Examine("INBOX");
    TqmMailMessage message;
    try {
      imap.Retrieve(9, &message);
      ADD_FAILURE() << "no error";
    } catch (const EqmError& error) {
      EXPECT_EQ(error.Scope(), TqmErrorScope::esMessage) << error.what();
    }
    imap.Retrieve(9, &message);
    EXPECT_EQ(message.Subject(), "literal");
    imap.Close();
  }
}

// The UIDs of a UID FETCH command's set ("1:3,7").
std::vector<uint32_t> FetchedUids(const std::string& command) {
  std::vector<uint32_t> uids;
  std::string set = command.substr(10, command.find(' ', 10) - 10);
  for (size_t at = 0; at < set.size();) {
    const size_t comma = std::min(set.find(',', at), set.size());
    const std::string range = set.substr(at, comma - at);
    const size_t colon = range.find(':');
    const uint32_t first = std::stoul(range.substr(0, colon));
    const uint32_t last = colon == std::string::npos ? first : std::stoul(range.substr(colon + 1));
    for (uint32_t uid = first; uid <= last; ++uid) uids.push_back(uid);
    at = comma + 1;
  }
  return uids;
}

std::string FetchReply(uint32_t uid) {
  const std::string body = "Subject: m" + std::to_string(uid) + "\r\n\r\nbody\r\n";
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " +
         std::to_string(body.size()) + " BODY[] " + Literal(body) + ")\r\n";
}

// Batches: the next one on the wire before a batch's messages are handed
// out, each message in listing order whatever order the answer has, untagged
// replies between them, and a message left out failing alone.
TEST(ImapScripted, FetchInBatches) {
  // Two ranges of UIDs, more than two batches.
  std::vector<TqmImapMessageInfo> listing;
  for (uint32_t uid = 1; uid <= 60; ++uid) listing.push_back({uid, 30});
  for (uint32_t uid = 201; uid <= 240; ++uid) listing.push_back({uid, 30});
  const uint32_t second = listing[TqmImap::cFetchBatchMessages].Uid;
  struct Case {
    const char* name;
    std::string between;  // untagged replies after each message
    bool reversed;        // each batch answered last message first
    uint32_t missing;     // a message left out of the answer
    // The second batch: its tagged status, or BYE after its first message.
    std::string secondStatus;
    bool bye;
  };
  const Case cases[] = {
      {"untagged replies between messages",
       "* 3 FETCH (FLAGS (\\Seen))\r\n* 1 EXPUNGE\r\n* 9 EXISTS\r\n", false, 0, "OK done", false},
      {"answer in reverse order", "", true, 0, "OK done", false},
      {"one message missing mid-batch", "", false, 30, "OK done", false},
      {"first message of the second batch missing", "", true, second, "OK done", false},
      {"second batch refused after its first message", "", false, 0, "NO [UNAVAILABLE] later",
       false},
      {"BYE in the second batch", "", false, 0, "OK done", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<uint32_t> failed;
    if (c.missing) failed.insert(c.missing);
    const bool refused = c.secondStatus.starts_with("NO");
    if (refused)
      for (size_t i = TqmImap::cFetchBatchMessages + 1; i < 2 * TqmImap::cFetchBatchMessages; ++i)
        failed.insert(listing[i].Uid);
    size_t batches = 0;
    // With BYE, the first answer's last message and status go out together
    // with the BYE and the close: the client reads them, and sees the close,
    // before it would send the third batch.
    std::string held;
    ScriptedPop3 peer([&](Pop3Session& s) {
      Serve(s, [&](Pop3Session& s, const std::string& tag, const std::string& command) {
        const size_t batch = batches++;
        // The server that said BYE says nothing more.
        if (c.bye && batch > 1) return;
        std::vector<uint32_t> uids = FetchedUids(command);
        if (c.reversed) std::reverse(uids.begin(), uids.end());
        if (batch == 1 && (refused || c.bye)) uids.resize(1);
        std::string answer;
        for (uint32_t uid : uids)
          if (uid != c.missing) {
            if (c.bye && batch == 0 && uid == uids.back()) {
              held = FetchReply(uid) + tag + " OK done\r\n";
              s.Send(answer);
              return;
            }
            answer += FetchReply(uid) + c.between;
          }
        if (batch == 1 && c.bye) {
          s.Send(held + answer + "* BYE shutting down\r\n");
          ::shutdown(s.Socket(), SHUT_WR);
          return;
        }
        s.Send(answer + tag + " " + (batch == 1 ? c.secondStatus : "OK done") + "\r\n");
      });
    });
    TqmImap imap;
    Configure(imap, peer);
    std::vector<std::string> sent;
    imap.OnSendCommand = [&sent](TqmTcpCommandClient&, const std::string& line) {
      sent.push_back(line);
    };
    imap.Open();
    imap.Examine("INBOX");
    sent.clear();
    TqmMailMessage message;
    for (size_t i = 0; i < listing.size(); ++i) {
      const uint32_t uid = listing[i].Uid;
      SCOPED_TRACE(uid);
      try {
        imap.RetrieveAhead(listing, i, &message);
        EXPECT_FALSE(failed.contains(uid));
        EXPECT_EQ(message.Subject(), "m" + std::to_string(uid));
      } catch (const EqmError& error) {
        const bool ownError = error.Scope() == TqmErrorScope::esMessage;
        EXPECT_EQ(ownError, failed.contains(uid)) << error.what();
        if (!ownError) {
          EXPECT_TRUE(c.bye);
          EXPECT_EQ(i, TqmImap::cFetchBatchMessages + 1);
          EXPECT_EQ(error.ErrorCode(), cImapBye) << error.what();
          break;
        }
      }
      EXPECT_EQ(imap.CurrentUid(), uid);
      // The batch after this message's is on the wire before it is handed
      // out, unless the server has closed the connection by then.
      const size_t batchesSent = std::min<size_t>(i / TqmImap::cFetchBatchMessages + 2, 3);
      if (c.bye && batchesSent == 3)
        EXPECT_GE(sent.size(), 2u);
      else
        EXPECT_EQ(sent.size(), batchesSent);
    }
    EXPECT_EQ(imap.Active(), !c.bye);
    imap.Close();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "A3 UID FETCH 1:48 (RFC822.SIZE BODY.PEEK[])\r\n");
    EXPECT_EQ(sent[1], "A4 UID FETCH 49:60,201:236 (RFC822.SIZE BODY.PEEK[])\r\n");
    // The third batch goes out unless the client has seen the server close
    // after its BYE by then; no LOGOUT follows a BYE, one alone follows a
    // finished exchange.
    if (sent.size() > 2) {
      EXPECT_EQ(sent[2], "A5 UID FETCH 237:240 (RFC822.SIZE BODY.PEEK[])\r\n");
    }
    if (c.bye) {
      EXPECT_LE(sent.size(), 3u);
    } else {
      EXPECT_EQ(sent.size(), 4u);
    }
  }
}

// The time-out and the rate floor bound a fetch as a whole, not each reply:
// notices between the messages, a byte at a time or at full pace, bring it
// no nearer its end and end it with the time-out error. A message that
// takes several time-outs to come at a fair rate, or a client that spends
// long over one message, is no fault.
TEST(ImapScripted, FetchWithoutProgressEndsWithTheTimeOut) {
  const auto timeOut = 1000ms;
  const std::vector<TqmImapMessageInfo> listing = {{1, 30}, {2, 30}};
  // The server's side of the one batch: it stops once the client has gone,
  // or after a while that an unbounded client would outlast.
  using Answer = std::function<void(Pop3Session&, const std::string& tag)>;
  const auto forAWhile = [](const std::function<bool()>& step) {
    for (const auto end = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < end;)
      if (!step()) return;
  };
  struct Case {
    const char* name;
    Answer answer;
    std::chrono::milliseconds clientPause;  // after the first message
    int code;                               // 0: both messages arrive
  };
  const Case cases[] = {
      {"a notice a byte at a time",
       [&](Pop3Session& s, const std::string&) {
         const std::string notice = "* OK\r\n";
         size_t at = 0;
         forAWhile([&] {
           std::this_thread::sleep_for(100ms);
           return s.Send(notice.substr(at++ % notice.size(), 1));
         });
       },
       0ms, secTimeout},
      {"notices at full pace",
       [&](Pop3Session& s, const std::string&) {
         std::string notices;
         while (notices.size() < 4096) notices += "* 2 FETCH (FLAGS (\\Seen))\r\n* OK busy\r\n";
         forAWhile([&] {
           std::this_thread::sleep_for(50ms);
           return s.Send(notices);
         });
       },
       0ms, secTimeout},
      {"a message over several time-outs",
       [](Pop3Session& s, const std::string& tag) {
         const std::string body = "Subject: m1\r\n\r\n" + std::string(12000, 'x') + "\r\n";
         const std::string reply = "* 1 FETCH (UID 1 BODY[] " + Literal(body) + ")\r\n";
         for (size_t at = 0; at < reply.size(); at += 2000) {
           s.Send(reply.substr(at, 2000));
           std::this_thread::sleep_for(300ms);
         }
         s.Send(FetchReply(2) + tag + " OK done\r\n");
       },
       0ms, 0},
      {"a client slow over the first message",
       [](Pop3Session& s, const std::string& tag) {
         s.Send(FetchReply(1));
         std::this_thread::sleep_for(200ms);
         s.Send(FetchReply(2) + tag + " OK done\r\n");
       },
       2500ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3 peer([&c](Pop3Session& s) {
      Serve(s, [&c](Pop3Session& s, const std::string& tag) { c.answer(s, tag); });
    });
    TqmImap imap;
    Configure(imap, peer);
    imap.SetTimeOut(static_cast<int>(timeOut.count()));
    imap.Open();
    imap.Examine("INBOX");
    TqmMailMessage message;
    const auto started = std::chrono::steady_clock::now();
    try {
      imap.RetrieveAhead(listing, 0, &message);
      EXPECT_EQ(message.Subject(), "m1");
      std::this_thread::sleep_for(c.clientPause);
      imap.RetrieveAhead(listing, 1, &message);
      EXPECT_EQ(message.Subject(), "m2");
      EXPECT_EQ(c.code, 0);
    } catch (const EqmSocketError& error) {
      EXPECT_EQ(error.ErrorCode(), c.code) << error.what();
      EXPECT_FALSE(imap.Active());
      // Ended within a few time-outs, not when the server tired.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 4 * timeOut);
    }
    imap.Close();
  }
}

// The gate sits under every way of sending: a command that would change a
// mailbox, asked through the public command call, is refused before
// anything is written, and the session goes on.
TEST(ImapScripted, ChangingCommandsAreNeverWritten) {
  ScriptedPop3 peer([](Pop3Session& s) {
    Serve(s, [](Pop3Session& s, const std::string& tag) { s.Send(tag + " OK done\r\n"); });
  });
  TqmImap imap;
  Configure(imap, peer);
  imap.Open();
  for (const char* command :
       {"A9 UID STORE 1 +FLAGS (\\Deleted)", "A9 UID FETCH 1 (BODY[])", "A9 SELECT INBOX"}) {
    SCOPED_TRACE(command);
    try {
      imap.SendCommand(command);
      ADD_FAILURE() << "written";
    } catch (const EqmTcpClientError& error) {
      EXPECT_EQ(error.ErrorCode(), cInvalidCommand);
    }
  }
  imap.Examine("INBOX");
  imap.Close();
  const std::vector<std::string> commands = peer.Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_TRUE(commands[0].starts_with("A1 LOGIN")) << commands[0];
  EXPECT_TRUE(commands[1].starts_with("A2 EXAMINE")) << commands[1];
  EXPECT_TRUE(commands[2].ends_with("LOGOUT")) << commands[2];
}

TEST(ImapScripted, SessionStart) {
  struct Case {
    const char* name;
    std::string greeting;
    std::function<void(TqmImap&)> configure;
    int code;                  // 0: the session opens
    const char* firstCommand;  // nullptr: none
  };
  const Case cases[] = {
      {"refused greeting", "* BYE too busy\r\n", {}, cImapBye, nullptr},
      {"PREAUTH needs no logon", "* PREAUTH [CAPABILITY IMAP4rev1] hi\r\n", {}, 0, "A1 EXAMINE"},
      {"LOGINDISABLED in clear",
       "* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] hi\r\n",
       {},
       cImapLoginDisabled,
       nullptr},
      // Bytes after STARTTLS's OK came in clear: they must not pass for
      // replies protected by TLS.
      {"clear text after STARTTLS", "* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n",
       [](TqmImap& imap) { imap.SetUseTLS(TqmClientTlsMode::ctExplicit); }, cInvalidReply,
       "A1 STARTTLS"},
      {"greeting that is no IMAP", "+OK POP3 ready\r\n", {}, cInvalidReply, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3 peer([&c](Pop3Session& s) {
      Serve(
          s,
          [](Pop3Session& s, const std::string& tag) {
            s.Send(tag + " OK done\r\n* 1 EXISTS\r\n");
          },
          c.greeting);
    });
    TqmImap imap;
    Configure(imap, peer);
    if (c.configure) c.configure(imap);
    try {
      imap.Open();
      imap.Examine("INBOX");
      EXPECT_EQ(c.code, 0);
    } catch (const EqmTcpClientError& error) {
      EXPECT_EQ(error.ErrorCode(), c.code) << error.what();
    }
    imap.Close();
    const std::vector<std::string> commands = peer.Commands();
    for (const std::string& command : commands)
      EXPECT_EQ(command.find("LOGIN"), std::string::npos) << command;
    if (c.firstCommand) {
      ASSERT_FALSE(commands.empty());
      EXPECT_TRUE(commands.front().starts_with(c.firstCommand)) << commands.front();
    }
  }
}

}  // namespace
}  // namespace qm
