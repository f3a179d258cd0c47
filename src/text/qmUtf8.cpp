/*
 * Decodes and encodes UTF-8 strictly, and converts between UTF-8, code points and UTF-16.
 * DecodeUtf8 is the single decoder: validation, sanitising and the code point conversion all walk
 * the text with it, stepping by each result's Length. A bad sequence therefore costs only its
 * valid prefix, and a good character after it is still read. Utf16ToUtf8 goes the other way
 * through AppendUtf8.
 */
#include "text/qmUtf8.h"

namespace qm {

TqmUtf8Char DecodeUtf8(std::string_view text, size_t index) {
  const auto lead = static_cast<unsigned char>(text[index]);
  // An ASCII byte is always a whole, valid character of length 1.
  if (lead < 0x80) return {lead, 1, true, false};
  size_t need = 0;
  char32_t codePoint = 0;
  // The second byte's range rules out overlong forms, surrogates and values
  // beyond U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    codePoint = lead & 0x0F;
    // For E0 80 80, low is A0 on the first continuation, so 80 fails with Length 1. After one byte
    // passes, the loop resets the range to 80..BF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // C0, C1, F5..FF and stray continuation bytes each read as one bad byte.
    return {kReplacementChar, 1, false, false};
  }
  for (size_t j = 1; j <= need; ++j) {
    // The character runs past the end, so its Length is the bytes seen so far: E2 82 at the end of
    // the text gives Length 2 with Truncated set.
    if (index + j >= text.size()) return {kReplacementChar, j, false, true};
    const auto c = static_cast<unsigned char>(text[index + j]);
    if (c < low || c > high) return {kReplacementChar, j, false, false};
    low = 0x80;
    high = 0xBF;
    codePoint = (codePoint << 6) | (c & 0x3F);
  }
  return {codePoint, need + 1, true, false};
}

void AppendUtf8(std::string& out, char32_t codePoint) {
  // Branches on how many bytes the code point needs; U+20AC takes the three-byte branch and gives
  // E2 82 AC.
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const TqmUtf8Char c = DecodeUtf8(text, i);
    if (!c.Valid) return false;
    i += c.Length;
  }
  return true;
}

size_t SanitizeUtf8(std::string_view text, std::string& out, bool keepTruncatedTail) {
  size_t i = 0;
  while (i < text.size()) {
    // ASCII runs are copied with one append instead of being decoded byte by byte.
    size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const TqmUtf8Char c = DecodeUtf8(text, i);
    if (c.Valid) {
      out.append(text.data() + i, c.Length);
    } else if (c.Truncated && keepTruncatedTail) {
      // Returns the offset where the cut character starts, so the caller can put those bytes in
      // front of its next block.
      return i;
    } else {
      out += kReplacementUtf8;
    }
    i += c.Length;
  }
  return i;
}

std::u32string Utf8ToCodePoints(std::string_view text) {
  std::u32string codePoints;
  // Each code point uses at least one byte, so text.size() is an upper bound.
  codePoints.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const TqmUtf8Char c = DecodeUtf8(text, i);
    codePoints += c.CodePoint;
    i += c.Length;
  }
  return codePoints;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  for (char32_t codePoint : Utf8ToCodePoints(text)) {
    if (codePoint < 0x10000) {
      wide += static_cast<char16_t>(codePoint);
    } else {
      // For U+1F600, v is F600, which gives D83D then DE00.
      const char32_t v = codePoint - 0x10000;
      wide += static_cast<char16_t>(0xD800 + (v >> 10));
      wide += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  return wide;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string utf8;
  utf8.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t codePoint = text[i];
    const bool high = codePoint >= 0xD800 && codePoint <= 0xDBFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // A high surrogate combines only with a low surrogate right after it; D83D DE00 gives
      // 0x10000 + F400 + 200 = U+1F600.
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
      codePoint = kReplacementChar;
    }
    AppendUtf8(utf8, codePoint);
  }
  return utf8;
}

}  // namespace qm
