#pragma once

#include <stdexcept>
#include <string>

namespace qm {

// Common base of the library's exceptions: a message and an integer code
// (the library's own negative codes, or the system's error number).
class EqmError : public std::runtime_error {
 public:
  explicit EqmError(const std::string& message, int errorCode = 0)
      : std::runtime_error(message), errorCode_(errorCode) {}

  int ErrorCode() const noexcept { return errorCode_; }

 private:
  int errorCode_;
};

}  // namespace qm
