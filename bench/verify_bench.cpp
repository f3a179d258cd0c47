// `dkimcheck verify` of one 5 MB message end to end (file read, MIME load,
// DKIM verify) against its yardstick in the same run: one raw SHA-256 pass
// over the file plus one RSA-2048 verification. The "of_yardstick" counter
// is the yardstick's time over the end-to-end time (1.0: as fast as the
// yardstick). Args: 0 = a plain text body, 1 = a base64 attachment.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "cli/qmDkimCheckCli.h"
#include "dkim/qmDkim.h"
#include "mail/qmMailMessage.h"
#include "mail_text.h"
#include "text/qmEncoder.h"

namespace {

using namespace qm;

// 5 MiB, that is 5 242 880 octets, is the target size of each message body.
constexpr size_t kMessageBytes = 5 * 1024 * 1024;

// One signed message kept for the whole process; a null key means it has not been built yet.
struct TqmBenchMessage {
  std::unique_ptr<TqmRsaKey> key;
  std::filesystem::path path;
  std::string bytes;  // the file as written
};

TqmStrings TextBody() { return BlankHeavyMailText(kMessageBytes); }

TqmStrings AttachmentBody() {
  // The fixed seed makes the attachment's octets the same in every run.
  std::mt19937 random(7);
  // Three quarters of the target grows back to it in base64: 3 932 160 octets encode to 5 242 880
  // characters before line breaks.
  std::string data(kMessageBytes * 3 / 4, '\0');
  for (char& c : data) c = static_cast<char>(random() & 0xFF);
  TqmStrings lines{"--b1",
                   "Content-Type: text/plain",
                   "",
                   "The file is attached.",
                   "--b1",
                   "Content-Type: application/octet-stream; name=\"big.bin\"",
                   "Content-Transfer-Encoding: base64",
                   ""};
  TqmEncoder encoder;
  encoder.SetEncodeMethod(TqmEncodeMethod::cmBase64);
  const std::string text = encoder.Encode(TqmByteArray(data.begin(), data.end()));
  // The encoder's output is split at CR LF into lines; a last piece without CR LF runs to the end
  // of the text. When the text ends in CR LF, start lands on text.size() and no empty line is
  // added.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  // This is the closing boundary of the multipart body.
  lines.push_back("--b1--");
  return lines;
}

// A message signed relaxed/relaxed with a 2048-bit key, written to a file
// with CR LF line ends.
const TqmBenchMessage& Message(int kind) {
  // There is one slot per benchmark argument, so kind must be 0 or 1.
  static TqmBenchMessage messages[2];
  TqmBenchMessage& m = messages[kind];
  // The key is set only when a message is built, so a later call returns the message made before.
  if (m.key) return m;
  m.key = TqmDkimConfig().CreateRsaKey();
  m.key->Init();
  m.key->SetKeyLength(2048);
  m.key->GenerateKey();
  TqmStrings lines{"From: Ann <ann@example.org>", "To: Bob <bob@example.net>",
                   "Subject: Quarterly report", "Date: Mon, 6 May 2024 09:59:00 +0000",
                   "MIME-Version: 1.0"};
  lines.push_back(kind == 0 ? "Content-Type: text/plain; charset=us-ascii"
                            : "Content-Type: multipart/mixed; boundary=\"b1\"");
  lines.emplace_back();
  const TqmStrings body = kind == 0 ? TextBody() : AttachmentBody();
  lines.insert(lines.end(), body.begin(), body.end());
  TqmDkim signer;
  signer.PrivateKey().SetRsaPrivateKey(m.key->GetRsaPrivateKey());
  signer.SetDomain("example.org");
  signer.SetSelector("sel");
  signer.SetCanonicalization("relaxed/relaxed");
  // The lines as Sign leaves them are what goes into m.bytes and the file, and BM_VerifyFile_5MB
  // expects exactly one signature in them.
  signer.Sign(lines);
  for (const std::string& line : lines) m.bytes += line + "\r\n";
  m.path =
      std::filesystem::temp_directory_path() / ("qm_verify_bench_" + std::to_string(kind) + ".eml");
  // The file is written in binary mode, so its CR LF line ends reach the disk unchanged.
  std::ofstream(m.path, std::ios::binary) << m.bytes;
  return m;
}

// One raw SHA-256 pass over bytes plus one RSA-2048 verification (key
// import and PKCS #1 check), through OpenSSL alone.
void Yardstick(const TqmBenchMessage& m, const TqmByteArray& keyInfo, const TqmByteArray& signature,
               const std::string& signed_) {
  // One context serves first the plain hash and then the signature check.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, m.bytes.data(), m.bytes.size());
  EVP_DigestFinal_ex(ctx, digest, &digestSize);
  benchmark::DoNotOptimize(digest);
  // d2i_PUBKEY moves the pointer it is given, so a copy is passed and keyInfo is left as it is.
  const unsigned char* der = keyInfo.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &der, static_cast<long>(keyInfo.size()));
  // The RSA check runs over the 600-octet signed_ text, not over the message; the message's cost
  // is in the hash above.
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestVerifyUpdate(ctx, signed_.data(), signed_.size());
  benchmark::DoNotOptimize(EVP_DigestVerifyFinal(ctx, signature.data(), signature.size()));
  EVP_PKEY_free(key);
  EVP_MD_CTX_free(ctx);
}

