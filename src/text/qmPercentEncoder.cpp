/*
 * Escapes bytes as "%" plus two hex digits and reads such text back. SetUnsafeChars keeps a
 * 256-entry lookup table in step with the extra-characters string. The encode and decode loops
 * call the virtual IsUnsafeChar, EncodeChar and DecodeChar for each byte, so a subclass can change
 * the mapping without touching the loops. EncodeString and DecodeString add a charset conversion
 * through TqmTranslator around the byte work.
 */
#include "text/qmPercentEncoder.h"

#include "text/qmTranslator.h"
#include "text/qmUtils.h"

namespace qm {

TqmPercentEncoder::TqmPercentEncoder() = default;

// The lookup follows every change of the extra characters.
void TqmPercentEncoder::SetUnsafeChars(std::string_view value) {
  unsafeChars_ = value;
  // The table is cleared first so that characters of an earlier set stop counting as unsafe.
  extraUnsafe_.fill(false);
  for (const char c : value) extraUnsafe_[static_cast<uint8_t>(c)] = true;
}

bool TqmPercentEncoder::IsUnsafeChar(uint8_t byte) const {
  return extraUnsafe_[byte] || byte < 32 || byte > 126;
}

bool TqmPercentEncoder::IsHexDigit(char c) {
  return HexDigitValue(static_cast<unsigned char>(c)) >= 0;
}

std::string TqmPercentEncoder::EncodeBytes(std::span<const uint8_t> bytes) const {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t b = bytes[i];
    // "%4a" is copied as it stands and its two digits are skipped. A "%4" at the very end, or
    // "%zz", falls through and its "%" is treated like any other byte.
    if (preserveEscapes_ && b == '%' && i + 2 < bytes.size() &&
        IsHexDigit(static_cast<char>(bytes[i + 1])) &&
        IsHexDigit(static_cast<char>(bytes[i + 2]))) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), 3);
      i += 2;
    } else if (IsUnsafeChar(b)) {
      // The high and low nibbles index the digit table, so byte 0xE9 gives "%E9".
      const char escaped[3] = {'%', kHexDigits[b >> 4], kHexDigits[b & 15]};
      out.append(escaped, 3);
    } else {
      out += EncodeChar(b);
    }
  }
  return out;
}

TqmByteArray TqmPercentEncoder::DecodeToBytes(std::string_view text) const {
  text = text.substr(0, text.find('\0'));
  TqmByteArray out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%') {
      out.push_back(DecodeChar(c));
      continue;
    }
    // An escape cut off by the end of the text writes nothing.
    if (i + 1 >= text.size()) break;
    const int high = HexDigitValue(static_cast<unsigned char>(text[i + 1]));
    if (high < 0) {
      out.push_back('%');
      // A "%" before a non-hex character keeps both as they are. Reading then goes on after them,
      // so "%zz" gives "%zz" with the last "z" read as a plain character.
      out.push_back(static_cast<uint8_t>(text[++i]));
      continue;
    }
    // A "%4" at the end of the text is dropped whole.
    if (i + 2 >= text.size()) break;
    const int low = HexDigitValue(static_cast<unsigned char>(text[i + 2]));
    if (low < 0) {
      // "%" and the offending character stay; the hex digit before it is dropped.
      out.push_back('%');
      out.push_back(static_cast<uint8_t>(text[i + 2]));
    } else {
      // "%4A" gives 4 * 16 + 10 = 74.
      out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    i += 2;
  }
  return out;
}

std::string TqmPercentEncoder::EncodeString(std::string_view text, std::string_view charSet) const {
  const TqmByteArray bytes = TqmTranslator::StringToBytes(text, charSet);
  if (bytes.empty()) return {};
  return EncodeBytes(bytes);
}

std::string TqmPercentEncoder::DecodeString(std::string_view text, std::string_view charSet) const {
  const TqmByteArray bytes = DecodeToBytes(text);
  if (bytes.empty()) return {};
  return TqmTranslator::BytesToString(bytes, charSet);
}

}  // namespace qm
