#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

using TqmByteArray = std::vector<uint8_t>;
// A line list: lines without their terminators.
using TqmStrings = std::vector<std::string>;

// ASCII-only case mapping: header names, tags and charset names are ASCII.
char AsciiLower(char c) noexcept;
std::string LowerCase(std::string_view text);
std::string UpperCase(std::string_view text);
bool SameText(std::string_view a, std::string_view b) noexcept;

// Trimming drops characters of code 32 or below, as mail header rules do.
std::string_view TrimView(std::string_view text) noexcept;
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

}  // namespace qm
