// The SASL mechanisms that POP3 and IMAP share, against published examples.

#include "mailproto/qmSasl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "mailproto/qmSspiAuth.h"
#include "mailproto/qmTcpCommandClient.h"
#include "text/qmEncoder.h"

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

// One mechanism with a fixed initial response, for the framing of what it says.
class TqmFixedInitial : public TqmSaslMechanism {
 public:
  explicit TqmFixedInitial(std::string initial) : initial_(std::move(initial)) {}
  const char* Name() const override { return "X-FIXED"; }
  std::optional<std::string> InitialResponse() override { return initial_; }
  std::optional<std::string> Respond(std::string_view) override { return std::nullopt; }

 private:
  std::string initial_;
};

// Plays a script of "S: " and "C: " lines: the client's first line is the
// command, and each server continuation ("S: +" and its text) is answered
// with the next. Returns the client's lines as "C: " lines.
std::string Play(TqmSaslExchange& exchange, std::string_view script) {
  std::string client = "C: " + exchange.Command() + "\n";
  for (size_t start = 0, end; (end = script.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    std::string_view line = script.substr(start, end - start);
    if (!line.starts_with("S: +")) continue;
    line.remove_prefix(4);
    if (line.starts_with(' ')) line.remove_prefix(1);
    client += "S: +" + std::string(line.empty() ? "" : " ") + std::string(line) + "\n";
    client += "C: " + exchange.Answer(line) + "\n";
  }
  return client;
}

// A token too long for POP3's 255-octet AUTH line: base64 of 200 octets.
const std::string kLongToken = "Bearer " + std::string(170, 't');
const std::string kLongTokenBase64 = TqmEncoder::EncodeStringNoCrlf(
    "user=a@example.test\x01"
    "auth=" +
        kLongToken + "\x01\x01",
    TqmEncodeMethod::cmBase64);

// Each framing against exchanges as the server would write them: the
// initial response on the command line or after the first "+", "=" for an
// empty one, challenges in base64, and "*" where the mechanism has no answer.
TEST(SaslExchange, FramesEachMechanismAsScripted) {
  struct Case {
    const char* name;
    TqmSaslFraming framing;
    bool initialResponse;
    std::function<std::unique_ptr<TqmSaslMechanism>()> mechanism;
    std::string script;
  };
  const auto plain = [] { return MakeSaslPlain("tim", "tanstaaf"); };
  const auto cramMd5 = [] { return MakeSaslCramMd5("tim", "tanstaaftanstaaf"); };
  const Case cases[] = {
      {"POP3 PLAIN on the AUTH line", cPop3SaslFraming, true, plain,
       "C: AUTH PLAIN AHRpbQB0YW5zdGFhZg==\n"},
      {"IMAP PLAIN with SASL-IR", cImapSaslFraming, true, plain,
       "C: AUTHENTICATE PLAIN AHRpbQB0YW5zdGFhZg==\n"},
      {"IMAP PLAIN without SASL-IR", cImapSaslFraming, false, plain,
       "C: AUTHENTICATE PLAIN\n"
       "S: +\n"
       "C: AHRpbQB0YW5zdGFhZg==\n"},
      {"PLAIN challenged again cancels", cPop3SaslFraming, true, plain,
       "C: AUTH PLAIN AHRpbQB0YW5zdGFhZg==\n"
       "S: + bW9yZT8=\n"
       "C: *\n"},
      // RFC 2195 section 2; CRAM-MD5 has no initial response to put anywhere.
      {"POP3 CRAM-MD5", cPop3SaslFraming, true, cramMd5,
       "C: AUTH CRAM-MD5\n"
       "S: + PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\n"
       "C: dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\n"},
      {"IMAP CRAM-MD5", cImapSaslFraming, true, cramMd5,
       "C: AUTHENTICATE CRAM-MD5\n"
       "S: + PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\n"
       "C: dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\n"},
      {"empty initial response is =", cPop3SaslFraming, true,
       [] { return std::make_unique<TqmFixedInitial>(""); }, "C: AUTH X-FIXED =\n"},
      {"empty initial response after the first +", cImapSaslFraming, false,
       [] { return std::make_unique<TqmFixedInitial>(""); },
       "C: AUTHENTICATE X-FIXED\n"
       "S: +\n"
       "C: \n"},
      // RFC 5034 section 4: a response that would make the line longer than
      // 255 octets waits for the server's empty challenge.
      {"POP3 long XOAUTH2 token after the first +", cPop3SaslFraming, true,
       [] { return MakeSaslXOAuth2("a@example.test", kLongToken); },
       "C: AUTH XOAUTH2\n"
       "S: +\n"
       "C: " +
           kLongTokenBase64 +
           "\n"
           "S: + eyJzdGF0dXMiOiI0MDEifQ==\n"
           "C: \n"},
      {"IMAP long XOAUTH2 token on the line", cImapSaslFraming, true,
       [] { return MakeSaslXOAuth2("a@example.test", kLongToken); },
       "C: AUTHENTICATE XOAUTH2 " + kLongTokenBase64 + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<TqmSaslMechanism> mechanism = c.mechanism();
    TqmSaslExchange exchange(c.framing, *mechanism, c.initialResponse);
    EXPECT_EQ(Play(exchange, c.script), c.script);
    EXPECT_EQ(exchange.CommandCarriesResponse(),
              std::count(exchange.Command().begin(), exchange.Command().end(), ' ') == 2);
    EXPECT_NO_THROW(exchange.RaiseMechanismFailure());
  }
}

// A mechanism that fails on a challenge cancels with "*"; its error, not the
// server's refusal of the cancel, is what the logon raises.
TEST(SaslExchange, MechanismFailureCancelsThenIsRaised) {
  const std::unique_ptr<TqmSaslMechanism> ntlm = MakeSaslNtlm("", "Sup3r-Secret", "mail.test");
  TqmSaslExchange exchange(cImapSaslFraming, *ntlm, true);
  EXPECT_EQ(exchange.Command(), "AUTHENTICATE NTLM");
  EXPECT_EQ(exchange.Answer(""), "*");
  EXPECT_EQ(exchange.Answer(""), "*");
  EXPECT_THROW(exchange.RaiseMechanismFailure(), EqmSSPIError);
}

// A server that keeps challenging cannot hold the logon for ever.
TEST(SaslExchange, EndlessChallengesEndTheExchange) {
  const std::unique_ptr<TqmSaslMechanism> cramMd5 = MakeSaslCramMd5("tim", "tanstaaf");
  TqmSaslExchange exchange(cPop3SaslFraming, *cramMd5, true);
  for (int i = 0; i < cMaxSaslChallenges; ++i) exchange.Answer("PDE+");
  try {
    exchange.Answer("PDE+");
    ADD_FAILURE() << "no error";
  } catch (const EqmTcpClientError& error) {
    EXPECT_EQ(error.ErrorCode(), cInvalidReply);
  }
}

}  // namespace
}  // namespace qm
