#pragma once

// The operating system's side of the network layer: the socket exception,
// socket handles, the monotonic tick, and the two process-wide hooks through
// which an application's event loop takes part in blocking waits (idle
// processing) and serves timers (keep-alive).

#include <cstdint>
#include <functional>
#include <string>

#include "text/qmError.h"

namespace qm {

// Library error codes of the network layer; system errors carry errno.
enum TqmSocketErrorCode : int {
  secTimeout = -1,
  secInvalidHostAddress = -2,
  secInvalidPort = -3,
  secInvalidBatchSize = -4,
  secNetworkStreamRequired = -5,
  secNotActive = -6,
  secInvalidAddressFamily = -7,
  // Raised by every read, write or wait of a connection after Abort, until
  // it is opened again. Far from the codes above and from getaddrinfo's
  // (-1 to -105), which failed lookups carry.
  secAborted = -200,
};

class EqmSocketError : public EqmError {
 public:
  using EqmError::EqmError;
};

// The fixed text of a library code ("Timeout error occured" for -1).
std::string SocketErrorText(int code);
[[noreturn]] void RaiseSocketError(int libraryCode);
// errno value and strerror text.
[[noreturn]] void RaiseSystemSocketError(int errorNumber);
[[noreturn]] void RaiseLastSocketError();

// A socket handle with its address family; -1 and 0 when there is none.
class TqmSocket {
 public:
  TqmSocket() = default;
  ~TqmSocket() { Close(); }
  TqmSocket(const TqmSocket&) = delete;
  TqmSocket& operator=(const TqmSocket&) = delete;

  int Handle() const noexcept { return handle_; }
  int Family() const noexcept { return family_; }
  bool IsValid() const noexcept { return handle_ >= 0; }
  // Takes ownership of handle; a previous handle is closed first.
  void SetHandle(int handle, int family);
  // Shuts down both directions and closes.
  void Close() noexcept;

 private:
  int handle_ = -1;
  int family_ = 0;
};

// An owned file descriptor (eventfd, pipe end).
class TqmFileHandle {
 public:
  explicit TqmFileHandle(int fd = -1) noexcept : fd_(fd) {}
  ~TqmFileHandle() { Reset(); }
  TqmFileHandle(TqmFileHandle&& other) noexcept : fd_(other.Release()) {}
  TqmFileHandle& operator=(TqmFileHandle&& other) noexcept;
  int Get() const noexcept { return fd_; }
  int Release() noexcept;
  void Reset(int fd = -1) noexcept;

 private:
  int fd_;
};

// Milliseconds of a monotonic clock.
int64_t TickCount();

// Called in short slices while a network operation waits, unless the
// connection disables it (DisableGuiProcessing). A GUI application installs its
// event processing here so the window stays live; it may call Abort on the
// waiting connection. An empty function removes the hook.
using TqmIdleHook = std::function<void()>;
void SetIdleHook(TqmIdleHook hook);
bool HasIdleHook();
void RunIdleHook();
// Length of one slice while an idle hook is installed.
inline constexpr int cIdleSliceMs = 20;

// Single-shot timers run by the application's event loop, on the thread that
// owns the components. Without a service installed there are no timers, and
// features built on them (keep-alive) stay silent.
class TqmTimerService {
 public:
  virtual ~TqmTimerService() = default;
  // Calls callback once after intervalMs; returns an id for StopTimer.
  virtual int StartTimer(int intervalMs, std::function<void()> callback) = 0;
  // Cancels a timer that has not fired; unknown ids are ignored.
  virtual void StopTimer(int id) = 0;
};
// The service is not owned; pass nullptr to remove it.
void SetTimerService(TqmTimerService* service);
TqmTimerService* TimerService();

// Waits until fd reports one of events, or abortFd becomes readable (when not
// -1, drained on return), or the deadline passes. timeoutMs < 0 waits for ever;
// the time counts from startTick. Calls the idle hook between slices when
// idle is true. Returns the fd's revents, or 0 when aborted. Raises "Timeout
// error occured" (-1) at the deadline, or the system error if poll fails.
short WaitForEvents(int fd, short events, int abortFd, int64_t startTick, int timeoutMs, bool idle);

// Sleeps for ms milliseconds, calling the idle hook between slices when idle is
// true; ends early when abortFd (if not -1) is readable, without draining it.
void PauseFor(int ms, int abortFd, bool idle);

}  // namespace qm
