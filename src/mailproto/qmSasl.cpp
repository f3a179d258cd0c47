#include "mailproto/qmSasl.h"

#include "crypto/qmCryptMac.h"
#include "mailproto/qmSspiAuth.h"
#include "text/qmByteUtils.h"
#include "text/qmStringUtils.h"

namespace qm {

namespace {

class TqmSaslPlain : public TqmSaslMechanism {
 public:
  TqmSaslPlain(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {}
  const char* Name() const override { return "PLAIN"; }
  std::optional<std::string> InitialResponse() override {
    return std::string(1, '\0') + user_ + '\0' + password_;
  }
  // Everything was said at the start: a further challenge is refused.
  std::optional<std::string> Respond(std::string_view) override { return std::nullopt; }

 private:
  std::string user_, password_;
};

class TqmSaslCramMd5 : public TqmSaslMechanism {
 public:
  TqmSaslCramMd5(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {}
  const char* Name() const override { return "CRAM-MD5"; }
  std::optional<std::string> Respond(std::string_view challenge) override {
    std::string digest;
    if (!challenge.empty() && !password_.empty()) {
      TqmHmacMd5 hmac;
      hmac.Init(password_);
      hmac.Update(challenge);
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
    return "user=" + user_ + "\x01" + "auth=" + authorization_ + "\x01\x01";
  }
  std::optional<std::string> Respond(std::string_view) override { return std::string(); }

 private:
  std::string user_, authorization_;
};

class TqmSaslNtlm : public TqmSaslMechanism {
 public:
  TqmSaslNtlm(const std::string& user, const std::string& password, std::string server)
      : server_(std::move(server)) {
    if (!user.empty()) identity_.emplace(user, password);
  }
  const char* Name() const override { return "NTLM"; }
  std::optional<std::string> Respond(std::string_view challenge) override {
    if (finished_) return std::nullopt;
    // The first challenge is empty whatever the server wrote; a later empty
    // one would start the logon over, and a server could keep it going.
    if (started_ && challenge.empty())
      throw EqmSSPIError("The server sent an empty NTLM challenge", cSspiInvalidToken);
    TqmMemoryStream token;
    if (started_) token.Write(challenge);
    token.SetPosition(0);
    finished_ = package_.GenerateToken("NTLM", token, identity_ ? &*identity_ : nullptr, server_);
    started_ = true;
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

}  // namespace qm
