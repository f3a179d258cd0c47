#pragma once

// SASL mechanisms (RFC 4422) as objects that POP3's AUTH and IMAP's
// AUTHENTICATE drive alike: a mechanism gives the response to go with the
// command (when it has one) and answers each server challenge; the protocol
// frames both in base64 and says when the exchange ends. Challenges and
// responses here are raw octets.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

class TqmSaslMechanism {
 public:
  virtual ~TqmSaslMechanism() = default;
  // As the protocol names it: "PLAIN", "CRAM-MD5", "XOAUTH2".
  virtual const char* Name() const = 0;
  // Sent before any challenge; nullopt: the mechanism waits for one.
  virtual std::optional<std::string> InitialResponse() { return std::nullopt; }
  // The answer to a challenge; nullopt cancels the exchange.
  virtual std::optional<std::string> Respond(std::string_view challenge) = 0;
};

// authzid NUL authcid NUL passwd (RFC 4616), no authorisation identity.
std::unique_ptr<TqmSaslMechanism> MakeSaslPlain(const std::string& user,
                                                const std::string& password);
// user SP lower-case hex HMAC-MD5 of the challenge keyed by the password
// (RFC 2195); without a challenge or a password the digest is empty.
std::unique_ptr<TqmSaslMechanism> MakeSaslCramMd5(const std::string& user,
                                                  const std::string& password);
// "user=" user ^A "auth=" authorization ^A ^A; a challenge after it carries
// the server's error, answered with an empty response so that the server
// ends the exchange with its refusal.
std::unique_ptr<TqmSaslMechanism> MakeSaslXOAuth2(const std::string& user,
                                                  const std::string& authorization);
// NTLMv2 through the NTLM security package: the first challenge (empty) is
// answered with the NEGOTIATE message, the second with the AUTHENTICATE
// message; a third is refused. The user name may carry a domain ("DOMAIN\\user").
// Without a user name the package raises EqmSSPIError at the first
// challenge, as it does for POP3.
std::unique_ptr<TqmSaslMechanism> MakeSaslNtlm(const std::string& user, const std::string& password,
                                               const std::string& server);

}  // namespace qm
