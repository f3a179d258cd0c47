// Base64 encoding and decoding of the encoder.

#include "text/qmEncoder.h"
#include "text/qmEncoderInternal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace qm {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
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

}  // namespace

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

}  // namespace qm
