/*
 * Implements four SASL mechanisms behind factory functions and drives one exchange with them.
 * MakeSaslMechanism picks a mechanism by its exact upper-case name and fills it from the client's
 * credentials. TqmSaslExchange asks the mechanism for an initial response once, at construction,
 * and folds it into the command line when the framing allows. It then turns each base64 challenge
 * into a base64 answer through Respond. A mechanism that declines or throws makes the exchange
 * answer "*" from then on, and a thrown error is kept until RaiseMechanismFailure is called after
 * the server's final status.
 */
#include "mailproto/qmSasl.h"

#include "crypto/qmCryptMac.h"
#include "mailproto/qmMC.h"
#include "mailproto/qmSspiAuth.h"
#include "mailproto/qmTcpCommandClient.h"
#include "text/qmByteUtils.h"
#include "text/qmEncoder.h"
#include "text/qmStringUtils.h"

namespace qm {

namespace {

// Octets to base64 on one line and back; no charset touches them, since a
// token is binary and a NUL must not end it.
std::string EncodeBase64(std::string_view octets) {
  // The octets go in as a byte array, so they are taken as bytes and not as text, and the result
  // has no line break, as a command or continuation line needs.
  return TqmEncoder::EncodeBytesNoCrlf(TqmByteArray(octets.begin(), octets.end()),
                                       TqmEncodeMethod::cmBase64);
}

std::string DecodeBase64(std::string_view text) {
  const TqmByteArray bytes = TqmEncoder::DecodeBytes(text, TqmEncodeMethod::cmBase64);
  // Built from the byte range rather than from a C string, so a NUL inside a decoded challenge
  // survives into what Respond receives.
  return std::string(bytes.begin(), bytes.end());
}

// Answers only through its initial response, so the exchange never has to consult it after the
// command.
class TqmSaslPlain : public TqmSaslMechanism {
 public:
  TqmSaslPlain(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {}
  const char* Name() const override { return "PLAIN"; }
  std::optional<std::string> InitialResponse() override {
    // The std::string(1, '\0') start matters: a "\0" literal would read as an empty C string and
    // lose the leading NUL. For user "alice" and password "secret" the response is 13 octets: NUL,
    // alice, NUL, secret.
    return std::string(1, '\0') + user_ + '\0' + password_;
  }
  // Everything was said at the start: a further challenge is refused.
  std::optional<std::string> Respond(std::string_view) override { return std::nullopt; }

 private:
  std::string user_, password_;
};

// Gives no initial response, so the exchange always waits for the server's challenge.
class TqmSaslCramMd5 : public TqmSaslMechanism {
 public:
  TqmSaslCramMd5(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {}
  const char* Name() const override { return "CRAM-MD5"; }
  std::optional<std::string> Respond(std::string_view challenge) override {
    std::string digest;
    // With no challenge or no password the digest stays empty and the answer is just the user and
    // one space; nothing is raised here, and the server's status decides.
    if (!challenge.empty() && !password_.empty()) {
      TqmHmacMd5 hmac;
      hmac.Init(password_);
      hmac.Update(challenge);
      // HMAC-MD5 yields 16 octets, so the answer is the user, a space and 32 lower-case hex
      // digits.
      digest = LowerCase(BytesToHex(hmac.Done()));
    }
    return user_ + " " + digest;
  }

 private:
  std::string user_, password_;
};

class TqmSaslXOAuth2 : public TqmSaslMechanism {
 public:
  TqmSaslXOAuth2(std::string user, std::string authorization)
      : user_(std::move(user)), authorization_(std::move(authorization)) {}
  const char* Name() const override { return "XOAUTH2"; }
  std::optional<std::string> InitialResponse() override {
    // The separators are octet 1. They are kept as separate literals because a single "\x01auth"
    // would read the a as part of the hex escape. For user "u" and token "t" the response is
    // user=u, ^A, auth=t, ^A, ^A.
    return "user=" + user_ + "\x01" + "auth=" + authorization_ + "\x01\x01";
  }
  // An empty string, not nullopt: the exchange then sends an empty base64 line instead of "*", and
  // the server finishes with its own status.
  std::optional<std::string> Respond(std::string_view) override { return std::string(); }

 private:
  std::string user_, authorization_;
};

class TqmSaslNtlm : public TqmSaslMechanism {
 public:
  TqmSaslNtlm(const std::string& user, const std::string& password, std::string server)
      : server_(std::move(server)) {
    // Without a user no identity is made, and the package receives null at the first challenge.
    if (!user.empty()) identity_.emplace(user, password);
  }
  const char* Name() const override { return "NTLM"; }
  std::optional<std::string> Respond(std::string_view challenge) override {
    // After the AUTHENTICATE message any further challenge is declined, which makes the exchange
    // answer "*".
    if (finished_) return std::nullopt;
    // The first challenge is empty whatever the server wrote; a later empty
    // one would start the logon over, and a server could keep it going.
    if (started_ && challenge.empty())
      throw EqmSSPIError("The server sent an empty NTLM challenge", cSspiInvalidToken);
    TqmMemoryStream token;
    // On the first call the stream stays empty, which makes the package start a new context. Later
    // calls pass the decoded challenge.
    if (started_) token.Write(challenge);
    token.SetPosition(0);
    // True only once the AUTHENTICATE message was produced; that flag is what makes a third
    // challenge cancel.
    finished_ = package_.GenerateToken("NTLM", token, identity_ ? &*identity_ : nullptr, server_);
    started_ = true;
    // The package rewinds the stream to its token, so ReadRest returns the whole message to
    // encode.
    return token.ReadRest();
  }

