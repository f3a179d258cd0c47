#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/qmByteUtils.h"
#include "text/qmError.h"

namespace qm {

// Failures of the cryptography layer: the library's own negative codes, or
// the code of the OpenSSL call that failed.
class EqmCryptError : public EqmError {
 public:
  using EqmError::EqmError;
};

inline constexpr int kCryptKeyRequired = -4;
inline constexpr const char* kCryptKeyRequiredText = "A key is required to complete the operation";
inline constexpr const char* kCryptInvalidSignatureText = "The signature is invalid";

[[noreturn]] void RaiseCryptErrorText(const std::string& text, int code);
// Raises the -4 error: no key held, or no key octets given.
[[noreturn]] void RaiseKeyRequired();

// The bytes the hashing and signing calls take: count bytes from index, cut
// to what is there, and a byte string's octets.
std::span<const uint8_t> ByteRange(const TqmByteArray& bytes, size_t index, size_t count) noexcept;
inline std::span<const uint8_t> AsBytes(std::string_view bytes) noexcept {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// count octets from OpenSSL's cryptographically secure generator (challenges
// and nonces of logon protocols).
TqmByteArray RandomBytes(size_t count);

}  // namespace qm
