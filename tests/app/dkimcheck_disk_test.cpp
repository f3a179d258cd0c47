// "dkimcheck verify" on mail kept on disk: mbox files and Maildirs written by
// Python's mailbox module, holding the demo's signed sample messages, give
// the verdicts of the same messages as single files. Keys come from NSD.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "appPeers.h"
#include "cli/qmDkimCheckCli.h"
#include "dkim/qmDkim.h"
#include "text/qmLineSplitter.h"

namespace qm {
namespace {

using test::SampleMessages;
using test::SampleOrder;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Each line's columns after the first (verdict, signatures, subject): what
// must not depend on where a message was kept.
std::vector<std::string> Verdicts(const std::string& out) {
  std::vector<std::string> verdicts;
  std::istringstream rows(out);
  for (std::string row; std::getline(rows, row);) verdicts.push_back(row.substr(row.find('\t')));
  return verdicts;
}

std::vector<std::string> Names(const std::string& out) {
  std::vector<std::string> names;
  std::istringstream rows(out);
  for (std::string row; std::getline(rows, row);) names.push_back(row.substr(0, row.find('\t')));
  return names;
}

class DkimCheckDisk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dns_ = std::make_unique<test::TqmNsdPeer>(test::SampleZone());
    dir_ = std::make_unique<testsupport::TqmTempDir>();
    std::string command = "/usr/bin/python3 '" + std::string(QM_WRITE_MAILBOXES) + "' '" +
                          dir_->Path().string() + "'";
    for (const std::string& text : Messages()) {
      files_.push_back((dir_->Path() / (std::to_string(files_.size()) + ".eml")).string());
      std::ofstream(files_.back(), std::ios::binary) << text;
      command += " '" + files_.back() + "'";
    }
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() {
    dns_.reset();
    dir_.reset();
    files_.clear();
  }

  // The sample, and messages whose bodies hold lines that mbox quotes.
  static const std::vector<std::string>& Messages() {
    static const std::vector<std::string> messages = [] {
      std::vector<std::string> all;
      for (const std::string& name : SampleOrder()) all.push_back(SampleMessages().at(name).Text);
      all.push_back(Signed("from line", "hello\r\nFrom here on\r\n\r\nFrom the start\r\n"));
      all.push_back(Signed("quoted from", "hello\r\n>From the quote\r\n>>From deeper\r\n"));
      all.push_back(Signed("empty lines at the end", "x\r\n\r\n\r\n"));
      return all;
    }();
    return messages;
  }

  static std::string Signed(const std::string& subject, const std::string& body) {
    TqmStrings lines;
    ForEachLine("From: Alice <alice@example.test>\r\nSubject: " + subject + "\r\n\r\n" + body,
                TqmLineBreaks::lbCrLf, [&lines](std::string_view l) { lines.emplace_back(l); });
    TqmDkim signer;
    const std::string& der = test::SamplePrivateKeyDer();
    signer.PrivateKey().SetRsaPrivateKey(TqmByteArray(der.begin(), der.end()));
    signer.SetDomain("example.test");
    signer.SetSelector("mail");
    signer.SetCanonicalization("simple/simple");
    signer.Sign(lines);
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
  }

