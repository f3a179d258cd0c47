/*
 * Runs one parameterised suite over five message stores holding the same three messages: an mbox
 * file, a Maildir written by a TqmDovecotPeer, a folder of .eml files, and POP3 and IMAP sessions
 * against that peer. MakeStore builds each one into a TqmStoreUnderTest that keeps the directory,
 * peer and clients alive beside the store. Each test calls Open, then Read with a callback per
 * message, then Close, with OnFetch called with each message number before that message reaches
 * the callback.
 */
#include "mailstore/qmMailStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mailstore/qmDiskStore.h"
#include "mailstore/qmServerStore.h"
#include "support/qmDovecotPeer.h"
#include "support/qmTestSupport.h"

namespace qm {
namespace {

using testsupport::TqmDovecotOptions;
using testsupport::TqmDovecotPeer;
using testsupport::TqmTempDir;

// The peer's user table and both clients take this one value, so the logon only succeeds because
// they match.
constexpr const char* kPassword = "store-test-password";

// The same three messages in every store: a small one, one whose body line
// starts with "From " (an mbox must quote it and give it back), and one
// larger than a read block.
std::vector<std::string> Messages() {
  return {
      "From: a@example.test\r\nSubject: first\r\n\r\nbody one\r\n",
      "From: b@example.test\r\nSubject: second\r\n\r\nFrom the start of a line\r\n>From "
      "quoted\r\n",
      "From: c@example.test\r\nSubject: third\r\n\r\n" + std::string(300 * 1024, 'x') + "\r\n",
  };
}

// mboxrd: every body line of ">"s and then "From " gets one more ">".
std::string MboxrdQuoted(const std::string& message) {
  // Lines are cut just after each LF; a last line without LF ends at the message end, since
  // min(npos, size - 1) + 1 is size. Example: ">From quoted\r\n" has text at 1, the rest starts
  // with "From ", so it becomes ">>From quoted\r\n"; a line of only ">" gives npos and is left
  // alone.
  std::string quoted;
  for (size_t start = 0, end; start < message.size(); start = end) {
    end = std::min(message.find('\n', start), message.size() - 1) + 1;
    const std::string_view line(message.data() + start, end - start);
    const size_t text = line.find_first_not_of('>');
    if (text != std::string_view::npos && line.substr(text).starts_with("From ")) quoted += '>';
    quoted += line;
  }
  return quoted;
}

// Every line, the last one too, gets CR LF, so a store that hands back LF-ended lines still
// compares equal to Messages(), whose lines all end in CR LF.
std::string Text(const TqmMessageSource& source) {
  std::string text;
  for (size_t i = 0; i < source.LineCount(); ++i) text.append(source.Line(i)).append("\r\n");
  return text;
}

// KindName indexes its names by this enum's value, so the two orders must stay the same.
enum class TqmStoreKind { skMbox, skMaildir, skFiles, skPop3, skImap };

// A store of the kind holding Messages(), with whatever keeps it alive.
struct TqmStoreUnderTest {
  TqmTempDir dir;
  std::unique_ptr<TqmDovecotPeer> peer;
  std::unique_ptr<TqmPop3> pop3;
  std::unique_ptr<TqmImap> imap;
  std::unique_ptr<TqmMailStore> store;
};

// One user whose mailbox holds Messages(); with IMAP on, the same peer answers POP3 on Port() and
// IMAP on ImapPort().
std::unique_ptr<TqmDovecotPeer> StartDovecot() {
  TqmDovecotOptions options;
  options.Users = {{"alice", kPassword}};
  options.Mailboxes["alice"] = Messages();
  options.Imap = true;
  return std::make_unique<TqmDovecotPeer>(options);
}

template <class TClient>
std::unique_ptr<TClient> Client(int port) {
  auto client = std::make_unique<TClient>();
  client->SetServer("127.0.0.1");
  client->SetPort(port);
  client->SetUserName("alice");
  client->SetPassword(kPassword);
  return client;
}

// The disk kinds only collect paths and share the one TqmDiskStore built after the switch; POP3
// and IMAP return early with their own store. The mbox puts a "From " separator line before each
// quoted message and a blank CR LF line after it; the files are named 1.eml to 3.eml in message
// order.
std::unique_ptr<TqmStoreUnderTest> MakeStore(TqmStoreKind kind) {
  auto made = std::make_unique<TqmStoreUnderTest>();
  const std::vector<std::string> messages = Messages();
  std::vector<std::string> paths;
  switch (kind) {
    case TqmStoreKind::skMbox: {
      std::string mbox;
      for (const std::string& message : messages)
        mbox += "From sender@example.test Sat Dec 12 10:00:00 2026\r\n" + MboxrdQuoted(message) +
                "\r\n";
      paths.push_back(made->dir.WriteFile("box.mbox", mbox).string());
      break;
    }
    case TqmStoreKind::skFiles:
      for (size_t i = 0; i < messages.size(); ++i)
        made->dir.WriteFile(std::to_string(i + 1) + ".eml", messages[i]);
      paths.push_back(made->dir.Path().string());
      break;
    case TqmStoreKind::skMaildir:
      made->peer = StartDovecot();
      paths.push_back(made->peer->MailDir("alice").string());
      break;
    case TqmStoreKind::skPop3:
      made->peer = StartDovecot();
      made->pop3 = Client<TqmPop3>(made->peer->Port());
      made->store = std::make_unique<TqmPop3Store>(*made->pop3);
      return made;
    case TqmStoreKind::skImap:
      made->peer = StartDovecot();
      made->imap = Client<TqmImap>(made->peer->ImapPort());
      made->store = std::make_unique<TqmImapStore>(*made->imap, "INBOX");
      return made;
  }
  made->store = std::make_unique<TqmDiskStore>(paths, TqmDiskStoreOptions{});
  return made;
}

class MailStore : public testing::TestWithParam<TqmStoreKind> {};

// Every store hands over the same messages in the same order, numbered from
// 1, each with its octets as stored (line by line: a file may end its lines
// in LF), its size where known, and where it came from.
TEST_P(MailStore, HandsOverEveryMessageInOrder) {
  const auto made = MakeStore(GetParam());
  TqmMailStore& store = *made->store;
  std::vector<int> fetched;
  store.OnFetch = [&fetched](int number) { fetched.push_back(number); };
  store.Open();
  std::vector<std::string> texts;
  std::vector<TqmMessageOrigin> origins;
  TqmMessageSource room;
  // The same room is passed to every message.Read, so each text is copied out by Text before the
  // next message arrives.
  store.Read([&](TqmStoredMessage& message) {
    EXPECT_EQ(message.Error, "");
    texts.push_back(Text(message.Read(room, 0)));
    origins.push_back(message.Origin);
    // A size of 0 means the store does not know it; texts.size() - 1 is the index of the message
    // just taken.
    if (message.Size != 0) {
      EXPECT_EQ(message.Size, Messages()[texts.size() - 1].size());
    }
  });
  store.Close();

  ASSERT_EQ(texts.size(), 3u);
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure prints only the first 200 octets and
    // not the whole 300 KiB third message.
    EXPECT_TRUE(texts[i] == Messages()[i]) << texts[i].substr(0, 200);
    EXPECT_EQ(origins[i].Number, static_cast<int>(i + 1));
  }
  EXPECT_EQ(fetched, (std::vector<int>{1, 2, 3}));
  if (GetParam() == TqmStoreKind::skImap) {
    EXPECT_EQ(origins[0].Folder, "INBOX");
    EXPECT_LT(origins[0].Uid, origins[1].Uid);
  }
  if (GetParam() == TqmStoreKind::skMbox) {
    EXPECT_EQ(origins[2].MboxNumber, 3);
  }
  if (GetParam() == TqmStoreKind::skMaildir) {
    EXPECT_TRUE(origins[0].InMaildir);
  }
}

// A stop asked for between two messages ends the read there, in every store.
TEST_P(MailStore, AnErrorBeforeAMessageEndsTheRead) {
  const auto made = MakeStore(GetParam());
  TqmMailStore& store = *made->store;
  // Message 1 has already gone to the callback when OnFetch is called with 2, so the throw lands
  // between the two messages.
  store.OnFetch = [](int number) {
    if (number == 2) throw EqmError("stopped");
  };
  int handed = 0;
  store.Open();
  EXPECT_THROW(store.Read([&handed](TqmStoredMessage&) { ++handed; }), EqmError);
  EXPECT_EQ(handed, 1);
  // Close after the interrupted read may throw EqmError as well; it is swallowed, as only the
  // Read's error is under test.
  try {
    store.Close();
  } catch (const EqmError&) {
  }
}

// Gives each instantiation a readable test-name suffix by indexing kNames with the enum value.
std::string KindName(const testing::TestParamInfo<TqmStoreKind>& info) {
  static const char* const kNames[] = {"Mbox", "Maildir", "Files", "Pop3", "Imap"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryKind, MailStore,
                         testing::Values(TqmStoreKind::skMbox, TqmStoreKind::skMaildir,
                                         TqmStoreKind::skFiles, TqmStoreKind::skPop3,
                                         TqmStoreKind::skImap),
                         KindName);

}  // namespace
}  // namespace qm
