#pragma once

#include <stdexcept>
#include <string>

namespace qm {

// What an error ends. Most errors end the exchange they occur in (a lost
// connection, a refused logon, a broken reply); some concern one message
// only (a server's refusal to send it, a limit it breaks, a MIME or DKIM
// fault in it), and a mailbox run goes on with the next message. The class
// and code say what went wrong; the scope says how far it reaches.
enum class TqmErrorScope { esExchange, esMessage };

// Common base of the library's exceptions: a message and an integer code
// (the library's own negative codes, or the system's error number).
class EqmError : public std::runtime_error {
 public:
  explicit EqmError(const std::string& message, int errorCode = 0)
      : std::runtime_error(message), errorCode_(errorCode) {}

  int ErrorCode() const noexcept { return errorCode_; }
  TqmErrorScope Scope() const noexcept { return scope_; }
  // Set by whoever knows the error's reach, before it passes on.
  void SetScope(TqmErrorScope value) noexcept { scope_ = value; }

 private:
  int errorCode_;
  TqmErrorScope scope_ = TqmErrorScope::esExchange;
};

}  // namespace qm
