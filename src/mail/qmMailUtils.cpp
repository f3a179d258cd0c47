/*
 * Helpers shared by message reading and writing: cutting a raw header off a line source, listing
 * the header fields a body does not handle itself, joining lines with CR LF, cleaning file names
 * and paths, and mapping between transfer-encoding names and methods. Field values come from a
 * mail header list parsed here or passed in.
 */
#include "mail/qmMailUtils.h"

#include "text/qmEncoder.h"
#include "text/qmMailHeader.h"
#include "text/qmStringUtils.h"

namespace qm {

// Example: lines "A", "B", "", "x" from start 0 give header A, B and return 2. Without an empty
// line the last index is returned, and an empty source gives -1.
int CopyRawHeader(const TqmMessageSource& lines, int start, TqmStrings& header) {
  header.clear();
  const int count = static_cast<int>(lines.size());
  int i = start;
  for (; i < count && !lines[i].empty(); ++i) header.emplace_back(lines[i]);
  return i < count ? i : count - 1;
}

TqmStrings GetExtraFields(const TqmMessageSource& header, const TqmStrings& known) {
  TqmStrings result;
  // No charset, zero line length and no header encoding, so values come back as the list reads
  // them raw.
  TqmMailHeaderFieldList list({}, 0, TqmEncodeMethod::cmNone);
  list.Parse(0, header);
  const int count = static_cast<int>(list.FieldList().size());
  for (int i = 0; i < count; ++i) {
    const std::string name = list.GetFieldName(i);
    if (IndexOfText(name, known) >= 0) continue;
    result.push_back(name + ": " + list.GetFieldValue(i));
  }
  return result;
}

std::string JoinTextLines(const TqmStrings& lines) {
  // The size is reserved first, two bytes per line for CR LF, so the appends do not reallocate.
  size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 2;
  std::string text;
  text.reserve(size);
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

// Example: "a:b." becomes "a_b"; ".", and an empty name, both become "_".
std::string MakeValidFileName(std::string_view name) {
  std::string result(name);
  for (char& c : result) {
    if (c == '\0' || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
  }
  // Only one trailing blank or dot goes: "a.." keeps "a.".
  if (!result.empty() && (result.back() == ' ' || result.back() == '.')) result.pop_back();
  if (result.empty()) result = "_";
  return result;
}

std::string ExtractFileNameOnly(std::string_view path) {
  const size_t separator = path.find_last_of("/\\");
  return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

std::string TransferEncodingName(TqmEncodeMethod method) {
  switch (method) {
    case TqmEncodeMethod::cmNone:
      return "7bit";
    case TqmEncodeMethod::cmQuotedPrintable:
      return "quoted-printable";
    case TqmEncodeMethod::cmBase64:
      return "base64";
    case TqmEncodeMethod::cm8Bit:
      return "8bit";
    // Uuencode and any other method have no token here.
    default:
      return {};
  }
}

std::string MainValue(const TqmHeaderFieldList& list, std::string_view field) {
  return list.GetFieldValueItem(list.GetFieldValue(field), "");
}

std::string StripAngleBrackets(std::string_view value) {
  return ExtractQuotedString(Trim(value), '<', '>');
}

TqmEncodeMethod ReadTransferEncoding(const TqmHeaderFieldList& list, TqmEncodeMethod fallback) {
  const std::string value = LowerCase(list.GetFieldValue("Content-Transfer-Encoding"));
  // "7bit", "8bit", an unknown value or no field at all give fallback.
  if (value == "quoted-printable") return TqmEncodeMethod::cmQuotedPrintable;
  if (value == "base64") return TqmEncodeMethod::cmBase64;
  return fallback;
}

bool StartsWithText(std::string_view text, std::string_view prefix) {
  // The size test comes first, so substr never asks for more than text holds.
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

TqmDateTime Now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace qm
