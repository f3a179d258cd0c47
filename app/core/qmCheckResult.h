#pragma once

// What a mailbox check reports for each message: the status line of the
// window and the details behind it, shared by the window and the command line.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dkim/qmArc.h"
#include "dkim/qmDkimResult.h"
#include "dkim/qmDmarc.h"
#include "dkim/qmMessageCheck.h"
#include "mailstore/qmMailStore.h"
#include "text/qmUtils.h"

namespace qm {

class TqmDkimSignatureList;

enum class TqmDkimCheckStatus { csOk, csNoDkim, csFail };

// "( DKIM OK ) ", "( NO DKIM ) " or "( DKIM FAIL ) ", each with its blank.
const char* StatusText(TqmDkimCheckStatus status);
// "ok", "none" or "fail", for machine-readable output.
const char* StatusWord(TqmDkimCheckStatus status);

enum class TqmSignatureOutcome { soVerified, soFailed, soUnchecked };
// "verified", "failed" or "unchecked".
const char* OutcomeWord(TqmSignatureOutcome outcome);

struct TqmSignatureResult {
  std::string Domain;
  std::string Selector;
  std::string Algorithm;
  std::string Canonicalization;
  TqmSignatureOutcome Outcome = TqmSignatureOutcome::soUnchecked;
  std::string FailureText;
  // The same outcome in Authentication-Results words (RFC 8601) with a
  // short reason; a signature the verify mode did not reach is neutral.
  TqmAuthResult AuthResult = TqmAuthResult::arNone;
  std::string Reason;
  // For a pass: how d= relates to the From domain. A pass that does not
  // align is the classic look-alike signer.
  TqmDkimAlignment Alignment = TqmDkimAlignment::dalNone;
  bool UnalignedPass = false;
  // rsa-sha1: verified, but too weak to trust (RFC 8301).
  bool WeakAlgorithm = false;
};

// The most columns a subject takes in a line: the rest of a subject of
// megabytes is in the JSON, not on the screen.
inline constexpr size_t cMaxShownColumns = 200;

// Where a message read from disk came from: its file, and its number and
// "From " line date in an mbox, or its flags in a Maildir.
struct TqmMessageResult {
  int Number = 0;
  // Of an IMAP message: its UID and folder; 0 and empty over POP3.
  uint32_t Uid = 0;
  std::string Folder;
  int64_t Size = 0;
  std::string Subject;
  std::string From;
  TqmDkimCheckStatus Status = TqmDkimCheckStatus::csNoDkim;
  std::vector<TqmSignatureResult> Signatures;
  // The domain of the From address, lower-case; empty when there is none.
  std::string FromDomain;
  // An Authentication-Results field value for the message's signatures.
  std::string AuthenticationResults;
  // The message's ARC chain, when asked (set before AddDkimResults, which
  // puts it into the Authentication-Results value).
  std::optional<TqmArcResult> Arc;
  // What the From domain's DMARC record makes of the signatures, when asked.
  std::optional<TqmDmarcResult> Dmarc;
  // Why the message could not be read or checked whole (the server would
  // not send it, a limit, its MIME structure, a lookup); empty when it was.
  std::string Error;
  // The message was never read (the server refused it or left it out):
  // nobody looked for a signature, so it is a failure, and its line shows
  // Error in place of the subject.
  bool Unread = false;
  // The header as received (CR LF after each line), for the window's header
  // view; cut after whole lines at cMaxKeptHeader octets, HeaderCut then set.
  std::string Header;
  bool HeaderCut = false;
  // Of a message read from a file: where it came from and the verdict it
  // counts as, which the JSON shows in place of the mailbox's number.
  std::optional<TqmMessageOrigin> Origin;
  std::string Verdict;

