#include "mailproto/qmSasl.h"

#include "crypto/qmCryptMac.h"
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

}  // namespace qm
