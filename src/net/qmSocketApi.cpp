/*
 * Implements socket error raising, owned descriptors, the monotonic tick, the process-wide idle
 * hook and timer service, and the two poll-based waits. WaitForEvents and PauseFor check the idle
 * hook again on each slice, so installing or removing it during a wait takes effect at the next
 * slice. Errors leave as EqmSocketError, carrying either a negative library code or an errno.
 */
#include "net/qmSocketApi.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace qm {

// Any other value, errno values included, gets "Unknown socket error".
std::string SocketErrorText(int code) {
  switch (code) {
    case secTimeout:
      return "Timeout error occured";
    case secInvalidHostAddress:
      return "Invalid host address";
    case secInvalidPort:
      return "Invalid port number";
    case secInvalidBatchSize:
      return "Invalid Batch Size";
    case secNetworkStreamRequired:
      return "NetworkStream is required";
    case secNotActive:
      return "The connection to the server is not active";
    case secInvalidAddressFamily:
      return "Invalid address family";
    case secAborted:
      return "The operation was aborted";
    default:
      return "Unknown socket error";
  }
}

void RaiseSocketError(int libraryCode) {
  throw EqmSocketError(SocketErrorText(libraryCode), libraryCode);
}

void RaiseSystemSocketError(int errorNumber) {
  throw EqmSocketError(std::strerror(errorNumber), errorNumber);
}

void RaiseLastSocketError() { RaiseSystemSocketError(errno); }

void TqmSocket::SetHandle(int handle, int family) {
  // Passing the handle already held keeps it open rather than closing the descriptor being taken
  // over.
  if (handle != handle_) Close();
  handle_ = handle;
  family_ = family;
}

void TqmSocket::Close() noexcept {
  if (handle_ >= 0) {
    ::shutdown(handle_, SHUT_RDWR);
    ::close(handle_);
  }
  handle_ = -1;
  family_ = 0;
}

TqmFileHandle& TqmFileHandle::operator=(TqmFileHandle&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int TqmFileHandle::Release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void TqmFileHandle::Reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int64_t TickCount() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

std::mutex hookLock;
TqmIdleHook idleHook;
TqmTimerService* timerService = nullptr;

void DrainEventFd(int fd) {
  uint64_t value;
  // Keeps reading while read returns data, so the signal is consumed and the next wait does not
  // see the same abort.
  while (::read(fd, &value, sizeof value) > 0) {
  }
}

// Time left before the deadline, at least 0; -1 for an endless wait.
int RemainingMs(int64_t startTick, int timeoutMs) {
  if (timeoutMs < 0) return -1;
  // Example: startTick 1000, timeoutMs 500, now 1700 gives 0, never a negative count.
  return static_cast<int>(std::max<int64_t>(0, startTick + timeoutMs - TickCount()));
}

}  // namespace

void SetIdleHook(TqmIdleHook hook) {
  std::lock_guard lock(hookLock);
  idleHook = std::move(hook);
}

bool HasIdleHook() {
  std::lock_guard lock(hookLock);
  return static_cast<bool>(idleHook);
}

void RunIdleHook() {
  // The hook is copied and run outside the lock, so it may call SetIdleHook or HasIdleHook without
  // deadlocking on hookLock.
  TqmIdleHook hook;
  {
    std::lock_guard lock(hookLock);
    hook = idleHook;
  }
  if (hook) hook();
}

void SetTimerService(TqmTimerService* service) {
  std::lock_guard lock(hookLock);
  timerService = service;
}

TqmTimerService* TimerService() {
  std::lock_guard lock(hookLock);
  return timerService;
}

short WaitForEvents(int fd, short events, int abortFd, int64_t startTick, int timeoutMs,
                    bool idle) {
  pollfd fds[2] = {{fd, events, 0}, {abortFd, POLLIN, 0}};
  // With abortFd -1 only the socket is polled.
  nfds_t count = abortFd >= 0 ? 2 : 1;
  for (;;) {
    bool slicing = idle && HasIdleHook();
    int left = RemainingMs(startTick, timeoutMs);
    int wait = left;
    // Example: with a hook installed and 150 ms left, each poll waits 20 ms and the hook runs
    // between polls.
    if (slicing && (wait < 0 || wait > cIdleSliceMs)) wait = cIdleSliceMs;
    int ready = ::poll(fds, count, wait);
    if (ready < 0) {
      // Retrying keeps the original deadline, since the time left is computed again from
      // startTick.
      if (errno == EINTR) continue;
      RaiseLastSocketError();
    }
    // Abort is checked before the socket, so it wins when both are ready.
    if (count == 2 && fds[1].revents) {
      DrainEventFd(abortFd);
      return 0;
    }
    if (fds[0].revents) return fds[0].revents;
    // left 0 means the deadline had passed before this poll. Otherwise only a slice that ended
    // exactly at the deadline raises. An endless wait (-1) never raises here.
    if (left == 0 || (left > 0 && RemainingMs(startTick, timeoutMs) == 0))
      RaiseSocketError(secTimeout);
    if (slicing) RunIdleHook();
  }
}

void PauseFor(int ms, int abortFd, bool idle) {
  int64_t end = TickCount() + ms;
  // The time left comes from the end tick, so time spent in the hook counts against ms.
  for (int64_t left = ms; left > 0; left = end - TickCount()) {
    bool slicing = idle && HasIdleHook();
    int wait = static_cast<int>(slicing ? std::min<int64_t>(left, cIdleSliceMs) : left);
    pollfd abortPoll{abortFd, POLLIN, 0};
    // With no abortFd, poll watches zero descriptors and just sleeps. A ready abortFd is left
    // undrained.
    if (::poll(&abortPoll, abortFd >= 0 ? 1 : 0, wait) > 0) return;
    if (slicing) RunIdleHook();
  }
}

}  // namespace qm
