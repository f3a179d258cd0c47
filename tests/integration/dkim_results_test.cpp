// Result words side by side: the same messages, the same key records on
// NSD, and the RFC 8601 word each verifier gives the first signature:
// dkimcheck verify --json, dkimpy and Mail::DKIM. Where the peers differ
// from each other, the row says why and which one we follow.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dnsPeer.h"

namespace qm {
namespace {

// Peer script names are appended straight after this prefix.
const std::string kPeers = QM_PEERS_DIR "/dkim_interop/";

// RFC 8463, appendix A: the Ed25519 key pair.
const char* const kEd25519Seed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
// Published as p= of both the ed and edasrsa records in the zone below.
const char* const kEd25519Public = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// Keeps a path with blanks one word for the shell.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Binary mode keeps CR LF; an unopenable file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs a shell command with a time-out and returns its standard output;
// a failing command fails the test.
std::string RunCommand(const std::string& command, const testsupport::TqmTempDir& dir) {
  // Standard error goes to a file shown on failure; standard output comes back through the pipe.
  const std::string err = (dir / "command.err").string();
  FILE* pipe = ::popen(("timeout 120 " + command + " 2>" + Quote(err)).c_str(), "r");
  std::string out;
  // If popen fails the output is empty, and the line-count assertions later fail.
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command ended by a signal gets -1; timeout's 124 on expiry also fails the check below.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // dkimcheck exits 1 when a file fails; that is an answer, not an error.
  EXPECT_TRUE(code == 0 || (code == 1 && command.find("dkimcheck") != std::string::npos))
      << command << "\n"
      << ReadFile(err);
  return out;
}

// Splits on LF only; any CR stays at the end of its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The second column of "FILE<TAB>WORD<TAB>DETAIL".
std::string WordOf(const std::string& line) {
  // For "a.eml\tpass\tok" tab is 5 and the next tab 10, giving substr(6, 4) = "pass"; with no
  // second tab the rest of the line is taken.
  const size_t tab = line.find('\t');
  return line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
}

// The value of "name":"value" or "name":true at its first occurrence.
std::string JsonValue(const std::string& line, const std::string& name) {
  // For {"dkim":"pass"} the match is at 1 and start = 1 + 4 + 3 = 8, the opening quote, so the
  // value runs to the next quote; an unquoted value ends at a comma or brace, and a missing name
  // gives "?".
  const size_t at = line.find("\"" + name + "\":");
  if (at == std::string::npos) return "?";
  size_t start = at + name.size() + 3;
  if (line[start] == '"') {
    ++start;
    return line.substr(start, line.find('"', start) - start);
  }
  return line.substr(start, line.find_first_of(",}", start) - start);
}

// {from} and {name} are filled per row; lines end in CR LF as on the wire.
const char* const kMessage =
    "From: {from}\r\n"
    "To: Bob <bob@example.test>\r\n"
    "Subject: Quarterly report\r\n"
    "Date: Mon, 6 May 2024 09:59:00 +0000\r\n"
    "Message-ID: <{name}@example.test>\r\n"
    "\r\n"
    "Hello Bob,\r\n"
    "the figures are attached.\r\n";

// One message: how it is signed and changed, then the word each verifier must give for it.
struct Row {
  const char* name;
  const char* algorithm;
  const char* selector;
  const char* domain;
  const char* from;
  // A change made to the signed message: "body", "subject", "no-d".
  const char* change;
  const char* ours;
  const char* dkimpy;
  const char* mailDkim;
  // The other word columns give the result each verifier must print for the first signature.
  const char* alignment;  // ours, of the first signature
};

// The search resumes after the inserted text, so a replacement that contains from is not replaced
// again.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

TEST(DkimResultWords, AgreeWithDkimpyAndMailDkim) {
  // Rows, and the output lines of each verifier, are matched by index.
  const Row rows[] = {
      {"good", "rsa-sha256", "rsa2048", "example.test", "ann@example.test", "", "pass", "pass",
       "pass", "strict"},
      {"sha1", "rsa-sha1", "rsa1024", "example.test", "ann@example.test", "", "pass", "pass",
       "pass", "strict"},
      {"body", "rsa-sha256", "rsa1024", "example.test", "ann@example.test", "body", "fail", "fail",
       "fail", "none"},
      {"subject", "rsa-sha256", "rsa1024", "example.test", "ann@example.test", "subject", "fail",
       "fail", "fail", "none"},
      {"revoked", "rsa-sha256", "revoked", "example.test", "ann@example.test", "", "permerror",
       "permerror", "permerror", "none"},
      {"no record", "rsa-sha256", "nosuch", "example.test", "ann@example.test", "", "permerror",
       "permerror", "permerror", "none"},
      // A refused lookup may pass later (RFC 6376, 6.1.2: TEMPFAIL); dkimpy
      // takes it for a missing key and this Mail::DKIM has no temperror.
      {"refused", "rsa-sha256", "rsa1024", "other.test", "ann@other.test", "", "temperror",
       "permerror", "permerror", "none"},
      // This Mail::DKIM predates Ed25519: "unsupported key type".
      {"ed25519", "ed25519-sha256", "ed", "example.test", "ann@example.test", "", "pass", "pass",
       "permerror", "strict"},
      {"ed25519 as k=rsa", "ed25519-sha256", "edasrsa", "example.test", "ann@example.test", "",
       "permerror", "permerror", "permerror", "none"},
      {"no d=", "rsa-sha256", "rsa1024", "example.test", "ann@example.test", "no-d", "permerror",
       "permerror", "permerror", "none"},
      {"look-alike", "rsa-sha256", "rsa1024", "example.test", "ceo@bank.test", "", "pass", "pass",
       "pass", "none"},
      {"subdomain From", "rsa-sha256", "rsa1024", "example.test", "ann@mail.example.test", "",
       "pass", "pass", "pass", "relaxed"},
  };

  testsupport::TqmTempDir dir;
  // The fixture zone plus two records with the same Ed25519 key, one labelled k=ed25519 and one
  // k=rsa.
  const std::string zone =
      test::TqmNsdPeer::FixtureZone() +
      "ed._domainkey IN TXT \"v=DKIM1; k=ed25519; p=" + kEd25519Public + "\"\n" +
      "edasrsa._domainkey IN TXT \"v=DKIM1; k=rsa; p=" + kEd25519Public + "\"\n";
  test::TqmNsdPeer nsd(zone);
  const std::string seed = dir.WriteFile("ed25519.seed", kEd25519Seed).string();

  std::string signJobs;
  std::vector<std::string> files;
  for (const Row& row : rows) {
    // Blanks become dashes in file names; '=' is also dropped for the Message-ID, so "no d=" gives
    // "no-d".
    const std::string name = Replace(row.name, " ", "-");
    const std::string source =
        dir.WriteFile(name + ".src", Replace(Replace(kMessage, "{from}", row.from), "{name}",
                                             Replace(name, "=", "")))
            .string();
    files.push_back((dir / (name + ".eml")).string());
    // Ed25519 rows sign with the seed file; selectors beginning "rsa" use their own key, and the
    // others, such as "revoked" and "nosuch", sign with rsa1024.
    const std::string key =
        std::string(row.algorithm) == "ed25519-sha256"
            ? seed
            : test::KeyPath(std::string(row.selector).starts_with("rsa") ? row.selector
                                                                         : "rsa1024");
    // Each job is one quoted argument: algorithm, selector, domain, key file, source, output and
    // the signed header list.
    signJobs +=
        " " + Quote(std::string(row.algorithm) + "," + row.selector + "," + row.domain + "," + key +
                    "," + source + "," + files.back() + ",From:To:Subject:Date:Message-ID");
  }
  // One run signs every row.
  RunCommand("/usr/bin/python3 " + kPeers + "results_sign.py" + signJobs, dir);
  // The changes are made after signing, by plain text replacement, so each needs its text to
  // appear as signed; "no-d" only works if the signature holds "d=example.test;" exactly.
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string change = rows[i].change;
    std::string text = ReadFile(files[i]);
    if (change == "body") text = Replace(text, "figures", "numbers");
    if (change == "subject") text = Replace(text, "Quarterly report", "Quarterly reports");
    if (change == "no-d") text = Replace(text, "d=example.test;", "");
    std::ofstream(files[i], std::ios::binary) << text;
  }

