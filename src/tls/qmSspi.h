#pragma once

// The error class of the security layer: TLS here, and the NTLM logon of the
// mail layer. The library's own codes have fixed texts; any other code is an
// OpenSSL error and carries OpenSSL's reason text.

#include <string>
#include <string_view>

#include "text/qmError.h"

namespace qm {

class EqmSSPIError : public EqmError {
 public:
  using EqmError::EqmError;
};

enum TqmSspiErrorCode : int {
  sspiLoadLibrary = -1,
  sspiInitRoutine = -2,
  sspiInitPackage = -3,
  sspiAcquireCredentials = -4,
  sspiNoPackage = -5,
  sspiQueryPackage = -6,
  sspiQueryLocalCertificate = -9,
  sspiAuthenticateServer = -11,
  sspiNotSupported = -12,
  sspiOutOfMemory = 20,
};

// The text of a code: the table's text for the library's codes, OpenSSL's
// reason text for an OpenSSL error code (trailing blanks and "." removed),
// otherwise "The unknown error was occured: <hex>".
std::string SspiErrorText(int code);

// Raises for status: its own text when it has one, else fallback's text.
[[noreturn]] void RaiseSSPIError(int status, int fallback);

// Raises for the root cause on OpenSSL's error queue (emptying it): what
// failed, ": ", OpenSSL's reason, with OpenSSL's code; what alone with
// fallback as the code when the queue is empty.
[[noreturn]] void RaiseTlsLibraryError(std::string_view what, int fallback);

}  // namespace qm
