// The NTLM security package: identity splitting and the token exchange.

#include "mailproto/qmSspiAuth.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(AuthIdentityTest, SplitsDomainFromUser) {
  struct Case {
    const char* userName;
    const char* domain;
    const char* user;
  };
  for (const Case& c : {
           Case{"EXAMPLE\\alice", "EXAMPLE", "alice"},
           Case{"EXAMPLE/alice", "EXAMPLE", "alice"},
           Case{"alice", "", "alice"},
           Case{"a/b\\c", "a/b", "c"},  // a backslash wins over an earlier slash
           Case{"\\alice", "", "alice"},
           Case{"", "", ""},
       }) {
    SCOPED_TRACE(c.userName);
    TqmAuthIdentity identity(c.userName, "secret");
    EXPECT_EQ(identity.Domain(), c.domain);
    EXPECT_EQ(identity.User(), c.user);
    EXPECT_EQ(identity.Password(), "secret");
  }
}

TEST(NtAuthSspiTest, NegotiateThenAuthenticateThenDone) {
  TqmNtAuthClientSspi package;
  TqmAuthIdentity identity("Domain\\User", "Password");
  TqmMemoryStream token;
  EXPECT_FALSE(package.GenerateToken("NTLM", token, &identity, "mail.example"));
  EXPECT_EQ(token.Position(), 0);
  EXPECT_TRUE(token.Data().starts_with(std::string("NTLMSSP\0\x01", 9)));

  // A minimal challenge: no target name, no AV pairs.
  std::string challenge(
      "NTLMSSP\0\x02\0\0\0"
      "\0\0\0\0\x30\0\0\0"
      "\x01\x02\x08\xa0"
      "\x01\x23\x45\x67\x89\xab\xcd\xef"
      "\0\0\0\0\0\0\0\0"
      "\0\0\0\0\x30\0\0\0",
      48);
  token.Clear();
  token.Write(challenge);
  token.SetPosition(0);
  EXPECT_TRUE(package.GenerateToken("NTLM", token, &identity, "mail.example"));
  EXPECT_EQ(token.Position(), 0);
  EXPECT_TRUE(token.Data().starts_with(std::string("NTLMSSP\0\x03", 9)));
}

TEST(NtAuthSspiTest, FailuresAreSspiErrorsWithoutSecrets) {
  TqmAuthIdentity identity("User", "Sup3r-Secret");
  struct Case {
    const char* name;
    const char* package;
    bool withIdentity;
    std::string serverToken;  // after a NEGOTIATE
    int code;
  };
  const Case cases[] = {
      {"UnknownPackage", "Kerberos", true, "", sspiNoPackage},
      {"NoUserName", "NTLM", false, "", sspiAcquireCredentials},
      {"GarbageChallenge", "NTLM", true, "not an NTLM message at all", cSspiInvalidToken},
      {"ChallengeCutShort", "NTLM", true, std::string("NTLMSSP\0\x02\0\0\0\x10", 13),
       cSspiInvalidToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmNtAuthClientSspi package;
    TqmMemoryStream token;
    try {
      if (!c.serverToken.empty()) {
        package.GenerateToken(c.package, token, c.withIdentity ? &identity : nullptr, "host");
        token.Clear();
        token.Write(c.serverToken);
        token.SetPosition(0);
      }
      package.GenerateToken(c.package, token, c.withIdentity ? &identity : nullptr, "host");
      ADD_FAILURE() << "no error";
    } catch (const EqmSSPIError& error) {
      EXPECT_EQ(error.ErrorCode(), c.code);
      EXPECT_STRNE(error.what(), "");
      EXPECT_EQ(std::string(error.what()).find("Sup3r"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qm
