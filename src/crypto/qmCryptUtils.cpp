#include "crypto/qmCryptUtils.h"
#include "text/qmByteUtils.h"

#include <algorithm>

namespace qm {

void RaiseCryptErrorText(const std::string& text, int code) { throw EqmCryptError(text, code); }

void RaiseKeyRequired() { RaiseCryptErrorText(kCryptKeyRequiredText, kCryptKeyRequired); }

std::span<const uint8_t> ByteRange(const TqmByteArray& bytes, size_t index, size_t count) noexcept {
  if (index >= bytes.size()) return {};
  return std::span<const uint8_t>(bytes).subspan(index, std::min(count, bytes.size() - index));
}

}  // namespace qm
