/*
 * Turns check results into CSV text. ResultsCsv writes the header row, then one row per signature
 * of each message, repeating the message's own columns, or a single row holding the message's
 * error when it has no signature. Every field goes through CsvField, which makes the text
 * printable, defuses a leading formula character and quotes only when it must.
 */
#include "core/qmResultCsv.h"

namespace qm {

namespace {

// A signature that was never given Authentication-Results words (arNone) falls back to its
// verifier outcome word.
std::string ResultWord(const TqmSignatureResult& signature) {
  return signature.AuthResult == TqmAuthResult::arNone ? OutcomeWord(signature.Outcome)
                                                       : AuthResultWord(signature.AuthResult);
}

void AppendRow(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += CsvField(fields[i]);
  }
  out += "\r\n";
}

}  // namespace

std::string CsvField(std::string_view text) {
  // A subject or an address is the sender's text: a spreadsheet must show
  // it, not run it as a formula or break the row at a line end of its own.
  std::string field = PrintableText(text);
  // Example: "=SUM(A1)" becomes "'=SUM(A1)", and "-5" becomes "'-5".
  if (!field.empty() && std::string_view("=+-@").find(field[0]) != std::string_view::npos)
    field.insert(0, 1, '\'');
  // PrintableText has already turned line ends into blanks, so only commas, quotes and blanks at
  // either end need quoting.
  const bool quoted = field.find_first_of(",\"") != std::string::npos ||
                      (!field.empty() && (field.front() == ' ' || field.back() == ' '));
  if (!quoted) return field;
  std::string out = "\"";
  for (const char c : field) {
    // An embedded quote is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string ResultsCsv(const std::vector<TqmMessageResult>& results) {
  std::string out;
  AppendRow(out, {"number", "status", "subject", "from", "domain", "selector", "result", "reason"});
  for (const TqmMessageResult& result : results) {
    const std::vector<std::string> message = {
        std::to_string(result.Number), StatusWord(result.Status), result.Subject, result.From};
    // Without this row, a message that could not be read would not appear in the file at all.
    if (result.Signatures.empty()) {
      std::vector<std::string> row = message;
      row.insert(row.end(), {"", "", "", result.Error});
      AppendRow(out, row);
    }
    for (const TqmSignatureResult& signature : result.Signatures) {
      std::vector<std::string> row = message;
      row.insert(row.end(),
                 {signature.Domain, signature.Selector, ResultWord(signature), signature.Reason});
      AppendRow(out, row);
    }
  }
  return out;
}

}  // namespace qm