 private:
  std::optional<TqmAuthIdentity> identity_;
  std::string server_;
  TqmNtAuthClientSspi package_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<TqmSaslMechanism> MakeSaslPlain(const std::string& user,
                                                const std::string& password) {
  return std::make_unique<TqmSaslPlain>(user, password);
}

std::unique_ptr<TqmSaslMechanism> MakeSaslCramMd5(const std::string& user,
                                                  const std::string& password) {
  return std::make_unique<TqmSaslCramMd5>(user, password);
}

std::unique_ptr<TqmSaslMechanism> MakeSaslXOAuth2(const std::string& user,
                                                  const std::string& authorization) {
  return std::make_unique<TqmSaslXOAuth2>(user, authorization);
}

std::unique_ptr<TqmSaslMechanism> MakeSaslNtlm(const std::string& user, const std::string& password,
                                               const std::string& server) {
  return std::make_unique<TqmSaslNtlm>(user, password, server);
}

std::unique_ptr<TqmSaslMechanism> MakeSaslMechanism(std::string_view name,
                                                    const TqmTcpCommandClient& client) {
  // Names are compared exactly, so "plain" in lower case falls through to the error below.
  if (name == "PLAIN") return MakeSaslPlain(client.UserName(), client.Password());
  if (name == "CRAM-MD5") return MakeSaslCramMd5(client.UserName(), client.Password());
  if (name == "XOAUTH2") return MakeSaslXOAuth2(client.UserName(), client.Authorization());
  if (name == "NTLM") return MakeSaslNtlm(client.UserName(), client.Password(), client.Server());
  throw EqmTcpClientError("The logon mechanism " + std::string(name) + " is not supported",
                          cSecureLogonFailed);
}

// auth-command = command SP mechanism [SP (base64 / "=")]
TqmSaslExchange::TqmSaslExchange(const TqmSaslFraming& framing, TqmSaslMechanism& mechanism,
                                 bool initialResponse)
    : mechanism_(mechanism),
      command_(std::string(framing.Command) + " " + mechanism.Name()),
      pendingInitial_(mechanism.InitialResponse()) {
  // Nothing is folded in when the mechanism waits for a challenge or the server takes no initial
  // response; pendingInitial_ then keeps any response for the first Answer.
  if (!pendingInitial_ || !initialResponse) return;
  // For POP3, "AUTH PLAIN " is 11 octets. A response of up to 183 octets (244 base64 characters)
  // makes at most 255 and fits; 184 octets make 248 characters and a 259-octet line, so that
  // response waits for the first challenge.
  const std::string line =
      command_ + " " + (pendingInitial_->empty() ? "=" : EncodeBase64(*pendingInitial_));
  // Too long for the command line: it goes as the answer to the first
  // (empty) challenge instead.
  if (framing.MaxCommandLine > 0 && line.size() > framing.MaxCommandLine) return;
  command_ = line;
  commandCarriesResponse_ = true;
  // The response now travels on the command line and must not be sent again as an answer.
  pendingInitial_.reset();
}

// continue-req = "+" SP (base64 / resp-text); answer = base64 / "*"
std::string TqmSaslExchange::Answer(std::string_view text) {
  // Counted before anything else, so even the answer carrying a deferred initial response uses up
  // one of the allowed challenges.
  if (++challenges_ > cMaxSaslChallenges)
    throw EqmTcpClientError(
        "The server sent more than " + std::to_string(cMaxSaslChallenges) + " logon challenges",
        cInvalidReply);
  // The first continuation after a command without its initial response gets that response,
  // whatever the challenge text says.
  if (pendingInitial_) {
    const std::string initial = EncodeBase64(*pendingInitial_);
    pendingInitial_.reset();
    return initial;
  }
  // Once cancelled, every later continuation gets "*" without the mechanism being asked again.
  if (!cancelled_) {
    try {
      if (const std::optional<std::string> response = mechanism_.Respond(DecodeBase64(text)))
        return EncodeBase64(*response);
    } catch (const EqmError&) {
      // Cancelled first, so that the server's answer is read before this is raised.
      failure_ = std::current_exception();
    }
    // Reached both when Respond returns nullopt and when it throws; failure_ is set only when it
    // throws.
    cancelled_ = true;
  }
  return "*";
}

void TqmSaslExchange::RaiseMechanismFailure() const {
  // Does nothing when the mechanism merely declined or the exchange ran normally.
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace qm