  static Outcome Verify(std::vector<std::string> extra) {
    std::vector<std::string> args = {"verify", "--dns",
                                     "127.0.0.1:" + std::to_string(dns_->Port())};
    args.insert(args.end(), extra.begin(), extra.end());
    std::ostringstream out, err;
    Outcome outcome;
    outcome.status = RunDkimCheck(args, out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  static std::string In(const std::string& name) { return (dir_->Path() / name).string(); }

  static std::unique_ptr<test::TqmNsdPeer> dns_;
  static std::unique_ptr<testsupport::TqmTempDir> dir_;
  static std::vector<std::string> files_;
};

std::unique_ptr<test::TqmNsdPeer> DkimCheckDisk::dns_;
std::unique_ptr<testsupport::TqmTempDir> DkimCheckDisk::dir_;
std::vector<std::string> DkimCheckDisk::files_;

TEST_F(DkimCheckDisk, MailboxesGiveTheVerdictsOfSingleFiles) {
  std::vector<std::string> args = {"-j", "1"};
  args.insert(args.end(), files_.begin(), files_.end());
  const Outcome files = Verify(args);
  ASSERT_EQ(files.err, "");
  const std::vector<std::string> expected = Verdicts(files.out);
  ASSERT_EQ(expected.size(), Messages().size());
  // The sample holds every status; the added messages verify.
  EXPECT_EQ(files.status, cecFailed);
  for (size_t i = expected.size() - 3; i < expected.size(); ++i)
    EXPECT_TRUE(expected[i].starts_with("\tpass\t")) << expected[i];

  // The Maildir lists cur/ (the messages after the first) before new/.
  std::vector<std::string> maildirOrder(expected.begin() + 1, expected.end());
  maildirOrder.push_back(expected[0]);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const std::vector<std::string>& verdicts;
  } cases[] = {
      {"mboxrd", {"mboxrd.mbox"}, expected},
      {"mboxrd with LF line ends", {"lf.mbox"}, expected},
      {"mboxrd on 3 threads", {"-j", "3", "mboxrd.mbox"}, expected},
      {"Maildir", {"Maildir"}, maildirOrder},
      {"Maildir on 3 threads", {"-j3", "Maildir"}, maildirOrder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> caseArgs = c.args;
    caseArgs.back() = In(caseArgs.back());
    const Outcome outcome = Verify(caseArgs);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, cecFailed);
    EXPECT_EQ(Verdicts(outcome.out), c.verdicts) << outcome.out;
  }

  // mboxo cannot tell a quoted "From " from a ">From " of the message: the
  // message that held ">From " fails, everything else is as before.
  const Outcome mboxo = Verify({"--mbox-format", "mboxo", In("mboxo.mbox")});
  std::vector<std::string> lossy = expected;
  const size_t quoted = Messages().size() - 2;
  EXPECT_EQ(Verdicts(mboxo.out)[quoted].substr(0, 6), "\tfail\t");
  lossy[quoted] = Verdicts(mboxo.out)[quoted];
  EXPECT_EQ(Verdicts(mboxo.out), lossy);
}

TEST_F(DkimCheckDisk, EachLineSaysWhereItsMessageCameFrom) {
  const Outcome mbox = Verify({In("mboxrd.mbox")});
  const std::vector<std::string> names = Names(mbox.out);
  ASSERT_EQ(names.size(), Messages().size());
  EXPECT_EQ(names[0], In("mboxrd.mbox") + ":1");
  EXPECT_EQ(names.back(), In("mboxrd.mbox") + ":" + std::to_string(Messages().size()));

  // new/ after cur/, tmp/ skipped; flags read from the names, never changed.
  const std::filesystem::path maildir = dir_->Path() / "Maildir";
  std::vector<std::string> before;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(maildir))
    before.push_back(entry.path().string());
  std::sort(before.begin(), before.end());
  const Outcome stored = Verify({"--json", maildir.string()});
  std::istringstream rows(stored.out);
  std::vector<std::string> lines;
  for (std::string row; std::getline(rows, row);) lines.push_back(row);
  ASSERT_EQ(lines.size(), Messages().size());
  EXPECT_NE(lines[0].find("/cur/0001."), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(":2,S\",\"maildirFlags\":\"S\","), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"maildirFlags\":\"RS\","), std::string::npos) << lines[1];
  EXPECT_NE(lines.back().find("/new/0000."), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("\"maildirFlags\":\"\","), std::string::npos) << lines.back();
  std::vector<std::string> after;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(maildir))
    after.push_back(entry.path().string());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);

  const Outcome json = Verify({"--json", In("mboxo.mbox")});
  EXPECT_NE(
      json.out.find("{\"file\":\"" + In("mboxo.mbox") + "\",\"number\":1,\"fromLineDate\":\""),
      std::string::npos)
      << json.out.substr(0, 300);
}

// Dovecot stores the messages itself (IMAP APPEND), in its Maildir and in
// its mbox storage: the verdicts are those of the single files. Its mbox
// quotes no "From " line and counts each body in Content-Length (mboxcl2).
// Maildir file names follow delivery time, so there only the verdicts as a
// whole are compared.
TEST_F(DkimCheckDisk, DovecotMailboxesGiveTheVerdictsOfSingleFiles) {
  std::vector<std::string> args = {"-j", "1"};
  args.insert(args.end(), files_.begin(), files_.end());
  const std::vector<std::string> expected = Verdicts(Verify(args).out);
  for (const bool mbox : {false, true}) {
    SCOPED_TRACE(mbox ? "mbox" : "Maildir");
    testsupport::TqmDovecotOptions options;
    options.Users = {{"alice", "secret"}};
    options.Imap = true;
    if (mbox) options.ExtraConfig = {"mail_location = mbox:~/mail:INBOX=~/inbox"};
    testsupport::TqmDovecotPeer peer(options);
    std::string command = "/usr/bin/python3 '" + std::string(QM_APPEND_MESSAGES) + "' " +
                          std::to_string(peer.ImapPort()) + " alice secret";
    for (const std::string& file : files_) command += " '" + file + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << peer.Log();
    const std::string stored =
        mbox ? (peer.Dir() / "home" / "alice" / "inbox").string() : peer.MailDir("alice").string();
    const Outcome outcome = Verify({"-j", "2", "--mbox-format", "mboxcl2", stored});
    EXPECT_EQ(outcome.err, "");
    std::vector<std::string> verdicts = Verdicts(outcome.out);
    if (mbox) {
      EXPECT_EQ(verdicts, expected) << outcome.out;
    } else {
      std::vector<std::string> sorted = expected;
      std::sort(sorted.begin(), sorted.end());
      std::sort(verdicts.begin(), verdicts.end());
      EXPECT_EQ(verdicts, sorted) << outcome.out;
    }
  }
}

