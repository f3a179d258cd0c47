#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/qmByteUtils.h"

namespace qm {

// Writes chosen bytes as "%" and two upper-case hex digits and reads such text
// back. Subclasses change which bytes are unsafe and how plain characters map.
class TqmPercentEncoder {
 public:
  TqmPercentEncoder();
  virtual ~TqmPercentEncoder() = default;

  // True: a "%" already followed by two hex digits is copied, not escaped again.
  bool PreserveEscapes() const { return preserveEscapes_; }
  void SetPreserveEscapes(bool value) { preserveEscapes_ = value; }
  // Extra characters that are always escaped.
  const std::string& UnsafeChars() const { return unsafeChars_; }
  void SetUnsafeChars(std::string_view value);

  // Base rule: the extra characters, bytes below 32 and above 126.
  virtual bool IsUnsafeChar(uint8_t byte) const;
  virtual uint8_t DecodeChar(char c) const { return static_cast<uint8_t>(c); }
  virtual char EncodeChar(uint8_t byte) const { return static_cast<char>(byte); }
  // Reads up to the end of text or its first zero character.
  virtual TqmByteArray DecodeToBytes(std::string_view text) const;
  virtual std::string EncodeBytes(std::span<const uint8_t> bytes) const;
  virtual std::string EncodeString(std::string_view text, std::string_view charSet) const;
  virtual std::string DecodeString(std::string_view text, std::string_view charSet) const;

  static bool IsHexDigit(char c);

 private:
  bool preserveEscapes_ = false;
  std::string unsafeChars_;
  std::array<bool, 256> extraUnsafe_{};
};

}  // namespace qm
