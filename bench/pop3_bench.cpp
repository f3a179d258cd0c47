// Retrieving a mailbox of 2000 messages of about 4 KB from Dovecot on
// loopback, on one plain connection with no message linked: our POP3 client
// against Python's poplib doing the same RETR loop. Both times cover the
// logon, the RETRs and QUIT; messages per second are the items. The machine's
// load moves the wall times a lot; cpu_us_per_message, the client's own CPU
// time per message, moves less.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>

#include "mailproto/qmPop3.h"
#include "support/qmDovecotPeer.h"

namespace {

constexpr int kMessages = 2000;
constexpr size_t kMessageSize = 4096;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "Bench-Pass-1";

std::string Message(int n) {
  std::string message = "From: sender@example.test\r\nTo: bench@example.test\r\nSubject: Bench " +
                        std::to_string(n) + "\r\n\r\n";
  while (message.size() + 2 < kMessageSize) message += std::string(74, 'a' + n % 26) + "\r\n";
  return message;
}

qm::testsupport::TqmDovecotPeer& Peer() {
  static std::unique_ptr<qm::testsupport::TqmDovecotPeer> peer = [] {
    qm::testsupport::TqmDovecotOptions options;
    options.Users = {{kUser, kPassword}};
    for (int i = 1; i <= kMessages; ++i) options.Mailboxes[kUser].push_back(Message(i));
    return std::make_unique<qm::testsupport::TqmDovecotPeer>(options);
  }();
  return *peer;
}

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_Pop3RetrieveMailbox(benchmark::State& state) {
  int port = Peer().Port();
  double cpuStart = ProcessCpuSeconds();
  for (auto _ : state) {
    qm::TqmPop3 pop3;
    pop3.SetServer("127.0.0.1");
    pop3.SetPort(port);
    pop3.SetUserName(kUser);
    pop3.SetPassword(kPassword);
    pop3.Open();
    int count = pop3.MessageCount();
    for (int i = 1; i <= count; ++i) pop3.Retrieve(i, nullptr);
    pop3.Close();
    if (count != kMessages) state.SkipWithError("wrong message count");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  if (state.iterations() > 0)
    state.counters["cpu_us_per_message"] =
        (ProcessCpuSeconds() - cpuStart) * 1e6 / (state.iterations() * kMessages);
}
BENCHMARK(BM_Pop3RetrieveMailbox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PythonPoplibRetrieveMailbox(benchmark::State& state) {
  std::string command = "/usr/bin/python3 " QM_BENCH_DIR "/pop3_poplib.py " +
                        std::to_string(Peer().Port()) + " " + kUser + " " + kPassword;
  double cpu = 0;
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    double seconds = 0, cpuSeconds = 0;
    if (!pipe || std::fscanf(pipe.get(), "%lf %lf", &seconds, &cpuSeconds) != 2) {
      state.SkipWithError("poplib run failed");
      break;
    }
    state.SetIterationTime(seconds);
    cpu += cpuSeconds;
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  if (state.iterations() > 0)
    state.counters["cpu_us_per_message"] = cpu * 1e6 / (state.iterations() * kMessages);
}
BENCHMARK(BM_PythonPoplibRetrieveMailbox)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
