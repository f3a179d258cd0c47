#pragma once

// The JSON forms of check results, shared by "dkimcheck check --json",
// "dkimcheck verify --json" and the window's saved results.

#include <string>
#include <string_view>
#include <vector>

#include "core/qmCheckResult.h"

namespace qm {

// text as a JSON string, quotes and control characters escaped.
void AppendJsonString(std::string& out, std::string_view text);

// ,"fromDomain":...,"authenticationResults":...,"signatures":[...] for the
// message; each signature with its domain, selector, algorithm,
// canonicalization, result, error, and its RFC 8601 word ("dkim"), reason,
// alignment, unalignedPass and weakAlgorithm.
void AppendDkimJson(std::string& out, const TqmMessageResult& result);

// The message as one JSON object on one line, as "check --json", "verify
// --json" and the window's saved results have it. A message of a mailbox:
// number, uid and folder (IMAP), size, subject, from, status, statusText,
// error (when there is one); a message of a file (Origin set): file, number
// and fromLineDate (mbox) or maildirFlags (Maildir), verdict, subject, from,
// status. Then the DKIM members of AppendDkimJson.
std::string MessageJson(const TqmMessageResult& result);
// The messages as "check --json" prints them: one object a line.
std::string ResultsJsonLines(const std::vector<TqmMessageResult>& results);

}  // namespace qm