// "-" reads standard input: one message, or an mbox (a message piped with
// its "From " envelope line is one).
TEST_F(DkimCheckDisk, StandardInput) {
  const auto piped = [](const std::string& file) {
    const std::string command = "'" + std::string(QM_DKIMCHECK) +
                                "' verify --dns 127.0.0.1:" + std::to_string(dns_->Port()) +
                                " - < '" + file + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
  };
  const Outcome file = Verify({files_[0]});
  EXPECT_EQ(piped(files_[0]), "-" + file.out.substr(files_[0].size()));
  const std::string mbox = piped(In("mboxrd.mbox"));
  EXPECT_EQ(Verdicts(mbox), Verdicts(Verify({In("mboxrd.mbox")}).out));
  EXPECT_TRUE(mbox.starts_with("-:1\t")) << mbox;
}

// The real program on a terminal: a progress line and, at the end, the
// counts and the failures most seen on standard error; nothing of it with
// --quiet.
TEST_F(DkimCheckDisk, ProgressAndSummaryOnATerminal) {
  const auto onTerminal = [](const std::vector<std::string>& args) {
    std::string command = "/usr/bin/python3 '" + std::string(QM_PTY_RUN) + "' '' '" + QM_DKIMCHECK +
                          "' verify --dns 127.0.0.1:" + std::to_string(dns_->Port());
    for (const std::string& arg : args) command += " '" + arg + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string shown;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) shown.append(buffer, n);
    ::pclose(pipe);
    return shown;
  };
  const Outcome plain = Verify({In("mboxrd.mbox")});
  const std::vector<std::string> verdicts = Verdicts(plain.out);
  const auto count = [&verdicts](const std::string& word) {
    return std::count_if(verdicts.begin(), verdicts.end(),
                         [&word](const std::string& v) { return v.starts_with(word); });
  };
  const std::string counts = std::to_string(count("\tpass\t")) + " pass, " +
                             std::to_string(count("\tfail\t")) + " fail, " +
                             std::to_string(count("\tnone\t")) + " none, 0 not checked";

  const std::string shown = onTerminal({"-j", "2", In("mboxrd.mbox")});
  const std::string total = std::to_string(Messages().size());
  EXPECT_NE(shown.find("\r\033[K1 of "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" messages, "), std::string::npos) << shown;
  EXPECT_NE(shown.find(total + " messages in "), std::string::npos) << shown;
  EXPECT_NE(shown.find(counts), std::string::npos) << shown;
  EXPECT_NE(shown.find("Failures most seen:\r\n  "), std::string::npos) << shown;
  // Every line of the listing is there, whole.
  std::istringstream rows(plain.out);
  for (std::string row; std::getline(rows, row);)
    EXPECT_NE(shown.find(row + "\r\n"), std::string::npos) << row;

  const std::string quiet = onTerminal({"--quiet", In("mboxrd.mbox")});
  EXPECT_EQ(quiet.find("messages"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("\033"), std::string::npos) << quiet;
}

// The real program's system calls per message file, counted by strace:
// twenty more files cost twenty more opens, fstats and reads, and no stat of
// a path (neither of the file nor of the time zone's file).
TEST(DkimCheckDiskCalls, OneOpenOneFstatOneReadPerFile) {
  testsupport::TqmTempDir dir;
  const auto calls = [&dir](int files) {
    const std::filesystem::path folder = dir.Path() / std::to_string(files);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < files; ++i) {
      std::ofstream(folder / (std::to_string(i) + ".eml"), std::ios::binary)
          << "From: a@example.test\r\nDate: Sun, 13 Dec 2026 04:00:00 +0000\r\nSubject: " << i
          << "\r\n\r\nbody\r\n";
    }
    const std::string counts = (dir.Path() / ("calls" + std::to_string(files))).string();
    // A sanitizer build's leak check cannot run under ptrace; the other
    // checks stay on, and their own calls cancel out between the two runs.
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -c -o '" + counts + "' '" +
                                QM_DKIMCHECK + "' verify -j 1 --dns 127.0.0.1:9 '" +
                                folder.string() + "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::map<std::string, int> byName;
    std::ifstream summary(counts);
    for (std::string line; std::getline(summary, line);) {
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string word; fields >> word;) words.push_back(word);
      if (words.size() >= 5 && std::isdigit(static_cast<unsigned char>(words[3][0])))
        byName[words.back()] = std::stoi(words[3]);
    }
    return byName;
  };
  std::map<std::string, int> few = calls(20), many = calls(40);
  EXPECT_EQ(many["openat"] - few["openat"], 20);
  EXPECT_EQ(many["newfstatat"] - few["newfstatat"], 20);
  EXPECT_EQ(many["read"] - few["read"], 20);
  EXPECT_EQ(many["close"] - few["close"], 20);
}

}  // namespace
}  // namespace qm