struct TqmYardstickData {
  TqmByteArray keyInfo;
  TqmByteArray signature;
  std::string signed_;
};

TqmYardstickData YardstickData(const TqmBenchMessage& m) {
  // The text is signed once here, outside any timing, so every yardstick run only imports the key
  // and verifies.
  TqmYardstickData data{m.key->GetPublicKeyInfo(), {}, std::string(600, 'x')};
  auto signer = TqmDkimConfig().CreateSignatureRsa("rsa-sha256");
  signer->Init();
  signer->SetPrivateKey(*m.key);
  signer->Update(data.signed_);
  data.signature = signer->Sign();
  return data;
}

void BM_Yardstick_Sha256PlusRsa(benchmark::State& state) {
  // The benchmark argument selects the text body (0) or the base64 attachment (1).
  const TqmBenchMessage& m = Message(static_cast<int>(state.range(0)));
  const TqmYardstickData data = YardstickData(m);
  for (auto _ : state) Yardstick(m, data.keyInfo, data.signature, data.signed_);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes.size()));
}
BENCHMARK(BM_Yardstick_Sha256PlusRsa)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_VerifyFile_5MB(benchmark::State& state) {
  const TqmBenchMessage& m = Message(static_cast<int>(state.range(0)));
  const TqmYardstickData data = YardstickData(m);
  TqmDkim dkim;
  // The lambda captures this local copy by reference, and it outlives every call made in the loop
  // below.
  const TqmByteArray keyInfo = data.keyInfo;
  // The key comes straight from the message's own key pair, so no DNS is asked.
  dkim.OnGetPublicKey = [&keyInfo](TqmDkim&, TqmDkimSignature&, TqmByteArray& key) {
    key = keyInfo;
  };
  TqmMailMessage message;
  message.SetDkim(&dkim);
  TqmMessageSource source;
  using Clock = std::chrono::steady_clock;
  Clock::duration yardstick{};
  Clock::duration endToEnd{};
  for (auto _ : state) {
    // The yardstick runs with the benchmark's timing paused and is measured on its own clock, so
    // the reported time covers the end-to-end path alone.
    state.PauseTiming();
    const auto y0 = Clock::now();
    Yardstick(m, data.keyInfo, data.signature, data.signed_);
    yardstick += Clock::now() - y0;
    state.ResumeTiming();
    const auto e0 = Clock::now();
    // Loading the message with this TqmDkim attached is what fills dkim.Signatures(), which is
    // checked below.
    ReadMessageFile(m.path.string(), source);
    message.LoadFromSource(source);
    endToEnd += Clock::now() - e0;
    // Exactly one signature, and it verified; anything else stops the benchmark with an error.
    if (dkim.Signatures().Count() != 1 ||
        dkim.Signatures().Items(0).VerifyStatus().Status() != TqmDkimSignatureStatus::dvsVerified) {
      state.SkipWithError("the signature did not verify");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes.size()));
  // The ratio is yardstick time over end-to-end time: a yardstick of 20 ms against an end-to-end
  // time of 40 ms gives 0.5.
  state.counters["of_yardstick"] =
      std::chrono::duration<double>(yardstick) / std::chrono::duration<double>(endToEnd);
}
BENCHMARK(BM_VerifyFile_5MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
