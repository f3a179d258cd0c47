#include "text/qmSystemError.h"

#include <cerrno>
#include <cstring>

#include "text/qmStringUtils.h"

namespace qm {

namespace {
// strerror_r comes in a GNU form (returns the text) and a POSIX form (fills buf).
[[maybe_unused]] std::string ErrorText(char* result, const char*) { return result; }
[[maybe_unused]] std::string ErrorText(int, const char* buffer) { return buffer; }
}  // namespace

int GetLastErrorCode() noexcept { return errno; }

std::string GetSystemErrorText(int code) {
  char buffer[256] = {};
  return Trim(ErrorText(strerror_r(code, buffer, sizeof buffer), buffer));
}

}  // namespace qm
