/*
 * Takes each message's outcome in input order and counts its verdict and failure text. Output
 * lines are gathered into blocks for standard output, and errors go to standard error once the
 * lines before them are written. On a terminal, a progress line on standard error is redrawn at
 * most once per interval, and progressShown_ records whether it must be erased before anything
 * else is written. Finish comes last: it writes the remaining block, replaces the progress line
 * with the summary and gives the exit status.
 */
#include "cli/qmVerifyReport.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <utility>
#include <vector>

#include "core/qmCheckResult.h"

namespace qm {

void TqmVerifyReport::Add(const TqmVerifyOutcome& outcome) {
  ++done_;
  if (!outcome.Error.empty()) {
    ++unchecked_;
    WriteError(outcome.Error);
  } else {
    // The verdict's enum value indexes counts_, whose three slots the summary prints as pass, fail
    // and none.
    ++counts_[static_cast<int>(outcome.Verdict)];
    if (!outcome.FailureReason.empty()) CountReason(outcome.FailureReason);
    output_ += outcome.Line;
    if (output_.size() >= kOutputBlock) FlushOutput();
  }
  if (!progress_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - shown_ >= kProgressInterval) ShowProgress(now);
}

void TqmVerifyReport::CountReason(const std::string& reason) {
  if (auto found = reasons_.find(reason); found != reasons_.end()) {
    ++found->second;
  } else if (reasons_.size() < kMaxReasons) {
    reasons_.emplace(reason, 1);
  }
}

// The progress line goes first: on a terminal both streams share the
// screen, and a line written after it would start in its middle.
void TqmVerifyReport::FlushOutput() {
  if (output_.empty()) return;
  ClearProgress();
  io_.Out.write(output_.data(), static_cast<std::streamsize>(output_.size()));
  io_.Out.flush();
  output_.clear();
}

// Standard output is flushed first, so that both streams read in order when
// they meet on one terminal or file.
void TqmVerifyReport::WriteError(const std::string& text) {
  FlushOutput();
  ClearProgress();
  io_.Err << text << std::flush;
}

void TqmVerifyReport::ClearProgress() {
  if (!progressShown_) return;
  // The carriage return goes back to column 0 and the escape sequence erases the rest of the line,
  // so the next output starts on a blank line.
  io_.Err << "\r\033[K";
  progressShown_ = false;
}

void TqmVerifyReport::ShowProgress(std::chrono::steady_clock::time_point now) {
  FlushOutput();
  shown_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  // The total, grown from the reading thread, can trail the messages already done; taking the
  // larger keeps the count left from going below zero.
  const int64_t total = std::max<int64_t>(total_, done_);
  char text[160];
  std::snprintf(text, sizeof text, "\r\033[K%lld of %lld messages, %.0f/s",
                static_cast<long long>(done_), static_cast<long long>(total), rate);
  std::string line = text;
  if (rate > 0) {
    // The seconds left are rounded, e.g. 300 messages left at 50/s gives 6, shown as 0:06.
    const auto left = static_cast<long long>(static_cast<double>(total - done_) / rate + 0.5);
    std::snprintf(text, sizeof text, ", %lld:%02lld left", left / 60, left % 60);
    line += text;
  }
  io_.Err << line << std::flush;
  progressShown_ = true;
}

void TqmVerifyReport::ShowSummary() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  char text[200];
  std::snprintf(text, sizeof text,
                "%lld messages in %.1f s: %lld pass, %lld fail, %lld none, %lld not checked\n",
                static_cast<long long>(done_), seconds, static_cast<long long>(counts_[0]),
                static_cast<long long>(counts_[1]), static_cast<long long>(counts_[2]),
                static_cast<long long>(unchecked_));
  io_.Err << text;
  std::vector<std::pair<int64_t, std::string>> reasons;
  for (const auto& [reason, count] : reasons_) reasons.emplace_back(count, reason);
  // Most seen first; equal counts in the order of their texts.
  std::sort(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  constexpr size_t kReasonsShown = 5;
  if (!reasons.empty()) io_.Err << "Failures most seen:\n";
  for (size_t i = 0; i < reasons.size() && i < kReasonsShown; ++i) {
    io_.Err << "  " << reasons[i].first << "  " << PrintableExcerpt(reasons[i].second) << "\n";
  }
  io_.Err << std::flush;
}

int TqmVerifyReport::Finish() {
  FlushOutput();
  if (progress_) {
    ClearProgress();
    ShowSummary();
  }
  // A message that could not be checked outranks a failure, so the status is cecUsage even when
  // some messages failed.
  if (unchecked_ > 0) return cecUsage;
  return counts_[static_cast<int>(TqmFileVerdict::fvFail)] > 0 ? cecFailed : cecSuccess;
}

}  // namespace qm
