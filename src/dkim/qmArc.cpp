#include "dkim/qmArc.h"

#include <array>
#include <chrono>
#include <exception>
#include <optional>

#include "dkim/qmDkim.h"
#include "dkim/qmDkimCanonicalizer.h"
#include "text/qmEncoder.h"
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

TqmByteArray DecodeSignatureTag(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  try {
    return TqmEncoder::DecodeBytes(compact, TqmEncodeMethod::cmBase64);
  } catch (const EqmEncoderError&) {
    RaiseDkimError(kDkimFormatError);
  }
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
  if (!complete || HasDuplicateTags(value)) RaiseDkimError(kDkimFormatError);
}

TqmArcResult Failed(TqmArcResult result, int instance, std::string reason) {
  result.Result = TqmAuthResult::arFail;
  result.FailedInstance = instance;
  result.Reason = std::move(reason);
  return result;
}

}  // namespace

TqmArcResult TqmArcVerifier::Validate(const TqmMessageSource& source) {
  TqmArcResult result;
  TqmDkimHeaderFieldList list;
  list.Parse(0, source);

  // Step 1: the sets, by instance.
  std::array<TqmArcSet, kArcMaxInstances + 1> sets;
  int newest = 0;
  bool any = false;
  for (int i = 0; i < static_cast<int>(list.FieldList().size()); ++i) {
    const auto kind = ArcFieldOf(TrimView(list.GetFieldName(i)));
    if (!kind) continue;
    any = true;
    const std::string value = list.GetFieldValue(i);
    const int instance =
        *kind == TqmArcField::afResults ? InstanceOf(value) : TagInstance(list, value);
    if (instance < 1) return Failed(result, 0, "an ARC field without a valid instance (i=)");
    if (instance > kArcMaxInstances) {
      return Failed(result, 0, "more than " + std::to_string(kArcMaxInstances) + " ARC sets");
    }
    TqmArcSet& set = sets[instance];
    int& slot = *kind == TqmArcField::afResults     ? set.results
                : *kind == TqmArcField::afSignature ? set.signature
                                                    : set.seal;
    if (slot >= 0) {
      return Failed(result, instance,
                    "instance " + std::to_string(instance) + " has two fields of one kind");
    }
    slot = i;
    newest = std::max(newest, instance);
  }
  if (!any) {
    result.Reason = "no ARC sets";
    return result;
  }

  // The hops as recorded, and the chain's shape (steps 2 and 3).
  std::vector<std::string> validations(newest + 1);
  for (int i = 1; i <= newest; ++i) {
    const TqmArcSet& set = sets[i];
    if (set.results < 0 || set.signature < 0 || set.seal < 0) {
      return Failed(result, i, "ARC set " + std::to_string(i) + " is missing or incomplete");
    }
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

  // Each lookup of this message waits no longer than the verifier allows
  // for one message; body hashes are the message's own.
  dkim_.bodyHashes_.clear();
  dkim_.lookupDeadline_ = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::max(dkim_.keyLookupTimeLimit_, 0));
  const auto verifySignature = [&](int instance) {
    TqmDkimSignature signature;
    FillSignature(signature, list, list.GetFieldValue(sets[instance].signature), false);
    dkim_.VerifyBodyHash(signature, source);
    dkim_.VerifyHeaderSignature(signature, source, list, sets[instance].signature);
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
  const auto relaxed = dkim_.Config().CreateCanonicalizer("relaxed");
  for (int i = newest; i >= 1; --i) {
    try {
      std::string data;
      for (int j = 1; j <= i; ++j) {
        data += relaxed->CanonicalizeField(list, sets[j].results);
        data += relaxed->CanonicalizeField(list, sets[j].signature);
        if (j < i) data += relaxed->CanonicalizeField(list, sets[j].seal);
      }
      TqmStrings sealLines;
      list.GetFieldLines(sets[i].seal, sealLines);
      data += CanonicalizeSignatureField(*relaxed, std::move(sealLines));
      TqmDkimSignature seal;
      FillSignature(seal, list, list.GetFieldValue(sets[i].seal), true);
      dkim_.VerifyWithKeys(seal, [&](const TqmByteArray& keyInfo) {
        std::unique_ptr<TqmSignature> owned;
        TqmSignature& verifier = dkim_.PrepareVerifier(seal, keyInfo, owned);
        verifier.Update(data);
        verifier.Verify(DecodeSignatureTag(seal.Signature()));
      });
    } catch (const std::exception& error) {
      return Failed(result, i, "ARC-Seal " + std::to_string(i) + ": " + error.what());
    }
  }
  result.Result = TqmAuthResult::arPass;
  result.Reason =
      std::to_string(newest) + (newest == 1 ? " hop" : " hops") + ", every seal verified";
  return result;
}

}  // namespace qm
