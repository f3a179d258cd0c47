// Loading messages from source lines: one large message with a base64
// attachment, and many small multipart messages. Peak heap use during a load
// is counted by the allocation hooks below and reported against the source size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "mail/qmMailMessage.h"
#include "text/qmEncoder.h"

namespace {

// gLive is the number of bytes currently allocated through the hooks below; gPeak is the highest
// gLive since the last reset.
std::atomic<size_t> gLive{0};
std::atomic<size_t> gPeak{0};

void Count(void* p) {
  if (p == nullptr) return;
  // The usable size can be larger than the size asked for. Release subtracts the same measure, so
  // gLive returns to its level once all blocks are freed.
  const size_t now = gLive += malloc_usable_size(p);
  size_t peak = gPeak.load();
  // The peak is raised only while now is higher. A failed compare_exchange_weak reloads peak, and
  // the loop tries again until it stores now or finds a peak at least as high.
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}

void* Allocate(size_t size) {
  // Asking for at least 1 byte means a null result can only mean the allocation failed.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  Count(p);
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  // Subtracted before free, since the usable size cannot be read after the block is released.
  gLive -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

// Replacing the global operators sends every new and delete in the program, library containers
// included, through the counters. The sized deletes ignore the size and use the usable size
// instead.
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace {

using qm::TqmStrings;

constexpr size_t kAttachmentBytes = 15 * 1024 * 1024;  // about 20 MB as base64 lines

size_t SourceSize(const TqmStrings& lines) {
  size_t size = 0;
  // 2 bytes are added per line for the CR LF the line has in a message.
  for (const std::string& line : lines) size += line.size() + 2;
  return size;
}

// Splits at each CR LF. Text ending in CR LF adds no empty last line, while CR LF pairs next to
// each other give empty lines.
void AppendLines(TqmStrings& lines, const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
}

const TqmStrings& LargeMessage() {
  // Built once with a fixed seed, so the data and its lines already count in the baseline and not
  // in any load's peak.
  static const TqmStrings lines = [] {
    std::mt19937 random(7);
    std::string data(kAttachmentBytes, '\0');
    for (char& c : data) c = static_cast<char>(random() & 0xFF);
    qm::TqmEncoder encoder;
    encoder.SetEncodeMethod(qm::TqmEncodeMethod::cmBase64);
    TqmStrings source{"From: Ann <ann@example.com>",
                      "To: bob@example.org",
                      "Subject: =?utf-8?Q?Gro=C3=9Fe_Datei?=",
                      "Date: Tue, 1 Dec 2026 10:00:00 +0100",
                      "MIME-Version: 1.0",
                      "Content-Type: multipart/mixed; boundary=\"b1\"",
                      "",
                      "--b1",
                      "Content-Type: text/plain; charset=utf-8",
                      "",
                      "The file is attached.",
                      "--b1",
                      "Content-Type: application/octet-stream; name=\"big.bin\"",
                      "Content-Disposition: attachment; filename=\"big.bin\"",
                      "Content-Transfer-Encoding: base64",
                      ""};
    // The encoded text is split back into lines at CR LF, to stand as the attachment part's body.
    AppendLines(source, encoder.Encode(qm::TqmByteArray(data.begin(), data.end())));
    source.push_back("--b1--");
    return source;
  }();
  return lines;
}

const TqmStrings& SmallMessage() {
  static const TqmStrings lines{"From: =?iso-8859-1?Q?J=F6rg?= <joerg@example.de>",
                                "To: ann@example.com, bob@example.org",
                                "Subject: =?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=",
                                "Date: Wed, 2 Dec 2026 08:15:30 -0500",
                                "Message-ID: <1@example.de>",
                                "MIME-Version: 1.0",
                                "Content-Type: multipart/alternative; boundary=\"alt\"",
                                "",
                                "--alt",
                                "Content-Type: text/plain; charset=iso-8859-1",
                                "Content-Transfer-Encoding: quoted-printable",
                                "",
                                "Caf=E9 at noon, see you there.",
                                "Bring the notes.",
                                "--alt",
                                "Content-Type: text/html; charset=iso-8859-1",
                                "Content-Transfer-Encoding: quoted-printable",
                                "",
                                "<html><body><p>Caf=E9 at noon, see you =",
                                "there.</p><p>Bring the notes.</p></body></html>",
                                "--alt--"};
  return lines;
}

// peak_x is heap growth over the baseline during the last iteration, divided by the source size; a
// 40 MB peak on a 20 MB source gives 2.0.
void ReportMemory(benchmark::State& state, size_t baseline, size_t sourceBytes,
                  const TqmStrings& lines) {
  const double size = static_cast<double>(sourceBytes);
  state.counters["source_MB"] = size / 1e6;
  state.counters["peak_x"] = static_cast<double>(gPeak.load() - baseline) / size;
  // The line list the caller holds, for comparison: the input itself.
  size_t held = lines.capacity() * sizeof(std::string);
  for (const std::string& line : lines)
    if (line.capacity() > 15) held += line.capacity() + 1;
  state.counters["lines_x"] = static_cast<double>(held) / size;
}

// Args: 0 = no save handler (the data is not kept), 1 = decoded into memory.
void BM_LoadLargeAttachment(benchmark::State& state) {
  const TqmStrings& lines = LargeMessage();
  const size_t sourceBytes = SourceSize(lines);
  size_t kept = 0;
  size_t baseline = 0;
  for (auto _ : state) {
    qm::TqmMailMessage message;
    // With argument 1, the save handler hands over a memory stream and marks itself handled, so
    // the decoded attachment is kept; the saved handler records its size.
    if (state.range(0) == 1) {
      message.OnSaveAttachment = [](qm::TqmMailMessage&, qm::TqmAttachmentBody&, std::string&,
                                    std::unique_ptr<qm::TqmStream>& data, bool& handled) {
        data = std::make_unique<qm::TqmMemoryStream>();
        handled = true;
      };
      message.OnAttachmentSaved = [&](qm::TqmMailMessage&, qm::TqmAttachmentBody&,
                                      const std::string&, qm::TqmStream& data) {
        kept = static_cast<size_t>(data.Size());
      };
    }
    // The baseline is taken after the message and its handlers exist, so only LoadFromLines's
    // allocations count toward the peak; setting gPeak to the baseline starts a new peak.
    baseline = gLive.load();
    gPeak = baseline;
    message.LoadFromLines(lines);
    benchmark::DoNotOptimize(message.Bodies().Count());
  }
  // Checks that the kept data has exactly the 15 MiB that was encoded.
  if (state.range(0) == 1 && kept != kAttachmentBytes) state.SkipWithError("wrong data size");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sourceBytes));
  ReportMemory(state, baseline, sourceBytes, lines);
}
BENCHMARK(BM_LoadLargeAttachment)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LoadSmallMultipart(benchmark::State& state) {
  constexpr int kMessages = 1000;
  const TqmStrings& lines = SmallMessage();
  const size_t sourceBytes = SourceSize(lines);
  size_t baseline = 0;
  for (auto _ : state) {
    // Reset once per batch: the peak covers 1000 loads in a row. Each message is destroyed before
    // the next one is built, so the peak shows one load unless memory outlives a message.
    baseline = gLive.load();
    gPeak = baseline;
    for (int i = 0; i < kMessages; ++i) {
      qm::TqmMailMessage message;
      message.LoadFromLines(lines);
      benchmark::DoNotOptimize(message.Subject().size());
    }
  }
  // Each iteration loads kMessages messages, so bytes and items are scaled by that count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessages * sourceBytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMessages));
  ReportMemory(state, baseline, sourceBytes, lines);
}
BENCHMARK(BM_LoadSmallMultipart)->Unit(benchmark::kMillisecond);

}  // namespace
