#include "gui/qmCheckMailWorker.h"

#include <QDeadlineTimer>
#include <exception>

namespace qm {

namespace {

// How often an abort is repeated until the check's thread has returned.
constexpr int cReabortMs = 50;

}  // namespace

TqmCheckMailWorker::TqmCheckMailWorker(QObject* parent) : QObject(parent) {
  reabort_.setInterval(cReabortMs);
  connect(&reabort_, &QTimer::timeout, this, [this] { run_.Abort(); });
}

TqmCheckMailWorker::~TqmCheckMailWorker() { Stop(); }

bool TqmCheckMailWorker::Start(const TqmCheckMailSettings& settings) {
  if (Running()) return false;
  run_.Apply(settings);
  // The connection Abort reaches from this thread exists before the run's
  // thread does, so the two never make it at once.
  run_.Client().Connection();
  abortRequested_ = false;
  const uint64_t check = ++check_;
  thread_.reset(QThread::create([this, check] { RunOnThread(check); }));
  thread_->setObjectName("dkimcheck run");
  thread_->start();
  return true;
}

void TqmCheckMailWorker::RunOnThread(uint64_t check) {
  TqmCheckMailEvents events;
  events.OnCount = [this, check](int count) {
    Deliver(check, [this, count] { emit CountKnown(count); });
  };
  events.OnMessageStart = [this, check](int number, int count) {
    Deliver(check, [this, number, count] { emit MessageStarted(number, count); });
  };
  events.OnMessage = [this, check](const TqmMessageResult& result) {
    Deliver(check, [this, result] { emit MessageChecked(result); });
  };
  std::string error;
  try {
    run_.Run(events);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    // Nothing may leave the thread's function: it would end the program.
    error = "The check ended with an unknown error";
  }
  Deliver(check, [this, error] { Finish(error); });
}

void TqmCheckMailWorker::Deliver(uint64_t check, std::function<void()> deliver) {
  // Queued: posted in the run's order, handled in the same order.
  QMetaObject::invokeMethod(
      this,
      [this, check, deliver = std::move(deliver)] {
        if (check == check_ && Running()) deliver();
      },
      Qt::QueuedConnection);
}

void TqmCheckMailWorker::Finish(const std::string& error) {
  // The thread has posted its last word: it returns at once.
  thread_->wait();
  thread_.reset();
  reabort_.stop();
  emit Finished(error, abortRequested_);
}

void TqmCheckMailWorker::Abort() {
  if (!Running() || abortRequested_) return;
  abortRequested_ = true;
  run_.Abort();
  reabort_.start();
}

void TqmCheckMailWorker::Stop() {
  if (!Running()) return;
  AbortAndJoin();
  thread_.reset();
  reabort_.stop();
  // What the stopped check posted and this thread has not handled yet goes
  // unheard.
  ++check_;
}

void TqmCheckMailWorker::AbortAndJoin() {
  do {
    run_.Abort();
  } while (!thread_->wait(QDeadlineTimer(cReabortMs)));
}

}  // namespace qm
