#include "cli/qmVerifyRun.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/qmVerifyReport.h"
#include "core/qmCheckResult.h"
#include "core/qmResultJson.h"
#include "dns/qmDnsQuery.h"

namespace qm {

namespace {

// The message as the verifier left it, with its ARC chain validated and,
// when dmarc, the From domain's DMARC result, all within the lookup
// deadline its DKIM check began.
std::string VerifyJson(const TqmMessageOrigin& origin, const TqmMessageSource& source,
                       const TqmMailMessage& message, TqmDkim& dkim, const std::string& verifyError,
                       const std::string& authServId, bool dmarc) {
  const TqmDkimSignatureList& signatures = dkim.Signatures();
  TqmMessageResult result;
  result.Origin = origin;
  result.Verdict = VerdictWord(VerifyVerdict(signatures, verifyError));
  result.Subject = message.Subject();
  result.From = message.From().FullAddress();
  result.Signatures = SignatureResults(signatures, verifyError);
  TqmMessageCheck* verified = dkim.Message();
  TqmMessageCheck& check =
      verified && &verified->Source() == &source ? *verified : dkim.BeginMessage(source);
  result.Arc = TqmArcVerifier(dkim).Validate(check);
  AddDkimResults(result, check, signatures, authServId, dmarc);
  result.Status = MessageStatus(result.Signatures);
  return MessageJson(result);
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
  // The limit is applied to the octets as they are read; the source holds
  // every line with CR LF, so a message of LF lines grows past its size.
  message_.SetMaxMessageSize(0);
}

TqmVerifyOutcome TqmVerifyWorker::Unchecked(const TqmStoredMessage& input,
                                            const std::string& error) const {
  TqmVerifyOutcome outcome;
  outcome.Error =
      "dkimcheck: " + PrintableText(input.Origin.Name()) + ": " + PrintableText(error) + "\n";
  return outcome;
}

TqmVerifyOutcome TqmVerifyWorker::Check(TqmStoredMessage& input) {
  if (!input.Error.empty()) return Unchecked(input, input.Error);
  try {
    FillMessageSource(source_, input.Octets, input.Rest, options_.MaxSize, input.Size);
  } catch (const EqmError& error) {
    return Unchecked(input, error.what());
  }
  input.Rest.Reset();
  if (!LooksLikeMail(source_)) return Unchecked(input, "not a mail message");
  // A header of millions of fields is refused before any reader indexes it.
  try {
    message_.CheckLimits(source_);
  } catch (const EqmError& error) {
    return Unchecked(input, error.what());
  }
  std::string verifyError;
  // The lines name the subject and From, nothing of the body: its MIME
  // parts are never parsed here, so their number and shape cost nothing.
  // Otherwise as a full load: the verifier's error first, then the
  // header's.
  std::exception_ptr headerError;
  try {
    message_.LoadSummary(source_);
  } catch (const EqmError&) {
    headerError = std::current_exception();
  }
  try {
    dkim_.Verify(source_);
    if (headerError) std::rethrow_exception(headerError);
  } catch (const std::exception& e) {
    verifyError = e.what();
  }
  return Verified(input.Origin, verifyError);
}

TqmVerifyOutcome TqmVerifyWorker::Verified(const TqmMessageOrigin& origin,
                                           const std::string& verifyError) {
  const TqmDkimSignatureList& signatures = dkim_.Signatures();
  TqmVerifyOutcome outcome;
  outcome.Verdict = VerifyVerdict(signatures, verifyError);
  if (outcome.Verdict == TqmFileVerdict::fvFail)
    outcome.FailureReason = FailureReason(signatures, verifyError);
  if (options_.Json) {
    outcome.Line =
        VerifyJson(origin, source_, message_, dkim_, verifyError, authServId_, options_.Dmarc) +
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
  void Submit(TqmStoredMessage&& input);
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
  std::vector<TqmStoredMessage> batch_;
  size_t batchOctets_ = 0;

  std::mutex lock_;
  std::condition_variable inputReady_;
  std::condition_variable roomFree_;
  std::deque<std::pair<size_t, std::vector<TqmStoredMessage>>> queue_;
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

void TqmWorkerPool::Submit(TqmStoredMessage&& input) {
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
    for (TqmStoredMessage& input : batch) outcomes.push_back(worker.Check(input));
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
  TqmDiskStoreOptions storeOptions;
  storeOptions.Recursive = options.Recursive;
  storeOptions.MboxFormat = options.MboxFormat;
  storeOptions.MaxSize = options.MaxSize;
  TqmDiskStore store(options.Files, storeOptions);
  store.OnMore = [&report](int count) { report.AddToTotal(count); };
  if (threads == 1) {
    TqmVerifyWorker worker(options, sharedRecords);
    store.Read([&](TqmStoredMessage& input) { report.Add(worker.Check(input)); });
  } else {
    TqmWorkerPool pool(options, sharedRecords, threads, report);
    store.Read([&](TqmStoredMessage& input) { pool.Submit(std::move(input)); });
    pool.Finish();
  }
  return report.Finish();
}

}  // namespace qm
