/*
 * Builds the per-message result of a DKIM check and renders it as terminal-safe text.
 * SignatureResults makes one entry per signature from the verifier's state. AddDkimResults then
 * fills in each entry's authentication words, the From domain, an optional DMARC result and the
 * Authentication-Results value, and MessageStatus condenses the entries into ok, none or fail. The
 * text helpers drop bidirectional controls, turn controls into blanks, collapse padding and fit a
 * subject into a column budget, marking a cut with "...". KeepHeader keeps a capped copy of the
 * header, UnfoldedFields joins folded lines, and PolicyDetails turns ARC and DMARC results into
 * labelled rows.
 */
#include "core/qmCheckResult.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>

#include "dkim/qmDkimSignature.h"
#include "dkim/qmDkimUtils.h"
#include "text/qmUtf8.h"

namespace qm {

const char* StatusText(TqmDkimCheckStatus status) {
  switch (status) {
    case TqmDkimCheckStatus::csOk:
      return "( DKIM OK ) ";
    case TqmDkimCheckStatus::csNoDkim:
      return "( NO DKIM ) ";
    case TqmDkimCheckStatus::csFail:
      return "( DKIM FAIL ) ";
  }
  return "";
}

const char* StatusWord(TqmDkimCheckStatus status) {
  switch (status) {
    case TqmDkimCheckStatus::csOk:
      return "ok";
    case TqmDkimCheckStatus::csNoDkim:
      return "none";
    case TqmDkimCheckStatus::csFail:
      return "fail";
  }
  return "";
}

const char* OutcomeWord(TqmSignatureOutcome outcome) {
  switch (outcome) {
    case TqmSignatureOutcome::soVerified:
      return "verified";
    case TqmSignatureOutcome::soFailed:
      return "failed";
    case TqmSignatureOutcome::soUnchecked:
      return "unchecked";
  }
  return "";
}

// A message that could not be read shows an excerpt of its error in place of the subject.
std::string TqmMessageResult::LineText(size_t maxColumns) const {
  return LineSubject(Unread ? PrintableExcerpt(Error) : Subject, maxColumns);
}

// Example: "( DKIM OK ) " is 12 columns, so width 80 leaves 80 - 12 - 1 = 67 for the subject,
// capped at cMaxShownColumns. Width 0 uses the cap, and a width too narrow for the status leaves
// the subject empty.
std::string TqmMessageResult::Line(size_t width) const {
  const std::string status = StatusText(Status);
  // The last column stays free: a terminal that wraps on it would push the
  // next line down.
  const size_t room = status.size() + 1 < width ? width - status.size() - 1 : 0;
  return status + LineText(width == 0 ? cMaxShownColumns : std::min(room, cMaxShownColumns));
}

// Entries follow the list's order, because AddWords matches them by position. A signature that is
// neither verified nor failed keeps the entry's default outcome. A failed signature without its
// own error text takes failureText.
std::vector<TqmSignatureResult> SignatureResults(const TqmDkimSignatureList& signatures,
                                                 std::string_view failureText) {
  std::vector<TqmSignatureResult> results;
  for (int i = 0; i < signatures.Count(); ++i) {
    const TqmDkimSignature& signature = signatures.Items(i);
    const TqmDkimSignatureVerifyStatus& status = signature.VerifyStatus();
    TqmSignatureResult& result = results.emplace_back();
    result.Domain = signature.Domain();
    result.Selector = signature.Selector();
    result.Algorithm = signature.SignatureAlgorithm();
    result.Canonicalization = signature.Canonicalization();
    if (status.Status() == TqmDkimSignatureStatus::dvsVerified) {
      result.Outcome = TqmSignatureOutcome::soVerified;
    } else if (status.Status() == TqmDkimSignatureStatus::dvsFailed) {
      result.Outcome = TqmSignatureOutcome::soFailed;
      result.FailureText =
          status.ErrorText().empty() ? std::string(failureText) : status.ErrorText();
    }
  }
  return results;
}

void AddDkimResults(TqmMessageResult& result, const TqmStrings& lines,
                    const TqmDkimSignatureList& signatures, std::string_view authServId,
                    const TqmTxtLookup& dmarcLookup) {
  AddDkimResults(result, TqmMessageSource(lines), signatures, authServId, dmarcLookup);
}

// The status is judged by each entry's AuthResult, not its Outcome, so one pass and one fail give
// csFail.
TqmDkimCheckStatus MessageStatus(const std::vector<TqmSignatureResult>& signatures) {
  if (signatures.empty()) return TqmDkimCheckStatus::csNoDkim;
  const bool allPass = std::ranges::all_of(signatures, [](const TqmSignatureResult& signature) {
    return signature.AuthResult == TqmAuthResult::arPass;
  });
  return allPass ? TqmDkimCheckStatus::csOk : TqmDkimCheckStatus::csFail;
}

namespace {

// The words of each signature into result.Signatures (made by
// SignatureResults from the same signatures), one entry more for each field
// the verifier did not reach.
void AddWords(TqmMessageResult& result, const std::vector<TqmDkimResult>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const TqmDkimResult& word = words[i];
    // A word beyond the entries made from the signature list gets an entry of its own, with no
    // outcome or canonicalization. An entry that has no word keeps its fields unchanged.
    if (i >= result.Signatures.size()) {
      TqmSignatureResult& unread = result.Signatures.emplace_back();
      unread.Domain = word.Domain;
      unread.Selector = word.Selector;
      unread.Algorithm = word.Algorithm;
    }
    TqmSignatureResult& signature = result.Signatures[i];
    signature.AuthResult = word.Result;
    signature.Reason = word.Reason;
    signature.Alignment = word.Alignment;
    signature.UnalignedPass = word.IsUnalignedPass();
    signature.WeakAlgorithm = word.WeakAlgorithm;
  }
}

void AddAuthenticationResults(TqmMessageResult& result, const std::vector<TqmDkimResult>& words,
                              std::string_view authServId) {
  // This uses whatever ARC and DMARC results the result holds at the moment of the call, so those
  // must be filled in first.
  result.AuthenticationResults =
      AuthenticationResultsValue(authServId, words, result.Arc ? &*result.Arc : nullptr,
                                 result.Dmarc ? &*result.Dmarc : nullptr);
}

}  // namespace

