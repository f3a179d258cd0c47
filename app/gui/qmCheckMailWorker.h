#pragma once

// A mailbox check on a thread of its own, so that the window never runs a
// handler inside a network wait. The window hands it the settings and hears
// from it through signals, emitted on the window's thread in the order of
// the run: the count, each message's start and result, then the end.

#include <QObject>
#include <QThread>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/qmCheckMailRun.h"

namespace qm {

class TqmCheckMailWorker : public QObject {
  Q_OBJECT

 public:
  explicit TqmCheckMailWorker(QObject* parent = nullptr);
  // Stops a check under way (see Stop).
  ~TqmCheckMailWorker() override;

  // Starts a check with these settings; false, and nothing started, while
  // one is under way.
  bool Start(const TqmCheckMailSettings& settings);
  // From Start until Finished is emitted or Stop returns.
  bool Running() const { return thread_ != nullptr; }
  // Asks the check to end; Finished follows with stopped set, after the
  // results that were already on their way.
  void Abort();
  // Ends the check for sure: aborts it, waits for its thread to return, and
  // drops what it had still to say (no signal follows).
  void Stop();

  // The components of the check, to set up or inspect while not Running:
  // the thread uses them while it runs.
  TqmCheckMailRun& Run() { return run_; }

 signals:
  // How many messages the check will retrieve.
  void CountKnown(int count);
  // Before message number (1-based) of count is retrieved.
  void MessageStarted(int number, int count);
  // One result per message, in mailbox order.
  void MessageChecked(const qm::TqmMessageResult& result);
  // The end of the check: error is empty when it ran to its end; stopped
  // when Abort asked for the end.
  void Finished(const std::string& error, bool stopped);

 private:
  // Runs deliver on this object's thread, unless the check it came from was
  // stopped meanwhile.
  void Deliver(uint64_t check, std::function<void()> deliver);
  void RunOnThread(uint64_t check);
  void Finish(const std::string& error);
  // Waits for the thread's return, repeating the abort meanwhile.
  void AbortAndJoin();

  TqmCheckMailRun run_;
  std::unique_ptr<QThread> thread_;
  // Counts the checks started, so that a stopped one's late news is dropped.
  uint64_t check_ = 0;
  bool abortRequested_ = false;
  // An abort that lands before the check opened its connection is forgotten
  // when it opens: while a stop is asked for, it is repeated.
  QTimer reabort_;
};

}  // namespace qm
