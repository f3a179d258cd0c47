/*
 * Holds the logon settings that mail retrieval clients share, and builds the XOAUTH2 response from
 * the user name and token. Each setter calls DoChanged only when the value actually changes.
 */
#include "mailproto/qmMC.h"

#include "mailproto/qmSasl.h"
#include "text/qmEncoder.h"
#include "text/qmStringUtils.h"

namespace qm {

void TqmCustomMail::SetAuthMechanism(const std::string& value) {
  if (value == authMechanism_) return;
  authMechanism_ = value;
  DoChanged();
}

std::string TqmCustomMail::AskedMechanism() const {
  const std::string name = UpperCase(authMechanism_);
  // This lets protocols treat "LOGIN" and "USER" as a single choice.
  return name == "LOGIN" ? "USER" : name;
}

void TqmCustomMail::SetUseSasl(bool value) {
  if (value == useSasl_) return;
  useSasl_ = value;
  DoChanged();
}

void TqmCustomMail::SetSaslOnly(bool value) {
  if (value == saslOnly_) return;
  saslOnly_ = value;
  DoChanged();
}

void TqmCustomMail::SetAuthorization(const std::string& value) {
  // An unchanged token returns early, so setting the same token again does not switch SASL back on
  // after it was turned off.
  if (value == Authorization()) return;
  TqmTcpCommandClient::SetAuthorization(value);
  if (!value.empty()) SetUseSasl(true);
}

std::string TqmCustomMail::GetXOAuth2Response() const {
  // A missing initial response is encoded as an empty string.
  const std::string response =
      MakeSaslXOAuth2(UserName(), Authorization())->InitialResponse().value_or("");
  return TqmEncoder::EncodeStringNoCrlf(response, TqmEncodeMethod::cmBase64);
}

}  // namespace qm