void AddDkimResults(TqmMessageResult& result, const TqmMessageSource& source,
                    const TqmDkimSignatureList& signatures, std::string_view authServId,
                    const TqmTxtLookup& dmarcLookup) {
  // DkimResults takes the From domain, so it is set first.
  result.FromDomain = FromDomain(source);
  const std::vector<TqmDkimResult> words = DkimResults(source, signatures, result.FromDomain);
  AddWords(result, words);
  // DMARC is evaluated only when a lookup is supplied, and before the Authentication-Results value
  // so that the value can report it.
  if (dmarcLookup) result.Dmarc = EvaluateDmarc(source, words, dmarcLookup);
  AddAuthenticationResults(result, words, authServId);
}

void AddDkimResults(TqmMessageResult& result, TqmMessageCheck& check,
                    const TqmDkimSignatureList& signatures, std::string_view authServId,
                    bool dmarc) {
  result.FromDomain = FromDomain(check.Header());
  const std::vector<TqmDkimResult> words =
      DkimResults(check.Header(), signatures, result.FromDomain);
  AddWords(result, words);
  if (dmarc) result.Dmarc = EvaluateDmarc(check, words);
  AddAuthenticationResults(result, words, authServId);
}

// Header lines are kept up to the first empty line, each counted with its two CRLF octets. The
// line that would pass cMaxKeptHeader, and every line after it, is dropped, and HeaderCut is set.
// Lines of 70 characters count 72 each. A first line alone over the cap leaves the header empty.
// With no empty line, the whole source is kept up to the cap.
void KeepHeader(TqmMessageResult& result, const TqmMessageSource& source) {
  size_t end = 0;
  size_t size = 0;
  while (end < source.LineCount() && !source.Line(end).empty()) {
    const size_t next = size + source.Line(end).size() + 2;
    if (next > cMaxKeptHeader) {
      result.HeaderCut = true;
      break;
    }
    size = next;
    ++end;
  }
  result.Header = source.Lines(0, end);
}

