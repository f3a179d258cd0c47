#include "text/qmEncoder.h"

#include "text/qmTranslator.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

namespace qm {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr uint8_t kSkip = 0x40;
constexpr uint8_t kBad = 0x80;

// Byte -> 6-bit value, kSkip for what decoding passes over, kBad otherwise.
constexpr std::array<uint8_t, 256> MakeBase64DecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kBad;
  for (int i = 0; i < 64; ++i)
    table[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
  for (char c : {'\r', '\n', ' ', '='}) table[static_cast<uint8_t>(c)] = kSkip;
  return table;
}
constexpr auto kBase64Decode = MakeBase64DecodeTable();

// Two output characters per 12 bits, so a group of three bytes takes two
// lookups.
struct Base64PairTable {
  std::array<uint16_t, 4096> pairs;
  Base64PairTable() {
    for (int i = 0; i < 4096; ++i) {
      const char chars[2] = {kBase64Alphabet[i >> 6], kBase64Alphabet[i & 63]};
      std::memcpy(&pairs[i], chars, 2);
    }
  }
};
const Base64PairTable& PairTable() {
  static const Base64PairTable table;
  return table;
}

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

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string_view AsView(const TqmByteArray& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TqmByteArray AsBytes(std::string_view text) { return TqmByteArray(text.begin(), text.end()); }

// Reserves room for the output when the destination is our own memory stream.
void ReserveOutput(TqmStream& destination, size_t extra) {
  if (auto* memory = dynamic_cast<TqmMemoryStream*>(&destination)) {
    const auto position = static_cast<size_t>(memory->Position());
    if (position == memory->Data().size()) memory->Reserve(position + extra);
  }
}

// Reads until count bytes are in or the source ends.
size_t ReadFull(TqmStream& source, uint8_t* buffer, size_t count) {
  size_t got = 0;
  while (got < count) {
    const size_t n = source.Read(buffer + got, count - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Encodes the three-byte groups of one run; returns the end of the output.
char* EncodeBase64Run(const uint8_t* in, size_t length, char* out) {
  const auto& pairs = PairTable().pairs;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, &pairs[v >> 12], 2);
    std::memcpy(out + 2, &pairs[v & 0xFFF], 2);
    out += 4;
  }
  const size_t rest = length - i;
  if (rest > 0) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    *out++ = kBase64Alphabet[v >> 18];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  return out;
}

// Per position in a group of four, the character's bits already shifted into
// place; kGroupBad marks characters that are not in the alphabet.
constexpr uint32_t kGroupBad = 0x01000000;
struct Base64GroupTables {
  std::array<std::array<uint32_t, 256>, 4> shifted{};
  constexpr Base64GroupTables() {
    for (int position = 0; position < 4; ++position)
      for (int c = 0; c < 256; ++c) {
        const uint8_t v = kBase64Decode[static_cast<size_t>(c)];
        shifted[position][c] = v >= 64 ? kGroupBad : uint32_t{v} << (18 - 6 * position);
      }
  }
};
constexpr Base64GroupTables kGroupTables;

// The group state of base64 decoding, kept from block to block.
struct Base64DecodeState {
  int step = 0;
  uint8_t partial = 0;
};

// Decodes one block into out; returns the offset of the first bad character,
// or length when there is none. produced receives the number of bytes made.
size_t DecodeBase64Block(const uint8_t* in, size_t length, uint8_t* out, size_t& produced,
                         Base64DecodeState& state) {
  uint8_t* o = out;
  size_t i = 0;
  while (i < length) {
    if (state.step == 0) {
      // Whole groups of four alphabet characters: the common case.
      const auto& t = kGroupTables.shifted;
      while (i + 8 <= length) {
        const uint32_t v = t[0][in[i]] | t[1][in[i + 1]] | t[2][in[i + 2]] | t[3][in[i + 3]];
        const uint32_t w = t[0][in[i + 4]] | t[1][in[i + 5]] | t[2][in[i + 6]] | t[3][in[i + 7]];
        if ((v | w) & kGroupBad) break;
        const uint8_t bytes[6] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                  static_cast<uint8_t>(v),       static_cast<uint8_t>(w >> 16),
                                  static_cast<uint8_t>(w >> 8),  static_cast<uint8_t>(w)};
        std::memcpy(o, bytes, 6);
        o += 6;
        i += 8;
      }
      while (i + 4 <= length) {
        const uint32_t v = t[0][in[i]] | t[1][in[i + 1]] | t[2][in[i + 2]] | t[3][in[i + 3]];
        if (v & kGroupBad) break;
        o[0] = static_cast<uint8_t>(v >> 16);
        o[1] = static_cast<uint8_t>(v >> 8);
        o[2] = static_cast<uint8_t>(v);
        o += 3;
        i += 4;
      }
      if (i >= length) break;
    }
    const uint8_t v = kBase64Decode[in[i]];
    if (v == kBad) {
      produced = static_cast<size_t>(o - out);
      return i;
    }
    ++i;
    if (v == kSkip) continue;
    switch (state.step) {
      case 0:
        state.partial = static_cast<uint8_t>(v << 2);
        break;
      case 1:
        *o++ = static_cast<uint8_t>(state.partial + (v >> 4));
        state.partial = static_cast<uint8_t>(v << 4);
        break;
      case 2:
        *o++ = static_cast<uint8_t>(state.partial + (v >> 2));
        state.partial = static_cast<uint8_t>(v << 6);
        break;
      default:
        *o++ = static_cast<uint8_t>(state.partial + v);
        break;
    }
    state.step = (state.step + 1) & 3;
  }
  produced = static_cast<size_t>(o - out);
  return length;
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
      const int high = HexValue(in[i]);
      const int low = i + 1 < n ? HexValue(in[i + 1]) : -1;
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

}  // namespace

void TqmEncoder::DoProgress(int64_t bytesProceed, int64_t totalBytes) {
  if (OnProgress) OnProgress(*this, bytesProceed, totalBytes);
}

TqmByteArray TqmEncoder::TextToBytes(std::string_view text) const {
  return TqmTranslator::StringToBytes(text, charSet_);
}

std::string TqmEncoder::BytesToText(const TqmByteArray& bytes) const {
  return TqmTranslator::BytesToString(bytes, charSet_);
}

void TqmEncoder::CheckMethod() const {
  if (static_cast<int>(encodeMethod_) < 0 || encodeMethod_ > TqmEncodeMethod::cm8Bit)
    throw EqmEncoderError("Unsupported format.", kUnsupportedFormat);
}

int TqmEncoder::GetEffectiveCharsPerLine() const {
  const int64_t w = charsPerLine_;
  switch (encodeMethod_) {
    case TqmEncodeMethod::cmQuotedPrintable:
      return static_cast<int>(std::clamp<int64_t>(w, 4, 132));
    case TqmEncodeMethod::cmBase64: {
      if (w < 64) return 64;
      // 4 * round(W / 4 + 0.25), halves to the even quarter count.
      int64_t quarters = (w + 1) / 4;
      const int64_t rest = (w + 1) % 4;
      if (rest == 3 || (rest == 2 && (quarters & 1))) ++quarters;
      return static_cast<int>(std::min<int64_t>(quarters * 4, INT_MAX & ~3));
    }
    case TqmEncodeMethod::cmUUEncode:
      return static_cast<int>(std::clamp<int64_t>(w, 3, 132));
    default:
      return w > 0 ? charsPerLine_ : 76;
  }
}

void TqmEncoder::Encode(TqmStream& source, TqmStream& destination) {
  CheckMethod();
  if (source.Position() >= source.Size()) return;
  if (encodeMethod_ == TqmEncodeMethod::cmBase64) return EncodeBase64(source, destination);
  EncodeWhole(source.ReadRest(), destination);
}

void TqmEncoder::EncodeWhole(std::string_view input, TqmStream& destination) {
  switch (encodeMethod_) {
    case TqmEncodeMethod::cmQuotedPrintable:
      EncodeQuotedPrintable(input, destination);
      break;
    case TqmEncodeMethod::cmUUEncode:
      EncodeUU(input, destination);
      break;
    default:
      destination.Write(input);
      break;
  }
}

void TqmEncoder::Decode(TqmStream& source, TqmStream& destination) {
  CheckMethod();
  if (source.Position() >= source.Size()) return;
  switch (encodeMethod_) {
    case TqmEncodeMethod::cmQuotedPrintable:
      DecodeQuotedPrintable(source, destination);
      break;
    case TqmEncodeMethod::cmBase64:
      DecodeBase64(source, destination);
      break;
    case TqmEncodeMethod::cmUUEncode:
      DecodeUU(source.ReadRest(), destination);
      break;
    default:
      destination.CopyFrom(source);
      break;
  }
}

// Reads whole blocks in lines, so the input is never held in full and no line
// straddles two blocks.
void TqmEncoder::EncodeBase64(TqmStream& source, TqmStream& destination) {
  const int64_t total = source.Size() - source.Position();
  DoProgress(0, total);
  const auto n = static_cast<size_t>(total);
  const size_t lineBytes = static_cast<size_t>(GetEffectiveCharsPerLine()) / 4 * 3;
  const size_t lines = suppressCrlf_ ? 1 : (n + lineBytes - 1) / lineBytes;
  const size_t outputSize = (n + 2) / 3 * 4 + 2 * (lines - 1);
  ReserveOutput(destination, outputSize);

  // Progress at most once per thousandth of the output.
  const size_t wanted = std::max<size_t>(49152, n / 1000);
  const size_t runBytes = suppressCrlf_ ? wanted / 3 * 3 : lineBytes;
  const size_t blockBytes = std::max<size_t>(1, wanted / runBytes) * runBytes;
  std::vector<uint8_t> block(blockBytes);
  std::string slice(blockBytes / 3 * 4 + 2 * (blockBytes / runBytes) + 8, '\0');
  bool firstLine = true;
  size_t written = 0;
  for (;;) {
    const size_t got = ReadFull(source, block.data(), blockBytes);
    if (got == 0) break;
    char* out = slice.data();
    for (size_t start = 0; start < got; start += runBytes) {
      if (!suppressCrlf_ && !firstLine) {
        *out++ = '\r';
        *out++ = '\n';
      }
      firstLine = false;
      out = EncodeBase64Run(block.data() + start, std::min(runBytes, got - start), out);
    }
    const auto length = static_cast<size_t>(out - slice.data());
    destination.Write(slice.data(), length);
    written += length;
    if (got < blockBytes) break;
    if (outputSize >= 1000 && written < outputSize)
      DoProgress(total / 2 + static_cast<int64_t>(static_cast<double>(total - total / 2) *
                                                  static_cast<double>(written) /
                                                  static_cast<double>(outputSize)),
                 total);
  }
  DoProgress(total, total);
}

void TqmEncoder::DecodeBase64(TqmStream& source, TqmStream& destination) {
  const int64_t total = source.Size() - source.Position();
  DoProgress(0, total);
  const size_t batch =
      static_cast<size_t>(std::min<int64_t>(batchSize_ > 0 ? batchSize_ : 8192, total));
  ReserveOutput(destination, static_cast<size_t>(total) / 4 * 3);
  std::vector<uint8_t> block(batch);
  std::vector<uint8_t> output(batch / 4 * 3 + 3);
  Base64DecodeState state;
  int64_t done = 0;
  for (;;) {
    const size_t got = source.Read(block.data(), batch);
    if (got == 0) break;
    done += static_cast<int64_t>(got);
    size_t produced = 0;
    const size_t stop = DecodeBase64Block(block.data(), got, output.data(), produced, state);
    if (stop < got && errorProcessing_ == TqmEncodeErrorProcessing::epStop)
      throw EqmEncoderError("Wrong symbols in source stream.", kWrongSymbols);
    destination.Write(output.data(), produced);
    DoProgress(done, total);
    // Under epContinue a bad character quietly ends the decoding.
    if (stop < got) break;
  }
}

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

namespace {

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

void TqmEncoder::EncodeUU(std::string_view input, TqmStream& destination) {
  const auto total = static_cast<int64_t>(input.size());
  const size_t n = input.size();
  // A line's length character holds at most 63: longer lines could not be
  // read back, so wider settings are cut to that.
  constexpr size_t kMaxChunk = 63;
  const size_t requested =
      suppressCrlf_ ? n : static_cast<size_t>(GetEffectiveCharsPerLine()) * 3 / 4;
  const size_t bytesPerLine = std::clamp<size_t>(requested, 1, kMaxChunk);
  auto uuChar = [](uint32_t v) { return static_cast<char>(v == 0 ? 96 : v + 32); };
  const auto* in = reinterpret_cast<const uint8_t*>(input.data());
  std::string out;
  out.reserve(n / 3 * 4 + n / bytesPerLine * 3 + 16);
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
    size_t end = input.find_first_of("\r\n", position);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(position, end - position);
    position = end + 1;
    const bool skipBegin = firstLine && line.starts_with("begin");
    firstLine = false;
    if (line.empty() || skipBegin) continue;
    const size_t count = value(line[0]);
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

TqmEncodeMethod TqmEncoder::GetPreferredEncoding(TqmStream& source) const {
  const int64_t start = source.Position();
  const std::string data = source.ReadRest();
  source.SetPosition(start);
  const int64_t limit = static_cast<int64_t>(data.size()) / 2;
  auto result = TqmEncodeMethod::cmNone;
  int64_t lineLength = 0;
  int64_t high = 0;
  for (const char ch : data) {
    const auto c = static_cast<uint8_t>(ch);
    if (c == '\r' || c == '\n') {
      if (lineLength > charsPerLine_) result = TqmEncodeMethod::cmQuotedPrintable;
      lineLength = 0;
    } else if (c == 27) {
      if (!allowEsc_) return TqmEncodeMethod::cmBase64;
      ++lineLength;
    } else if (c < 32) {
      return TqmEncodeMethod::cmBase64;
    } else if (c < 127) {
      ++lineLength;
    } else {
      result = TqmEncodeMethod::cmQuotedPrintable;
      if (++high > limit) return TqmEncodeMethod::cmBase64;
    }
  }
  if (lineLength > charsPerLine_ && result == TqmEncodeMethod::cmNone)
    result = TqmEncodeMethod::cmQuotedPrintable;
  return result;
}

std::string TqmEncoder::Encode(std::string_view text) {
  const TqmByteArray bytes = TextToBytes(text);
  TqmReadOnlyStream source(AsView(bytes));
  TqmMemoryStream destination;
  Encode(source, destination);
  if (destination.Size() == 0) return {};
  return BytesToText(AsBytes(destination.Data()));
}

std::string TqmEncoder::Encode(const TqmByteArray& bytes) { return Encode(bytes, 0, bytes.size()); }

std::string TqmEncoder::Encode(const TqmByteArray& bytes, size_t start, size_t count) {
  start = std::min(start, bytes.size());
  count = std::min(count, bytes.size() - start);
  TqmReadOnlyStream source(AsView(bytes).substr(start, count));
  return Encode(source);
}

std::string TqmEncoder::Encode(TqmStream& source) {
  TqmMemoryStream destination;
  Encode(source, destination);
  if (destination.Size() == 0) return {};
  return BytesToText(AsBytes(destination.Data()));
}

void TqmEncoder::Decode(std::string_view text, TqmStream& destination) {
  const TqmByteArray bytes = TextToBytes(text);
  TqmReadOnlyStream source(AsView(bytes));
  Decode(source, destination);
}

TqmByteArray TqmEncoder::DecodeToBytes(std::string_view text) {
  TqmMemoryStream destination;
  Decode(text, destination);
  return AsBytes(destination.Data());
}

std::string TqmEncoder::DecodeToString(std::string_view text) {
  const TqmByteArray bytes = DecodeToBytes(text);
  if (bytes.empty()) return {};
  return BytesToText(bytes);
}

std::string TqmEncoder::EncodeBytes(const TqmByteArray& bytes, TqmEncodeMethod method) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(method);
  return encoder.Encode(bytes);
}

std::string TqmEncoder::EncodeBytesNoCrlf(const TqmByteArray& bytes, TqmEncodeMethod method) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(method);
  encoder.SetSuppressCrlf(true);
  return encoder.Encode(bytes);
}

std::string TqmEncoder::EncodeStringNoCrlf(std::string_view text, TqmEncodeMethod method) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(method);
  encoder.SetSuppressCrlf(true);
  return encoder.Encode(text);
}

std::string TqmEncoder::DecodeString(std::string_view text, TqmEncodeMethod method) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(method);
  return encoder.DecodeToString(text);
}

TqmByteArray TqmEncoder::DecodeBytes(std::string_view text, TqmEncodeMethod method) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(method);
  return encoder.DecodeToBytes(text);
}

}  // namespace qm
