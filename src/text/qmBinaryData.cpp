/*
 * Keeps an owned byte array, loads, trims or clears it, and reads it as UTF-16LE text.
 */
#include "text/qmBinaryData.h"

#include "text/qmByteReader.h"

namespace qm {

void TqmBinaryData::Allocate(size_t size) { data_.assign(size, 0); }

void TqmBinaryData::Clear() noexcept {
  data_.clear();
  // shrink_to_fit asks to release the storage, not just to forget the size.
  data_.shrink_to_fit();
}

void TqmBinaryData::SetBytes(std::span<const uint8_t> bytes) {
  data_.assign(bytes.begin(), bytes.end());
}

void TqmBinaryData::SetBytes(std::span<const uint8_t> bytes, size_t index, size_t count) {
  // An index past the end clears the block. Example: 5 bytes, index 3, count 10 gives 2 bytes.
  if (index >= bytes.size()) {
    Clear();
    return;
  }
  SetBytes(bytes.subspan(index, std::min(count, bytes.size() - index)));
}

void TqmBinaryData::Reduce(size_t size) noexcept {
  if (size < data_.size()) data_.resize(size);
}

std::u16string TqmBinaryData::ToWideString() const {
  std::u16string text;
  text.reserve(data_.size() / 2);
  // A final odd byte is ignored; "41 00 00 00" gives "A\0", and the zero unit is then dropped.
  for (TqmByteReader units(data_); units.Has(2);) text += static_cast<char16_t>(units.ReadU16LE());
  if (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

}  // namespace qm
