// The public ARC test suite (tests/dkim/arc_test_suite): every validation
// case a row of one table, and every signing case sealed by our signer.
// The suite's messages are YAML text with LF line ends; they are read with
// CR LF, as a message arrives.

#include <gtest/gtest.h>
#include <yaml.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dkim/qmArc.h"
#include "dkim/qmDkim.h"
#include "text/qmEncoder.h"
#include "text/qmLineSplitter.h"
#include "text/qmStringUtils.h"

namespace qm {
namespace {

// A YAML node as the suite uses them: a scalar, or a mapping (its keys and
// values in two lists: a pair may not hold the type it is part of).
struct TqmYamlNode {
  std::string scalar;
  std::vector<std::string> keys;
  std::vector<TqmYamlNode> values;

  const TqmYamlNode* Find(std::string_view key) const {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &values[i];
    }
    return nullptr;
  }
  std::string ScalarOf(std::string_view key) const {
    const TqmYamlNode* node = Find(key);
    return node ? node->scalar : std::string();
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
      result.keys.push_back(key.scalar);
      result.values.push_back(Convert(document, yaml_document_get_node(&document, pair->value)));
    }
  }
  return result;
}

std::vector<TqmYamlNode> LoadYamlDocuments(const std::string& path) {
  std::vector<TqmYamlNode> documents;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return documents;
  }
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

std::string SuitePath(const char* file) { return std::string(QM_ARC_SUITE_DIR "/") + file; }

// The suite's text with CR LF in place of each LF, split at CR LF.
TqmStrings SuiteLines(const std::string& text) {
  std::string wire;
  for (char c : text) {
    if (c == '\n') wire += '\r';
    wire += c;
  }
  return SplitLines(wire, lrWireLines);
}

// A tag list without its white space (a folded record or field value).
std::string Compact(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  return compact;
}

// The tags of a tag list, names and values without white space.
std::map<std::string, std::string> Tags(std::string_view list) {
  std::map<std::string, std::string> tags;
  for (const std::string& tag : SplitText(Compact(list), ";")) {
    const size_t equals = tag.find('=');
    if (equals != std::string::npos) tags[tag.substr(0, equals)] = tag.substr(equals + 1);
  }
  return tags;
}

