#pragma once

// Bounded reading and writing of binary wire formats: DNS, SOCKS and TLS
// are big-endian, NTLM (MS-NLMP) little-endian. Every read is checked against
// the end of its span; a field cut short raises EqmRangeError, never reads
// beyond. A length-prefixed field is read through a sub-reader of exactly
// that length, so what lies in it cannot be taken from the next field.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "text/qmUtils.h"

namespace qm {

enum class TqmByteOrder { boBigEndian, boLittleEndian };

// The one place an integer is laid out in octets: as many octets as the span
// holds (at most 8), in the given order. The low octets of value are kept.
void StoreUInt(uint64_t value, TqmByteOrder order, std::span<uint8_t> out) noexcept;
uint64_t LoadUInt(std::span<const uint8_t> in, TqmByteOrder order) noexcept;

class TqmByteReader {
 public:
  TqmByteReader() = default;
  explicit TqmByteReader(std::span<const uint8_t> data) : data_(data) {}
  explicit TqmByteReader(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}

  // The whole span this reader covers, from its start.
  std::span<const uint8_t> Data() const noexcept { return data_; }
  size_t Size() const noexcept { return data_.size(); }
  size_t Position() const noexcept { return position_; }
  size_t Remaining() const noexcept { return data_.size() - position_; }
  bool AtEnd() const noexcept { return position_ == data_.size(); }
  bool Has(size_t count) const noexcept { return Remaining() >= count; }
  // Moves to a position inside the span (its end included).
  void Seek(size_t position);

  uint8_t ReadU8() { return static_cast<uint8_t>(ReadUInt(1, TqmByteOrder::boBigEndian)); }
  uint16_t ReadU16BE() { return static_cast<uint16_t>(ReadUInt(2, TqmByteOrder::boBigEndian)); }
  uint32_t ReadU24BE() { return static_cast<uint32_t>(ReadUInt(3, TqmByteOrder::boBigEndian)); }
  uint32_t ReadU32BE() { return static_cast<uint32_t>(ReadUInt(4, TqmByteOrder::boBigEndian)); }
  uint64_t ReadU64BE() { return ReadUInt(8, TqmByteOrder::boBigEndian); }
  uint16_t ReadU16LE() { return static_cast<uint16_t>(ReadUInt(2, TqmByteOrder::boLittleEndian)); }
  uint32_t ReadU32LE() { return static_cast<uint32_t>(ReadUInt(4, TqmByteOrder::boLittleEndian)); }
  uint64_t ReadU64LE() { return ReadUInt(8, TqmByteOrder::boLittleEndian); }
  // An unsigned integer of width octets (1 to 8).
  uint64_t ReadUInt(size_t width, TqmByteOrder order);

  // The next count octets, as a view into the data.
  std::span<const uint8_t> ReadBytes(size_t count);
  std::string ReadString(size_t count);
  void Skip(size_t count);

  // A reader over the next count octets; this reader moves past them.
  TqmByteReader ReadSubReader(size_t count);
  // A length of width octets, then a reader over exactly that many octets.
  TqmByteReader ReadPrefixed(size_t width, TqmByteOrder order = TqmByteOrder::boBigEndian);
  // A reader over count octets at offset, without moving (fields located by
  // an offset from the start, as in NTLM's security buffers).
  TqmByteReader Slice(size_t offset, size_t count) const;

  // Raises EqmRangeError when octets are left over: a field longer than its
  // contents is as malformed as a short one.
  void ExpectEnd(std::string_view what) const;

 private:
  void Require(size_t count) const;

  std::span<const uint8_t> data_;
  size_t position_ = 0;
};

// Appends fields to a byte array, up to an optional limit (a datagram of
// fixed size); going over it raises EqmRangeError rather than cutting.
class TqmByteWriter {
 public:
  // A length written before the field it counts.
  struct TqmLengthSlot {
    size_t position;
    size_t width;
    TqmByteOrder order;
  };

  TqmByteWriter() = default;
  explicit TqmByteWriter(size_t limit) : limit_(limit) {}

  size_t Position() const noexcept { return bytes_.size(); }
  const TqmByteArray& Bytes() const noexcept { return bytes_; }
  TqmByteArray Take() noexcept { return std::move(bytes_); }
  std::string ToString() const { return std::string(bytes_.begin(), bytes_.end()); }

  void WriteU8(uint8_t value) { WriteUInt(value, 1, TqmByteOrder::boBigEndian); }
  void WriteU16BE(uint16_t value) { WriteUInt(value, 2, TqmByteOrder::boBigEndian); }
  void WriteU24BE(uint32_t value) { WriteUInt(value, 3, TqmByteOrder::boBigEndian); }
  void WriteU32BE(uint32_t value) { WriteUInt(value, 4, TqmByteOrder::boBigEndian); }
  void WriteU64BE(uint64_t value) { WriteUInt(value, 8, TqmByteOrder::boBigEndian); }
  void WriteU16LE(uint16_t value) { WriteUInt(value, 2, TqmByteOrder::boLittleEndian); }
  void WriteU32LE(uint32_t value) { WriteUInt(value, 4, TqmByteOrder::boLittleEndian); }
  void WriteU64LE(uint64_t value) { WriteUInt(value, 8, TqmByteOrder::boLittleEndian); }
  // Raises EqmRangeError when value does not fit in width octets.
  void WriteUInt(uint64_t value, size_t width, TqmByteOrder order);
  void WriteBytes(std::span<const uint8_t> bytes);
  void WriteString(std::string_view text);

  // Overwrites width octets at position, already written.
  void PatchUInt(size_t position, uint64_t value, size_t width, TqmByteOrder order);
  void PatchU16BE(size_t position, uint16_t value) {
    PatchUInt(position, value, 2, TqmByteOrder::boBigEndian);
  }
  // Reserves a length of width octets; FinishLength fills in the number of
  // octets written after it, refusing a field too long for the width.
  TqmLengthSlot StartLength(size_t width, TqmByteOrder order = TqmByteOrder::boBigEndian);
  void FinishLength(const TqmLengthSlot& slot);
  // A length of width octets, then the field.
  void WritePrefixed(std::span<const uint8_t> field, size_t width,
                     TqmByteOrder order = TqmByteOrder::boBigEndian);
  void WritePrefixed(std::string_view field, size_t width,
                     TqmByteOrder order = TqmByteOrder::boBigEndian);

 private:
  void Reserve(size_t count) const;

  size_t limit_ = SIZE_MAX;
  TqmByteArray bytes_;
};

}  // namespace qm
