#pragma once

// The results of a mailbox run as CSV (RFC 4180), for a spreadsheet: one row
// per signature, one for a message without any.

#include <string>
#include <vector>

#include "core/qmCheckResult.h"

namespace qm {

// The header row "number,status,subject,from,domain,selector,result,reason"
// and the rows of results, each ended by CR LF. status is the status word,
// result the signature's word in Authentication-Results terms and reason its
// reason, or the message's error for a message without signatures.
std::string ResultsCsv(const std::vector<TqmMessageResult>& results);

// One CSV field: printable, quoted when it holds a comma, a quote or a
// blank at either end; a field that a spreadsheet would take for a formula
// (= + - @ first) gets a leading apostrophe.
std::string CsvField(std::string_view text);

}  // namespace qm
