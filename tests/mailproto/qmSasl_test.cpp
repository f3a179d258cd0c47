// The SASL mechanisms that POP3 and IMAP share, against published examples.

#include "mailproto/qmSasl.h"

#include <gtest/gtest.h>

#include "mailproto/qmSspiAuth.h"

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

// A minimal CHALLENGE message: no target name, no AV pairs.
const std::string kNtlmChallenge(
    "NTLMSSP\0\x02\0\0\0"
    "\0\0\0\0\x30\0\0\0"
    "\x01\x02\x08\xa0"
    "\x01\x23\x45\x67\x89\xab\xcd\xef"
    "\0\0\0\0\0\0\0\0"
    "\0\0\0\0\x30\0\0\0",
    48);

TEST(Sasl, NtlmNegotiatesThenAuthenticatesThenRefuses) {
  std::unique_ptr<TqmSaslMechanism> ntlm = MakeSaslNtlm("Domain\\User", "Password", "mail.test");
  EXPECT_STREQ(ntlm->Name(), "NTLM");
  EXPECT_EQ(ntlm->InitialResponse(), std::nullopt);
  // Whatever the server puts in its first "+", the answer is the NEGOTIATE.
  EXPECT_TRUE(ntlm->Respond("ignored")->starts_with("NTLMSSP\0\x01"s));
  EXPECT_TRUE(ntlm->Respond(kNtlmChallenge)->starts_with("NTLMSSP\0\x03"s));
  EXPECT_EQ(ntlm->Respond(kNtlmChallenge), std::nullopt);
}

TEST(Sasl, NtlmFailuresAreSspiErrors) {
  struct Case {
    const char* name;
    std::string user;
    std::vector<std::string> challenges;
  };
  const Case cases[] = {
      {"no user name", "", {""}},
      // An empty second challenge would start the logon over and over.
      {"empty challenge", "User", {"", ""}},
      {"not a challenge", "User", {"", "NTLMSSP\0\x01\0\0\0"s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TqmSaslMechanism> ntlm = MakeSaslNtlm(c.user, "Sup3r-Secret", "mail.test");
    for (size_t i = 0; i + 1 < c.challenges.size(); ++i) ntlm->Respond(c.challenges[i]);
    try {
      ntlm->Respond(c.challenges.back());
      ADD_FAILURE() << "no error";
    } catch (const EqmSSPIError& error) {
      EXPECT_EQ(std::string(error.what()).find("Sup3r-Secret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qm
