/*
 * Helpers for the crypto tests: Hex gives lower-case text to compare with published digests, Unhex
 * reads hex pairs into bytes, and Bytes copies the octets of a text.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/qmUtils.h"

namespace qm::test {

inline std::string Hex(std::span<const uint8_t> bytes) { return LowerCase(BytesToHex(bytes)); }

inline TqmByteArray Unhex(std::string_view hex) {
  TqmByteArray bytes;
  // Reads two digits at a time. An odd digit left at the end is skipped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

inline TqmByteArray Bytes(std::string_view text) { return TqmByteArray(text.begin(), text.end()); }

}  // namespace qm::test
