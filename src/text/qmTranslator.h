#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/qmByteUtils.h"

namespace qm {

// Text <-> octets in a named MIME charset. Text is UTF-8.
//
// - "us-ascii", an empty name and a name no converter knows leave the bytes
//   unchanged: DKIM hashes bytes through "us-ascii" and relies on that.
// - "utf-8" is the identity towards bytes; towards text, invalid sequences
//   become U+FFFD.
// - Every other name goes through iconv. A few MIME labels that iconv lacks are
//   aliased: x-mac-cyrillic, ks_c_5601-1987, x-sjis and Shift_JIS (which mail
//   means as CP932), and the old table names KOI8-WIN (KOI8 bytes, read as
//   KOI8-R) and WIN-KOI8 (Windows bytes, read as windows-1251).
// - Bytes that do not decode become U+FFFD; characters the charset cannot hold
//   become '?'.
//
// Converters are cached per thread and per charset.
class TqmTranslator {
 public:
  static size_t GetByteCount(std::string_view text, std::string_view charSet);

  static TqmByteArray StringToBytes(std::string_view text, std::string_view charSet = {});
  // The same conversion as StringToBytes, as a byte string.
  static std::string StringToByteString(std::string_view text, std::string_view charSet = {});

  // The count bytes from index (cut to what the array holds) are read as a
  // zero-terminated string: a zero byte ends the text.
  static std::string BytesToString(std::span<const uint8_t> bytes, size_t index,
                                   std::string_view charSet, size_t count);
  static std::string BytesToString(std::span<const uint8_t> bytes, std::string_view charSet = {});
  static std::string BytesToString(std::string_view bytes, std::string_view charSet = {});

  // Decodes the longest prefix of bytes that ends on a whole character and
  // appends it to text; returns how many bytes it used. For reading a stream in
  // blocks: the unused tail goes in front of the next block. Zero bytes are
  // converted like any other. Shift states do not carry over between calls.
  static size_t DecodePrefix(std::string_view bytes, std::string_view charSet, std::string& text);

  // UTF-8 <-> UTF-16 with surrogate pairs. Invalid UTF-8 and lone surrogates
  // become U+FFFD.
  static std::u16string Utf8ToWide(std::string_view text);
  static std::string WideToUtf8(std::u16string_view text);
};

}  // namespace qm
