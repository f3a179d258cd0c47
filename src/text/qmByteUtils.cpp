/*
 * Helpers over raw byte arrays: hex text, reversal, trimming and comparison, and big-endian 16-
 * and 32-bit fields at a running index. The Put and Get functions each move the caller's index
 * past the field they handle, so successive calls walk a datagram field by field.
 */
#include "text/qmByteUtils.h"

#include <algorithm>

#include "text/qmByteReader.h"

namespace qm {

std::string BytesToHex(std::span<const uint8_t> bytes, std::string_view separator) {
  std::string hex;
  // Reserves two digits plus a separator per byte, which is one separator more than needed; {0xAB,
  // 0x01} with ":" gives "AB:01".
  hex.reserve(bytes.size() * (2 + separator.size()));
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) hex += separator;
    hex += kHexDigits[bytes[i] >> 4];
    hex += kHexDigits[bytes[i] & 0x0F];
  }
  return hex;
}

std::string MemToHex(const void* data, size_t count) {
  return BytesToHex(std::span<const uint8_t>(static_cast<const uint8_t*>(data), count));
}

TqmByteArray ReverseBytes(std::span<const uint8_t> bytes) {
  return TqmByteArray(bytes.rbegin(), bytes.rend());
}

TqmByteArray TrimLeadingZeros(std::span<const uint8_t> bytes) {
  const auto first = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
  // Input that is all zeros, or empty, comes back unchanged rather than as an empty array.
  if (first == bytes.end()) return TqmByteArray(bytes.begin(), bytes.end());
  return TqmByteArray(first, bytes.end());
}

bool BytesEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  // The four-iterator form compares lengths too, so spans of different sizes are unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

namespace {

// The big-endian helpers at an index, over the one byte layout.
void PutBigEndianAt(uint64_t value, size_t width, TqmByteArray& buffer, size_t& index) {
  // An index past the end leaves a gap, and resize fills it with zero bytes before the field is
  // written.
  if (buffer.size() < index + width) buffer.resize(index + width);
  StoreUInt(value, TqmByteOrder::boBigEndian, std::span(buffer).subspan(index, width));
  index += width;
}

uint64_t GetBigEndianAt(size_t width, std::span<const uint8_t> buffer, size_t& index) {
  TqmByteReader reader(buffer);
  reader.Seek(index);
  const uint64_t value = reader.ReadUInt(width, TqmByteOrder::boBigEndian);
  // The index is taken from the reader only after ReadUInt returns, so a read that throws leaves
  // it where it was.
  index = reader.Position();
  return value;
}

}  // namespace

void PutWord(uint16_t value, TqmByteArray& buffer, size_t& index) {
  PutBigEndianAt(value, 2, buffer, index);
}

void PutDWord(uint32_t value, TqmByteArray& buffer, size_t& index) {
  PutBigEndianAt(value, 4, buffer, index);
}

uint16_t GetWord(std::span<const uint8_t> buffer, size_t& index) {
  return static_cast<uint16_t>(GetBigEndianAt(2, buffer, index));
}

uint32_t GetDWord(std::span<const uint8_t> buffer, size_t& index) {
  return static_cast<uint32_t>(GetBigEndianAt(4, buffer, index));
}

}  // namespace qm
