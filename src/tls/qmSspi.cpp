/*
 * Turns the security layer's error codes into texts and raises EqmSSPIError with them. A code is
 * looked up first in the fixed table of the library's own codes, then as an OpenSSL reason code,
 * and only then formatted as an unknown hex value. The two raise functions use the same order, and
 * RaiseTlsLibraryError also pulls its code and reason off OpenSSL's error queue.
 */
#include "tls/qmSspi.h"

#include <openssl/err.h>

#include <cstdio>

#include "crypto/qmOpenSsl.h"

namespace qm {

namespace {

// Returning nullptr tells the caller to try OpenSSL next. The library's codes are negative, except
// sspiOutOfMemory, which is 20.
const char* TableText(int code) {
  switch (code) {
    case sspiLoadLibrary:
      return "Could not load the dll (schannel.dll, security.dll or secur32.dll)";
    case sspiInitRoutine:
      return "Could not get security initialization routine";
    case sspiInitPackage:
      return "Could not initialize the security package";
    case sspiAcquireCredentials:
      return "AcquireCredentials failed";
    case sspiNoPackage:
      return "None of needed security package was found";
    case sspiQueryPackage:
      return "Could not query package information";
    case sspiQueryLocalCertificate:
      return "Error querying local certificate";
    case sspiAuthenticateServer:
      return "Error occured when authenticating server credentials";
    case sspiNotSupported:
      return "Not supported";
    case sspiOutOfMemory:
      return "Out of memory";
    default:
      return nullptr;
  }
}

std::string TrimTrailing(std::string text) {
  // Removes control characters, blanks and periods from the end only, so "bad record mac. \n"
  // becomes "bad record mac".
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

std::string LibraryText(int code) {
  // Zero and negative codes are never taken as OpenSSL reasons, so a negative code outside the
  // table ends in the unknown text.
  if (code <= 0) return {};
  const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(code));
  return reason ? TrimTrailing(reason) : std::string();
}

std::string UnknownText(int code) {
  char text[64];
  // The code is printed as unsigned hex: with a 32-bit unsigned, -7 prints as fffffff9.
  std::snprintf(text, sizeof text, "The unknown error was occured: %x",
                static_cast<unsigned>(code));
  return text;
}

}  // namespace

std::string SspiErrorText(int code) {
  if (const char* text = TableText(code)) return text;
  std::string text = LibraryText(code);
  return text.empty() ? UnknownText(code) : text;
}

void RaiseSSPIError(int status, int fallback) {
  std::string text;
  if (const char* own = TableText(status))
    text = own;
  else
    text = LibraryText(status);
  // The fallback goes through SspiErrorText, so some text is always found, but the exception still
  // carries status as its code.
  if (text.empty()) text = SspiErrorText(fallback);
  throw EqmSSPIError(text, status);
}

void RaiseTlsLibraryError(std::string_view what, int fallback) {
  unsigned long error = TakeOpenSslError();
  if (error == 0) throw EqmSSPIError(std::string(what), fallback);
  char reason[256];
  ::ERR_error_string_n(error, reason, sizeof reason);
  const char* plain = ::ERR_reason_error_string(error);
  // The bare reason is preferred. The full "error:..." form from ERR_error_string_n is used only
  // when OpenSSL has no reason string for the error.
  std::string text = plain ? TrimTrailing(plain) : TrimTrailing(reason);
  throw EqmSSPIError(std::string(what) + ": " + text, OpenSslErrorCode(error));
}

}  // namespace qm