// The p= of a key record as DER octets; empty for a record without one.
TqmByteArray KeyOfRecord(const std::string& record) {
  const auto tags = Tags(record);
  const auto p = tags.find("p");
  if (p == tags.end()) return {};
  return TqmEncoder::DecodeBytes(p->second, TqmEncodeMethod::cmBase64);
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

// ---- Validation ---------------------------------------------------------

// Cases where our answer differs from the suite's, each for a reason of its
// own; where the suite is older than RFC 8617, we keep to the RFC. Any other
// difference fails the test, and so does one of these coming to agree (the
// row must then go).
const std::map<std::string, std::string>& KnownDepartures() {
  static const std::map<std::string, std::string> departures = {
      // The suite predates RFC 8617 and leaves cv empty where a seal says
      // cv=fail; RFC 8617, 5.2 makes such a chain fail, and so do we.
      {"cv_fail_i1_as_cv_fail", "cv=fail in a seal is a failed chain"},
      {"cv_fail_i2_as2_fail", "cv=fail in a seal is a failed chain"},
      {"cv_fail_i2_as1_fail", "cv=fail in a seal is a failed chain"},
      // Without c= the message signature is simple/simple, as a
      // DKIM-Signature's is (RFC 6376, 3.5, which RFC 8617 takes over); the
      // suite's signature was not made so.
      {"ams_fields_c_na", "c= absent is simple/simple"},
      // A message signature that signs no header field vouches for nothing
      // of the message; we take it as malformed.
      {"ams_fields_h_empty", "h= empty is refused"},
  };
  return departures;
}

TEST(ArcSuite, ValidationCasesAgree) {
  int cases = 0;
  int agreeing = 0;
  std::vector<std::string> departures;
  for (const TqmYamlNode& scenario :
       LoadYamlDocuments(SuitePath("arc-draft-validation-tests.yml"))) {
    const TqmYamlNode* tests = scenario.Find("tests");
    if (tests == nullptr) continue;
    TqmSuiteVerifier dkim(scenario.Find("txt-records"));
    for (size_t i = 0; i < tests->keys.size(); ++i) {
      const std::string& name = tests->keys[i];
      const TqmYamlNode& test = tests->values[i];
      const TqmYamlNode* message = test.Find("message");
      const TqmYamlNode* cv = test.Find("cv");
      if (message == nullptr || cv == nullptr) continue;
      SCOPED_TRACE(name);
      ++cases;
      const TqmArcResult result =
          TqmArcVerifier(dkim).Validate(TqmMessageSource(SuiteLines(message->scalar)));
      const std::string expected = LowerCase(Trim(cv->scalar));
      const std::string got = AuthResultWord(result.Result);
      const bool agrees = got == expected;
      const bool known = KnownDepartures().contains(name);
      if (agrees) ++agreeing;
      if (agrees == known) {
        ADD_FAILURE() << name << ": suite '" << expected << "', ours " << got << " ("
                      << result.Reason << ")" << (known ? " [listed as a departure]" : "");
      }
      if (!agrees) departures.push_back(name + ": " + got + " (" + result.Reason + ")");
    }
  }
  EXPECT_EQ(cases, 175);
  std::printf("ARC validation suite: %d of %d cases agree\n", agreeing, cases);
  for (const std::string& departure : departures) std::printf("  %s\n", departure.c_str());
}

// ---- Signing ------------------------------------------------------------

// The octets of a PEM block (here a PKCS #1 RSA key).
TqmByteArray PemBody(const std::string& pem) {
  std::string base64;
  for (const std::string& line : SplitText(pem, "\n")) {
    if (!line.empty() && !line.starts_with("-----")) base64 += Trim(line);
  }
  return TqmEncoder::DecodeBytes(base64, TqmEncodeMethod::cmBase64);
}

// A field's value with its folds undone and each run of white space made
// one space.
std::string Unfolded(std::string_view text) {
  std::string result;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!space) {
      result += c;
    } else if (!result.empty() && result.back() != ' ') {
      result += ' ';
    }
  }
  return Trim(result);
}

// The value of the topmost field called name, unfolded.
std::string TopField(const TqmStrings& lines, std::string_view name) {
  for (size_t i = 0; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string& line = lines[i];
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        !SameText(std::string_view(line).substr(0, name.size()), name))
      continue;
    std::string value = line.substr(name.size() + 1);
    for (size_t j = i + 1;
         j < lines.size() && (lines[j].starts_with(' ') || lines[j].starts_with('\t')); ++j)
      value += " " + lines[j];
    return Unfolded(value);
  }
  return {};
}

// What the hop's ARC-Authentication-Results carry, gathered as the suite
// expects: the results of every Authentication-Results field of serverId,
// in order.
std::string ResultsOf(const TqmStrings& lines, const std::string& serverId) {
  std::string results;
  for (size_t i = 0; i < lines.size() && !lines[i].empty(); ++i) {
    if (!SameText(std::string_view(lines[i]).substr(0, 23), "Authentication-Results:")) continue;
    std::string value = lines[i].substr(23);
    for (size_t j = i + 1;
         j < lines.size() && (lines[j].starts_with(' ') || lines[j].starts_with('\t')); ++j)
      value += " " + lines[j];
    value = Unfolded(value);
    const size_t semicolon = value.find(';');
    if (Trim(value.substr(0, semicolon)) != serverId || semicolon == std::string::npos) continue;
    results += (results.empty() ? "" : "; ") + Trim(value.substr(semicolon + 1));
  }
  return results;
}

