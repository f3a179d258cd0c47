/*
 * ASCII-only case mapping, case-insensitive comparison and trimming. Bytes above 0x7F pass through
 * unchanged, so UTF-8 text keeps its other characters.
 */
#include "text/qmUtils.h"

#include <algorithm>

namespace qm {

namespace {
bool IsTrimmed(char c) noexcept { return static_cast<unsigned char>(c) <= 32; }
}  // namespace

// Only A..Z change, so case folding never alters a byte of a multi-byte UTF-8 sequence.
char AsciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string LowerCase(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), AsciiLower);
  return result;
}

std::string UpperCase(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  return result;
}

bool SameText(std::string_view a, std::string_view b) noexcept {
  // The lengths must match in bytes before comparing, so std::equal never reads past the end of b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string_view TrimView(std::string_view text) noexcept {
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

std::string Trim(std::string_view text) { return std::string(TrimView(text)); }

std::string TrimLeft(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  return std::string(text);
}

std::string TrimRight(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace qm
