#pragma once

// SASL mechanisms (RFC 4422) as objects that POP3's AUTH and IMAP's
// AUTHENTICATE drive alike: a mechanism gives the response to go with the
// command (when it has one) and answers each server challenge; the protocol
// frames both in base64 and says when the exchange ends. Challenges and
// responses here are raw octets.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

class TqmTcpCommandClient;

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

// The mechanism a protocol names ("PLAIN", "CRAM-MD5", "XOAUTH2", "NTLM",
// upper case) with the client's user, password, token and server; any other
// name raises EqmTcpClientError (cSecureLogonFailed).
std::unique_ptr<TqmSaslMechanism> MakeSaslMechanism(std::string_view name,
                                                    const TqmTcpCommandClient& client);

// How a protocol frames a SASL exchange (RFC 4422 section 4): the command
// that starts it, and the longest command line that may carry an initial
// response (0: any).
struct TqmSaslFraming {
  std::string_view Command;
  size_t MaxCommandLine = 0;
};
// RFC 5034 section 4: AUTH takes an initial response within 255 octets.
inline constexpr TqmSaslFraming cPop3SaslFraming{"AUTH", 255};
// RFC 9051 section 6.2.2: AUTHENTICATE, an initial response with SASL-IR.
inline constexpr TqmSaslFraming cImapSaslFraming{"AUTHENTICATE", 0};
// Challenges answered before the exchange is given up: a server that keeps
// challenging must not hold the logon for ever.
inline constexpr int cMaxSaslChallenges = 16;

// The client's side of one SASL exchange, whatever the protocol: the
// command line that starts it, then the line answering each continuation
// ("+ " and base64 in POP3 and IMAP alike), until the server's final status,
// which the protocol reads. The wire stays with the protocol.
class TqmSaslExchange {
 public:
  // initialResponse: whether the server takes a response on the command
  // line (POP3 always, IMAP with SASL-IR).
  TqmSaslExchange(const TqmSaslFraming& framing, TqmSaslMechanism& mechanism, bool initialResponse);

  // "AUTH PLAIN AGFsaWNlAHNlY3JldA==", "AUTHENTICATE CRAM-MD5"; an empty
  // initial response is "=", so that it differs from none.
  const std::string& Command() const { return command_; }
  // The command line carries a response (a secret, for a trace).
  bool CommandCarriesResponse() const { return commandCarriesResponse_; }
  // The line answering a continuation whose text (after "+ ") is text: the
  // initial response when the command could not carry it, else the
  // mechanism's answer to the decoded challenge, in base64; "*" cancels
  // when the mechanism has no answer or fails. Too many challenges raise
  // EqmTcpClientError (cInvalidReply).
  std::string Answer(std::string_view text);
  // After the server's final status: raises the mechanism's failure that
  // made the exchange cancel (its cause, not the server's refusal of "*").
  void RaiseMechanismFailure() const;

 private:
  TqmSaslMechanism& mechanism_;
  std::string command_;
  bool commandCarriesResponse_ = false;
  // The initial response still to go as the first answer.
  std::optional<std::string> pendingInitial_;
  std::exception_ptr failure_;
  bool cancelled_ = false;
  int challenges_ = 0;
};

}  // namespace qm
