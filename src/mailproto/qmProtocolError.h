#pragma once

// A refusal by the server in its protocol's own words (POP3's "-ERR", IMAP's
// tagged NO or BAD): the server understood and said no. It is kept apart
// from EqmSocketError, which says that the exchange itself broke, so that a
// catch of one never swallows the other.

#include <string>
#include <string_view>
#include <utility>

#include "text/qmError.h"

namespace qm {

class EqmProtocolError : public EqmError {
 public:
  // text, the refusing line, is the message; errorCode is the protocol's
  // code for status (cPop3Err, cImapNo, cImapBad).
  EqmProtocolError(std::string protocol, std::string status, std::string responseCode,
                   const std::string& text, int errorCode)
      : EqmError(text, errorCode),
        protocol_(std::move(protocol)),
        status_(std::move(status)),
        responseCode_(std::move(responseCode)) {}

  // "POP3", "IMAP".
  const std::string& Protocol() const noexcept { return protocol_; }
  // "-ERR", "NO", "BAD".
  const std::string& Status() const noexcept { return status_; }
  // The code in brackets after the status ("AUTH", "AUTHENTICATIONFAILED");
  // empty when the server gave none.
  const std::string& ResponseCode() const noexcept { return responseCode_; }

 private:
  std::string protocol_, status_, responseCode_;
};

// The response code at the start of a status text, its first atom:
// "[AUTH] bad" gives "AUTH", "[SYS/TEMP] busy" "SYS/TEMP". Empty without one.
// POP3: resp-code = "[" resp-level *("/" resp-level) "]" (RFC 2449 section 8)
// IMAP: "[" resp-text-code "]" (RFC 9051 section 7.1)
inline std::string BracketedResponseCode(std::string_view text) {
  if (!text.starts_with('[')) return {};
  const size_t end = text.find_first_of("] ", 1);
  if (end == std::string_view::npos || text.find(']', 1) == std::string_view::npos) return {};
  return std::string(text.substr(1, end - 1));
}

}  // namespace qm
