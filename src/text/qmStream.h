#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

enum class TqmSeekOrigin { soBeginning, soCurrent, soEnd };

// A byte stream with a position: what the encoders, bodies and transports
// read from and write to.
class TqmStream {
 public:
  virtual ~TqmStream() = default;

  // Reads up to count bytes; returns how many were read (0 at the end).
  virtual size_t Read(void* buffer, size_t count) = 0;
  // Writes count bytes; returns how many were written.
  virtual size_t Write(const void* buffer, size_t count) = 0;
  // Moves the position, clamped to 0..Size(); returns the new position.
  virtual int64_t Seek(int64_t offset, TqmSeekOrigin origin) = 0;
  virtual int64_t Size() = 0;

  int64_t Position() { return Seek(0, TqmSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TqmSeekOrigin::soBeginning); }
  size_t Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }
  // The rest of the stream from the current position.
  std::string ReadRest();
  // Copies count bytes (all that is left when count < 0) from source.
  int64_t CopyFrom(TqmStream& source, int64_t count = -1);
};

// A stream over a byte string that it owns.
class TqmMemoryStream : public TqmStream {
 public:
  TqmMemoryStream() = default;
  explicit TqmMemoryStream(std::string data) : data_(std::move(data)) {}

  using TqmStream::Write;
  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TqmSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }

  const std::string& Data() const { return data_; }
  // Hands the bytes over and leaves the stream empty.
  std::string TakeData();
  void Clear();
  void Reserve(size_t capacity) { data_.reserve(capacity); }

 private:
  std::string data_;
  size_t position_ = 0;
};

// A read-only stream over bytes owned by somebody else, who keeps them alive.
class TqmReadOnlyStream : public TqmStream {
 public:
  explicit TqmReadOnlyStream(std::string_view data) : data_(data) {}

  size_t Read(void* buffer, size_t count) override;
  using TqmStream::Write;
  size_t Write(const void*, size_t) override { return 0; }
  int64_t Seek(int64_t offset, TqmSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }

  std::string_view Data() const { return data_; }

 private:
  std::string_view data_;
  size_t position_ = 0;
};

}  // namespace qm
