// Interop with other DKIM implementations: messages signed by dkimpy,
// OpenDKIM and Mail::DKIM verify with ours, and ours verify with dkimpy and
// Mail::DKIM. The key is made by openssl at test time and handed to every
// verifier directly (our OnGetPublicKey, their DNS stand-ins).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dkim/qmDkim.h"
#include "support/qmTestSupport.h"
#include "text/qmEncoder.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testsupport::TqmTempDir;

// Peer script names are appended straight after this prefix, so it ends in a slash.
const std::string kPeers = QM_PEERS_DIR "/dkim_interop/";
const std::string kPython = "/usr/bin/python3";  // Debian's, which has the dkim module

// Binary mode keeps every CR; a file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every line, the last included, gets CR LF, so the file holds the message in wire form; binary
// mode stops any newline translation.
void WriteMessage(const fs::path& path, const TqmStrings& lines) {
  std::ofstream out(path, std::ios::binary);
  for (const std::string& line : lines) out << line << "\r\n";
}

// Reverses WriteMessage: the text is split on LF and one trailing CR is dropped per line, so
// "A\r\n\r\nB\r\n" gives {"A", "", "B"} and trailing empty lines survive as empty strings.
TqmStrings ReadMessage(const fs::path& path) {
  TqmStrings lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Runs a shell command with a time-out; its output is kept for the report.
bool RunCommand(const std::string& command, const TqmTempDir& dir, std::string* output = nullptr) {
  // Each call overwrites the same log in the suite directory, so output is read back before the
  // next command runs.
  const fs::path log = dir / "command.log";
  // Any nonzero shell status counts as failure, including the 124 that timeout returns when the
  // limit is reached.
  const int status =
      std::system(("timeout 120 " + command + " > '" + log.string() + "' 2>&1").c_str());
  const std::string text = ReadFile(log);
  if (output) *output = text;
  // The failure is non-fatal; callers that must stop wrap the call in ASSERT_TRUE.
  if (status != 0) ADD_FAILURE() << command << "\n" << text;
  return status == 0;
}

// A small generator of messages: repeated and folded fields, blanks and TABs
// in values, 8-bit header and body text, empty and blank-only lines, long
// lines and trailing empty lines, each shape chosen by the seed.
TqmStrings GenerateMessage(unsigned seed) {
  // The seed is mixed into the starting state with unsigned arithmetic, which wraps, so a message
  // depends only on its seed and the files are the same on every run.
  unsigned state = seed * 2654435761u + 7;
  // Each draw advances the state by a multiply-add and takes the higher bits modulo n, giving a
  // value in [0, n); adding or reordering a pick changes every shape drawn after it.
  auto pick = [&state](unsigned n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  };
  TqmStrings lines;
  // One to three Received fields, each folded onto a TAB-led continuation, so a field name
  // repeats.
  for (unsigned i = 0, n = 1 + pick(3); i < n; ++i) {
    lines.push_back("Received: from relay" + std::to_string(i) + ".example.net by mx.example.org;");
    lines.push_back("\tMon, 6 May 2024 10:0" + std::to_string(i) + ":00 +0000");
  }
  // The third form has an upper-case name, no blank after the colon and a double blank, which
  // relaxed header canonicalization normalises and simple does not.
  const char* froms[] = {"From: Ann Example <ann@example.org>", "From: ann@example.org",
                         "FROM:\"Ann  Q. Example\" <ann@example.org>"};
  lines.push_back(froms[pick(3)]);
  // The folded To is continued by either a TAB or four spaces.
  if (pick(2)) {
    lines.push_back("To: bob@example.net,");
    lines.push_back(pick(2) ? "\tcarol@example.net," : "    carol@example.net,");
    lines.push_back(" dave@example.net");
  } else {
    lines.push_back("To: bob@example.net");
  }
  const char* subjects[] = {"Subject: Quarterly report", "Subject:  Two  blanks\tand a TAB  ",
                            "Subject: caf\xC3\xA9 \xE2\x82\xAC 8-bit",
                            "Subject: =?utf-8?q?caf=C3=A9?= encoded"};
  lines.push_back(subjects[pick(4)]);
  // seed % 10 keeps the seconds to one digit.
  lines.push_back("Date: Mon, 6 May 2024 09:59:0" + std::to_string(seed % 10) + " +0000");
  lines.push_back("Message-ID: <" + std::to_string(seed) + ".4711@example.org>");
  // Two X-Tag fields, so a signer that names X-Tag twice covers both.
  lines.push_back("X-Tag: first");
  lines.push_back("X-Tag:   second ");
  lines.push_back("MIME-Version: 1.0");
  lines.push_back("Content-Type: text/plain; charset=utf-8");
  lines.push_back("");
  // Seeds 3 and 10 of the twelve end here, with headers and the blank separator line only.
  if (seed % 7 == 3) return lines;  // empty body
  // Two to thirteen body lines, each one of eight shapes.
  for (unsigned i = 0, n = 2 + pick(12); i < n; ++i) {
    switch (pick(8)) {
      case 0:
        lines.push_back("");
        break;
      case 1:
        lines.push_back("  \t ");
        break;
      case 2:
        lines.push_back("Trailing blanks   ");
        break;
      case 3:
        lines.push_back("\tIndented  with\tTABs");
        break;
      case 4:
        lines.push_back("8-bit: caf\xC3\xA9 na\xEFve \xFF");
        break;
      case 5:
        lines.push_back(std::string(200, 'x') + " long line");
        break;
      case 6:
        lines.push_back(".leading dot");
        break;
      default:
        lines.push_back("Line " + std::to_string(i) + " of the report.");
        break;
    }
  }
  // Zero to two trailing empty lines, which both body canonicalizations ignore when hashing.
  for (unsigned i = 0, n = pick(3); i < n; ++i) lines.push_back("");
  return lines;
}

// Shares one temporary directory across the suite: the RSA key in three encodings and the
// generated messages are made once and read by every test.
class DkimInterop : public testing::Test {
 protected:
  static constexpr unsigned kMessages = 12;

  static void SetUpTestSuite() {
    // The suite owns this raw pointer until TearDownTestSuite deletes it.
    dir_ = new TqmTempDir;
    const std::string key = (Dir() / "key.pem").string();
    ASSERT_TRUE(RunCommand("openssl genrsa -out '" + key + "' 2048", Dir()));
    ASSERT_TRUE(RunCommand("openssl rsa -in '" + key + "' -pubout -outform DER -out '" +
                               (Dir() / "public.der").string() + "'",
                           Dir()));
    // The private key is also written in the traditional DER form, the input our signer's
    // SetRsaPrivateKey is given.
    ASSERT_TRUE(RunCommand("openssl rsa -in '" + key + "' -traditional -outform DER -out '" +
                               (Dir() / "private.der").string() + "'",
                           Dir()));
    // The DER public key goes out as unwrapped base64, the shape of a key record's p= value, for
    // the peer verifier scripts.
    const std::string der = ReadFile(Dir() / "public.der");
    Dir().WriteFile("public.b64",
                    TqmEncoder::EncodeBytesNoCrlf(TqmByteArray(der.begin(), der.end()),
                                                  TqmEncodeMethod::cmBase64));
    // Message i is made from seed i, so every test sees the same files under the same names.
    for (unsigned i = 0; i < kMessages; ++i) WriteMessage(Message(i), GenerateMessage(i));
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Valid only between SetUpTestSuite and TearDownTestSuite.
  static const TqmTempDir& Dir() { return *dir_; }
  static fs::path Message(unsigned i) { return Dir() / ("message" + std::to_string(i) + ".eml"); }
  static std::string Key() { return (Dir() / "key.pem").string(); }

  // Read from disk on each call; Verdict's key handler calls it for every lookup.
  static TqmByteArray PublicKey() {
    const std::string der = ReadFile(Dir() / "public.der");
    return TqmByteArray(der.begin(), der.end());
  }

  // Our verdict on a message: 0 verified, the DKIM error code, or 1 for a
  // failed RSA check.
  static int Verdict(const TqmStrings& lines, int* signatures = nullptr) {
    // A fresh verifier per call, whose key comes from the handler so no DNS query is needed; a
    // DKIM error gives its code and a crypto error 1.
    TqmDkim dkim;
    dkim.OnGetPublicKey = [](TqmDkim&, TqmDkimSignature&, TqmByteArray& key) { key = PublicKey(); };
    int result = 0;
    try {
      dkim.Verify(lines);
    } catch (const EqmDkimError& e) {
      result = e.ErrorCode();
    } catch (const EqmCryptError&) {
      result = 1;
    }
    // Read after the catch, so the count is reported even when verification threw.
    if (signatures) *signatures = dkim.Signatures().Count();
    return result;
  }

  // Every peer-signed message verifies; a changed body octet fails the body
  // hash and a changed Subject (signed by every peer) the RSA check.
  static void ExpectOursAgree(const fs::path& signedFile) {
    SCOPED_TRACE(signedFile.filename().string());
    const TqmStrings lines = ReadMessage(signedFile);
    int signatures = 0;
    EXPECT_EQ(Verdict(lines, &signatures), 0);
    EXPECT_EQ(signatures, 1);

    TqmStrings changedBody = lines;
    // The first printable, non-blank ASCII character of the body is changed; blanks are skipped
    // because relaxed body canonicalization can absorb changes to them, and 'Z' becomes 'Y' so the
    // octet always differs.
    const size_t bodyStart = TqmDkimCanonicalizer::BodyStart(lines);
    bool changed = false;
    for (size_t i = bodyStart; i < changedBody.size() && !changed; ++i) {
      for (char& c : changedBody[i]) {
        if (c > ' ' && c < 0x7F) {
          c = c == 'Z' ? 'Y' : 'Z';
          changed = true;
          break;
        }
      }
    }
    // An empty or blank-only body has nothing to change, so this check is skipped.
    if (changed) {
      EXPECT_EQ(Verdict(changedBody), -13);
    }

    TqmStrings changedHeader = lines;
    for (std::string& line : changedHeader) {
      if (line.starts_with("Subject:")) {
        line += "!";
        break;
      }
    }
    EXPECT_EQ(Verdict(changedHeader), 1);
  }

  // Set by SetUpTestSuite and cleared by TearDownTestSuite.
  static TqmTempDir* dir_;
};

TqmTempDir* DkimInterop::dir_ = nullptr;

TEST_F(DkimInterop, DkimpySignedMessagesVerify) {
  // Messages cycle through header/body pairs by i % 4, algorithms by i % 2, the length flag by i %
  // 3 and the header list by i % 2; i = 3, for example, is signed simple/relaxed with rsa-sha1,
  // flag "1" and "-".
  const char* canonicalizations[][2] = {
      {"simple", "simple"}, {"relaxed", "relaxed"}, {"relaxed", "simple"}, {"simple", "relaxed"}};
  std::string command = kPython + " " + kPeers + "dkimpy_sign.py '" + Key() + "' sel example.org";
  std::vector<fs::path> outputs;
  for (unsigned i = 0; i < kMessages; ++i) {
    const auto* c = canonicalizations[i % 4];
    const char* algorithm = i % 2 ? "rsa-sha1" : "rsa-sha256";
    const char* length = i % 3 == 0 ? "1" : "0";
    // Names listed twice sign both fields, bottom-up; a third From signs
    // the absence of one more.
    const char* headers = i % 2 ? "-" : "From:From:To:Subject:X-Tag:X-Tag:Date";
    outputs.push_back(Dir() / ("dkimpy" + std::to_string(i) + ".eml"));
    // Each job is one comma-separated argument: header canonicalization, body canonicalization,
    // algorithm, length flag, header list, input file, output file.
    command += " " + std::string(c[0]) + "," + c[1] + "," + algorithm + "," + length + "," +
               headers + "," + Message(i).string() + "," + outputs.back().string();
  }
  // A single script run signs every message; if it fails, no verification is attempted.
  ASSERT_TRUE(RunCommand(command, Dir()));
  for (const fs::path& output : outputs) ExpectOursAgree(output);
}

TEST_F(DkimInterop, MailDkimSignedMessagesVerify) {
  // A lone name such as "relaxed" sets only the header canonicalization; RFC 6376 then takes the
  // body as simple.
  const char* methods[] = {"relaxed", "simple", "relaxed/simple", "simple/relaxed"};
  std::string command = "perl " + kPeers + "maildkim_sign.pl '" + Key() + "' sel example.org";
  std::vector<fs::path> outputs;
  for (unsigned i = 0; i < kMessages; ++i) {
    outputs.push_back(Dir() / ("maildkim" + std::to_string(i) + ".eml"));
    command += " " + std::string(methods[i % 4]) + "," + (i % 2 ? "rsa-sha1" : "rsa-sha256") + "," +
               Message(i).string() + "," + outputs.back().string();
  }
  ASSERT_TRUE(RunCommand(command, Dir()));
  for (const fs::path& output : outputs) ExpectOursAgree(output);
}

// OpenDKIM's filter in test mode prints the signature field it would add;
// it writes bh= before h=. The printout is refolded, so the field's exact
// form, which simple header canonicalization hashes, is not what was signed
// (dkimpy rejects it too): only relaxed header canonicalization is used.
TEST_F(DkimInterop, OpenDkimSignedMessagesVerify) {
  // The third column is either empty or a whole line ending in a newline, so it slots in before
  // Syslog.
  const char* configs[][3] = {{"relaxed/simple", "rsa-sha256", ""},
                              {"relaxed/relaxed", "rsa-sha1", "OversignHeaders From\n"},
                              {"relaxed/relaxed", "rsa-sha256", ""}};
  for (unsigned i = 0; i < kMessages; ++i) {
    const auto* c = configs[i % 3];
    // The same config file is overwritten for each message.
    const fs::path config = Dir().WriteFile(
        "opendkim.conf", std::string("Mode s\nDomain example.org\nSelector sel\nKeyFile ") + Key() +
                             "\nCanonicalization " + c[0] + "\nSignatureAlgorithm " + c[1] + "\n" +
                             c[2] + "Syslog no\nRequireSafeKeys false\n");
    std::string output;
    ASSERT_TRUE(RunCommand("opendkim -x '" + config.string() + "' -t '" + Message(i).string() + "'",
                           Dir(), &output));
    // The printout may carry other text before the field, so parsing starts at its name.
    const size_t at = output.find("DKIM-Signature:");
    ASSERT_NE(at, std::string::npos) << output;
    std::istringstream field(output.substr(at));
    TqmStrings lines;
    for (std::string line; std::getline(field, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The field's first line and its continuation lines, those opening with TAB or space, are
      // kept; the first empty or unindented line ends it.
      if (!lines.empty() && (line.empty() || (line[0] != '\t' && line[0] != ' '))) break;
      lines.push_back(line);
    }
    // " h=" is searched with its leading blank so the "h=" inside "bh=" does not match.
    EXPECT_LT(output.find("bh=", at), output.find(" h=", at));
    const TqmStrings message = ReadMessage(Message(i));
    // The printed field is placed above the unsigned message, where a signer adds it.
    lines.insert(lines.end(), message.begin(), message.end());
    const fs::path signedFile = Dir() / ("opendkim" + std::to_string(i) + ".eml");
    WriteMessage(signedFile, lines);
    ExpectOursAgree(signedFile);
  }
}

// Our signer over the same messages, varying canonicalization ("" keeps the default), algorithm,
// l=, i= and h=; each result must pass our own verifier before the peers see it.
TEST_F(DkimInterop, OurSignaturesVerifyWithDkimpyAndMailDkim) {
  const std::string privateDer = ReadFile(Dir() / "private.der");
  const char* canonicalizations[] = {"", "relaxed/relaxed", "relaxed/simple", "simple/relaxed",
                                     "relaxed"};
  std::string files;
  std::string bodyLengthZero;
  for (unsigned i = 0; i < kMessages; ++i) {
    // A new signer per message, so no setting carries over to the next one.
    TqmDkim signer;
    signer.PrivateKey().SetRsaPrivateKey(TqmByteArray(privateDer.begin(), privateDer.end()));
    signer.SetDomain("example.org");
    signer.SetSelector("sel");
    signer.SetCanonicalization(canonicalizations[i % 5]);
    signer.SetSignatureAlgorithm(i % 2 ? "rsa-sha1" : "rsa-sha256");
    // Messages 1, 5 and 9 get a body length: 1 and 9 get l=0, 5 gets 25.
    if (i % 4 == 1) signer.SetBodyLength(i % 8 == 1 ? 0 : 25);
    // Messages 2, 6 and 10 sign with an identity at a subdomain of d=.
    if (i % 4 == 2) signer.SetUserIdentity("ann@mail.example.org");
    // Messages 0, 3, 6 and 9 name X-Tag twice, so both fields are signed.
    if (i % 3 == 0) signer.SetSignedHeaderFields({"From", "To", "Subject", "X-Tag", "X-Tag"});
    TqmStrings lines = ReadMessage(Message(i));
    signer.Sign(lines);
    EXPECT_EQ(Verdict(lines), 0);
    const fs::path signedFile = Dir() / ("ours" + std::to_string(i) + ".eml");
    WriteMessage(signedFile, lines);
    // Mail::DKIM reads l=0 as "no limit" and hashes the whole body; RFC
    // 6376 and dkimpy read it as zero octets, as we do.
    (signer.BodyLength() == 0 ? bodyLengthZero : files) += " '" + signedFile.string() + "'";
  }
  // Both verifier scripts are given the base64 public key file as their first argument.
  const std::string key = " '" + (Dir() / "public.b64").string() + "'";
  EXPECT_TRUE(RunCommand(kPython + " " + kPeers + "dkimpy_verify.py" + key + files + bodyLengthZero,
                         Dir()));
  EXPECT_TRUE(RunCommand("perl " + kPeers + "maildkim_verify.pl" + key + files, Dir()));
}

// ed25519-sha256 (RFC 8463) both ways with dkimpy: its signatures verify
// with ours, and ours with it, over every canonicalization. The key is made
// by openssl; dkimpy takes the raw seed, our signer the PKCS #8 form.
TEST_F(DkimInterop, Ed25519BothWaysWithDkimpy) {
  // A fresh Ed25519 key, written as PEM and then as DER for our key object.
  const fs::path pem = Dir() / "ed25519.pem";
  ASSERT_TRUE(RunCommand("openssl genpkey -algorithm ed25519 -out '" + pem.string() + "'", Dir()));
  ASSERT_TRUE(RunCommand("openssl pkey -in '" + pem.string() + "' -outform DER -out '" +
                             (Dir() / "ed25519.der").string() + "'",
                         Dir()));
  const std::string der = ReadFile(Dir() / "ed25519.der");
  TqmEd25519Key key;
  // The DER from openssl pkey is the PKCS #8 form; the raw public and private keys are taken from
  // it.
  key.SetPrivateKeyInfo(TqmByteArray(der.begin(), der.end()));
  const TqmByteArray publicKey = key.GetRawPublicKey();
  const fs::path seed = Dir().WriteFile(
      "ed25519.seed",
      TqmEncoder::EncodeBytesNoCrlf(key.GetRawPrivateKey(), TqmEncodeMethod::cmBase64));
  const fs::path publicFile = Dir().WriteFile(
      "ed25519.pub", TqmEncoder::EncodeBytesNoCrlf(publicKey, TqmEncodeMethod::cmBase64));

  // Like Verdict but with the Ed25519 key, and a run that throws nothing still returns 2 unless
  // exactly one signature was found.
  auto verdict = [&publicKey](const TqmStrings& lines) {
    TqmDkim dkim;
    dkim.OnGetPublicKey = [&publicKey](TqmDkim&, TqmDkimSignature&, TqmByteArray& octets) {
      octets = publicKey;
    };
    try {
      dkim.Verify(lines);
    } catch (const EqmDkimError& e) {
      return e.ErrorCode();
    } catch (const EqmCryptError&) {
      return 1;
    }
    return dkim.Signatures().Count() == 1 ? 0 : 2;
  };

  const char* canonicalizations[][2] = {
      {"simple", "simple"}, {"relaxed", "relaxed"}, {"relaxed", "simple"}, {"simple", "relaxed"}};
  std::string command =
      kPython + " " + kPeers + "dkimpy_sign.py '" + seed.string() + "' sel example.org";
  std::vector<fs::path> theirs;
  for (unsigned i = 0; i < kMessages; ++i) {
    const auto* c = canonicalizations[i % 4];
    theirs.push_back(Dir() / ("dkimpy-ed" + std::to_string(i) + ".eml"));
    // Every job uses ed25519-sha256 and the "-" header list; the length flag is "1" for i % 3 ==
    // 0.
    command += " " + std::string(c[0]) + "," + c[1] + ",ed25519-sha256," + (i % 3 ? "0" : "1") +
               ",-," + Message(i).string() + "," + theirs.back().string();
  }
  ASSERT_TRUE(RunCommand(command, Dir()));
  for (const fs::path& file : theirs) {
    SCOPED_TRACE(file.filename().string());
    TqmStrings lines = ReadMessage(file);
    EXPECT_EQ(verdict(lines), 0);
    // Only the first Subject is changed; the RSA-style verdict 1 is expected since the signature
    // check itself fails.
    for (std::string& line : lines) {
      if (line.starts_with("Subject:")) {
        line += "!";
        break;
      }
    }
    EXPECT_EQ(verdict(lines), 1);
  }

  // Four settings, "" leaving the default, cycled by i % 4 with no body length or identity.
  const char* ourCanonicalizations[] = {"", "relaxed/relaxed", "relaxed/simple", "simple/relaxed"};
  std::string ours;
  for (unsigned i = 0; i < kMessages; ++i) {
    TqmDkim signer;
    signer.SetSignatureAlgorithm("ed25519-sha256");
    // The same raw key dkimpy signed with, so one public key serves both directions.
    signer.Ed25519PrivateKey().SetRawPrivateKey(key.GetRawPrivateKey());
    signer.SetDomain("example.org");
    signer.SetSelector("sel");
    signer.SetCanonicalization(ourCanonicalizations[i % 4]);
    if (i % 3 == 0) signer.SetSignedHeaderFields({"From", "To", "Subject", "X-Tag", "X-Tag"});
    TqmStrings lines = ReadMessage(Message(i));
    signer.Sign(lines);
    EXPECT_EQ(verdict(lines), 0);
    const fs::path file = Dir() / ("ours-ed" + std::to_string(i) + ".eml");
    WriteMessage(file, lines);
    ours += " '" + file.string() + "'";
  }
  // The --ed25519 flag goes with the raw public key rather than the DER one used for RSA.
  EXPECT_TRUE(RunCommand(
      kPython + " " + kPeers + "dkimpy_verify.py --ed25519 '" + publicFile.string() + "'" + ours,
      Dir()));
}

}  // namespace
}  // namespace qm
