/*
 * Raises the layer's errors, cuts byte ranges for the hashing calls, and draws random octets from
 * OpenSSL.
 */
#include "crypto/qmCryptUtils.h"
#include "text/qmByteUtils.h"

#include <openssl/rand.h>

#include <algorithm>

#include "crypto/qmOpenSsl.h"

namespace qm {

void RaiseCryptErrorText(const std::string& text, int code) { throw EqmCryptError(text, code); }

void RaiseKeyRequired() { RaiseCryptErrorText(kCryptKeyRequiredText, kCryptKeyRequired); }

std::span<const uint8_t> ByteRange(const TqmByteArray& bytes, size_t index, size_t count) noexcept {
  // An index at or past the end gives an empty span, so subspan is never handed an offset beyond
  // the size.
  if (index >= bytes.size()) return {};
  return std::span<const uint8_t>(bytes).subspan(index, std::min(count, bytes.size() - index));
}

TqmByteArray RandomBytes(size_t count) {
  TqmByteArray bytes(count);
  // A zero count returns an empty array without calling RAND_bytes.
  if (count > 0) CheckOpenSsl(RAND_bytes(bytes.data(), static_cast<int>(count)) == 1, "RAND_bytes");
  return bytes;
}

}  // namespace qm
