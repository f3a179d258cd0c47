#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "text/qmError.h"
#include "text/qmHeaderFieldList.h"
#include "text/qmStringUtils.h"

namespace qm {

// Failures of DKIM signatures, key records and the verifier.
class EqmDkimError : public EqmError {
 public:
  using EqmError::EqmError;
};

inline constexpr int kDkimFormatError = -10;
inline constexpr int kDkimParameterError = -11;
inline constexpr int kDkimInvalidAlgorithm = -12;
inline constexpr int kDkimBodyHashDiffers = -13;
inline constexpr int kDkimUnknownVersion = -14;
inline constexpr int kDkimKeyRequired = -15;
inline constexpr int kDkimUnsupportedAlgorithm = -16;
// A key record lookup that failed (time-out, unreachable server, SERVFAIL,
// REFUSED); its text names the DNS failure.
inline constexpr int kDkimKeyLookupFailed = -17;
inline constexpr int kDkimKeyRevoked = -18;
inline constexpr int kDkimInvalidKey = -19;
inline constexpr int kDkimSignatureExpired = -20;
// More DKIM-Signature fields than the verifier examines in one message.
inline constexpr int kDkimTooManySignatures = -21;

inline constexpr const char* kDkimFormatErrorText =
    "The format of the DKIM-Signature header field is ivalid";
inline constexpr const char* kDkimParameterErrorText = "There are errors in signature parameters";
inline constexpr const char* kDkimInvalidAlgorithmText = "The SignatureAlgorithm is invalid";
inline constexpr const char* kDkimBodyHashDiffersText = "Body hash values differ";
inline constexpr const char* kDkimUnknownVersionText =
    "The version of the DKIM-Signature is unknown";
inline constexpr const char* kDkimKeyRequiredText = "The key is required to complete the operation";
inline constexpr const char* kDkimUnsupportedAlgorithmText =
    "The signature names an unsupported algorithm or canonicalization";
inline constexpr const char* kDkimKeyRevokedText = "The key is revoked";
inline constexpr const char* kDkimInvalidKeyText =
    "The publik key is invalid or has wrong parameters";
inline constexpr const char* kDkimSignatureExpiredText = "The DKIM-Signature has expired";

[[noreturn]] void RaiseDkimError(int code);

// The pieces with separator between them (h= names, z= fields, key h=).
std::string JoinStrings(const TqmStrings& pieces, char separator);

// Signing and expiry times: whole seconds since 1970-01-01 UTC; the epoch
// itself stands for "absent".
using TqmDkimTime = std::chrono::sys_seconds;

// The t= and x= rule: at most the first 12 characters as a number of seconds
// since the epoch; anything that is not a number reads as absent.
TqmDkimTime ParseDkimTime(std::string_view text);
// Seconds since the epoch, as written into t= and x=.
int64_t DkimTimeValue(TqmDkimTime time);

// True when text follows RFC 6376, 3.2, which DKIM-Signature and both ARC
// signatures share:
//   tag-list  = tag-spec *( ";" tag-spec ) [ ";" ]
//   tag-spec  = [FWS] tag-name [FWS] "=" [FWS] tag-value [FWS]
//   tag-name  = ALPHA *ALNUMPUNC        ; ALNUMPUNC = ALPHA / DIGIT / "_"
// An empty piece between two ";" (or before the first) and a name such as
// "_" or "1a" break the list; a ";" at the end does not.
bool IsTagList(std::string_view text);

// True when a tag name occurs twice in a tag list, which makes the whole
// list invalid.
bool HasDuplicateTags(std::string_view tagList);

// True when a tag list that holds tags also holds a piece that is neither
// blank nor "name=value" (a bare word, or the rest of a value cut by a ";"),
// which makes the whole list invalid. A text without any tag is no tag list.
bool HasStrayTagText(std::string_view tagList);

// DKIM-quoted-printable (RFC 6376, 2.11) as used by the i=, z= and n= tags.
class TqmDkimQuotedPrintableEncoder {
 public:
  static std::string Encode(std::string_view text);
  // A broken escape ("=" not followed by two upper-case hex digits) is kept
  // as it stands; one cut short by the end of the text is dropped.
  static std::string Decode(std::string_view text);
};

// The header list the DKIM code reads with: items are separated by ";" only,
// tag values are never quoted (an apostrophe in i= or z= is plain text and
// must not hide the tags after it), and a field value unfolds by trimming
// every line and joining them with nothing in between, so folded b=, bh= and
// h= values arrive whole.
class TqmDkimHeaderFieldList : public TqmHeaderFieldList {
 public:
  std::string_view GetQuoteChars() const override;
  std::string_view GetItemDelimiters() const override;
  std::string GetRawFieldValue(int fieldIndex) const override;
  // Tag names match with their letter case: "B=" is an unknown tag, not b=.
  TqmFieldItem LocateFieldItem(std::string_view text, std::string_view itemName) const override;
  // Keeps the tag's name and "=" as written ("b =" stays "b ="); the value
  // goes with the white space around it.
  std::string ClearItemText(std::string_view text, std::string_view itemName) const override;

  // Fields of that name from the bottom of the header upward: the first call
  // gives the bottom-most, each further call the next one above, then -1.
  // Names match without regard to case; the indexed name is not trimmed.
  int GetNextFieldIndex(std::string_view name);
  void ResetFieldIndexes();

  using TqmHeaderFieldList::Parse;

 protected:
  int IndexFields(int startIndex) override;

 private:
  static constexpr int kUnused = -2;
  // The field indexes ordered by name, then position, built on the first
  // GetNextFieldIndex after a parse: a scan of the whole header for every
  // name asked made a long h= list over a long header quadratic.
  std::vector<int> sortedFields_;
  // At the first position of each name's run: the field last given for that
  // name, or kUnused.
  std::vector<int> usedFields_;
  bool fieldsIndexed_ = false;
};

class TqmDkimCanonicalizer;

// A signature's own field (DKIM-Signature, ARC-Message-Signature, ARC-Seal)
// with b= emptied, canonicalized and, as RFC 6376 3.7 says, without its
// final CR LF, whatever tag comes last.
std::string CanonicalizeSignatureField(const TqmDkimCanonicalizer& canonicalizer,
                                       TqmStrings fieldLines);

}  // namespace qm
