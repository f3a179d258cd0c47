#include "dkim/qmArc.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>

#include "dkim/qmDkim.h"
#include "dkim/qmDkimCanonicalizer.h"
#include "dkim/qmMessageCheck.h"
#include "text/qmEncoder.h"
#include "text/qmIdnTranslator.h"
#include "text/qmStringUtils.h"

namespace qm {

namespace {

// Field indexes of one ARC set; -1 for a field not present.
struct TqmArcSet {
  int results = -1;
  int signature = -1;
  int seal = -1;
};

enum class TqmArcField { afResults, afSignature, afSeal };

std::optional<TqmArcField> ArcFieldOf(std::string_view name) {
  if (SameText(name, "ARC-Authentication-Results")) return TqmArcField::afResults;
  if (SameText(name, "ARC-Message-Signature")) return TqmArcField::afSignature;
  if (SameText(name, "ARC-Seal")) return TqmArcField::afSeal;
  return std::nullopt;
}

// instance = "i" *WSP "=" *WSP 1*2DIGIT; anything else is no instance (0).
// The ARC-Authentication-Results value starts with it; in the two
// signatures it is a tag like any other.
int InstanceOf(std::string_view text) {
  text = TrimView(text);
  if (text.empty() || (text[0] != 'i' && text[0] != 'I')) return 0;
  text = TrimView(text.substr(1));
  if (text.empty() || text[0] != '=') return 0;
  text = TrimView(text.substr(1));
  int value = 0;
  size_t digits = 0;
  for (; digits < text.size() && digits < 3 && text[digits] >= '0' && text[digits] <= '9';
       ++digits) {
    value = value * 10 + (text[digits] - '0');
  }
  if (digits == 0 || digits == 3) return digits == 3 ? kArcMaxInstances + 1 : 0;
  return value;
}

int TagInstance(const TqmDkimHeaderFieldList& list, std::string_view value) {
  const std::string tag = Trim(list.GetFieldValueItem(value, "i"));
  return InstanceOf("i=" + tag);
}

// The dkim= word a hop recorded, as it wrote it.
std::string SaidDkim(std::string_view results) {
  for (const std::string& piece : SplitQuoted(results, ';', true)) {
    std::string_view entry = TrimView(piece);
    if (entry.size() < 5 || !SameText(entry.substr(0, 4), "dkim")) continue;
    entry = TrimView(entry.substr(4));
    if (entry.empty() || entry[0] != '=') continue;
    entry = TrimView(entry.substr(1));
    size_t end = 0;
    while (end < entry.size() && entry[end] != ' ' && entry[end] != '\t' && entry[end] != '(')
      ++end;
    return LowerCase(entry.substr(0, end));
  }
  return {};
}

[[noreturn]] void RaiseArcFormatError(std::string_view what) {
  throw EqmDkimError("The ARC field is malformed: " + std::string(what), kDkimFormatError);
}

// A Base64 tag value, white space inside ignored; checked here so that a
// bad one is named as ARC's, not as a DKIM-Signature's.
void CheckBase64Tag(std::string_view text, std::string_view name) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  try {
    TqmEncoder::DecodeBytes(compact, TqmEncodeMethod::cmBase64);
  } catch (const EqmEncoderError&) {
    RaiseArcFormatError(std::string(name) + "= is not Base64");
  }
}

// RFC 8617, 4.1.3 and 4.1.2: ARC signs with rsa-sha256 alone; rsa-sha1,
// which DKIM still verifies, has no place in a chain. ed25519-sha256 (RFC
// 8463) is taken as DKIM takes it, so that chains of hops that seal with
// it still validate.
bool ArcAlgorithmAllowed(std::string_view algorithm) {
  return algorithm == "rsa-sha256" || algorithm == "ed25519-sha256";
}

// The tags both ARC signatures share with DKIM-Signature; a seal signs no
// fields by name and no body.
void FillSignature(TqmDkimSignature& signature, const TqmDkimHeaderFieldList& list,
                   std::string_view value, bool seal) {
  const auto tag = [&](std::string_view name) { return Trim(list.GetFieldValueItem(value, name)); };
  signature.SetSignatureAlgorithm(tag("a"));
  signature.SetDomain(tag("d"));
  signature.SetSelector(tag("s"));
  signature.SetSignature(tag("b"));
  bool complete = !signature.SignatureAlgorithm().empty() && !signature.Domain().empty() &&
                  !signature.Selector().empty() && !signature.Signature().empty();
  if (!seal) {
    signature.SetCanonicalization(tag("c"));
    signature.SetBodyHash(tag("bh"));
    signature.AssignSignedHeaderFields(SplitText(tag("h"), ":"));
    complete = complete && !signature.BodyHash().empty() && !signature.SignedHeaderFields().empty();
  }
  if (!IsTagList(value)) RaiseArcFormatError("its tag list is broken");
  if (!complete) RaiseArcFormatError("a required tag is missing");
  if (HasDuplicateTags(value)) RaiseArcFormatError("a tag appears twice");
  if (!ArcAlgorithmAllowed(signature.SignatureAlgorithm())) {
    throw EqmDkimError(
        "The algorithm " + signature.SignatureAlgorithm() + " is not allowed in an ARC set",
        kDkimUnsupportedAlgorithm);
  }
  CheckBase64Tag(signature.Signature(), "b");
  if (!seal) CheckBase64Tag(signature.BodyHash(), "bh");
  // RFC 8617, 4.1.2: the seals are the chain's, never a message signature's.
  if (!seal) {
    for (const std::string& name : signature.SignedHeaderFields()) {
      if (ArcFieldOf(TrimView(name)) == TqmArcField::afSeal)
        RaiseArcFormatError("h= names ARC-Seal");
    }
  }
}

TqmArcResult Failed(TqmArcResult result, int instance, std::string reason) {
  result.Result = TqmAuthResult::arFail;
  result.FailedInstance = instance;
  result.Reason = std::move(reason);
  return result;
}

using TqmArcSets = std::array<TqmArcSet, kArcMaxInstances + 1>;

struct TqmArcShapeFault {
  // 0 for the chain as a whole.
  int instance = 0;
  std::string reason;
};

// The ARC fields of the header by instance, and the newest instance (0 when
// there is no ARC field); the first fault found when they are no chain
// 1..newest of complete sets. A field without a usable instance is left out
// of the sets, and of newest.
std::optional<TqmArcShapeFault> ReadSets(const TqmDkimHeaderFieldList& list, TqmArcSets& sets,
                                         int& newest) {
  std::optional<TqmArcShapeFault> fault;
  const auto note = [&fault](int instance, std::string reason) {
    if (!fault) fault = TqmArcShapeFault{instance, std::move(reason)};
  };
  newest = 0;
  for (int i = 0; i < static_cast<int>(list.FieldList().size()); ++i) {
    const auto kind = ArcFieldOf(TrimView(list.GetFieldName(i)));
    if (!kind) continue;
    const std::string value = list.GetFieldValue(i);
    const int instance =
        *kind == TqmArcField::afResults ? InstanceOf(value) : TagInstance(list, value);
    if (instance < 1) {
      note(0, "an ARC field without a valid instance (i=)");
      continue;
    }
    if (instance > kArcMaxInstances) {
      note(0, "more than " + std::to_string(kArcMaxInstances) + " ARC sets");
      continue;
    }
    TqmArcSet& set = sets[instance];
    int& slot = *kind == TqmArcField::afResults     ? set.results
                : *kind == TqmArcField::afSignature ? set.signature
                                                    : set.seal;
    if (slot >= 0) {
      note(instance, "instance " + std::to_string(instance) + " has two fields of one kind");
      continue;
    }
    slot = i;
    newest = std::max(newest, instance);
  }
  for (int i = 1; i <= newest && !fault; ++i) {
    const TqmArcSet& set = sets[i];
    if (set.results < 0 || set.signature < 0 || set.seal < 0) {
      note(i, "ARC set " + std::to_string(i) + " is missing or incomplete");
    }
  }
  return fault;
}

// The seal's signed data (RFC 8617, 5.1.1): the sets from..newest in
// order, each as results, message signature, seal, relaxed; the newest
// seal last with b= empty and no final line break.
std::string SealData(const TqmDkimCanonicalizer& relaxed, const TqmDkimHeaderFieldList& list,
                     const TqmArcSets& sets, int from, int newest) {
  std::string data;
  for (int j = from; j <= newest; ++j) {
    data += relaxed.CanonicalizeField(list, sets[j].results);
    data += relaxed.CanonicalizeField(list, sets[j].signature);
    if (j < newest) data += relaxed.CanonicalizeField(list, sets[j].seal);
  }
  TqmStrings sealLines;
  list.GetFieldLines(sets[newest].seal, sealLines);
  return data + CanonicalizeSignatureField(relaxed, std::move(sealLines));
}

}  // namespace

