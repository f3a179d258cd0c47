#include "cli/qmVerifyRun.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "core/qmCheckResult.h"
#include "core/qmResultJson.h"
#include "dns/qmDnsQuery.h"

namespace qm {

namespace {

// The header's lines: the results read no further, and a copy of every
// line of a large body was many times its size.
TqmStrings HeaderLines(const TqmMessageSource& source) {
  TqmStrings lines;
  for (size_t i = 0; i < source.LineCount() && !source[i].empty(); ++i)
    lines.emplace_back(source[i]);
  return lines;
}

// Where the message came from, as JSON members.
void AppendOriginJson(std::string& out, const TqmMessageOrigin& origin) {
  out += "\"file\":";
  AppendJsonString(out, origin.File);
  if (origin.MboxNumber != 0) {
    out += ",\"number\":" + std::to_string(origin.MboxNumber) + ",\"fromLineDate\":";
    AppendJsonString(out, origin.MboxDate);
  }
  if (origin.InMaildir) {
    out += ",\"maildirFlags\":";
    AppendJsonString(out, origin.MaildirFlags);
  }
}

std::string VerifyJson(const TqmMessageOrigin& origin, const TqmStrings& lines,
                       const TqmMailMessage& message, const TqmDkimSignatureList& signatures,
                       const std::exception_ptr& error, const std::string& verifyError,
                       const std::string& authServId) {
  TqmMessageResult result;
  result.Subject = message.Subject();
  result.From = message.From().FullAddress();
  result.Status = ClassifyVerification(signatures, error);
  result.Signatures = SignatureResults(signatures, verifyError);
  AddDkimResults(result, lines, signatures, authServId);
  std::string out = "{";
  AppendOriginJson(out, origin);
  out += ",\"verdict\":";
  AppendJsonString(out, VerdictWord(VerifyVerdict(signatures, verifyError)));
  out += ",\"subject\":";
  AppendJsonString(out, result.Subject);
  out += ",\"from\":";
  AppendJsonString(out, result.From);
  out += ",\"status\":";
  AppendJsonString(out, StatusWord(result.Status));
  AppendDkimJson(out, result);
  return out + "}";
}

// The text of the first signature that did not verify, or the error that
// ended the check.
std::string FailureReason(const TqmDkimSignatureList& signatures, const std::string& verifyError) {
  for (int i = 0; i < signatures.Count(); ++i) {
    const TqmDkimSignatureVerifyStatus& status = signatures.Items(i).VerifyStatus();
    if (status.Status() != TqmDkimSignatureStatus::dvsVerified && !status.ErrorText().empty())
      return status.ErrorText();
  }
  return verifyError.empty() ? std::string("not verified") : verifyError;
}

}  // namespace

TqmVerifyWorker::TqmVerifyWorker(const TqmVerifyOptions& options, TqmDkimKeyCache& sharedRecords)
    : options_(options),
      authServId_(options.AuthServId.empty() ? DefaultAuthServId() : options.AuthServId) {
  dkim_.SetSharedKeyRecords(&sharedRecords);
  if (options.Dns) {
    dkim_.DnsQuery().SetServer(options.Dns->Host);
    dkim_.DnsQuery().SetPort(options.Dns->Port);
  }
  // Each message loads as the mailbox check loads a retrieved one: the
  // message parses it and hands the same lines to its linked verifier.
  message_.SetDkim(&dkim_);
  // The limit is applied to the octets as they are read; the source holds
  // every line with CR LF, so a message of LF lines grows past its size.
  message_.SetMaxMessageSize(0);
}

TqmVerifyOutcome TqmVerifyWorker::Unchecked(const TqmMessageInput& input,
                                            const std::string& error) const {
  TqmVerifyOutcome outcome;
  outcome.Error =
      "dkimcheck: " + PrintableText(input.Origin.Name()) + ": " + PrintableText(error) + "\n";
  return outcome;
}

TqmVerifyOutcome TqmVerifyWorker::Check(TqmMessageInput& input) {
  if (!input.Error.empty()) return Unchecked(input, input.Error);
  try {
    FillMessageSource(source_, input.Octets, input.Rest, options_.MaxSize, input.Size);
  } catch (const EqmError& error) {
    return Unchecked(input, error.what());
  }
  input.Rest.Reset();
  if (!LooksLikeMail(source_)) return Unchecked(input, "not a mail message");
  std::string verifyError;
  std::exception_ptr error;
  try {
    message_.LoadFromSource(source_);
  } catch (const std::exception& e) {
    verifyError = e.what();
    error = std::current_exception();
  }
  return Verified(input.Origin, verifyError, error);
}

TqmVerifyOutcome TqmVerifyWorker::Verified(const TqmMessageOrigin& origin,
                                           const std::string& verifyError,
                                           const std::exception_ptr& error) {
  const TqmDkimSignatureList& signatures = dkim_.Signatures();
  TqmVerifyOutcome outcome;
  outcome.Verdict = VerifyVerdict(signatures, verifyError);
  if (outcome.Verdict == TqmFileVerdict::fvFail)
    outcome.FailureReason = FailureReason(signatures, verifyError);
  if (options_.Json) {
    outcome.Line = VerifyJson(origin, HeaderLines(source_), message_, signatures, error,
                              verifyError, authServId_) +
                   '\n';
  } else {
    outcome.Line = PrintableText(origin.Name()) + '\t' +
                   FormatVerifyResult(signatures, verifyError) + '\t' +
                   LineSubject(message_.Subject()) + '\n';
  }
  return outcome;
}

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

namespace {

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

void TqmVerifyReport::Add(const TqmVerifyOutcome& outcome) {
  ++done_;
  if (!outcome.Error.empty()) {
    ++unchecked_;
    WriteError(outcome.Error);
  } else {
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
  io_.Err << "\r\033[K";
  progressShown_ = false;
}

void TqmVerifyReport::ShowProgress(std::chrono::steady_clock::time_point now) {
  FlushOutput();
  shown_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  const int64_t total = std::max<int64_t>(total_, done_);
  char text[160];
  std::snprintf(text, sizeof text, "\r\033[K%lld of %lld messages, %.0f/s",
                static_cast<long long>(done_), static_cast<long long>(total), rate);
  std::string line = text;
  if (rate > 0) {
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
  if (unchecked_ > 0) return cecUsage;
  return counts_[static_cast<int>(TqmFileVerdict::fvFail)] > 0 ? cecFailed : cecSuccess;
}

// Workers on threads of their own take the messages from a short queue in
// batches (a message of ordinary size takes less time to check than to hand
// between threads on its own); the outcomes are reported in input order,
// whichever worker ends first.
class TqmWorkerPool {
 public:
  TqmWorkerPool(const TqmVerifyOptions& options, TqmDkimKeyCache& sharedRecords, int threads,
                TqmVerifyReport& report);
  ~TqmWorkerPool() { Finish(); }

  // Waits while the queue is full, or while the outcomes waiting for an
  // earlier one to end would grow past the window.
  void Submit(TqmMessageInput&& input);
  // Waits for every message submitted.
  void Finish();

 private:
  static constexpr size_t kBatchMessages = 32;
  static constexpr size_t kBatchOctets = 1024 * 1024;
  // Batches held back behind a slow message (a key lookup waiting for its
  // time-out): their lines are small, the bound keeps them few.
  static constexpr size_t kWindow = 128;

  void Push();
  void Work();
  void Deliver(size_t index, std::vector<TqmVerifyOutcome>&& outcomes);

  const TqmVerifyOptions& options_;
  TqmDkimKeyCache& sharedRecords_;
  TqmVerifyReport& report_;
  const size_t queueLimit_;
  std::vector<TqmMessageInput> batch_;
  size_t batchOctets_ = 0;

  std::mutex lock_;
  std::condition_variable inputReady_;
  std::condition_variable roomFree_;
  std::deque<std::pair<size_t, std::vector<TqmMessageInput>>> queue_;
  size_t submitted_ = 0;
  size_t reported_ = 0;
  bool ended_ = false;

  std::mutex reportLock_;
  std::map<size_t, std::vector<TqmVerifyOutcome>> waiting_;

  std::vector<std::thread> threads_;
};

TqmWorkerPool::TqmWorkerPool(const TqmVerifyOptions& options, TqmDkimKeyCache& sharedRecords,
                             int threads, TqmVerifyReport& report)
    : options_(options),
      sharedRecords_(sharedRecords),
      report_(report),
      queueLimit_(2 * static_cast<size_t>(threads)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

void TqmWorkerPool::Submit(TqmMessageInput&& input) {
  batchOctets_ += input.Octets.size();
  batch_.push_back(std::move(input));
  if (batch_.size() >= kBatchMessages || batchOctets_ >= kBatchOctets) Push();
}

void TqmWorkerPool::Push() {
  std::unique_lock lock(lock_);
  roomFree_.wait(
      lock, [this] { return queue_.size() < queueLimit_ && submitted_ - reported_ < kWindow; });
  queue_.emplace_back(submitted_++, std::move(batch_));
  lock.unlock();
  inputReady_.notify_one();
  batch_.clear();
  batchOctets_ = 0;
}

void TqmWorkerPool::Finish() {
  if (!batch_.empty()) Push();
  {
    const std::lock_guard lock(lock_);
    if (ended_) return;
    ended_ = true;
  }
  inputReady_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void TqmWorkerPool::Work() {
  TqmVerifyWorker worker(options_, sharedRecords_);
  for (;;) {
    std::unique_lock lock(lock_);
    inputReady_.wait(lock, [this] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return;
    auto [index, batch] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    roomFree_.notify_one();
    std::vector<TqmVerifyOutcome> outcomes;
    outcomes.reserve(batch.size());
    for (TqmMessageInput& input : batch) outcomes.push_back(worker.Check(input));
    Deliver(index, std::move(outcomes));
  }
}

void TqmWorkerPool::Deliver(size_t index, std::vector<TqmVerifyOutcome>&& outcomes) {
  {
    const std::lock_guard lock(reportLock_);
    waiting_.emplace(index, std::move(outcomes));
    size_t reported = 0;
    {
      const std::lock_guard queueLock(lock_);
      reported = reported_;
    }
    for (auto next = waiting_.begin(); next != waiting_.end() && next->first == reported;
         next = waiting_.erase(next), ++reported) {
      for (const TqmVerifyOutcome& outcome : next->second) report_.Add(outcome);
    }
    const std::lock_guard queueLock(lock_);
    reported_ = reported;
  }
  roomFree_.notify_one();
}

}  // namespace

int RunVerifyCommand(const TqmVerifyOptions& options, TqmCliIo& io) {
  const int threads = options.Jobs > 0 ? options.Jobs : AvailableProcessors();
  TqmVerifyReport report(options, io);
  // One query per key record for the whole run, whichever worker asks.
  TqmDkimKeyCache sharedRecords;
  TqmInputOptions inputOptions;
  inputOptions.Recursive = options.Recursive;
  inputOptions.MboxFormat = options.MboxFormat;
  inputOptions.MaxSize = options.MaxSize;
  const auto more = [&report](int count) { report.AddToTotal(count); };
  if (threads == 1) {
    TqmVerifyWorker worker(options, sharedRecords);
    TqmMessageReader reader(
        inputOptions, [&](TqmMessageInput&& input) { report.Add(worker.Check(input)); }, more);
    for (const std::string& path : options.Files) reader.Read(path);
  } else {
    TqmWorkerPool pool(options, sharedRecords, threads, report);
    TqmMessageReader reader(
        inputOptions, [&](TqmMessageInput&& input) { pool.Submit(std::move(input)); }, more);
    for (const std::string& path : options.Files) reader.Read(path);
    pool.Finish();
  }
  return report.Finish();
}

}  // namespace qm
