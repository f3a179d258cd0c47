// Our hash and signature classes against the bare OpenSSL calls they wrap,
// in the same run: the difference is the cost of the wrapping.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string_view>

#include "crypto/qmCryptHash.h"
#include "crypto/qmCryptSignature.h"
#include "raw_sha256.h"

namespace {

using qm::TqmByteArray;

const TqmByteArray& TenMegabytes() {
  static const TqmByteArray data = [] {
    TqmByteArray bytes(10 * 1024 * 1024);
    uint32_t state = 12345;
    // Each byte is the top eight bits of the next state. The fixed seed makes every run hash the
    // same bytes.
    for (auto& b : bytes) b = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    return bytes;
  }();
  return data;
}

// The same 10 MiB buffer feeds both SHA-256 benchmarks, so their times compare on identical input.
void BM_Sha256_TqmSha256(benchmark::State& state) {
  const TqmByteArray& data = TenMegabytes();
  qm::TqmSha256 hash;
  for (auto _ : state) {
    hash.Update(data, 0, data.size());
    // Taking the digest in every iteration makes each iteration one whole hash of the buffer, as
    // in the raw EVP benchmark.
    benchmark::DoNotOptimize(hash.Digest());
  }
  // Throughput is reported in bytes, so the two results show as MB/s side by side.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256_TqmSha256)->Unit(benchmark::kMillisecond);

void BM_Sha256_RawEvp(benchmark::State& state) {
  const auto& data = TenMegabytes();
  RunRawEvpSha256(state, data.data(), data.size());
}
BENCHMARK(BM_Sha256_RawEvp)->Unit(benchmark::kMillisecond);

// A signed header block of DKIM's usual size, signed once with a 2048-bit key.
struct SignedMessage {
  // The signature's b= tag is left empty: this text is the block as it is hashed for signing.
  std::string_view text =
      "from:Alice <alice@example.org>\r\nto:bob@example.net\r\nsubject:Quarterly figures\r\n"
      "date:Mon, 7 Oct 2024 10:00:00 +0000\r\nmessage-id:<20241007100000.1234@example.org>\r\n"
      "dkim-signature:v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=sel; "
      "h=from:to:subject:date:message-id; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=; b=";
  qm::TqmOpenSslRsaKey key;
  TqmByteArray signature;

  // Key generation and signing run once per process, inside Message()'s static, before any timed
  // loop.
  SignedMessage() {
    key.SetKeyLength(2048);
    key.GenerateKey();
    qm::TqmSignatureRsaSha256 signer;
    signer.SetPrivateKey(key);
    signer.Update(text);
    signature = signer.Sign();
  }
};

const SignedMessage& Message() {
  static const SignedMessage message;
  return message;
}

void BM_RsaVerify_TqmSignatureRsaSha256(benchmark::State& state) {
  const SignedMessage& message = Message();
  qm::TqmOpenSslRsaKey key;
  // Only the DER public key info crosses over, so the verifier imports its key as a receiving side
  // would.
  key.SetPublicKeyInfo(message.key.GetPublicKeyInfo());
  qm::TqmSignatureRsaSha256 verifier;
  for (auto _ : state) {
    // Each iteration resets the verifier and binds the key again, so that setup is part of the
    // timed cost.
    verifier.Init();
    verifier.SetPublicKey(key);
    verifier.Update(message.text);
    verifier.Verify(message.signature);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RsaVerify_TqmSignatureRsaSha256);

void BM_RsaVerify_RawEvp(benchmark::State& state) {
  const SignedMessage& message = Message();
  TqmByteArray der = message.key.GetPublicKeyInfo();
  const unsigned char* p = der.data();
  // d2i_PUBKEY parses the SubjectPublicKeyInfo DER and moves p past it; the key is parsed once,
  // outside the loop.
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx belongs to ctx and is not freed on its own; calling EVP_DigestVerifyInit again in each
    // iteration resets ctx for a new check.
    EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key);
    // PKCS #1 v1.5 padding, the scheme rsa-sha256 signatures use.
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    EVP_DigestVerifyUpdate(ctx, message.text.data(), message.text.size());
    // This loop stops with an error if a check fails, so a wrong setup cannot pass as a fast time.
    if (EVP_DigestVerifyFinal(ctx, message.signature.data(), message.signature.size()) != 1)
      state.SkipWithError("verification failed");
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RsaVerify_RawEvp);

}  // namespace
