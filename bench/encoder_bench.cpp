// Content encoders on 10 MB, side by side with OpenSSL's block functions.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "text/qmEncoder.h"

namespace {

using qm::TqmEncodeMethod;
using qm::TqmEncoder;

constexpr size_t kSize = 10 * 1024 * 1024;
// 57 input bytes are 19 groups of 3, which encode to 19 × 4 = 76 characters.
constexpr size_t kLineBytes = 57;  // one 76-character base64 line

// 10 MiB from mt19937 with a fixed seed, built once and shared by all encode benchmarks and by the
// base64 decode inputs.
const std::string& Binary() {
  static const std::string data = [] {
    std::mt19937 random(42);
    std::string bytes(kSize, '\0');
    for (auto& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
  }();
  return data;
}

// Encodes the whole string through a read-only stream into a memory stream and moves the result
// out with TakeData.
std::string EncodeWith(TqmEncodeMethod method, const std::string& data) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(method);
  qm::TqmReadOnlyStream source(data);
  qm::TqmMemoryStream destination;
  encoder.Encode(source, destination);
  return destination.TakeData();
}

// Base64 in 76-character lines with CR LF, as it stands in mail.
const std::string& Base64Lines() {
  // Made with TqmEncoder itself, so the decode benchmarks read the line layout this encoder
  // writes.
  static const std::string text = EncodeWith(TqmEncodeMethod::cmBase64, Binary());
  return text;
}

// The same data as one unbroken base64 block, the form EVP_DecodeBlock takes.
const std::string& Base64Block() {
  static const std::string text = [] {
    // 4 characters for each started 3-byte group plus one for the NUL that EVP_EncodeBlock writes:
    // (10485760 + 2) / 3 = 3495254 groups, which gives 13981017 bytes. The resize to the returned
    // length then drops the NUL.
    std::string out(4 * ((kSize + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(Binary().data()),
                                  static_cast<int>(kSize));
    out.resize(static_cast<size_t>(n));
    return out;
  }();
  return text;
}

// Typical mail text: mostly ASCII words, some accented letters, long lines.
const std::string& QuotedPrintableText() {
  static const std::string text = [] {
    // "Gr\xFC\xDF" "e" is split in two because a hex escape would otherwise take the following "e"
    // as one more hex digit. The accented bytes above 0x7F and the '=' in "a=b" are what
    // quoted-printable must escape.
    const char* words[] = {"Bonjour",
                           "le",
                           "caf\xE9",
                           "est",
                           "pr\xEAt",
                           "pour",
                           "la",
                           "r\xE9union",
                           "de",
                           "demain",
                           "matin,",
                           "merci",
                           "beaucoup.",
                           "the",
                           "meeting",
                           "is",
                           "at",
                           "ten",
                           "o'clock",
                           "in",
                           "room",
                           "4;",
                           "please",
                           "bring",
                           "your",
                           "notes",
                           "and",
                           "the",
                           "report",
                           "a=b",
                           "Gr\xFC\xDF"
                           "e",
                           "from",
                           "Berlin",
                           "and",
                           "Paris."};
    std::mt19937 random(7);
    std::string plain;
    size_t line = 0;
    // Words are picked with a fixed seed. A line break comes only once a line passes 90
    // characters, so lines run past quoted-printable's 76-character limit and the encoder must
    // break them.
    while (plain.size() < kSize) {
      const std::string word = words[random() % std::size(words)];
      plain += word;
      line += word.size() + 1;
      if (line > 90) {
        plain += "\r\n";
        line = 0;
      } else {
        plain += ' ';
      }
    }
    // Cut to exactly kSize, which may split the last word; the stored text is the encoded form.
    plain.resize(kSize);
    return EncodeWith(TqmEncodeMethod::cmQuotedPrintable, plain);
  }();
  return text;
}

// A new source is made in each iteration because reading uses it up; one destination is cleared
// and reused.
void OurDecode(benchmark::State& state, TqmEncodeMethod method, const std::string& text) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(method);
  qm::TqmMemoryStream destination;
  for (auto _ : state) {
    qm::TqmReadOnlyStream source(text);
    destination.Clear();
    encoder.Decode(source, destination);
    benchmark::DoNotOptimize(destination.Data().data());
  }
  // Throughput is counted on encoded input bytes for decoding.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_OurBase64Decode_Lines(benchmark::State& state) {
  OurDecode(state, TqmEncodeMethod::cmBase64, Base64Lines());
}

void BM_OpenSslDecodeBlock_Unbroken(benchmark::State& state) {
  const std::string& text = Base64Block();
  // 3 output bytes for every 4 characters, plus a few spare bytes.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  for (auto _ : state) {
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// EVP_DecodeBlock cannot skip line breaks, so mail text goes to it line by line.
void BM_OpenSslDecodeBlock_Lines(benchmark::State& state) {
  const std::string& text = Base64Lines();
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  for (auto _ : state) {
    unsigned char* o = out.data();
    for (size_t pos = 0; pos < text.size();) {
      // The last line has no CR LF after it, so its end is the text's end. Each 76-character line
      // decodes to 57 bytes, and o moves on by the count returned.
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      o += EVP_DecodeBlock(o, reinterpret_cast<const unsigned char*>(text.data() + pos),
                           static_cast<int>(end - pos));
      // Skipping the 2 bytes of CR LF; after the last line pos passes the end and the loop stops.
      pos = end + 2;
    }
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_OurBase64Encode_Lines(benchmark::State& state) {
  const std::string& data = Binary();
  TqmEncoder encoder;
  qm::TqmMemoryStream destination;
  // Throughput for encoding is counted on the raw input bytes, the same unit as the OpenSSL encode
  // benchmarks.
  for (auto _ : state) {
    qm::TqmReadOnlyStream source(data);
    destination.Clear();
    encoder.Encode(source, destination);
    benchmark::DoNotOptimize(destination.Data().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_OpenSslEncodeBlock_Unbroken(benchmark::State& state) {
  const std::string& data = Binary();
  // Same sizing as Base64Block: 4 characters per started group of 3 plus the NUL.
  std::vector<unsigned char> out(4 * ((data.size() + 2) / 3) + 1);
  for (auto _ : state) {
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_OpenSslEncodeBlock_Lines(benchmark::State& state) {
  const std::string& data = Binary();
  // Sized from our encoder's line output, with 80 bytes of margin.
  std::vector<unsigned char> out(Base64Lines().size() + 80);
  for (auto _ : state) {
    unsigned char* o = out.data();
    // One 57-byte chunk per 76-character line, with CR LF before every line but the first.
    // 10485760 = 57 × 183960 + 40, so the last chunk is 40 bytes and gives 56 characters.
    for (size_t pos = 0; pos < data.size(); pos += kLineBytes) {
      if (pos > 0) {
        *o++ = '\r';
        *o++ = '\n';
      }
      const size_t n = std::min(kLineBytes, data.size() - pos);
      o += EVP_EncodeBlock(o, reinterpret_cast<const unsigned char*>(data.data() + pos),
                           static_cast<int>(n));
    }
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_OurQuotedPrintableDecode(benchmark::State& state) {
  OurDecode(state, TqmEncodeMethod::cmQuotedPrintable, QuotedPrintableText());
}

}  // namespace

BENCHMARK(BM_OurBase64Decode_Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslDecodeBlock_Unbroken)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslDecodeBlock_Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurBase64Encode_Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslEncodeBlock_Unbroken)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslEncodeBlock_Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurQuotedPrintableDecode)->Unit(benchmark::kMillisecond);
