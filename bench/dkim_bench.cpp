// DKIM body hashing against plain SHA-256 over the same bytes, in the same
// run, and the cost of a whole Verify against its RSA part.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dkim/qmDkim.h"
#include "mail_text.h"
#include "raw_sha256.h"

namespace {

using namespace qm;

// About 10 MB of mail text in a message.
const TqmStrings& TenMegabyteMessage() {
  // Built once: three header lines, the empty line that ends the header, then about 10 MB of
  // blank-heavy body text.
  static const TqmStrings lines = [] {
    TqmStrings result{"From: a@example.org", "To: b@example.net", "Subject: bench", ""};
    const TqmStrings body = BlankHeavyMailText(10 * 1024 * 1024);
    result.insert(result.end(), body.begin(), body.end());
    return result;
  }();
  return lines;
}

// The body as its CR LF-separated bytes: what plain SHA-256 is fed.
const std::string& TenMegabyteBody() {
  static const std::string body = [] {
    const TqmStrings& lines = TenMegabyteMessage();
    std::string text;
    // BodyStart gives the index of the first body line. Each line is followed by CR LF, which
    // gives the raw body size that the throughput figures below are measured against.
    for (size_t i = TqmDkimCanonicalizer::BodyStart(lines); i < lines.size(); ++i) {
      text += lines[i];
      text += "\r\n";
    }
    return text;
  }();
  return body;
}

void BM_Sha256_RawEvp(benchmark::State& state) {
  const auto& body = TenMegabyteBody();
  RunRawEvpSha256(state, body.data(), body.size());
}
BENCHMARK(BM_Sha256_RawEvp)->Unit(benchmark::kMillisecond);

// The message as the verifier reads it.
const TqmMessageSource& TenMegabyteSource() {
  // Built once from the lines; every benchmark on the heavy message reads this source.
  static const TqmMessageSource source(TenMegabyteMessage());
  return source;
}

// Each iteration resets the hash, streams the canonicalized body into it piece by piece, and takes
// the digest; kDkimWholeBody asks for the whole body with no length limit.
void BodyHash(benchmark::State& state, const TqmDkimCanonicalizer& canonicalizer) {
  const TqmMessageSource& lines = TenMegabyteSource();
  const size_t start = TqmDkimCanonicalizer::BodyStart(lines);
  TqmSha256 hash;
  for (auto _ : state) {
    hash.Init();
    canonicalizer.WriteBody(lines, start, kDkimWholeBody,
                            [&hash](std::string_view piece) { hash.Update(piece); });
    benchmark::DoNotOptimize(hash.Digest());
  }
  // Throughput is counted on the raw body bytes, not on what the canonicalizer wrote, so the
  // simple and relaxed figures share one unit.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TenMegabyteBody().size()));
}

// The temporary canonicalizer lives until BodyHash returns.
void BM_BodyHash_Simple(benchmark::State& state) { BodyHash(state, TqmDkimSimpleCanonicalizer()); }
BENCHMARK(BM_BodyHash_Simple)->Unit(benchmark::kMillisecond);

void BM_BodyHash_Relaxed(benchmark::State& state) {
  BodyHash(state, TqmDkimRelaxedCanonicalizer());
}
BENCHMARK(BM_BodyHash_Relaxed)->Unit(benchmark::kMillisecond);

// The same size of text as most mail has it: single blanks between words,
// no TABs, no blanks at line ends. Relaxed leaves it as it is, and the hash
// reads it straight from the source.
const TqmMessageSource& TenMegabytePlainSource() {
  // Turns the heavy body into one that relaxed canonicalization leaves unchanged, with the same
  // header lines.
  static const TqmMessageSource source = [] {
    TqmStrings lines{"From: a@example.org", "To: b@example.net", "Subject: bench", ""};
    const TqmStrings& heavy = TenMegabyteMessage();
    for (size_t i = TqmDkimCanonicalizer::BodyStart(heavy); i < heavy.size(); ++i) {
      std::string line;
      for (const char c : heavy[i]) {
        // A blank or TAB is kept only after a character that is not a space, so leading blanks go
        // and runs shrink to one: "a \t b" becomes "a b".
        if ((c != ' ' && c != '\t') || (!line.empty() && line.back() != ' ')) {
          line += c == '\t' ? ' ' : c;
        }
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      lines.push_back(std::move(line));
    }
    return TqmMessageSource(lines);
  }();
  return source;
}

void BM_BodyHash_RelaxedPlainText(benchmark::State& state) {
  const TqmMessageSource& source = TenMegabytePlainSource();
  const size_t start = TqmDkimCanonicalizer::BodyStart(source);
  const TqmDkimRelaxedCanonicalizer canonicalizer;
  TqmSha256 hash;
  for (auto _ : state) {
    hash.Init();
    canonicalizer.WriteBody(source, start, kDkimWholeBody,
                            [&hash](std::string_view piece) { hash.Update(piece); });
    benchmark::DoNotOptimize(hash.Digest());
  }
  // This body is shorter than the heavy one, so throughput is measured on the source's own body
  // bytes.
  const std::string_view body = source.Lines(start, source.LineCount());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BodyHash_RelaxedPlainText)->Unit(benchmark::kMillisecond);

// Relaxed canonicalization alone, the hash left out.
void BM_Canonicalize_RelaxedOnly(benchmark::State& state) {
  const TqmMessageSource& lines = TenMegabyteSource();
  const size_t start = TqmDkimCanonicalizer::BodyStart(lines);
  const TqmDkimRelaxedCanonicalizer canonicalizer;
  for (auto _ : state) {
    size_t written = 0;
    canonicalizer.WriteBody(lines, start, kDkimWholeBody,
                            [&written](std::string_view piece) { written += piece.size(); });
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TenMegabyteBody().size()));
}
BENCHMARK(BM_Canonicalize_RelaxedOnly)->Unit(benchmark::kMillisecond);

// The key is kept so benchmarks can hand its public part to a verifier; lines is the message after
// signing.
struct SignedMessage {
  std::unique_ptr<TqmRsaKey> key;
  TqmStrings lines;
};

// A 4 KB message signed relaxed/relaxed with a 2048-bit key.
const SignedMessage& FourKilobyteMessage() {
  static const SignedMessage message = [] {
    SignedMessage m;
    m.key = TqmDkimConfig().CreateRsaKey();
    // The key is set up with Init, then the length, then GenerateKey, in that order.
    m.key->Init();
    m.key->SetKeyLength(2048);
    m.key->GenerateKey();
    m.lines = {"Received: from relay.example.net by mx.example.org; Mon, 6 May 2024 10:00:00",
               "From: Ann <ann@example.org>",
               "To: Bob <bob@example.net>",
               "Subject: Quarterly report",
               "Date: Mon, 6 May 2024 09:59:00 +0000",
               "MIME-Version: 1.0",
               "Content-Type: text/plain; charset=us-ascii",
               ""};
    size_t size = 0;
    for (const std::string& line : m.lines) size += line.size() + 2;
    // Filler lines are added until the size, counting 2 bytes for each CR LF, reaches 4096. Their
    // doubled blanks give relaxed canonicalization work to do.
    for (int i = 0; size < 4096; ++i) {
      m.lines.push_back("Line " + std::to_string(i) + " of the report,  with some   text.");
      size += m.lines.back().size() + 2;
    }
    TqmDkim signer;
    signer.PrivateKey().SetRsaPrivateKey(m.key->GetRsaPrivateKey());
    signer.SetDomain("example.org");
    signer.SetSelector("sel");
    signer.SetCanonicalization("relaxed/relaxed");
    // Sign takes the lines themselves; the benchmarks use m.lines afterwards as the signed
    // message.
    signer.Sign(m.lines);
    return m;
  }();
  return message;
}

void BM_Verify_4KB_Rsa2048(benchmark::State& state) {
  const SignedMessage& message = FourKilobyteMessage();
  const TqmByteArray keyInfo = message.key->GetPublicKeyInfo();
  TqmDkim dkim;
  // The key callback returns the stored public key directly, so no key lookup is part of the
  // timing.
  dkim.OnGetPublicKey = [&keyInfo](TqmDkim&, TqmDkimSignature&, TqmByteArray& key) {
    key = keyInfo;
  };
  // The source is built once, outside the loop; only Verify is timed.
  const TqmMessageSource source(message.lines);
  for (auto _ : state) dkim.Verify(source);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify_4KB_Rsa2048)->Unit(benchmark::kMicrosecond);

// The RSA part of one Verify: key import and one PKCS #1 check.
void BM_Verify_RsaPartOnly(benchmark::State& state) {
  const SignedMessage& message = FourKilobyteMessage();
  const TqmByteArray keyInfo = message.key->GetPublicKeyInfo();
  TqmDkimConfig config;
  auto signer = config.CreateSignatureRsa("rsa-sha256");
  signer->Init();
  signer->SetPrivateKey(*message.key);
  // 600 bytes are signed once, before the loop, so each iteration only verifies.
  const std::string data(600, 'x');
  signer->Update(data);
  const TqmByteArray signature = signer->Sign();
  for (auto _ : state) {
    // Each iteration creates a new key and signature object and imports the key from DER, the
    // parts of one Verify that do not depend on the message.
    auto key = config.CreateRsaKey();
    key->Init();
    key->SetPublicKeyInfo(keyInfo);
    auto rsa = config.CreateSignatureRsa("rsa-sha256");
    rsa->Init();
    rsa->SetPublicKey(*key);
    rsa->Update(data);
    rsa->Verify(signature);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify_RsaPartOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
