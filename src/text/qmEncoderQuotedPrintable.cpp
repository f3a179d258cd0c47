// Quoted-printable encoding and decoding of the encoder.

#include "text/qmEncoder.h"
#include "text/qmEncoderInternal.h"
#include "text/qmUtils.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace qm {

namespace {

// Characters that end a plain run in quoted-printable text.
constexpr std::array<bool, 256> MakeQuotedPrintableStops() {
  std::array<bool, 256> table{};
  table['='] = table['\r'] = table['\n'] = true;
  return table;
}
constexpr auto kQuotedPrintableStop = MakeQuotedPrintableStops();

// True when one of the eight bytes of word equals c.
constexpr uint64_t HasByte(uint64_t word, uint8_t c) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const uint64_t v = word ^ (kOnes * c);
  return (v - kOnes) & ~v & (kOnes << 7);
}

// Quoted-printable decoding of text that starts at a line's breaks and ends
// after complete line breaks (or at the end of the input). Only the soft break
// of the last line carries over to the next piece.
class QuotedPrintableLines {
 public:
  template <class Progress>
  size_t Decode(const uint8_t* in, size_t n, char* out, Progress&& progress) {
    char* o = out;
    size_t i = 0;
    for (;;) {
      int breaks = 0;
      while (i < n && (in[i] == '\r' || in[i] == '\n')) {
        i += (in[i] == '\r' && i + 1 < n && in[i + 1] == '\n') ? 2 : 1;
        ++breaks;
      }
      if (softBreak_ && breaks > 0) --breaks;
      softBreak_ = false;
      for (; breaks > 0; --breaks) {
        *o++ = '\r';
        *o++ = '\n';
      }
      if (i >= n) break;
      i = DecodeLine(in, i, n, o);
      progress(i);
    }
    return static_cast<size_t>(o - out);
  }

 private:
  size_t DecodeLine(const uint8_t* in, size_t i, size_t n, char*& o) {
    while (i < n) {
      // Plain text goes eight bytes at a time until one of them needs a look.
      while (i + 8 <= n) {
        uint64_t word;
        std::memcpy(&word, in + i, 8);
        if (HasByte(word, '=') | HasByte(word, '\r') | HasByte(word, '\n')) break;
        std::memcpy(o, &word, 8);
        o += 8;
        i += 8;
      }
      while (i < n && !kQuotedPrintableStop[in[i]]) *o++ = static_cast<char>(in[i++]);
      if (i >= n || in[i] != '=') break;
      ++i;
      if (i >= n || in[i] == '\r' || in[i] == '\n') {
        softBreak_ = true;
        break;
      }
      const int high = HexDigitValue(in[i]);
      const int low = i + 1 < n ? HexDigitValue(in[i + 1]) : -1;
      if (high >= 0 && low >= 0) {
        *o++ = static_cast<char>(high * 16 + low);
        i += 2;
      } else if (high >= 0 && (i + 1 >= n || in[i + 1] == '\r' || in[i + 1] == '\n')) {
        // An escape cut off by the end of the line is kept as it stands.
        *o++ = '=';
        *o++ = static_cast<char>(in[i++]);
      } else {
        // "=" and the offending character stay; a hex digit before it is dropped.
        if (high >= 0) ++i;
        *o++ = '=';
        *o++ = static_cast<char>(in[i++]);
      }
    }
    return i;
  }

  bool softBreak_ = false;
};

// Where the last line's content starts: the text before it ends with complete
// line breaks. 0 when the text holds no such place yet.
size_t LastLineStart(std::string_view text) {
  for (size_t k = text.size(); k > 1; --k) {
    const char before = text[k - 2];
    const char here = text[k - 1];
    if ((before == '\r' || before == '\n') && here != '\r' && here != '\n') return k - 1;
  }
  return 0;
}

}  // namespace

void TqmEncoder::EncodeQuotedPrintable(std::string_view input, TqmStream& destination) {
  const auto total = static_cast<int64_t>(input.size());
  DoProgress(0, total);
  const int64_t breakAfter = GetEffectiveCharsPerLine() - 6;
  std::string out;
  out.reserve(input.size() + input.size() / 8 + 16);
  int64_t lineLength = 0;
  const size_t n = input.size();
  auto endLine = [&](size_t done) {
    lineLength = 0;
    DoProgress(static_cast<int64_t>(done), total);
  };
  for (size_t i = 0; i < n; ++i) {
    if (!suppressCrlf_ && lineLength > breakAfter) {
      out += "=\r\n";
      endLine(i);
    }
    const auto c = static_cast<uint8_t>(input[i]);
    if (c == '\r' && i + 1 < n && input[i + 1] == '\n') {
      out += "\r\n";
      ++i;
      endLine(i + 1);
    } else if ((c >= 32 && c <= 126 && c != '=')) {
      out += static_cast<char>(c);
      ++lineLength;
    } else {
      const char escaped[3] = {'=', kHexDigits[c >> 4], kHexDigits[c & 15]};
      out.append(escaped, 3);
      lineLength += 3;
    }
  }
  destination.Write(out);
  DoProgress(total, total);
}

// Reads in blocks and decodes whole lines, so memory stays bounded by the
// longest line rather than by the attachment.
void TqmEncoder::DecodeQuotedPrintable(TqmStream& source, TqmStream& destination) {
  constexpr int64_t kMaxBlock = 65536;
  const int64_t total = source.Size() - source.Position();
  // Encoded words decode one short text at a time: size the block to the
  // input so each of them does not cost a 64 KB buffer.
  const auto block = static_cast<size_t>(std::clamp<int64_t>(total + 1, 256, kMaxBlock));
  ReserveOutput(destination, static_cast<size_t>(total));
  std::string buffer;
  std::string out;
  QuotedPrintableLines lines;
  int64_t consumed = 0;
  for (bool atEnd = false; !atEnd;) {
    const size_t kept = buffer.size();
    buffer.resize(kept + block);
    const size_t got = source.Read(buffer.data() + kept, block);
    buffer.resize(kept + got);
    atEnd = got == 0;
    const size_t cut = atEnd ? buffer.size() : LastLineStart(buffer);
    if (cut == 0) continue;
    // A lone CR or LF grows to CR LF; nothing else grows.
    out.resize(2 * cut);
    const size_t made = lines.Decode(
        reinterpret_cast<const uint8_t*>(buffer.data()), cut, out.data(),
        [&](size_t done) { DoProgress(consumed + static_cast<int64_t>(done), total); });
    destination.Write(out.data(), made);
    consumed += static_cast<int64_t>(cut);
    buffer.erase(0, cut);
  }
}

}  // namespace qm
