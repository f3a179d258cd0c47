// ARC without DNS: keys handed to the verifier through OnGetPublicKey, our
// own seals, and the public ARC validation suite (YAML) as one table.

#include "dkim/qmArc.h"

#include <gtest/gtest.h>
#include <yaml.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dkim/qmDkim.h"
#include "text/qmEncoder.h"
#include "text/qmStringUtils.h"

namespace qm {
namespace {

std::unique_ptr<TqmRsaKey> MakeKey() {
  auto key = TqmDkimConfig().CreateRsaKey();
  key->Init();
  key->SetKeyLength(1024);
  key->GenerateKey();
  return key;
}

const TqmRsaKey& Key() {
  static const auto key = MakeKey();
  return *key;
}

TqmStrings Message() {
  return {"From: Ann <ann@example.org>",
          "To: bob@example.net",
          "Subject: hello",
          "Date: Mon, 6 May 2024 09:59:00 +0000",
          "",
          "Hello Bob,",
          ""};
}

// A verifier that asks no name server: every key is Key().
void HandOverKey(TqmDkim& dkim) {
  dkim.OnGetPublicKey = [](TqmDkim&, TqmDkimSignature&, TqmByteArray& key) {
    key = Key().GetPublicKeyInfo();
  };
}

void SealAs(TqmStrings& lines, const std::string& domain, TqmAuthResult chain,
            const std::string& algorithm = "rsa-sha256") {
  TqmDkim hop;
  hop.PrivateKey().SetRsaPrivateKey(Key().GetRsaPrivateKey());
  hop.SetDomain(domain);
  hop.SetSelector("arc");
  hop.SetCanonicalization("relaxed/relaxed");
  hop.SetSignatureAlgorithm(algorithm);
  TqmArcSigner(hop).Seal(lines, "mx." + domain, "dkim=pass", chain);
}

TEST(ArcWithHandedKeys, OurTwoHopChainPassesAndABodyChangeIsFound) {
  TqmStrings lines = Message();
  SealAs(lines, "one.test", TqmAuthResult::arNone);
  SealAs(lines, "two.test", TqmAuthResult::arPass);
  TqmDkim dkim;
  HandOverKey(dkim);

  TqmArcResult result = TqmArcVerifier(dkim).Validate(TqmMessageSource(lines));
  EXPECT_EQ(result.Result, TqmAuthResult::arPass) << result.Reason;
  ASSERT_EQ(result.Chain.size(), 2u);
  EXPECT_EQ(result.Chain[1].Domain, "two.test");

  lines[lines.size() - 2] = "Hello Eve,";
  result = TqmArcVerifier(dkim).Validate(TqmMessageSource(lines));
  EXPECT_EQ(result.Result, TqmAuthResult::arFail);
  EXPECT_EQ(result.FailedInstance, 2);
}

// Puts replacement where tag (a tag's "name=") starts in the field-th ARC
// field from the top.
void ReplaceTag(TqmStrings& lines, int field, const std::string& tag,
                const std::string& replacement) {
  int seen = -1;
  for (std::string& line : lines) {
    if (line.starts_with("ARC-")) ++seen;
    if (seen != field) continue;
    for (size_t at = line.find(tag); at != std::string::npos; at = line.find(tag, at + 1)) {
      if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t' || line[at - 1] == ';') {
        line.replace(at, tag.size(), replacement);
        return;
      }
    }
  }
  FAIL() << "no " << tag << " in ARC field " << field;
}

// rsa-sha1 verifies in DKIM, but an ARC set may not use it: the signer
// refuses to seal with it and the verifier names ARC, not DKIM-Signature,
// in what it reports.
TEST(ArcWithHandedKeys, AlgorithmsAndTextsAreArcsOwn) {
  TqmStrings lines = Message();
  try {
    SealAs(lines, "one.test", TqmAuthResult::arNone, "rsa-sha1");
    FAIL() << "sealed with rsa-sha1";
  } catch (const EqmDkimError& error) {
    EXPECT_EQ(error.ErrorCode(), kDkimParameterError);
  }
  EXPECT_EQ(lines, Message());

  SealAs(lines, "one.test", TqmAuthResult::arNone);
  TqmDkim dkim;
  HandOverKey(dkim);
  struct Case {
    const char* name;
    int field;  // among the ARC fields from the top: 0 the seal, 1 the message signature
    std::string tag, replacement;
    std::string reason;
  } cases[] = {
      {"a=rsa-sha1 in the seal", 0,
       "a=", "a=rsa-sha1;x=", "ARC-Seal 1: The algorithm rsa-sha1 is not allowed in an ARC set"},
      {"b= that is no Base64", 1, "b=", "b=*",
       "ARC-Message-Signature 1: The ARC field is malformed: b= is not Base64"},
      {"no d=", 1, "d=", "x=",
       "ARC-Message-Signature 1: The ARC field is malformed: a required tag is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmStrings changed = lines;
    ReplaceTag(changed, c.field, c.tag, c.replacement);
    const TqmArcResult result = TqmArcVerifier(dkim).Validate(TqmMessageSource(changed));
    EXPECT_EQ(result.Result, TqmAuthResult::arFail);
    EXPECT_EQ(result.Reason, c.reason);
  }
}

// ---- The public ARC validation suite ----------------------------------

// A YAML node as the suite uses them: a scalar, or a mapping.
struct TqmYamlNode {
  std::string scalar;
  std::vector<std::pair<std::string, TqmYamlNode>> mapping;

  const TqmYamlNode* Find(std::string_view key) const {
    for (const auto& [name, node] : mapping) {
      if (name == key) return &node;
    }
    return nullptr;
  }
};

TqmYamlNode Convert(yaml_document_t& document, yaml_node_t* node) {
  TqmYamlNode result;
  if (node == nullptr) return result;
  if (node->type == YAML_SCALAR_NODE) {
    result.scalar.assign(reinterpret_cast<const char*>(node->data.scalar.value),
                         node->data.scalar.length);
  } else if (node->type == YAML_MAPPING_NODE) {
    for (yaml_node_pair_t* pair = node->data.mapping.pairs.start;
         pair < node->data.mapping.pairs.top; ++pair) {
      TqmYamlNode key = Convert(document, yaml_document_get_node(&document, pair->key));
      result.mapping.emplace_back(
          key.scalar, Convert(document, yaml_document_get_node(&document, pair->value)));
    }
  }
  return result;
}

std::vector<TqmYamlNode> LoadYamlDocuments(const std::string& path) {
  std::vector<TqmYamlNode> documents;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return documents;
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_file(&parser, file);
  for (;;) {
    yaml_document_t document;
    if (!yaml_parser_load(&parser, &document)) {
      ADD_FAILURE() << "YAML error in " << path << ": " << (parser.problem ? parser.problem : "");
      break;
    }
    yaml_node_t* root = yaml_document_get_root_node(&document);
    const bool end = root == nullptr;
    if (!end) documents.push_back(Convert(document, root));
    yaml_document_delete(&document);
    if (end) break;
  }
  yaml_parser_delete(&parser);
  std::fclose(file);
  return documents;
}

TqmStrings SuiteLines(const std::string& text) {
  TqmStrings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The p= of a key record as DER octets; empty for a record without one.
TqmByteArray KeyOfRecord(const std::string& record) {
  for (const std::string& tag : SplitText(record, ";")) {
    const std::string trimmed = Trim(tag);
    if (!trimmed.starts_with("p=")) continue;
    std::string base64;
    for (char c : trimmed.substr(2)) {
      if (c != ' ' && c != '\t' && c != '\n') base64 += c;
    }
    return TqmEncoder::DecodeBytes(base64, TqmEncodeMethod::cmBase64);
  }
  return {};
}

// A verifier that asks no name server: the suite's records only, and a
// name it has none for has no key.
class TqmSuiteVerifier : public TqmDkim {
 public:
  explicit TqmSuiteVerifier(const TqmYamlNode* records) {
    OnGetPublicKey = [records](TqmDkim&, TqmDkimSignature& signature, TqmByteArray& key) {
      if (records == nullptr) return;
      if (const TqmYamlNode* record = records->Find(KeyRecordName(signature)))
        key = KeyOfRecord(record->scalar);
    };
  }

 protected:
  void QueryDnsKeys(const TqmDkimSignature&, TqmDkimKeyList&) override {}
};

std::string Word(const std::string& expected) {
  // Three cases leave cv empty; their names (cv_fail_...) say fail.
  const std::string word = LowerCase(Trim(expected));
  return word.empty() ? "fail" : word;
}

// Cases where our answer differs from the suite's, each for a reason of its
// own. Any other difference fails the test, and so does one of these
// coming to agree (the row must then go).
const std::map<std::string, std::string>& KnownDepartures() {
  static const std::map<std::string, std::string> departures = {
      // Without c= the message signature is simple/simple, as a
      // DKIM-Signature's is; the suite's was made another way.
      {"ams_fields_c_na", "c= absent is simple/simple"},
      // A message signature that signs no header field vouches for nothing
      // of the message; we take it as malformed.
      {"ams_fields_h_empty", "h= empty is refused"},
  };
  return departures;
}

TEST(ArcSuite, ValidationCasesAgree) {
  const std::string path = QM_ARC_SUITE_DIR "/arc-draft-validation-tests.yml";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no ARC suite at " << path;
  int cases = 0;
  int agreeing = 0;
  std::vector<std::string> departures;
  for (const TqmYamlNode& scenario : LoadYamlDocuments(path)) {
    const TqmYamlNode* tests = scenario.Find("tests");
    if (tests == nullptr) continue;
    TqmSuiteVerifier dkim(scenario.Find("txt-records"));
    for (const auto& [name, test] : tests->mapping) {
      const TqmYamlNode* message = test.Find("message");
      const TqmYamlNode* cv = test.Find("cv");
      if (message == nullptr || cv == nullptr) continue;
      ++cases;
      const TqmArcResult result =
          TqmArcVerifier(dkim).Validate(TqmMessageSource(SuiteLines(message->scalar)));
      const std::string got = AuthResultWord(result.Result);
      const bool agrees = got == Word(cv->scalar);
      const bool known = KnownDepartures().contains(name);
      if (agrees) ++agreeing;
      if (agrees == known) {
        ADD_FAILURE() << name << ": suite " << Word(cv->scalar) << ", ours " << got << " ("
                      << result.Reason << ")" << (known ? " [listed as a departure]" : "");
      }
      if (!agrees) departures.push_back(name + ": " + got + " (" + result.Reason + ")");
    }
  }
  EXPECT_EQ(cases, 175);
  std::printf("ARC suite: %d of %d cases agree\n", agreeing, cases);
  for (const std::string& departure : departures) std::printf("  %s\n", departure.c_str());
}

}  // namespace
}  // namespace qm
