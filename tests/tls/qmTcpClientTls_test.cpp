// The TLS client's settings and its choice of stream, without a peer.

#include <gtest/gtest.h>

#include "support/qmErrorCode.h"
#include "tls/qmTcpClientTls.h"

namespace qm {
namespace {

using testsupport::ErrorCodeOf;
using enum TqmClientTlsMode;
using enum TqmTlsFlag;

// A protocol client whose default port is 110.
class Pop3LikeClient : public TqmTcpClientTls {
 public:
  // InitDefaultPort runs here, so the port starts from this class's override, 110.
  Pop3LikeClient() { InitDefaultPort(); }
  int GetDefaultPort() override { return 110; }
  // Counts StartTls calls, which do nothing else here, so a test can see when an upgrade was asked
  // for.
  int startTlsCalls = 0;
  void StartTls() override { ++startTlsCalls; }
};

TEST(TcpClientTls, Defaults) {
  TqmTcpClientTls client;
  EXPECT_EQ(client.UseTLS(), ctNone);
  EXPECT_TRUE(client.CertificateFlags().empty());
  EXPECT_TRUE(client.CertChainFlags().empty());
  EXPECT_EQ(client.CertChainRetrievalTimeout(), 0);
  // The default set holds TLS 1.0, 1.1 and 1.2, and it is accepted because it includes 1.2.
  EXPECT_EQ(client.TLSFlags(), (TqmTlsFlags{tfUseTLS, tfUseTLS11, tfUseTLS12}));
  EXPECT_TRUE(client.UseSystemTLSFlags());
  EXPECT_FALSE(client.SendRootCertificate());
  EXPECT_FALSE(client.UseStrongCryptoAlgorithms());
  EXPECT_EQ(client.SecurityPackage(), "");
}

TEST(TcpClientTls, StreamAndStartTlsFollowModeAndPort) {
  // Implicit mode builds a TLS stream at once, and explicit mode builds a plain one that StartTls
  // upgrades. Automatic mode acts as explicit on the default port and as implicit on 995.
  struct Row {
    const char* name;
    TqmClientTlsMode mode;
    int port;
    bool tlsStream;
    bool startsTls;
  } rows[] = {
      {"none", ctNone, 110, false, false},
      {"implicit on the default port", ctImplicit, 110, true, false},
      {"explicit on another port", ctExplicit, 995, false, true},
      {"automatic on the default port", ctAutomatic, 110, false, true},
      {"automatic on another port", ctAutomatic, 995, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pop3LikeClient client;
    client.SetUseTLS(row.mode);
    client.SetPort(row.port);
    auto stream = client.CreateNetworkStream();
    EXPECT_EQ(dynamic_cast<TqmTlsNetworkStream*>(stream.get()) != nullptr, row.tlsStream);
    EXPECT_EQ(client.StartTlsIfExplicit(), row.startsTls);
    EXPECT_EQ(client.startTlsCalls, row.startsTls ? 1 : 0);
  }
}

TEST(TcpClientTls, TlsStreamCarriesTheSettings) {
  TqmTcpClientTls client;
  client.SetServer("mail.example.test");
  client.SetCertificateFlags({TqmCertificateVerifyFlag::cfIgnoreDateInvalid});
  client.SetTLSFlags({tfUseTLS13});
  client.SetUseStrongCryptoAlgorithms(true);
  auto stream = client.CreateTlsStream();
  // The server name is passed as the target name, and the flags are copied from the client.
  EXPECT_EQ(stream->Options().TargetName, "mail.example.test");
  EXPECT_EQ(stream->Options().CertificateFlags, client.CertificateFlags());
  EXPECT_EQ(stream->Options().TLSFlags, client.TLSFlags());
  EXPECT_TRUE(stream->Options().UseStrongCryptoAlgorithms);
  EXPECT_TRUE(stream->OnVerifyServer);
  EXPECT_TRUE(stream->OnGetCertificate);
}

TEST(TcpClientTls, SettersNotifyOnlyOnChange) {
  TqmTcpClientTls client;
  int changes = 0;
  client.OnChanged = [&](TqmTcpClient&) { ++changes; };
  client.SetUseTLS(ctExplicit);
  client.SetUseTLS(ctExplicit);
  client.SetTLSFlags({tfUseTLS12, tfUseTLS13});
  client.SetTLSFlags({tfUseTLS12, tfUseTLS13});
  client.SetSecurityPackage("x");
  client.SetSecurityPackage("x");
  // Each setter fires OnChanged only when the value differs, so the three repeats add nothing,
  // giving 3 rather than 6.
  EXPECT_EQ(changes, 3);
}

// Only TLS 1.2 and 1.3 are ever offered: a set with neither is refused
// before any connection is made.
TEST(TcpClientTls, FlagsWithoutTls12Or13AreNotSupported) {
  // -12 is the code whose table text is "Not supported". An empty set is refused as well.
  struct Row {
    const char* name;
    TqmTlsFlags flags;
    int code;
  } rows[] = {
      {"old versions only", {tfUseSSL2, tfUseSSL3, tfUseTLS, tfUseTLS11}, -12},
      {"empty", {}, -12},
      {"TLS 1.2", {tfUseTLS12}, 0},
      {"TLS 1.3", {tfUseTLS13}, 0},
      {"old and TLS 1.2", {tfUseSSL2, tfUseTLS12}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TqmTcpClientTls client;
    client.SetTLSFlags(row.flags);
    EXPECT_EQ(ErrorCodeOf<EqmSSPIError>([&] { client.CreateTlsStream(); }), row.code);
  }
  // Open on port 1 in implicit mode fails with the SSPI error rather than a socket error, so the
  // flag check comes before any connection attempt, and the client stays inactive.
  TqmTcpClientTls client;
  client.SetServer("127.0.0.1");
  client.SetPort(1);
  client.SetUseTLS(ctImplicit);
  client.SetTLSFlags({tfUseTLS11});
  try {
    client.Open();
    FAIL() << "opened";
  } catch (const EqmSSPIError& error) {
    EXPECT_EQ(error.ErrorCode(), -12);
    EXPECT_STREQ(error.what(), "Not supported");
  }
  EXPECT_FALSE(client.Active());
}

TEST(TcpClientTls, StartTlsOnAClosedClientFailsAndStaysClosed) {
  TqmTcpClientTls client;
  // -6 is the socket error for a closed client, and the mode is still switched to explicit before
  // the failure.
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { client.StartTls(); }), -6);
  EXPECT_EQ(client.UseTLS(), ctExplicit);
  EXPECT_FALSE(client.Active());
  EXPECT_FALSE(client.InProgress());
}

TEST(SspiError, TextsOfTheTable) {
  EXPECT_EQ(SspiErrorText(-9), "Error querying local certificate");
  EXPECT_EQ(SspiErrorText(-11), "Error occured when authenticating server credentials");
  EXPECT_EQ(SspiErrorText(-12), "Not supported");
  EXPECT_EQ(SspiErrorText(20), "Out of memory");
  // An unknown code is shown as its 32-bit two's complement in hex, so -77 becomes ffffffb3.
  EXPECT_EQ(SspiErrorText(-77), "The unknown error was occured: ffffffb3");
  try {
    // The message comes from the second code, -4, while ErrorCode keeps the first.
    RaiseSSPIError(-77, -4);
  } catch (const EqmSSPIError& error) {
    EXPECT_STREQ(error.what(), "AcquireCredentials failed");
    EXPECT_EQ(error.ErrorCode(), -77);
  }
}

}  // namespace
}  // namespace qm
