#pragma once

// Byte arrays: hex, comparison, big-endian fields.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/qmError.h"

namespace qm {

using TqmByteArray = std::vector<uint8_t>;

// A read past the end of a buffer (a field cut short in a datagram).
class EqmRangeError : public EqmError {
 public:
  using EqmError::EqmError;
};

// The hex digits escapes and dumps write: upper case.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";
// Value of a hex digit of either case; -1 for any other character.
constexpr int HexDigitValue(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Upper-case two-digit hex per byte, separator between bytes.
std::string BytesToHex(std::span<const uint8_t> bytes, std::string_view separator = {});
std::string MemToHex(const void* data, size_t count);
TqmByteArray ReverseBytes(std::span<const uint8_t> bytes);
// Drops leading zero bytes; an array of zeros only is returned whole.
TqmByteArray TrimLeadingZeros(std::span<const uint8_t> bytes);
bool BytesEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

// Big-endian fields, as DNS and SOCKS write them. Put* grow the buffer when
// needed; Get* raise EqmRangeError when the field runs past the end. Both
// advance index past the field.
void PutWord(uint16_t value, TqmByteArray& buffer, size_t& index);
void PutDWord(uint32_t value, TqmByteArray& buffer, size_t& index);
uint16_t GetWord(std::span<const uint8_t> buffer, size_t& index);
uint32_t GetDWord(std::span<const uint8_t> buffer, size_t& index);
constexpr uint16_t MakeWord(uint8_t high, uint8_t low) noexcept {
  return static_cast<uint16_t>((high << 8) | low);
}

}  // namespace qm
