#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "text/qmByteUtils.h"

namespace qm {

// An owned block of octets with its size; the base of the crypto buffers.
class TqmBinaryData {
 public:
  TqmBinaryData() = default;
  explicit TqmBinaryData(size_t size) { Allocate(size); }
  virtual ~TqmBinaryData() = default;

  // nullptr when empty.
  uint8_t* Data() noexcept { return data_.empty() ? nullptr : data_.data(); }
  const uint8_t* Data() const noexcept { return data_.empty() ? nullptr : data_.data(); }
  size_t DataSize() const noexcept { return data_.size(); }

  // Replaces the block with size zeroed bytes.
  void Allocate(size_t size);
  void Clear() noexcept;
  void SetBytes(std::span<const uint8_t> bytes);
  // count is cut to what bytes holds after index.
  void SetBytes(std::span<const uint8_t> bytes, size_t index, size_t count);
  // Lowers the size (to what a system call reported); never raises it.
  void Reduce(size_t size) noexcept;
  TqmByteArray ToBytes() const { return data_; }
  // The block read as UTF-16LE, without one final zero unit.
  std::u16string ToWideString() const;

 private:
  TqmByteArray data_;
};

}  // namespace qm
