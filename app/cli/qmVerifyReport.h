#pragma once

// The output of "dkimcheck verify": the messages' lines in blocks, errors in
// their place, and on a terminal a progress line and a summary.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "cli/qmVerifyRun.h"

namespace qm {

// The output of a run, taken in input order: lines written in blocks, errors
// in their place, and on a terminal a progress line and a summary.
class TqmVerifyReport {
 public:
  TqmVerifyReport(const TqmVerifyOptions& options, TqmCliIo& io)
      : io_(io),
        progress_(io.ErrIsTerminal && !options.Quiet),
        total_(static_cast<int64_t>(options.Files.size())),
        start_(std::chrono::steady_clock::now()) {}

  // Messages found beyond the count so far; from the reading thread.
  void AddToTotal(int count) { total_ += count; }

  // The next message's outcome, in input order, one caller at a time.
  void Add(const TqmVerifyOutcome& outcome);
  // The exit status: 2 when a message could not be checked, else 1 when
  // one failed, else 0.
  int Finish();

 private:
  static constexpr size_t kOutputBlock = 64 * 1024;
  static constexpr auto kProgressInterval = std::chrono::milliseconds(200);

  void FlushOutput();
  void WriteError(const std::string& text);
  void ShowProgress(std::chrono::steady_clock::time_point now);
  void ClearProgress();
  void ShowSummary();
  void CountReason(const std::string& reason);

  // Distinct failure texts counted: texts that name a key or a server can
  // differ for every message.
  static constexpr size_t kMaxReasons = 1024;

  TqmCliIo& io_;
  const bool progress_;
  std::atomic<int64_t> total_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point shown_{};
  bool progressShown_ = false;
  std::string output_;
  int64_t done_ = 0;
  int64_t counts_[3] = {};  // pass, fail, none
  int64_t unchecked_ = 0;
  std::map<std::string, int64_t> reasons_;
};

}  // namespace qm