  std::string list;
  for (const std::string& file : files) list += " " + Quote(file);
  const std::string port = std::to_string(nsd.Port());
  // Our checker is given the same files and the NSD port, and prints one JSON line per file.
  const auto ours = Lines(RunCommand(std::string(QM_DKIMCHECK) +
                                         " verify --json --authserv-id mx.test "
                                         "--dns 127.0.0.1:" +
                                         port + list,
                                     dir));
  const auto dkimpy =
      Lines(RunCommand("/usr/bin/python3 " + kPeers + "results_dkimpy.py " + port + list, dir));
  const auto mailDkim =
      Lines(RunCommand("perl " + kPeers + "results_maildkim.pl " + port + list, dir));
  // Each verifier must print exactly one line per file before rows are compared by index.
  ASSERT_EQ(ours.size(), files.size());
  ASSERT_EQ(dkimpy.size(), files.size());
  ASSERT_EQ(mailDkim.size(), files.size());

  for (size_t i = 0; i < files.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(row.name) + "\n  ours: " + ours[i] + "\n  dkimpy: " + dkimpy[i] +
                 "\n  Mail::DKIM: " + mailDkim[i]);
    EXPECT_EQ(JsonValue(ours[i], "dkim"), row.ours);
    EXPECT_EQ(WordOf(dkimpy[i]), row.dkimpy);
    EXPECT_EQ(WordOf(mailDkim[i]), row.mailDkim);
    EXPECT_EQ(JsonValue(ours[i], "alignment"), row.alignment);
    // Only the rsa-sha1 row is flagged as a weak algorithm.
    EXPECT_EQ(JsonValue(ours[i], "weakAlgorithm"),
              std::string(row.algorithm) == "rsa-sha1" ? "true" : "false");
    // Only the look-alike row passes with d= unaligned to the From domain.
    EXPECT_EQ(JsonValue(ours[i], "unalignedPass"),
              std::string(row.name) == "look-alike" ? "true" : "false");
    const std::string authResults = JsonValue(ours[i], "authenticationResults");
    // The header must open with the authserv-id and the same word as the "dkim" value.
    EXPECT_TRUE(authResults.starts_with(std::string("mx.test; dkim=") + row.ours)) << authResults;
    // The list status stays the three the mailbox check knows.
    EXPECT_EQ(JsonValue(ours[i], "status"), std::string(row.ours) == "pass" ? "ok" : "fail");
  }
}

}  // namespace
}  // namespace qm
