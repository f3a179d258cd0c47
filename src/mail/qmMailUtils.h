#pragma once

#include <string>
#include <string_view>

#include "text/qmDateUtils.h"
#include "text/qmEncoder.h"
#include "text/qmMessageSource.h"
#include "text/qmStringUtils.h"

namespace qm {

class TqmHeaderFieldList;

// Copies the lines from start up to, not including, the first empty line into
// header. Returns the index of that empty line, or of the last line when
// there is none.
int CopyRawHeader(const TqmMessageSource& lines, int start, TqmStrings& header);
// One line "Name: value" per field of header whose name is not in known
// (ignoring case), in header order; the value as the mail header list reads it.
TqmStrings GetExtraFields(const TqmMessageSource& header, const TqmStrings& known);
// Cuts MIME text into lines at CR LF, lone LF or lone CR and appends them; a
// break at the very end adds no empty line.
inline void AppendTextLines(std::string_view text, TqmStrings& lines) {
  AppendLines(text, lrTextLines, lines);
}
// The lines, each followed by CR LF.
std::string JoinTextLines(const TqmStrings& lines);
// Replaces the characters a file name cannot hold by "_", drops one trailing
// blank or dot; never empty.
std::string MakeValidFileName(std::string_view name);
// The name after the last path separator.
std::string ExtractFileNameOnly(std::string_view path);
// The value of a field before its first parameter.
std::string MainValue(const TqmHeaderFieldList& list, std::string_view field);
// A Content-ID value without its angle brackets and surrounding blanks.
std::string StripAngleBrackets(std::string_view value);
// The Content-Transfer-Encoding token of method; empty for uuencode.
std::string TransferEncodingName(TqmEncodeMethod method);
// The method the Content-Transfer-Encoding field of list names; fallback for
// any other value.
TqmEncodeMethod ReadTransferEncoding(const TqmHeaderFieldList& list, TqmEncodeMethod fallback);
// True when text starts with prefix, ignoring case.
bool StartsWithText(std::string_view text, std::string_view prefix);
// The current time, to the second.
TqmDateTime Now();

}  // namespace qm
