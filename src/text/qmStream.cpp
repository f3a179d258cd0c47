/*
 * Provides base stream helpers built only on the virtual Read, Write, Seek and Size, and two
 * in-memory streams that keep a byte string and a position. The memory stream owns its string and
 * the read-only stream borrows it. Both streams share one clamped seek and one bounded copy, so
 * their position stays in 0..size and a read at the end returns 0.
 */
#include "text/qmStream.h"

#include <algorithm>
#include <cstring>

namespace qm {

namespace {

size_t ClampedPosition(int64_t offset, TqmSeekOrigin origin, size_t current, size_t size) {
  int64_t base = 0;
  if (origin == TqmSeekOrigin::soCurrent) base = static_cast<int64_t>(current);
  if (origin == TqmSeekOrigin::soEnd) base = static_cast<int64_t>(size);
  // A seek stops at the edges. With size 10 and position 4, Seek(-7, soCurrent) gives 0 and
  // Seek(20, soBeginning) gives 10.
  return static_cast<size_t>(std::clamp<int64_t>(base + offset, 0, static_cast<int64_t>(size)));
}

size_t CopyOut(std::string_view data, size_t& position, void* buffer, size_t count) {
  // This is the number of bytes left after position, or 0 when position is at or past the end.
  const size_t n = std::min(count, data.size() - std::min(position, data.size()));
  if (n > 0) std::memcpy(buffer, data.data() + position, n);
  position += n;
  return n;
}

}  // namespace

std::string TqmStream::ReadRest() {
  const int64_t left = Size() - Position();
  // The string is sized from Size() - Position() and then cut to what Read delivers, so a short
  // read yields a shorter string.
  std::string result(static_cast<size_t>(std::max<int64_t>(left, 0)), '\0');
  result.resize(Read(result.data(), result.size()));
  return result;
}

int64_t TqmStream::CopyFrom(TqmStream& source, int64_t count) {
  char buffer[65536];
  int64_t copied = 0;
  // A negative count copies until source.Read returns 0. Otherwise each read asks for at most the
  // 64 KB buffer or what is still owed.
  while (count < 0 || copied < count) {
    const size_t want = count < 0
                            ? sizeof buffer
                            : static_cast<size_t>(std::min<int64_t>(sizeof buffer, count - copied));
    const size_t got = source.Read(buffer, want);
    if (got == 0) break;
    Write(buffer, got);
    copied += static_cast<int64_t>(got);
  }
  return copied;
}

size_t TqmMemoryStream::Read(void* buffer, size_t count) {
  return CopyOut(data_, position_, buffer, count);
}

size_t TqmMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return 0;
  if (position_ == data_.size()) {
    data_.append(static_cast<const char*>(buffer), count);
  } else {
    // A write inside the data overwrites from the position and lengthens the string when it runs
    // past the end.
    if (position_ + count > data_.size()) data_.resize(position_ + count);
    std::memcpy(data_.data() + position_, buffer, count);
  }
  position_ += count;
  return count;
}

int64_t TqmMemoryStream::Seek(int64_t offset, TqmSeekOrigin origin) {
  position_ = ClampedPosition(offset, origin, position_, data_.size());
  return static_cast<int64_t>(position_);
}

std::string TqmMemoryStream::TakeData() {
  std::string result = std::move(data_);
  // Clear leaves the moved-from string empty and resets the position to 0.
  Clear();
  return result;
}

void TqmMemoryStream::Clear() {
  data_.clear();
  position_ = 0;
}

size_t TqmReadOnlyStream::Read(void* buffer, size_t count) {
  return CopyOut(data_, position_, buffer, count);
}

int64_t TqmReadOnlyStream::Seek(int64_t offset, TqmSeekOrigin origin) {
  position_ = ClampedPosition(offset, origin, position_, data_.size());
  return static_cast<int64_t>(position_);
}

}  // namespace qm
