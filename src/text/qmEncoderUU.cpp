// Uuencoding and decoding of the encoder.

#include <algorithm>
#include <string>

#include "text/qmEncoder.h"
#include "text/qmLineSplitter.h"

namespace qm {

// The output is built in one string and written once at the end. Each line is a length character
// followed by four characters per three bytes, and a short last group gives two or three
// characters with no padding.
void TqmEncoder::EncodeUU(std::string_view input, TqmStream& destination) {
  const auto total = static_cast<int64_t>(input.size());
  const size_t n = input.size();
  // A line's length character holds at most 63: longer lines could not be
  // read back, so wider settings are cut to that.
  constexpr size_t kMaxChunk = 63;
  // If the effective width is 76, this asks for 76 * 3 / 4 = 57 bytes a line. Under SuppressCrlf
  // the whole input is asked for, so the cap of 63 still splits longer inputs.
  const size_t requested =
      suppressCrlf_ ? n : static_cast<size_t>(GetEffectiveCharsPerLine()) * 3 / 4;
  const size_t bytesPerLine = std::clamp<size_t>(requested, 1, kMaxChunk);
  // Zero maps to the backquote (96) rather than a blank; DecodeUU's (c - 32) & 63 turns both back
  // into zero.
  auto uuChar = [](uint32_t v) { return static_cast<char>(v == 0 ? 96 : v + 32); };
  const auto* in = reinterpret_cast<const uint8_t*>(input.data());
  std::string out;
  out.reserve(n / 3 * 4 + n / bytesPerLine * 3 + 16);
  // There is one chunk more than the full lines. With 100 bytes at 45 a line the lengths are 45,
  // 45 and 10; with exactly 90 bytes the last chunk is empty and writes only a zero length
  // character.
  const size_t chunks = n / bytesPerLine + 1;
  size_t lastLength = 0;
  for (size_t chunk = 0; chunk < chunks; ++chunk) {
    const size_t start = chunk * bytesPerLine;
    const size_t length = std::min(bytesPerLine, n - start);
    out += uuChar(static_cast<uint32_t>(length));
    for (size_t i = 0; i < length; i += 3) {
      const size_t rest = std::min<size_t>(3, length - i);
      uint32_t v = uint32_t{in[start + i]} << 16;
      if (rest > 1) v |= uint32_t{in[start + i + 1]} << 8;
      if (rest > 2) v |= in[start + i + 2];
      out += uuChar(v >> 18);
      out += uuChar((v >> 12) & 63);
      if (rest > 1) out += uuChar((v >> 6) & 63);
      if (rest > 2) out += uuChar(v & 63);
    }
    // Several lines need their breaks even when the caller asked for none.
    if (length == bytesPerLine && (!suppressCrlf_ || start + length < n)) out += "\r\n";
    lastLength = length;
    DoProgress(static_cast<int64_t>(start + length), total);
  }
  // Closes an unfinished last line and ends with a zero-length line, the mark DecodeUU stops at.
  if (!suppressCrlf_) {
    if (lastLength < bytesPerLine) out += "\r\n";
    out += "`\r\n";
  }
  destination.Write(out);
}

void TqmEncoder::DecodeUU(std::string_view input, TqmStream& destination) {
  const auto total = static_cast<int64_t>(input.size());
  std::string out;
  out.reserve(input.size() / 4 * 3);
  auto value = [](char c) { return static_cast<uint32_t>((static_cast<uint8_t>(c) - 32) & 63); };
  size_t position = 0;
  bool firstLine = true;
  while (position < input.size()) {
    const TqmLineBreak found = FindLineBreak(input, position, TqmLineBreaks::lbCrOrLf);
    const std::string_view line = input.substr(position, found.Pos - position);
    position = found.Pos + found.Length;
    const bool skipBegin = firstLine && line.starts_with("begin");
    firstLine = false;
    if (line.empty() || skipBegin) continue;
    const size_t count = value(line[0]);
    // A zero length ends decoding, so lines after it are never read.
    if (count == 0) break;
    // Characters missing at the end of a line count as zero bits.
    auto at = [&](size_t k) { return k < line.size() ? value(line[k]) : 0u; };
    for (size_t made = 0, k = 1; made < count; k += 4) {
      const uint32_t v = (at(k) << 18) | (at(k + 1) << 12) | (at(k + 2) << 6) | at(k + 3);
      const uint8_t bytes[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                static_cast<uint8_t>(v)};
      for (int b = 0; b < 3 && made < count; ++b, ++made) out += static_cast<char>(bytes[b]);
    }
    DoProgress(static_cast<int64_t>(std::min(position, input.size())), total);
  }
  destination.Write(out);
}

}  // namespace qm