  // What the list line shows after the status text, within maxColumns: the
  // subject as LineSubject shows it, or of an unread message the reason it
  // was not.
  std::string LineText(size_t maxColumns = cMaxShownColumns) const;
  // The list line: the status text followed directly by LineText. With
  // width (a terminal's, in columns) the line ends before the last column,
  // so that it never wraps into a row of its own.
  std::string Line(size_t width = 0) const;
};

// One entry per signature the verifier examined, in header order.
// failureText (the error that ended the verification) stands in for a failed
// signature without a text of its own.
std::vector<TqmSignatureResult> SignatureResults(const TqmDkimSignatureList& signatures,
                                                 std::string_view failureText);

// Adds the result words, alignment and weak flags to result.Signatures (made
// by SignatureResults from the same signatures), one neutral entry for each
// DKIM-Signature field of lines the verifier did not reach, the From domain
// and the Authentication-Results value under authServId. With dmarcLookup
// (the verifier's TXT lookup) the DMARC result is added too.
void AddDkimResults(TqmMessageResult& result, const TqmMessageSource& source,
                    const TqmDkimSignatureList& signatures, std::string_view authServId,
                    const TqmTxtLookup& dmarcLookup = {});
void AddDkimResults(TqmMessageResult& result, const TqmStrings& lines,
                    const TqmDkimSignatureList& signatures, std::string_view authServId,
                    const TqmTxtLookup& dmarcLookup = {});
// The same for the message under check: its header as parsed once, and
// with dmarc the policy lookups within the deadline of its other lookups.
void AddDkimResults(TqmMessageResult& result, TqmMessageCheck& check,
                    const TqmDkimSignatureList& signatures, std::string_view authServId,
                    bool dmarc);

// The status line of a message from the result words of its signatures
// (after AddDkimResults): none without any, OK when every one passed, FAIL
// otherwise. A signature left unexamined (the verifier stopped at a failure,
// the message could not be retrieved whole) is no pass.
TqmDkimCheckStatus MessageStatus(const std::vector<TqmSignatureResult>& signatures);

// The most octets of a message's header a result keeps: enough for any
// ordinary header, and a header of millions of fields costs no more.
inline constexpr size_t cMaxKeptHeader = 64 * 1024;

// Copies the header lines of source (up to the empty line) into
// result.Header, within cMaxKeptHeader.
void KeepHeader(TqmMessageResult& result, const TqmMessageSource& source);

// The fields of a header in wire form, one string each, folded lines
// unfolded (the line break before the continuation removed, its white space
// kept). A continuation line before any field stands alone.
std::vector<std::string> UnfoldedFields(std::string_view header);

// A message that verified, but none of whose passing signatures aligns with
// its From domain: a signer other than the author vouches for it.
bool SignedOnlyByOthers(const TqmMessageResult& result);

// One line on a signature for the detail view: its result word and reason,
// the error text, the alignment of a pass with From, and a weak algorithm.
std::string SignatureDetail(const TqmSignatureResult& signature);

// Rows under the signatures for the message's ARC chain (when it has one)
// and DMARC result, when the run evaluated them: the first column's label
// and the text.
struct TqmDetailRow {
  std::string Label;
  std::string Text;
};
std::vector<TqmDetailRow> PolicyDetails(const TqmMessageResult& result);

// The authserv-id of our Authentication-Results values: this host's name.
std::string DefaultAuthServId();

// A sender's text or a file name as printed: invalid UTF-8 as U+FFFD,
// control characters (C0, DEL and C1, which holds the terminal's escape
// introducer) as blanks, and the bidirectional controls dropped, so that
// nothing makes up lines or columns of ours, turns them around or drives the
// terminal. Every text from outside is printed through this one rule.
std::string PrintableText(std::string_view text);

// A subject as a status line shows it: printable, each run of white space
// one blank (none at either end), and without the bidirectional controls
// that reorder text (embeddings, overrides, isolates and the marks), so a
// subject can neither wrap into a row of its own nor turn our text around.
// A "(" after a run of filler (blanks, dashes, dots) loses the blank after
// it: padding followed by "( DKIM OK )" would read as a row of ours. Cut to
// maxColumns (a wide character takes two), "..." marking the cut.
std::string LineSubject(std::string_view subject, size_t maxColumns = cMaxShownColumns);

// The most characters of outside text (an error, a server's reply line) that
// one printed line shows.
inline constexpr size_t cMaxPrintedChars = 500;

// PrintableText cut to at most maxChars characters, "..." marking the cut: a
// server that sends megabytes before its error gets one readable line.
std::string PrintableExcerpt(std::string_view text, size_t maxChars = cMaxPrintedChars);

}  // namespace qm
