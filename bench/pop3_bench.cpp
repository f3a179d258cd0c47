// Retrieving a mailbox of 2000 messages of about 4 KB from Dovecot on
// loopback, on one plain connection with no message linked: our POP3 client
// against Python's poplib doing the same RETR loop. Both times cover the
// logon, the RETRs and QUIT; messages per second are the items.
#include <benchmark/benchmark.h>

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

void BM_Pop3RetrieveMailbox(benchmark::State& state) {
  int port = Peer().Port();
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
}
BENCHMARK(BM_Pop3RetrieveMailbox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PythonPoplibRetrieveMailbox(benchmark::State& state) {
  std::string command = "/usr/bin/python3 " QM_BENCH_DIR "/pop3_poplib.py " +
                        std::to_string(Peer().Port()) + " " + kUser + " " + kPassword;
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    double seconds = 0;
    if (!pipe || std::fscanf(pipe.get(), "%lf", &seconds) != 1) {
      state.SkipWithError("poplib run failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_PythonPoplibRetrieveMailbox)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
