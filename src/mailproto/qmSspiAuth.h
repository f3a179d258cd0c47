#pragma once

// The NTLM logon's security package: a user identity split into domain and
// user, and a context that turns the server's tokens into the client's next
// ones. On this platform the package is our own NTLMv2 client; without a user
// name there are no logged-on user's credentials to fall back on.

#include <memory>
#include <string>
#include <string_view>

#include "mailproto/qmNtlm.h"
#include "text/qmError.h"
#include "text/qmStream.h"
#include "tls/qmSspi.h"

namespace qm {

// SEC_E_INVALID_TOKEN: the server's token cannot be used.
inline constexpr int cSspiInvalidToken = static_cast<int>(0x80090308u);

// User, domain and password of a logon. The domain is what stands before the
// first "\" of the user name, or when there is none before the first "/".
class TqmAuthIdentity {
 public:
  TqmAuthIdentity(std::string_view userName, std::string_view password);
  ~TqmAuthIdentity();
  TqmAuthIdentity(const TqmAuthIdentity&) = delete;
  TqmAuthIdentity& operator=(const TqmAuthIdentity&) = delete;

  const std::string& User() const { return user_; }
  const std::string& Domain() const { return domain_; }
  const std::string& Password() const { return password_; }

 private:
  std::string user_, domain_, password_;
};

class TqmNtAuthSspi {
 public:
  TqmNtAuthSspi() = default;
  virtual ~TqmNtAuthSspi();
  TqmNtAuthSspi(const TqmNtAuthSspi&) = delete;
  TqmNtAuthSspi& operator=(const TqmNtAuthSspi&) = delete;

  // Consumes the server's token in token from its position (nothing there on
  // the first call) and leaves the client's next token in token, at position
  // 0. True when the logon is complete on this side (the token then holds
  // the last message to send). The package name must be "NTLM"; the target
  // name is the server's host name. Raises EqmSSPIError; its text never
  // carries a token or a password.
  bool GenerateToken(std::string_view packageName, TqmMemoryStream& token,
                     const TqmAuthIdentity* identity, std::string_view targetName);

 protected:
  void ReleaseContext() { context_.reset(); }

 private:
  std::unique_ptr<TqmNtlmClient> context_;
};

// The client side: what the POP3 client creates for an NTLM logon.
class TqmNtAuthClientSspi : public TqmNtAuthSspi {};

}  // namespace qm