TqmArcResult TqmArcVerifier::Validate(const TqmMessageSource& source) {
  TqmMessageCheck check(dkim_, source, dkim_.KeyLookupTimeLimit());
  return Validate(check);
}

TqmArcResult TqmArcVerifier::Validate(TqmMessageCheck& check) {
  TqmArcResult result;
  const TqmDkimHeaderFieldList& list = check.Header();

  // Step 1: the sets, by instance.
  TqmArcSets sets;
  int newest = 0;
  if (auto fault = ReadSets(list, sets, newest)) {
    return Failed(result, fault->instance, std::move(fault->reason));
  }
  if (newest == 0) {
    result.Reason = "no ARC sets";
    return result;
  }

  // The hops as recorded, and the chain's shape (steps 2 and 3).
  std::vector<std::string> validations(newest + 1);
  for (int i = 1; i <= newest; ++i) {
    const TqmArcSet& set = sets[i];
    const std::string seal = list.GetFieldValue(set.seal);
    validations[i] = LowerCase(Trim(list.GetFieldValueItem(seal, "cv")));
    result.Chain.push_back({i, LowerCase(Trim(list.GetFieldValueItem(seal, "d"))),
                            SaidDkim(list.GetFieldValue(set.results))});
  }
  if (validations[newest] == "fail") {
    return Failed(result, newest, "the newest hop found the chain failed (cv=fail)");
  }
  for (int i = 1; i <= newest; ++i) {
    const char* expected = i == 1 ? "none" : "pass";
    if (validations[i] != expected) {
      return Failed(
          result, i,
          "ARC-Seal " + std::to_string(i) + " has cv=" + validations[i] + ", not cv=" + expected);
    }
  }

  // The lookups share the message's deadline with its DKIM and DMARC ones,
  // and body hashes already computed for DKIM serve again.
  TqmDkim& dkim = check.Verifier();
  const auto verifySignature = [&](int instance) {
    TqmDkimSignature signature;
    FillSignature(signature, list, list.GetFieldValue(sets[instance].signature), false);
    dkim.VerifyFieldSignature(check, signature, sets[instance].signature);
  };

  // Step 4: the newest message signature.
  try {
    verifySignature(newest);
  } catch (const std::exception& error) {
    return Failed(result, newest,
                  "ARC-Message-Signature " + std::to_string(newest) + ": " + error.what());
  }
  // Step 5: how far back the message is still as signed.
  for (int i = newest - 1; i >= 1 && result.OldestPass == 0; --i) {
    try {
      verifySignature(i);
    } catch (const std::exception&) {
      result.OldestPass = i + 1;
    }
  }

  // Step 6: every seal, newest first, over the sets up to its own.
  const auto relaxed = dkim.Config().CreateCanonicalizer("relaxed");
  for (int i = newest; i >= 1; --i) {
    try {
      const std::string data = SealData(*relaxed, list, sets, 1, i);
      TqmDkimSignature seal;
      FillSignature(seal, list, list.GetFieldValue(sets[i].seal), true);
      dkim.VerifySignedData(check, seal, data);
    } catch (const std::exception& error) {
      return Failed(result, i, "ARC-Seal " + std::to_string(i) + ": " + error.what());
    }
  }
  result.Result = TqmAuthResult::arPass;
  result.Reason =
      std::to_string(newest) + (newest == 1 ? " hop" : " hops") + ", every seal verified";
  return result;
}

