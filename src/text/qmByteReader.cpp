/*
 * Implements bounded integer, byte and length-prefixed reading over a span, and appending to a
 * byte array under a limit. StoreUInt and LoadUInt lay integers out in either byte order. The
 * reader checks each read against what remains before moving. The writer checks each append
 * against its limit, and can patch a length in after the field is written.
 */
#include "text/qmByteReader.h"

#include <utility>

namespace qm {

namespace {

constexpr int cRangeErrorCode = -1;

// Widths above 8 would not fit a uint64_t.
void CheckWidth(size_t width) {
  if (width == 0 || width > 8) {
    throw EqmRangeError("Integer field of " + std::to_string(width) + " octets", cRangeErrorCode);
  }
}

// Width 8 is accepted outright, since a shift by 64 bits is undefined. Example: 256 with width 1
// gives 256 >> 8 = 1, so it does not fit.
bool FitsWidth(uint64_t value, size_t width) { return width >= 8 || (value >> (8 * width)) == 0; }

}  // namespace

void StoreUInt(uint64_t value, TqmByteOrder order, std::span<uint8_t> out) noexcept {
  const size_t width = out.size();
  for (size_t i = 0; i < width; ++i) {
    // Big-endian 0x0102 in 2 octets: i=0 shifts 8 giving 01, and i=1 shifts 0 giving 02.
    const size_t shift = order == TqmByteOrder::boBigEndian ? width - 1 - i : i;
    out[i] = static_cast<uint8_t>(value >> (8 * shift));
  }
}

uint64_t LoadUInt(std::span<const uint8_t> in, TqmByteOrder order) noexcept {
  const size_t width = in.size();
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    const size_t shift = order == TqmByteOrder::boBigEndian ? width - 1 - i : i;
    value |= static_cast<uint64_t>(in[i]) << (8 * shift);
  }
  return value;
}

// ---- Reader ---------------------------------------------------------------

void TqmByteReader::Require(size_t count) const {
  // Comparing with Remaining avoids the overflow of position_ + count.
  if (Remaining() < count) {
    throw EqmRangeError("Read past the end of the data: " + std::to_string(count) +
                            " octets wanted, " + std::to_string(Remaining()) + " left",
                        cRangeErrorCode);
  }
}

void TqmByteReader::Seek(size_t position) {
  if (position > data_.size()) {
    throw EqmRangeError("Position " + std::to_string(position) + " beyond the end of the data",
                        cRangeErrorCode);
  }
  position_ = position;
}

// position_ moves only after both checks pass, so a failed read leaves the reader where it was.
uint64_t TqmByteReader::ReadUInt(size_t width, TqmByteOrder order) {
  CheckWidth(width);
  Require(width);
  const uint64_t value = LoadUInt(data_.subspan(position_, width), order);
  position_ += width;
  return value;
}

std::span<const uint8_t> TqmByteReader::ReadBytes(size_t count) {
  Require(count);
  // The span views the same data, so it is valid only as long as that data.
  const auto bytes = data_.subspan(position_, count);
  position_ += count;
  return bytes;
}

std::string TqmByteReader::ReadString(size_t count) {
  const auto bytes = ReadBytes(count);
  return std::string(bytes.begin(), bytes.end());
}

void TqmByteReader::Skip(size_t count) { ReadBytes(count); }

TqmByteReader TqmByteReader::ReadSubReader(size_t count) { return TqmByteReader(ReadBytes(count)); }

TqmByteReader TqmByteReader::ReadPrefixed(size_t width, TqmByteOrder order) {
  // Read on a copy: this reader moves only once the whole field is there.
  TqmByteReader ahead = *this;
  const TqmByteReader field =
      ahead.ReadSubReader(static_cast<size_t>(ahead.ReadUInt(width, order)));
  *this = ahead;
  return field;
}

TqmByteReader TqmByteReader::Slice(size_t offset, size_t count) const {
  // Written as a subtraction so that offset + count cannot wrap.
  if (offset > data_.size() || data_.size() - offset < count) {
    throw EqmRangeError("Field of " + std::to_string(count) + " octets at " +
                            std::to_string(offset) + " beyond the end of the data",
                        cRangeErrorCode);
  }
  return TqmByteReader(data_.subspan(offset, count));
}

void TqmByteReader::ExpectEnd(std::string_view what) const {
  if (!AtEnd()) {
    throw EqmRangeError(
        std::to_string(Remaining()) + " octets left over after " + std::string(what),
        cRangeErrorCode);
  }
}

// ---- Writer ---------------------------------------------------------------

void TqmByteWriter::Reserve(size_t count) const {
  // Each append goes through this check, so bytes_.size() never exceeds limit_ and the subtraction
  // cannot wrap. Example: limit 512 with 510 written refuses 4 octets.
  if (limit_ - bytes_.size() < count) {
    throw EqmRangeError("Write past the end of a buffer of " + std::to_string(limit_) + " octets",
                        cRangeErrorCode);
  }
}

void TqmByteWriter::WriteUInt(uint64_t value, size_t width, TqmByteOrder order) {
  CheckWidth(width);
  // Both checks come before the resize, so a refused value appends nothing.
  if (!FitsWidth(value, width)) {
    throw EqmRangeError(
        "Value " + std::to_string(value) + " too large for " + std::to_string(width) + " octets",
        cRangeErrorCode);
  }
  Reserve(width);
  const size_t position = bytes_.size();
  bytes_.resize(position + width);
  StoreUInt(value, order, std::span(bytes_).subspan(position, width));
}

void TqmByteWriter::WriteBytes(std::span<const uint8_t> bytes) {
  Reserve(bytes.size());
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void TqmByteWriter::WriteString(std::string_view text) {
  WriteBytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void TqmByteWriter::PatchUInt(size_t position, uint64_t value, size_t width, TqmByteOrder order) {
  CheckWidth(width);
  // Only octets already written are overwritten; the array never grows here.
  if (position > bytes_.size() || bytes_.size() - position < width) {
    throw EqmRangeError("Patch beyond the octets written", cRangeErrorCode);
  }
  if (!FitsWidth(value, width)) {
    throw EqmRangeError(
        "Value " + std::to_string(value) + " too large for " + std::to_string(width) + " octets",
        cRangeErrorCode);
  }
  StoreUInt(value, order, std::span(bytes_).subspan(position, width));
}

TqmByteWriter::TqmLengthSlot TqmByteWriter::StartLength(size_t width, TqmByteOrder order) {
  const TqmLengthSlot slot{bytes_.size(), width, order};
  // A zero placeholder that FinishLength overwrites.
  WriteUInt(0, width, order);
  return slot;
}

void TqmByteWriter::FinishLength(const TqmLengthSlot& slot) {
  const size_t fieldStart = slot.position + slot.width;
  // Example: slot at 10 with width 2 and 40 octets written gives 28. A count too large for the
  // width makes PatchUInt throw.
  PatchUInt(slot.position, bytes_.size() - fieldStart, slot.width, slot.order);
}

void TqmByteWriter::WritePrefixed(std::span<const uint8_t> field, size_t width,
                                  TqmByteOrder order) {
  // A field too long for the width is refused before any of it is written.
  WriteUInt(field.size(), width, order);
  WriteBytes(field);
}

void TqmByteWriter::WritePrefixed(std::string_view field, size_t width, TqmByteOrder order) {
  WritePrefixed({reinterpret_cast<const uint8_t*>(field.data()), field.size()}, width, order);
}

}  // namespace qm