// "Subject: a\r\n b\r\n" gives the single field "Subject: a b": a line starting with a blank or
// tab is joined to the previous field, keeping its blank and dropping only the CRLF. A
// continuation with no field before it stands alone, an empty line becomes an empty field, and
// text after the last CRLF is the final field.
std::vector<std::string> UnfoldedFields(std::string_view header) {
  std::vector<std::string> fields;
  while (!header.empty()) {
    const size_t lineEnd = header.find("\r\n");
    const std::string_view line = header.substr(0, lineEnd);
    header.remove_prefix(lineEnd == std::string_view::npos ? header.size() : lineEnd + 2);
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (continuation && !fields.empty()) {
      fields.back() += line;
    } else {
      fields.emplace_back(line);
    }
  }
  return fields;
}

// When Status came from MessageStatus, csOk means every signature passed. In that case this is
// true when all of them passed unaligned with the From domain.
bool SignedOnlyByOthers(const TqmMessageResult& result) {
  if (result.Status != TqmDkimCheckStatus::csOk) return false;
  return std::ranges::none_of(result.Signatures, [](const TqmSignatureResult& signature) {
    return signature.AuthResult == TqmAuthResult::arPass && !signature.UnalignedPass;
  });
}

// The text starts from the outcome word when there is no authentication word, and from the
// authentication word otherwise. The reason is added only to a non-pass. An aligned pass names its
// alignment, an unaligned pass is flagged as a look-alike, and a weak algorithm is named last.
std::string SignatureDetail(const TqmSignatureResult& signature) {
  std::string text = signature.AuthResult == TqmAuthResult::arNone
                         ? OutcomeWord(signature.Outcome)
                         : AuthResultWord(signature.AuthResult);
  if (signature.AuthResult != TqmAuthResult::arPass && !signature.Reason.empty())
    text += " (" + signature.Reason + ")";
  if (!signature.FailureText.empty()) text += ": " + signature.FailureText;
  if (signature.AuthResult == TqmAuthResult::arPass) {
    if (signature.UnalignedPass) {
      text += "; NOT aligned with From: a look-alike signer";
    } else {
      text += std::string("; aligned with From (") + AlignmentWord(signature.Alignment) + ")";
    }
  }
  if (signature.WeakAlgorithm) text += "; weak algorithm " + signature.Algorithm;
  return text;
}

// The buffer is zeroed and gethostname gets one byte less, so the name stays terminated even if it
// is cut. A failure or an empty name falls back to "localhost".
std::string DefaultAuthServId() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

