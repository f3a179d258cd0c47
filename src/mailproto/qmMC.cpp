#include "mailproto/qmMC.h"

#include "text/qmEncoder.h"

namespace qm {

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
  if (value == Authorization()) return;
  TqmTcpCommandClient::SetAuthorization(value);
  if (!value.empty()) SetUseSasl(true);
}

std::string TqmCustomMail::GetXOAuth2Response() const {
  std::string response = "user=" + UserName() + "\x01" + "auth=" + Authorization() + "\x01\x01";
  return TqmEncoder::EncodeStringNoCrlf(response, TqmEncodeMethod::cmBase64);
}

}  // namespace qm