void TqmArcSigner::Seal(TqmStrings& lines, std::string_view authServId, std::string_view results,
                        TqmAuthResult chain) {
  TqmArcSets sets;
  int newest = 0;
  {
    TqmDkimHeaderFieldList list;
    list.Parse(0, &lines);
    const auto fault = ReadSets(list, sets, newest);
    // Sets present: the hop must have found them pass or fail; pass only
    // for a well-formed chain, and nothing more after a hop that said fail.
    // A field with no usable instance leaves no safe instance to add.
    const bool newestFailed =
        newest > 0 && sets[newest].seal >= 0 &&
        SameText(Trim(list.GetFieldValueItem(list.GetFieldValue(sets[newest].seal), "cv")), "fail");
    if (newest >= kArcMaxInstances || newestFailed || (fault && fault->instance == 0) ||
        ((newest > 0 || fault) && chain == TqmAuthResult::arNone) ||
        (fault && chain == TqmAuthResult::arPass)) {
      RaiseDkimError(kDkimParameterError);
    }
  }
  const int instance = newest + 1;
  const bool failed = newest > 0 && chain != TqmAuthResult::arPass;
  const std::string cv = newest == 0 ? "none" : failed ? "fail" : "pass";
  const std::string domain = TqmIdnTranslator::EncodeDomain(Trim(dkim_.Domain()));
  const std::string algorithm = dkim_.SignatureAlgorithm();
  if (!ArcAlgorithmAllowed(algorithm)) RaiseDkimError(kDkimParameterError);
  const TqmDkimTime now =
      dkim_.SignatureTimestamp() > TqmDkimTime{}
          ? dkim_.SignatureTimestamp()
          : std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string i = std::to_string(instance);

  // The message signature: a DKIM signature in all but its name and i=.
  TqmDkimSignature signature;
  signature.SetSignatureAlgorithm(algorithm);
  signature.SetCanonicalization(dkim_.Canonicalization());
  signature.SetDomain(domain);
  signature.SetSelector(dkim_.Selector());
  TqmStrings names;
  for (const std::string& name : dkim_.SignedHeaderFields()) {
    if (!ArcFieldOf(TrimView(name))) names.push_back(name);
  }
  signature.AssignSignedHeaderFields(names);
  if (domain.empty() || TrimView(dkim_.Selector()).empty() || names.empty() ||
      TrimView(authServId).empty()) {
    RaiseDkimError(kDkimParameterError);
  }
  const std::string bodyHash = TqmEncoder::EncodeBytesNoCrlf(
      dkim_.ComputeBodyHash(TqmMessageSource(lines), signature), TqmEncodeMethod::cmBase64);
  auto messageSigner = dkim_.CreateSigner();
  auto sealSigner = dkim_.CreateSigner();

  TqmStrings sealed = lines;
  TqmDkimHeaderFieldList list;
  list.SetCharsPerLine(dkim_.CharsPerLine());
  sealed.insert(sealed.begin(),
                "ARC-Authentication-Results: i=" + i + "; " + Trim(authServId) +
                    (TrimView(results).empty() ? "" : "; " + std::string(TrimView(results))));
  list.Parse(0, &sealed);

  list.InsertEmptyField(0, "ARC-Message-Signature");
  const auto addTo = [&list](std::string_view name, std::string_view value) {
    list.AddFieldItem(0, name, value);
  };
  addTo("i", i);
  addTo("a", algorithm);
  addTo("c", dkim_.Canonicalization());
  addTo("d", domain);
  addTo("s", dkim_.Selector());
  addTo("t", std::to_string(DkimTimeValue(now)));
  addTo("h", JoinStrings(names, ':'));
  addTo("bh", bodyHash);
  list.AddEmptyFieldItem(0, "b", true);
  const auto setB = [&list](const std::string& value) {
    list.RemoveFieldItem(0, "b");
    list.AddFieldItem(0, "b", value, true);
  };
  setB(dkim_.SignTopField(*messageSigner, sealed, signature.GetHeaderCanonicalization(), names));

  list.InsertEmptyField(0, "ARC-Seal");
  addTo("i", i);
  addTo("a", algorithm);
  addTo("cv", cv);
  addTo("d", domain);
  addTo("s", dkim_.Selector());
  addTo("t", std::to_string(DkimTimeValue(now)));
  list.AddEmptyFieldItem(0, "b", true);
  list.Parse(0, &sealed);
  sets = TqmArcSets{};
  int top = 0;
  ReadSets(list, sets, top);
  const auto relaxed = dkim_.Config().CreateCanonicalizer("relaxed");
  sealSigner->Update(SealData(*relaxed, list, sets, failed ? instance : 1, instance));
  setB(TqmEncoder::EncodeBytesNoCrlf(sealSigner->Sign(), TqmEncodeMethod::cmBase64));
  lines = std::move(sealed);
}

}  // namespace qm