namespace {

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The controls that reorder text: embeddings, overrides, isolates and the
// marks. Dropped from all outside text, so none turns our text around.
bool IsBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// At most maxChars characters of text, each control character a blank and
// no bidirectional control; whether text went on.
bool AppendPrintable(std::string_view text, size_t maxChars, std::string& out) {
  // Dropped bidirectional controls still count toward maxChars. PrintableText passes the byte
  // length, which the character count cannot pass, so it never cuts.
  size_t at = 0;
  for (size_t chars = 0; at < text.size() && chars < maxChars; ++chars) {
    const TqmUtf8Char c = DecodeUtf8(text, at);
    at += c.Length;
    if (IsBidiControl(c.CodePoint)) continue;
    AppendUtf8(out, IsControl(c.CodePoint) ? U' ' : c.CodePoint);
  }
  return at < text.size();
}

// Unicode's white space (the controls among it aside), and the fillers and
// the blank Braille pattern that show as blanks too: padding of any of them
// pushes text to the next row.
bool IsBlank(char32_t c) {
  constexpr char32_t cBlanks[] = {0x20,   0xA0,   0x115F, 0x1160, 0x1680, 0x2028, 0x2029,
                                  0x202F, 0x205F, 0x2800, 0x3000, 0x3164, 0xFFA0};
  return (c >= 0x2000 && c <= 0x200A) || std::ranges::find(cBlanks, c) != std::end(cBlanks);
}

// Characters that pad a line out, as a run of them does.
bool IsFiller(char32_t c) {
  // "(" is left out so that LineSubject can treat it as the opening of text after padding. Beyond
  // ASCII, the fillers are dashes, the ellipsis, the middle dot and box drawing characters.
  if (c < 0x80) return c != U'(' && c > 0x20 && std::ispunct(static_cast<int>(c)) != 0;
  return (c >= 0x2010 && c <= 0x2015) || c == 0x2026 || c == 0x00B7 || (c >= 0x2500 && c <= 0x257F);
}

// A run of this many filler characters (blanks among them) is padding.
constexpr size_t cMinFiller = 3;

// The columns a character takes on a terminal: two for the wide scripts and
// emoji, else one (a combining mark counted as one only cuts sooner).
size_t Columns(char32_t c) {
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                    (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                    (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                    (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
                    (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

}  // namespace

// A run of blanks and controls becomes one space, shown only between visible characters. Blanks
// right after a "(" that follows at least cMinFiller filler characters are dropped, so "Offer ....
// (   today)" shows as "Offer .... (today)".
std::string LineSubject(std::string_view subject, size_t maxColumns) {
  // Three columns stay for the "..." of a cut.
  const size_t cutAt = maxColumns > 3 ? maxColumns - 3 : 0;
  std::string shown;
  size_t columns = 0;
  // Where shown was cut, should the rest not fit after all.
  std::optional<size_t> cutSize;
  bool blank = false;
  size_t filler = 0;
  bool afterFillerParen = false;
  for (size_t at = 0; at < subject.size();) {
    const TqmUtf8Char c = DecodeUtf8(subject, at);
    at += c.Length;
    if (IsBidiControl(c.CodePoint)) continue;
    if (IsBlank(c.CodePoint) || IsControl(c.CodePoint)) {
      blank = !shown.empty() && !afterFillerParen;
      ++filler;
      continue;
    }
    const size_t width = (blank ? 1 : 0) + Columns(c.CodePoint);
    // cutSize marks the last point where "..." still fits. Since cutAt is at most maxColumns, it
    // is set no later than the overflow test below, and it is used only if the text then
    // overflows. With maxColumns 10, "abcdefghijkl" becomes "abcdefg..." while "abcdefghij" fits
    // whole.
    if (!cutSize && columns + width > cutAt) cutSize = shown.size();
    if (columns + width > maxColumns) {
      shown.resize(*cutSize);
      return shown + (maxColumns >= 3 ? "..." : "");
    }
    columns += width;
    if (blank) shown += ' ';
    blank = false;
    AppendUtf8(shown, c.CodePoint);
    // The flag lasts only until the next visible character, so only the blanks directly after such
    // a "(" are dropped.
    afterFillerParen = c.CodePoint == U'(' && filler >= cMinFiller;
    filler = IsFiller(c.CodePoint) ? filler + 1 : 0;
  }
  return shown;
}

std::string PrintableText(std::string_view text) {
  std::string shown;
  AppendPrintable(text, text.size(), shown);
  return shown;
}

std::string PrintableExcerpt(std::string_view text, size_t maxChars) {
  std::string shown;
  if (AppendPrintable(text, maxChars, shown)) shown += "...";
  return shown;
}

std::vector<TqmDetailRow> PolicyDetails(const TqmMessageResult& result) {
  std::vector<TqmDetailRow> rows;
  // A message without ARC fields gets no ARC row: most mail has none.
  if (result.Arc && result.Arc->Result != TqmAuthResult::arNone) {
    const TqmArcResult& arc = *result.Arc;
    std::string text = std::string("arc: ") + AuthResultWord(arc.Result);
    // OldestPass 2 reads "(changed after hop 1)". A result that is not a pass shows its reason
    // instead.
    if (arc.Result == TqmAuthResult::arPass && arc.OldestPass > 0) {
      text += " (changed after hop " + std::to_string(arc.OldestPass - 1) + ")";
    }
    if (arc.Result != TqmAuthResult::arPass) text += " (" + arc.Reason + ")";
    rows.push_back({"ARC", text});
    for (const TqmArcHop& hop : arc.Chain) {
      // Each hop gets an indented row under the ARC row, showing what it recorded for DKIM, or
      // "(nothing)".
      rows.push_back({"  hop " + std::to_string(hop.Instance) + ": " + hop.Domain,
                      "the hop said dkim=" + (hop.SaidDkim.empty() ? "(nothing)" : hop.SaidDkim)});
    }
  }
  if (result.Dmarc) {
    const TqmDmarcResult& dmarc = *result.Dmarc;
    std::string text = std::string("dmarc: ") + AuthResultWord(dmarc.Result);
    // The policy appears only when one is known, and the reason always follows.
    if (!dmarc.Policy.empty()) text += " (p=" + dmarc.Policy + ")";
    text += ": " + dmarc.Reason;
    rows.push_back({"DMARC " + dmarc.Domain, text});
  }
  return rows;
}

}  // namespace qm
