// The SASL mechanisms that POP3 and IMAP share, against published examples.

#include "mailproto/qmSasl.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace std::string_literals;

TEST(Sasl, MechanismsAnswerAsPublished) {
  struct Case {
    const char* name;
    std::unique_ptr<TqmSaslMechanism> mechanism;
    std::optional<std::string> initial;
    std::string challenge;
    std::optional<std::string> response;
  };
  Case cases[] = {
      // RFC 4616: no authorisation identity, then user and password.
      {"PLAIN", MakeSaslPlain("tim", "tanstaaf"), "\0tim\0tanstaaf"s, "more?", std::nullopt},
      // RFC 2195 section 2.
      {"CRAM-MD5", MakeSaslCramMd5("tim", "tanstaaftanstaaf"), std::nullopt,
       "<1896.697170952@postoffice.reston.mci.net>", "tim b913a602c7eda7a495b4e6e7334d3890"},
      {"CRAM-MD5", MakeSaslCramMd5("tim", "tanstaaftanstaaf"), std::nullopt, "", "tim "},
      // A challenge after the token is the server's error: an empty answer.
      {"XOAUTH2", MakeSaslXOAuth2("a@example.test", "Bearer t0k"),
       "user=a@example.test\x01"
       "auth=Bearer t0k\x01\x01",
       "{\"status\":\"401\"}", ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.mechanism->Name(), c.name);
    EXPECT_EQ(c.mechanism->InitialResponse(), c.initial);
    EXPECT_EQ(c.mechanism->Respond(c.challenge), c.response);
  }
}

}  // namespace
}  // namespace qm
