/*
 * Splits a logon's user name into domain and user, and runs the client side of NTLM as two steps
 * over a memory stream. An empty incoming token starts a new context from the identity and yields
 * the NEGOTIATE message. A non-empty token goes to that context, which yields the AUTHENTICATE
 * message and is then released. Errors of the NTLM client surface as EqmSSPIError with
 * cSspiInvalidToken.
 */
#include "mailproto/qmSspiAuth.h"

#include <algorithm>

namespace qm {

namespace {

// Cleared first so that the stream holds only the new token, and rewound so that the caller's
// ReadRest returns all of it.
void WriteToken(TqmMemoryStream& stream, const TqmByteArray& token) {
  stream.Clear();
  stream.Write(token.data(), token.size());
  stream.SetPosition(0);
}

}  // namespace

TqmAuthIdentity::TqmAuthIdentity(std::string_view userName, std::string_view password)
    : password_(password) {
  // A backslash anywhere wins over a slash: "EX/A\bob" gives domain "EX/A" and user "bob".
  size_t separator = userName.find('\\');
  if (separator == std::string_view::npos) separator = userName.find('/');
  if (separator == std::string_view::npos) {
    user_ = userName;
  } else {
    domain_ = userName.substr(0, separator);
    user_ = userName.substr(separator + 1);
  }
}

// Overwrites the password's characters before the string gives up its buffer.
TqmAuthIdentity::~TqmAuthIdentity() { std::fill(password_.begin(), password_.end(), '\0'); }

TqmNtAuthSspi::~TqmNtAuthSspi() = default;

bool TqmNtAuthSspi::GenerateToken(std::string_view packageName, TqmMemoryStream& token,
                                  const TqmAuthIdentity* identity, std::string_view) {
  std::string input = token.ReadRest();
  if (input.empty()) {
    // Each empty token starts over and drops any context left from an unfinished logon.
    ReleaseContext();
    if (!SameText(packageName, "NTLM")) RaiseSSPIError(sspiNoPackage, sspiNoPackage);
    if (identity == nullptr)
      throw EqmSSPIError(
          "An NTLM logon needs a user name and a password: there is no logged-on user's "
          "logon to use on this system",
          sspiAcquireCredentials);
    context_ =
        std::make_unique<TqmNtlmClient>(identity->User(), identity->Domain(), identity->Password());
    WriteToken(token, context_->Negotiate());
    return false;
  }
  if (!context_)
    throw EqmSSPIError("The server sent an NTLM token before the logon started", cSspiInvalidToken);
  TqmByteArray authenticate;
  try {
    authenticate = context_->Authenticate(
        std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  } catch (const EqmNtlmError& error) {
    ReleaseContext();
    throw EqmSSPIError(error.what(), cSspiInvalidToken);
  } catch (const EqmRangeError&) {
    ReleaseContext();
    throw EqmSSPIError("The server's NTLM challenge is malformed", cSspiInvalidToken);
  }
  // Released after success too, so the next call must again begin with an empty token.
  ReleaseContext();
  WriteToken(token, authenticate);
  return true;
}

}  // namespace qm