// Our seal and message signature differ from the suite's in tag order and
// folding, so their b= differ; the rest must match, and the new set must
// verify with the suite's key.
TEST(ArcSuite, SigningCasesVerifyAndAgree) {
  int cases = 0;
  for (const TqmYamlNode& scenario : LoadYamlDocuments(SuitePath("arc-draft-sign-tests.yml"))) {
    const TqmYamlNode* tests = scenario.Find("tests");
    if (tests == nullptr) continue;
    TqmSuiteVerifier verifier(scenario.Find("txt-records"));
    for (size_t i = 0; i < tests->keys.size(); ++i) {
      const std::string& name = tests->keys[i];
      const TqmYamlNode& test = tests->values[i];
      SCOPED_TRACE(name);
      ++cases;
      TqmStrings lines = SuiteLines(test.ScalarOf("message"));
      const TqmArcResult found = TqmArcVerifier(verifier).Validate(TqmMessageSource(lines));

      TqmDkim hop;
      hop.PrivateKey().SetRsaPrivateKey(PemBody(scenario.ScalarOf("privatekey")));
      hop.SetDomain(scenario.ScalarOf("domain"));
      hop.SetSelector(scenario.ScalarOf("sel"));
      hop.SetCanonicalization("relaxed/relaxed");
      hop.SetSignatureAlgorithm("rsa-sha256");
      hop.SetSignedHeaderFields(SplitText(test.ScalarOf("sig-headers"), ":"));
      hop.SetSignatureTimestamp(TqmDkimTime(std::chrono::seconds(std::stoll(test.ScalarOf("t")))));
      const std::string serverId = test.ScalarOf("srv-id");
      // A case without a seal to expect is a chain that may not grow (its
      // newest seal says cv=fail): the signer refuses, the message as it was.
      const bool refused = Trim(test.ScalarOf("AS")).empty();
      const TqmStrings before = lines;
      try {
        TqmArcSigner(hop).Seal(lines, serverId, ResultsOf(lines, serverId), found.Result);
        EXPECT_FALSE(refused) << "sealed a chain that may not grow";
      } catch (const EqmDkimError& error) {
        EXPECT_TRUE(refused) << "not sealed: " << error.what() << " (chain found " << found.Reason
                             << ")";
        EXPECT_EQ(error.ErrorCode(), kDkimParameterError);
        EXPECT_EQ(lines, before);
        continue;
      }

      const auto seal = Tags(TopField(lines, "ARC-Seal"));
      const auto signature = Tags(TopField(lines, "ARC-Message-Signature"));
      const auto suiteSeal = Tags(test.ScalarOf("AS"));
      const auto suiteSignature = Tags(test.ScalarOf("AMS"));
      for (const char* tag : {"a", "cv", "d", "i", "s", "t"})
        EXPECT_EQ(seal.at(tag), suiteSeal.at(tag)) << "ARC-Seal " << tag << "=";
      for (const char* tag : {"a", "bh", "c", "d", "h", "i", "s", "t"})
        EXPECT_EQ(signature.at(tag), suiteSignature.at(tag))
            << "ARC-Message-Signature " << tag << "=";
      EXPECT_EQ(TopField(lines, "ARC-Authentication-Results"), Unfolded(test.ScalarOf("AAR")));

      // A hop that found the chain failed seals cv=fail, and a chain whose
      // newest seal says so fails before any seal is checked.
      const TqmArcResult sealed = TqmArcVerifier(verifier).Validate(TqmMessageSource(lines));
      if (seal.at("cv") == "fail") {
        EXPECT_EQ(sealed.Result, TqmAuthResult::arFail);
        EXPECT_EQ(sealed.FailedInstance, std::stoi(seal.at("i"))) << sealed.Reason;
      } else {
        EXPECT_EQ(sealed.Result, TqmAuthResult::arPass) << sealed.Reason;
      }
    }
  }
  EXPECT_EQ(cases, 17);
}

}  // namespace
}  // namespace qm
