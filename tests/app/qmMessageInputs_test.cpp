/*
 * Tests TqmMboxReader, which splits mbox text into messages fed in pieces, and RunDkimCheck's
 * "verify" over files, mboxes, directories and Maildirs. The reader is given blocks with Append
 * and closed with End. It calls back once per message with its number, octets, From_ line and
 * whether it went past the size limit. The CLI writes one tab-separated line per checked message
 * to the out stream: the input name (with ":n" for the n-th mbox message), the result, a detail
 * and the Subject value. Inputs that cannot be checked get a "dkimcheck:" line on the error
 * stream, and the exit status tells these runs apart.
 */
#include "mailstore/qmDiskStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli/qmDkimCheckCli.h"
#include "support/qmTestSupport.h"

namespace qm {
namespace {

// Holds the callback's results in the order they were delivered. Both vectors grow together.
struct Split {
  std::vector<std::string> messages;
  std::vector<std::string> fromLines;
};

// Feeds text to a fresh reader in blocks of blockSize octets and returns what the callback
// collected. The callback also checks that message numbers run 1, 2, 3… with no gap. A message
// over maxSize is recorded as "(too large)" in place of its octets.
Split SplitMbox(std::string_view text, TqmMboxFormat format, size_t blockSize,
                int64_t maxSize = 0) {
  Split split;
  TqmMboxReader reader(format, maxSize, [&split](TqmMboxMessage& message) {
    EXPECT_EQ(message.Number, static_cast<int>(split.messages.size()) + 1);
    split.messages.push_back(message.TooLarge ? "(too large)" : message.Octets);
    split.fromLines.push_back(message.FromLine);
  });
  // The last block may be shorter, since substr stops at the end. blockSize must be above zero, or
  // "at" never moves.
  for (size_t at = 0; at < text.size(); at += blockSize) reader.Append(text.substr(at, blockSize));
  // End delivers the last message, which no later From_ line closes.
  reader.End();
  return split;
}

// Every case is fed in blocks of every size from 1 octet to the whole text,
// so a line, a CR LF or a "From " cut between blocks is met everywhere.
TEST(MboxReader, SplitsAndUnquotesInAnyBlocks) {
  using Format = TqmMboxFormat;
  struct Case {
    const char* name;
    std::string text;
    Format format;
    std::vector<std::string> messages;
  } cases[] = {
      {"empty mbox", "", Format::mfMboxrd, {}},
      {"the empty line before From_ separates",
       "From a Mon Jan  1 00:00:00 2024\nA: 1\n\nbody\n\nFrom b Tue\nA: 2\n\nx\n\n",
       Format::mfMboxrd,
       {"A: 1\n\nbody\n", "A: 2\n\nx\n"}},
      {"empty lines of the message are kept",
       "From a\nA: 1\n\nx\n\n\n\nFrom b\nA: 2\n",
       Format::mfMboxrd,
       {"A: 1\n\nx\n\n\n", "A: 2\n"}},
      {"From_ without an empty line before it",
       "From a\nA: 1\nFrom b\nA: 2\n",
       Format::mfMboxrd,
       {"A: 1\n", "A: 2\n"}},
      {"last message without a final line break",
       "From a\nA: 1\n\nend",
       Format::mfMboxrd,
       {"A: 1\n\nend"}},
      {"CR LF lines",
       "From a\r\nA: 1\r\n\r\nbody\r\n\r\nFrom b\r\nA: 2\r\n\r\n",
       Format::mfMboxrd,
       {"A: 1\r\n\r\nbody\r\n", "A: 2\r\n"}},
      {"mboxrd unquotes one level at any depth",
       "From a\nA: 1\n\n>From x\n>>From y\n>>>From z\n> From n\n>Fromage\n",
       Format::mfMboxrd,
       {"A: 1\n\nFrom x\n>From y\n>>From z\n> From n\n>Fromage\n"}},
      {"mboxo unquotes the first level only",
       "From a\nA: 1\n\n>From x\n>>From y\n",
       Format::mfMboxo,
       {"A: 1\n\nFrom x\n>>From y\n"}},
      {"text before the first From_ line is no message",
       "junk\nFrom a\nA: 1\n",
       Format::mfMboxrd,
       {"A: 1\n"}},
      {"Content-Length does not cut",
       "From a\nContent-Length: 2\n\nabcdef\n",
       Format::mfMboxrd,
       {"Content-Length: 2\n\nabcdef\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // max(size, 1) still runs the empty mbox once. The last pass feeds the whole text as one
    // block.
    for (size_t block = 1; block <= std::max<size_t>(c.text.size(), 1); ++block) {
      SCOPED_TRACE(block);
      ASSERT_EQ(SplitMbox(c.text, c.format, block).messages, c.messages);
    }
  }
}

// A line longer than the limit is not collected: its message is too large
// however the line ends, and the messages around it come out whole.
TEST(MboxReader, LinesPastTheLimit) {
  using Format = TqmMboxFormat;
  // 200 octets on one line, against a limit of 40 in the loop below.
  const std::string longLine(200, 'x');
  struct Case {
    const char* name;
    std::string text;
    Format format;
    std::vector<std::string> messages;
  } cases[] = {
      {"in the body",
       "From a\nA: 1\n\n" + longLine + "\nFrom b\nA: 2\n",
       Format::mfMboxrd,
       {"(too large)", "A: 2\n"}},
      {"in the header",
       "From a\nA: " + longLine + "\n\nx\n\nFrom b\nA: 2\n",
       Format::mfMboxrd,
       {"(too large)", "A: 2\n"}},
      {"the last line, without a line break",
       "From a\nA: 1\n\n" + longLine,
       Format::mfMboxrd,
       {"(too large)"}},
      {"before the first message", longLine + "\nFrom a\nA: 1\n", Format::mfMboxrd, {"A: 1\n"}},
      {"a counted body",
       "From a\nContent-Length: 201\n\n" + longLine + "\n\nFrom b\nA: 2\n",
       Format::mfMboxcl2,
       {"(too large)", "A: 2\n"}},
      {"a message of exactly the limit is kept",
       "From a\nA: 1\n\n" + std::string(33, 'y') + "\n",
       Format::mfMboxrd,
       {"A: 1\n\n" + std::string(33, 'y') + "\n"}},
  };
  // Each cut point is tried with limit 40. The "exactly the limit" case is "A: 1\n\n" (6) + 33 +
  // "\n" (1) = 40 octets, equal to the limit and so kept. The mboxcl2 case counts 200 x plus its
  // line break as the 201 of Content-Length.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t block = 1; block <= c.text.size(); ++block) {
      SCOPED_TRACE(block);
      ASSERT_EQ(SplitMbox(c.text, c.format, block, 40).messages, c.messages);
    }
  }
}

TEST(MboxReader, FromLinesAndSizeLimit) {
  // Blocks of 7 with limit 40. The first message's 50 x go past the limit, but its From_ line is
  // still delivered, without the CR before its LF.
  const Split split = SplitMbox("From alice@example.test  Thu Dec 10 09:00:00 2026\r\nA: 1\n\n" +
                                    std::string(50, 'x') +
                                    "\n\nFrom MAILER-DAEMON Fri Dec 11 10:00:00 2026\nA: 2\n",
                                TqmMboxFormat::mfMboxrd, 7, 40);
  EXPECT_EQ(split.messages, (std::vector<std::string>{"(too large)", "A: 2\n"}));
  EXPECT_EQ(split.fromLines[0], "From alice@example.test  Thu Dec 10 09:00:00 2026");
  // The date is what follows the sender, though two spaces stand between them. A line with no date
  // after it gives an empty string.
  EXPECT_EQ(TqmMboxReader::FromLineDate(split.fromLines[0]), "Thu Dec 10 09:00:00 2026");
  EXPECT_EQ(TqmMboxReader::FromLineDate(split.fromLines[1]), "Fri Dec 11 10:00:00 2026");
  EXPECT_EQ(TqmMboxReader::FromLineDate("From "), "");
  EXPECT_EQ(TqmMboxReader::FromLineDate("From someone"), "");
}

struct Outcome {
  int status;
  std::string out, err;
};

// Each run is a "verify" with a fixed local --dns address, and output and errors are caught in
// string streams.
Outcome RunCli(std::vector<std::string> args) {
  args.insert(args.begin(), {"verify", "--dns", "127.0.0.1:9"});
  std::ostringstream out, err;
  const int status = RunDkimCheck(args, out, err);
  return {status, out.str(), err.str()};
}

// Directories are read in name order, a Maildir's cur/ before new/ and
// never its tmp/; hidden entries are no mail; subdirectories (Maildir++
// folders too) only with --recursive.
TEST(MessageInputs, DirectoriesAndMaildirs) {
  // The tree holds top-level files, a hidden file, an mbox of two messages and an empty one, a
  // plain subdirectory, and a Maildir with cur/, new/, tmp/, a .Sent folder and a non-message
  // file.
  testsupport::TqmTempDir dir;
  for (const char* sub : {"mail/sub", "mail/md/new", "mail/md/cur", "mail/md/tmp",
                          "mail/md/.Sent/cur", "mail/md/.Sent/new"})
    std::filesystem::create_directories(dir.Path() / sub);
  const std::string message = "From: a@example.test\nSubject: ";
  dir.WriteFile("mail/b.eml", message + "b\n\nx\n");
  dir.WriteFile("mail/a.eml", message + "a\n\nx\n");
  dir.WriteFile("mail/.hidden", "not mail");
  dir.WriteFile("mail/box.mbox", "From x\n" + message + "m1\n\nx\n\nFrom y\n" + message + "m2\n");
  dir.WriteFile("mail/empty.mbox", "");
  dir.WriteFile("mail/sub/c.eml", message + "c\n\nx\n");
  dir.WriteFile("mail/md/new/2:2,", message + "new\n\nx\n");
  dir.WriteFile("mail/md/cur/1:2,RS", message + "cur\n\nx\n");
  dir.WriteFile("mail/md/tmp/0", message + "tmp\n\nx\n");
  dir.WriteFile("mail/md/.Sent/cur/3:2,S", message + "sent\n\nx\n");
  dir.WriteFile("mail/md/dovecot-uidlist", "3 V1 N4\n");
  // A link to a directory (here the walk's own root) is not followed.
  std::filesystem::create_directory_symlink("..", dir.Path() / "mail" / "sub" / "loop");
  const std::string root = (dir.Path() / "mail").string();

  // Without --recursive only top-level files appear, in name order. The .hidden file and
  // empty.mbox give no line, and box.mbox gives two.
  Outcome outcome = RunCli({root});
  EXPECT_EQ(outcome.out, root + "/a.eml\tnone\t\ta\n" + root + "/b.eml\tnone\t\tb\n" + root +
                             "/box.mbox:1\tnone\t\tm1\n" + root + "/box.mbox:2\tnone\t\tm2\n");
  EXPECT_EQ(outcome.status, cecSuccess) << outcome.err;

  // With --recursive and two jobs, the Maildir's cur/ then new/ come first, then its .Sent folder,
  // then sub/. Nothing appears from tmp/, dovecot-uidlist or the loop link, and the status is
  // still success.
  outcome = RunCli({"--recursive", "-j", "2", root});
  EXPECT_EQ(outcome.out,
            root + "/a.eml\tnone\t\ta\n" + root + "/b.eml\tnone\t\tb\n" + root +
                "/box.mbox:1\tnone\t\tm1\n" + root + "/box.mbox:2\tnone\t\tm2\n" + root +
                "/md/cur/1:2,RS\tnone\t\tcur\n" + root + "/md/new/2:2,\tnone\t\tnew\n" + root +
                "/md/.Sent/cur/3:2,S\tnone\t\tsent\n" + root + "/sub/c.eml\tnone\t\tc\n");
  EXPECT_EQ(outcome.status, cecSuccess) << outcome.err;
}

// A message that cannot be checked gets its error line in its place and
// the run goes on; the exit status says some input could not be read.
TEST(MessageInputs, UncheckedMessagesAreLinesOfTheirOwn) {
  testsupport::TqmTempDir dir;
  const std::string ok = dir.WriteFile("ok.eml", "Subject: ok\n\nx\n").string();
  const std::string picture = dir.WriteFile("p.png", "\x89PNG\r\n\x1A\n\0\0").string();
  const std::string big =
      dir.WriteFile("big.mbox", "From a\nSubject: big\n\n" + std::string(3000, 'x') +
                                    "\n\nFrom b\nSubject: small\n\nx\n")
          .string();
  std::string manyFields = "Subject: fields\n";
  // The Subject plus 10000 "X:y" lines make 10001 fields, one past the limit named in the error.
  for (int i = 0; i < 10000; ++i) manyFields += "X:y\n";
  const std::string fields = dir.WriteFile("fields.eml", manyFields + "\nx\n").string();
  // The same inputs with one and with three jobs must give the same output and errors.
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(jobs);
    // "--max-size=2K" means 2048 bytes, as the expected error shows. So big.mbox's first message
    // (3000 x) is refused, while its second is checked as ":2".
    const Outcome outcome =
        RunCli({"-j", jobs, "--max-size=2K", ok, picture, big, (dir.Path() / "gone").string()});
    // Only messages that could be checked reach the out stream. The error lines follow the input
    // order, and a missing file reports the system's message.
    EXPECT_EQ(outcome.out, ok + "\tnone\t\tok\n" + big + ":2\tnone\t\tsmall\n");
    std::string err = "dkimcheck: " + picture + ": not a mail message\n";
    err += "dkimcheck: " + big + ":1: The message is larger than the limit of 2048 bytes\n";
    err += "dkimcheck: " + (dir.Path() / "gone").string() + ": No such file or directory\n";
    EXPECT_EQ(outcome.err, err);
    // Some input could not be read, so the status is cecUsage, even though every message that was
    // read checked fine.
    EXPECT_EQ(outcome.status, cecUsage);
  }
  // A header of too many fields: refused before any reader indexes it.
  const Outcome outcome = RunCli({fields, ok});
  EXPECT_EQ(outcome.out, ok + "\tnone\t\tok\n");
  EXPECT_EQ(outcome.err,
            "dkimcheck: " + fields + ": The message header has more than 10000 fields\n");
  EXPECT_EQ(outcome.status, cecUsage);
}

// Many messages on several threads come out in input order.
TEST(MessageInputs, ParallelOutputKeepsTheInputOrder) {
  testsupport::TqmTempDir dir;
  std::string mbox;
  std::string expected;
  const std::string path = (dir.Path() / "many.mbox").string();
  // Body lengths cycle through 0–299 x, so messages of many sizes are mixed. The expected text is
  // built in the same loop, so line i must carry the number i.
  for (int i = 1; i <= 3000; ++i) {
    // Every seventh fails on its body hash, without a key lookup.
    const bool bad = i % 7 == 0;
    mbox += "From x\n";
    if (bad) {
      mbox +=
          "DKIM-Signature: v=1; a=rsa-sha256; d=example.test; s=s; h=from;\n"
          " bh=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=; b=AAAA\n";
    }
    mbox += "From: a@example.test\nSubject: " + std::to_string(i) + "\n\n" +
            std::string(static_cast<size_t>(i % 300), 'x') + "\n\n";
    expected +=
        path + ":" + std::to_string(i) +
        (bad ? "\tfail\td=example.test s=s failed: Body hash values differ\t" : "\tnone\t\t") +
        std::to_string(i) + "\n";
  }
  dir.WriteFile("many.mbox", mbox);
  for (const char* jobs : {"1", "2", "8"}) {
    SCOPED_TRACE(jobs);
    const Outcome outcome = RunCli({"-j", jobs, path});
    // A plain == comparison with only the first 500 octets printed keeps a failure's output short
    // for 3000 lines.
    EXPECT_TRUE(outcome.out == expected) << outcome.out.substr(0, 500);
    // Some signatures fail, so the status is cecFailed with each number of jobs.
    EXPECT_EQ(outcome.status, cecFailed);
  }
}

}  // namespace
}  // namespace qm
