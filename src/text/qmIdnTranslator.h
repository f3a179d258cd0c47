#pragma once

#include <string>
#include <string_view>

#include "text/qmError.h"

namespace qm {

class EqmIdnError : public EqmError {
 public:
  using EqmError::EqmError;
};

// Turns internationalised host names into their ASCII form ("xn--" and
// Punycode, RFC 3492) over the Unicode code points of the UTF-8 text. There is
// no way back: only lookups and signatures need the ASCII form.
class TqmIdnTranslator {
 public:
  // True when every byte is below 128.
  static bool IsAsciiText(std::string_view text);
  // An all-ASCII label comes back unchanged, without a prefix.
  static std::string EncodeLabel(std::string_view label);
  // Encodes label by label; empty labels stay, so a trailing "." stays too.
  static std::string EncodeDomain(std::string_view name);
};

}  // namespace qm
