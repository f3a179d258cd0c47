#include "text/qmByteUtils.h"

#include <algorithm>

namespace qm {

std::string BytesToHex(std::span<const uint8_t> bytes, std::string_view separator) {
  std::string hex;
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
  if (first == bytes.end()) return TqmByteArray(bytes.begin(), bytes.end());
  return TqmByteArray(first, bytes.end());
}

bool BytesEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

namespace {
template <typename T>
void PutBigEndian(T value, TqmByteArray& buffer, size_t& index) {
  if (buffer.size() < index + sizeof(T)) buffer.resize(index + sizeof(T));
  for (size_t i = sizeof(T); i-- > 0;) {
    buffer[index++] = static_cast<uint8_t>(value >> (8 * i));
  }
}

template <typename T>
T GetBigEndian(std::span<const uint8_t> buffer, size_t& index) {
  if (index > buffer.size() || buffer.size() - index < sizeof(T)) {
    throw EqmRangeError("Read past the end of the data", -1);
  }
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | buffer[index++]);
  return value;
}

}  // namespace

void PutWord(uint16_t value, TqmByteArray& buffer, size_t& index) {
  PutBigEndian(value, buffer, index);
}

void PutDWord(uint32_t value, TqmByteArray& buffer, size_t& index) {
  PutBigEndian(value, buffer, index);
}

uint16_t GetWord(std::span<const uint8_t> buffer, size_t& index) {
  return GetBigEndian<uint16_t>(buffer, index);
}

uint32_t GetDWord(std::span<const uint8_t> buffer, size_t& index) {
  return GetBigEndian<uint32_t>(buffer, index);
}

}  // namespace qm
