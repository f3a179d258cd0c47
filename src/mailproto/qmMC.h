#pragma once

// What mail retrieval clients share on top of the command client: the choice
// between a plain and a SASL logon, and the mail message that retrieved
// messages load into.

#include <string>

#include "mail/qmMailMessage.h"
#include "mailproto/qmTcpCommandClient.h"
#include "text/qmLink.h"

namespace qm {

// EqmTcpClientError code when the logon asked for cannot be made.
inline constexpr int cSecureLogonFailed = -400;
inline constexpr const char* cSecureLogonFailedText =
    "Unable to logon to the server using Secure Password Authentication";

class TqmCustomMail : public TqmTcpCommandClient {
 public:
  // The logon, named alike in every protocol: "USER" (USER/PASS, IMAP's
  // LOGIN; "LOGIN" says the same), "APOP" (POP3 only), or a SASL mechanism:
  // "PLAIN", "CRAM-MD5", "NTLM", "XOAUTH2". Empty leaves the choice to the
  // protocol (UseSasl, SaslOnly and a token decide).
  const std::string& AuthMechanism() const { return authMechanism_; }
  void SetAuthMechanism(const std::string& value);
  // Log on through the SASL sequence instead of with a plain user name and
  // password.
  bool UseSasl() const { return useSasl_; }
  void SetUseSasl(bool value);
  // When no SASL mechanism can be used, fail instead of falling back to APOP.
  bool SaslOnly() const { return saslOnly_; }
  void SetSaslOnly(bool value);
  // Linked, not owned; cleared when that message is destroyed.
  TqmMailMessage* MailMessage() const { return mailMessage_.Get(); }
  void SetMailMessage(TqmMailMessage* value) { mailMessage_.Set(value); }
  // The size limit of a message retrieved without a mail message to load
  // it into (0: none); a message loaded takes that message's limit.
  int64_t MaxMessageSize() const { return maxMessageSize_; }
  void SetMaxMessageSize(int64_t value) { maxMessageSize_ = value; }
  int64_t RetrieveLimit(const TqmMailMessage* message) const {
    return message ? message->MaxMessageSize() : maxMessageSize_;
  }

  // A new non-empty token also switches the SASL logon on.
  void SetAuthorization(const std::string& value) override;
  // The XOAUTH2 initial response: base64 of "user=" UserName ^A "auth="
  // Authorization ^A ^A.
  std::string GetXOAuth2Response() const;

 protected:
  // AuthMechanism upper case, "LOGIN" as "USER".
  std::string AskedMechanism() const;

 private:
  std::string authMechanism_;
  bool useSasl_ = false;
  int64_t maxMessageSize_ = 0;
  bool saslOnly_ = false;
  TqmLink<TqmMailMessage> mailMessage_;
};

}  // namespace qm
