#pragma once

// The system's error codes and texts.

#include <string>

namespace qm {

// errno of the last failed system call.
int GetLastErrorCode() noexcept;
// The system's message text for an errno value.
std::string GetSystemErrorText(int code);

}  // namespace qm
