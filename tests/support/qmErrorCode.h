#pragma once

#include <utility>

namespace qm::testsupport {

// The ErrorCode of the E that action raises, or 0 when it raises nothing.
// Any other exception passes through and fails the test.
template <class E, class F>
int ErrorCodeOf(F&& action) {
  try {
    std::forward<F>(action)();
  } catch (const E& error) {
    return error.ErrorCode();
  }
  return 0;
}

}  // namespace qm::testsupport
