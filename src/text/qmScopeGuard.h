#pragma once

#include <exception>
#include <utility>

namespace qm {

// Marks a guard whose action only a failure needs.
struct TqmOnFailure {};
inline constexpr TqmOnFailure kOnFailure{};

// Runs an action when the scope ends, by return or by exception: a counter
// released, a flag restored, a buffer emptied. Made with kOnFailure, it runs
// the action only when the scope ends by an exception, which then goes on:
//
//   const TqmScopeGuard closeOnFailure(kOnFailure, [this] { CloseSocket(); });
//   Connect();
//
// Dismiss() keeps the action from running at all.
// An action that throws while another exception is on its way out is
// swallowed, so that the first error is the one reported (a destructor
// cannot throw then); at a normal end its exception goes to the caller.
template <class Action>
class [[nodiscard]] TqmScopeGuard {
 public:
  explicit TqmScopeGuard(Action action) : action_(std::move(action)) {}
  TqmScopeGuard(TqmOnFailure, Action action) : action_(std::move(action)), onFailureOnly_(true) {}
  TqmScopeGuard(const TqmScopeGuard&) = delete;
  TqmScopeGuard& operator=(const TqmScopeGuard&) = delete;
  ~TqmScopeGuard() noexcept(false) {
    if (dismissed_) return;
    if (std::uncaught_exceptions() > exceptions_) {
      try {
        action_();
      } catch (...) {
      }
    } else if (!onFailureOnly_) {
      action_();
    }
  }

  void Dismiss() noexcept { dismissed_ = true; }

 private:
  Action action_;
  int exceptions_ = std::uncaught_exceptions();
  bool onFailureOnly_ = false;
  bool dismissed_ = false;
};

// Sets a variable for a scope and puts the old value back at its end.
template <class T, class U>
auto TemporaryValue(T& variable, U&& value) {
  T saved = std::exchange(variable, std::forward<U>(value));
  return TqmScopeGuard(
      [&variable, saved = std::move(saved)]() mutable { variable = std::move(saved); });
}

}  // namespace qm
