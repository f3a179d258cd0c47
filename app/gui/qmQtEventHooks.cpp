/*
 * Ties the network layer's waits to Qt's event loop: each idle turn handles pending Qt events, and
 * timers run as single-shot QTimers parented to the application object. RemoveQtEventHooks undoes
 * both with an empty hook and no timer service.
 */
#include "gui/qmQtEventHooks.h"

#include <QCoreApplication>
#include <QTimer>
#include <functional>
#include <map>

#include "net/qmSocketApi.h"

namespace qm {

namespace {

class TqmQtTimerService : public TqmTimerService {
 public:
  // Ids count up from 1. The map entry is erased before the callback runs, so stopping this id
  // from inside the callback does nothing. The timer is deleted later because it is still emitting
  // its signal.
  int StartTimer(int intervalMs, std::function<void()> callback) override {
    const int id = ++lastId_;
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, callback] {
      timers_.erase(id);
      timer->deleteLater();
      callback();
    });
    timers_[id] = timer;
    timer->start(intervalMs);
    return id;
  }

  // An id that has already fired or been stopped is ignored.
  void StopTimer(int id) override {
    const auto found = timers_.find(id);
    if (found == timers_.end()) return;
    found->second->stop();
    found->second->deleteLater();
    timers_.erase(found);
  }

 private:
  int lastId_ = 0;
  std::map<int, QTimer*> timers_;
};

TqmQtTimerService& QtTimerService() {
  static TqmQtTimerService service;
  return service;
}

}  // namespace

void InstallQtEventHooks() {
  SetIdleHook([] { QCoreApplication::processEvents(); });
  SetTimerService(&QtTimerService());
}

void RemoveQtEventHooks() {
  SetIdleHook({});
  SetTimerService(nullptr);
}

}  // namespace qm
