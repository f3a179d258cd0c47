// The TLS client against openssl s_server on loopback, with certificates
// from throwaway CAs: versions, the server check and its overrides, client
// certificates, SNI and a clean close.

#include <openssl/x509_vfy.h>

#include "support/qmErrorCode.h"
#include "tlsPeer.h"

namespace qm::tlstest {
namespace {

using enum TqmTlsFlag;
using enum TqmCertificateVerifyFlag;
using testsupport::ErrorCodeOf;
using testsupport::TqmTestCa;

// The CA is made once per suite and shared by every test. dir_ is new for each test, and every
// SServer writes its own numbered files in it.
class TlsSServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TqmTestCa(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  static void Prepare(TqmTcpClientTls& client, const SServer& server,
                      const std::string& name = "localhost") {
    client.SetServer(name);
    client.SetPort(server.Port());
    client.SetTimeOut(5000);
    client.SetUseTLS(TqmClientTlsMode::ctImplicit);
  }

  // One line out and its reversal back.
  static void ExpectEcho(TqmTcpClientTls& client) {
    // s_server -rev answers "through TLS\n" with "SLT hguorht\n", which is 12 bytes; ReadUntil
    // stops at that count or when the connection closes.
    client.Connection().WriteText("through TLS\n");
    EXPECT_EQ(ReadUntil(client, 12), "SLT hguorht\n");
  }

  // A server certificate whose extended key usage allows client use only.
  static TqmIssuedCertificate ClientOnlyServer() {
    testsupport::TqmCertificateRequest request;
    request.Name = "clientonly";
    request.ExtendedKeyUsage = "clientAuth";
    return ca_->Issue(request);
  }

  static TqmTestCa* ca_;
  TqmTempDir dir_;
};

TqmTestCa* TlsSServer::ca_ = nullptr;

TEST_F(TlsSServer, OnlyTls12AndTls13AreNegotiated) {
  struct Row {
    const char* name;
    TqmTlsFlags flags;
    std::vector<std::string> serverArguments;
    // In each row, version is the name s_server logs for the agreed protocol; nullptr means no
    // common version exists and the open must fail.
    const char* version;  // nullptr: the handshake fails
  } rows[] = {
      {"default flags: TLS 1.2", {tfUseTLS, tfUseTLS11, tfUseTLS12}, {}, "TLSv1.2"},
      {"1.2 and 1.3 offered", {tfUseTLS12, tfUseTLS13}, {}, "TLSv1.3"},
      {"old versions asked too", {tfUseSSL3, tfUseTLS, tfUseTLS12, tfUseTLS13}, {}, "TLSv1.3"},
      {"1.3 only, server 1.2 only", {tfUseTLS13}, {"-tls1_2"}, nullptr},
      {"1.2 only, server 1.3 only", {tfUseTLS12}, {"-tls1_3"}, nullptr},
      {"default flags, server 1.3 only", kDefaultTlsFlags, {"-tls1_3"}, nullptr},
      {"TLS 1.1 is never offered", {tfUseTLS11, tfUseTLS12}, {"-tls1_1"}, nullptr},
  };
  TrustFile trust(ca_->CaFile());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SServer server(dir_, {ca_->Server(), row.serverArguments, {}});
    TqmTcpClientTls client;
    Prepare(client, server);
    client.SetTLSFlags(row.flags);
    // The first row shows that asking for TLS 1.0, 1.1 and 1.2 still yields 1.2. The 1.1-only
    // server row shows 1.1 is never offered even when asked for.
    if (row.version) {
      client.Open();
      ExpectEcho(client);
      EXPECT_TRUE(server.LogShows(std::string("Protocol version: ") + row.version));
      client.Close();
    } else {
      // A failed version negotiation raises EqmSSPIError and leaves the client inactive.
      EXPECT_THROW(client.Open(), EqmSSPIError);
      EXPECT_FALSE(client.Active());
    }
  }
}

// Each refusal carries the check's text and code; the matching flag lets it
// pass, and so does OnVerifyServer, which is told the same text and code.
TEST_F(TlsSServer, ServerCheckRefusalsAndOverrides) {
  // Each row is tried three times, each time against a fresh server: once without any override,
  // once with the row's flag, and once with an OnVerifyServer handler that accepts.
  struct Row {
    const char* name;
    TqmIssuedCertificate certificate;
    std::string serverName;
    bool trustTestCa;
    int status;
    TqmCertificateVerifyFlag flag;
  } rows[] = {
      {"expired", ca_->ExpiredServer(), "localhost", true, X509_V_ERR_CERT_HAS_EXPIRED,
       cfIgnoreDateInvalid},
      {"wrong host name", ca_->WrongHostServer(), "localhost", true, X509_V_ERR_HOSTNAME_MISMATCH,
       cfIgnoreCommonNameInvalid},
      {"wrong IP address", ca_->WrongHostServer(), "127.0.0.1", true,
       X509_V_ERR_IP_ADDRESS_MISMATCH, cfIgnoreCommonNameInvalid},
      {"unknown CA", ca_->UnknownCaServer(), "localhost", true,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, cfIgnoreUnknownAuthority},
      {"test CA not in the system store", ca_->Server(), "localhost", false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, cfIgnoreUnknownAuthority},
      {"made for clients only", ClientOnlyServer(), "localhost", true, X509_V_ERR_INVALID_PURPOSE,
       cfIgnoreWrongUsage},
      {"issuer is no CA", ca_->NonCaIssuerServer(), "localhost", true, X509_V_ERR_INVALID_CA,
       cfIgnoreChainPolicyErrors},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<TrustFile> trust;
    // Without the trust file, the default store lacks the test CA, so even a good certificate
    // fails with an unknown issuer.
    if (row.trustTestCa) trust.emplace(ca_->CaFile());
    // This server sends its greeting as soon as a client connects. The refusal must come before
    // any of it is handed on, which the progress count checks.
    SServer server(dir_, {row.certificate, {}, "+OK greeting that must not be seen\r\n"});
    std::string expectedText = X509_verify_cert_error_string(row.status);

    TqmTcpClientTls refused;
    Prepare(refused, server, row.serverName);
    int64_t applicationBytes = 0;
    refused.Connection().OnProgress = [&](TqmConnection&, int64_t moved, int64_t) {
      applicationBytes = moved;
    };
    try {
      refused.Open();
      ADD_FAILURE() << "opened";
    } catch (const EqmSocketError& error) {
      // The error carries the OpenSSL verify status as its code and X509_verify_cert_error_string
      // of that status as its text.
      EXPECT_EQ(error.ErrorCode(), row.status);
      EXPECT_EQ(error.what(), expectedText);
    }
    EXPECT_FALSE(refused.Active());
    // OnProgress is never told of moved application bytes, so the greeting was not delivered.
    EXPECT_EQ(applicationBytes, 0);

    // The greeting server closes after its one client, so the flagged and handled attempts each
    // need an echoing server of their own.
    SServer second(dir_, {row.certificate, {}, {}});
    TqmTcpClientTls flagged;
    Prepare(flagged, second, row.serverName);
    flagged.SetCertificateFlags({row.flag});
    flagged.Open();
    ExpectEcho(flagged);
    flagged.Close();

    SServer third(dir_, {row.certificate, {}, {}});
    TqmTcpClientTls handled;
    Prepare(handled, third, row.serverName);
    std::string seenText;
    int seenCode = 0;
    handled.OnVerifyServer = [&](TqmTcpClientTls&, const TqmCertificate& certificate,
                                 const std::string& text, int code, bool& verified) {
      // The handler is called with verified false for a failing check, and setting it to true lets
      // the open go on.
      EXPECT_FALSE(verified);
      EXPECT_FALSE(certificate.SubjectName().empty());
      seenText = text;
      seenCode = code;
      verified = true;
    };
    handled.Open();
    ExpectEcho(handled);
    handled.Close();
    EXPECT_EQ(seenText, expectedText);
    EXPECT_EQ(seenCode, row.status);
  }
}

// An abort from another thread ends a read that waits for the server; later
// reads and writes raise at once rather than return from the session.
TEST_F(TlsSServer, AbortEndsTheExchangeForGood) {
  TrustFile trust(ca_->CaFile());
  // The echoing server says nothing until it is sent a line: after one
  // round (which also takes in the session tickets) the next read waits.
  SServer server(dir_, {ca_->Server(), {}, {}});
  TqmTcpClientTls client;
  Prepare(client, server);
  // With a 20-second time-out, the 1-second bound below can only be met if the abort, not the
  // time-out, ended the read.
  client.SetTimeOut(20000);
  client.Open();
  ExpectEcho(client);
  TqmTcpClientConnection& connection = client.Connection();
  const auto start = std::chrono::steady_clock::now();
  std::thread aborter([&connection] {
    // The pause gives the main thread time to be inside ReadData, waiting, before Abort is called.
    std::this_thread::sleep_for(100ms);
    connection.Abort();
  });
  TqmMemoryStream data;
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { connection.ReadData(&data); }), secAborted);
  aborter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // After an abort, every later read and write raises secAborted at once instead of touching the
  // session.
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { connection.ReadData(&data); }), secAborted);
  EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { connection.WriteText("QUIT\r\n"); }), secAborted);
  EXPECT_EQ(data.Size(), 0);
}

// The CA file is a setting of the client, trusted alone, instead of the
// system store or beside it; SSL_CERT_FILE stands for the system store here.
TEST_F(TlsSServer, CaFileInsteadOfOrBesideTheSystemStore) {
  // A second, unrelated CA whose file and server certificate the rows mix with those of ca_.
  TqmTestCa other;
  // An empty path gives the "neither" row: no CA file and no system store, so nothing is trusted.
  const std::filesystem::path none;
  struct Row {
    const char* name;
    std::filesystem::path caFile;
    bool trustSystemStore;
    TqmIssuedCertificate certificate;
    bool accepted;
  } rows[] = {
      {"file alone", ca_->CaFile(), false, ca_->Server(), true},
      {"file instead of the store", other.CaFile(), false, ca_->Server(), false},
      {"file beside the store, server of the store", other.CaFile(), true, ca_->Server(), true},
      {"file beside the store, server of the file", other.CaFile(), true, other.Server(), true},
      {"neither", none, false, ca_->Server(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SServer server(dir_, {row.certificate, {}, {}});
    // Set after the start: s_server would send the root it finds there.
    TrustFile systemStore(ca_->CaFile());
    TqmTcpClientTls client;
    Prepare(client, server);
    // With SetTrustSystemStore(false) only this file is trusted; with true, both it and
    // SSL_CERT_FILE are.
    client.SetCAFile(row.caFile.string());
    client.SetTrustSystemStore(row.trustSystemStore);
    if (row.accepted) {
      client.Open();
      ExpectEcho(client);
      client.Close();
    } else {
      // Each refusal here is the unknown-issuer status, whichever of the two sources was missing.
      EXPECT_EQ(ErrorCodeOf<EqmSocketError>([&] { client.Open(); }),
                X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    }
  }

  SServer server(dir_, {ca_->Server(), {}, {}});
  TqmTcpClientTls unreadable;
  Prepare(unreadable, server);
  // This file is never written, so loading it fails with EqmSSPIError and a "Cannot load the CA
  // file " prefix.
  unreadable.SetCAFile((dir_ / "absent.pem").string());
  try {
    unreadable.Open();
    ADD_FAILURE() << "opened";
  } catch (const EqmSSPIError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Cannot load the CA file ", 0), 0u) << error.what();
  }
}

TEST_F(TlsSServer, GoodServerPassesAndTheHandlerCanStillRefuse) {
  TrustFile trust(ca_->CaFile());
  SServer server(dir_, {ca_->Server(), {}, {}});
  TqmTcpClientTls client;
  // The name is the address, yet the check passes, so the test CA's server certificate must also
  // match 127.0.0.1.
  Prepare(client, server, "127.0.0.1");
  bool called = false;
  client.OnVerifyServer = [&](TqmTcpClientTls&, const TqmCertificate& certificate,
                              const std::string& text, int code, bool& verified) {
    // The handler runs even when the check succeeds, with verified true, code 0 and the text "ok".
    called = true;
    EXPECT_TRUE(verified);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, "ok");
    EXPECT_EQ(certificate.SubjectName(), "localhost");
    EXPECT_EQ(certificate.IssuerName(), "qm Test CA");
  };
  client.Open();
  EXPECT_TRUE(called);
  ExpectEcho(client);
  client.Close();

  SServer second(dir_, {ca_->Server(), {}, {}});
  TqmTcpClientTls refusing;
  Prepare(refusing, second);
  refusing.OnVerifyServer = [](TqmTcpClientTls&, const TqmCertificate&, const std::string&, int,
                               bool& verified) { verified = false; };
  try {
    refusing.Open();
    ADD_FAILURE() << "opened";
  } catch (const EqmSocketError& error) {
    // A handler that clears verified turns a passing check into a refusal with code -11.
    EXPECT_EQ(error.ErrorCode(), -11);
    EXPECT_STREQ(error.what(), "Error occured when authenticating server credentials");
  }
}

TEST_F(TlsSServer, ClientCertificateWhenTheServerAsksForOne) {
  TrustFile trust(ca_->CaFile());
  TqmIssuedCertificate issued = ca_->Client();
  auto certificate = TqmCertificate::LoadFromFiles(issued.Certificate, issued.Key);
  std::string keyPem = issued.KeyPem();
  // The first 40 characters after the PEM header line are a sample of the private key, looked for
  // in the error text below.
  std::string keyBody = keyPem.substr(keyPem.find('\n') + 1, 40);
  // Both versions are tried, since in each of them the server asks for the client certificate at a
  // different point of the handshake.
  for (TqmTlsFlags flags : {TqmTlsFlags{tfUseTLS12}, TqmTlsFlags{tfUseTLS13}}) {
    SCOPED_TRACE(flags.contains(tfUseTLS13) ? "TLS 1.3" : "TLS 1.2");
    // -Verify 1 makes s_server demand a client certificate and check it against the test CA.
    std::vector<std::string> asks = {"-Verify", "1", "-CAfile", ca_->CaFile().string()};

    SServer server(dir_, {ca_->Server(), asks, {}});
    TqmTcpClientTls without;
    Prepare(without, server);
    without.SetTLSFlags(flags);
    // The error may surface during Open or at the first exchange, so both are inside the try.
    try {
      without.Open();
      ExpectEcho(without);
      ADD_FAILURE() << "no certificate asked for";
    } catch (const EqmSocketError& error) {
      // Without an OnGetCertificate handler, the request ends in code -9 on the client side.
      EXPECT_EQ(error.ErrorCode(), -9);
      EXPECT_STREQ(error.what(), "Error querying local certificate");
    }

    SServer second(dir_, {ca_->Server(), asks, {}});
    TqmTcpClientTls with;
    Prepare(with, second);
    with.SetTLSFlags(flags);
    int asked = 0;
    with.OnGetCertificate = [&](TqmTcpClientTls&, TqmCertificate*& given, TqmCertificateList&,
                                bool& handled) {
      ++asked;
      given = certificate.get();
      handled = true;
    };
    with.Open();
    ExpectEcho(with);
    with.Close();
    // The handler is asked exactly once per connection, even though the handshake goes on after it
    // answers.
    EXPECT_EQ(asked, 1);
    // s_server logs the subject of the client certificate it received.
    EXPECT_TRUE(second.LogShows("qm test client"));

    // A certificate without its key is refused before anything is sent, and
    // no error text carries key material.
    SServer third(dir_, {ca_->Server(), asks, {}});
    TqmTcpClientTls keyless;
    Prepare(keyless, third);
    keyless.SetTLSFlags(flags);
    auto publicOnly = TqmCertificate::LoadFromFiles(issued.Certificate);
    keyless.OnGetCertificate = [&](TqmTcpClientTls&, TqmCertificate*& given, TqmCertificateList&,
                                   bool&) { given = publicOnly.get(); };
    try {
      keyless.Open();
      ADD_FAILURE() << "opened";
    } catch (const std::exception& error) {
      // The certificate loaded without its key must fail without any part of the PEM key, or the
      // word PRIVATE, appearing in the message.
      EXPECT_EQ(std::string(error.what()).find(keyBody), std::string::npos);
      EXPECT_EQ(std::string(error.what()).find("PRIVATE"), std::string::npos);
    }
  }
}

TEST_F(TlsSServer, ServerNameIndicationForNamesNotAddresses) {
  TrustFile trust(ca_->CaFile());
  // s_server offers the second certificate when the client's SNI equals "localhost". Both
  // certificates are the same, so the handshake passes either way and only the log tells whether a
  // name was sent.
  std::vector<std::string> sni = {"-servername", "localhost",
                                  "-cert2",      ca_->Server().Certificate.string(),
                                  "-key2",       ca_->Server().Key.string()};
  for (const char* name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    SServer server(dir_, {ca_->Server(), sni, {}});
    TqmTcpClientTls client;
    Prepare(client, server, name);
    client.Open();
    ExpectEcho(client);
    client.Close();
    bool sent = server.Log().find("Hostname in TLS extension: \"localhost\"") != std::string::npos;
    EXPECT_EQ(sent, std::string(name) == "localhost");
  }
}

// More than a batch, a record and the socket buffers take at once, in both
// directions: every line comes back reversed, in order.
TEST_F(TlsSServer, LargeTransfersBothWays) {
  TrustFile trust(ca_->CaFile());
  SServer server(dir_, {ca_->Server(), {}, {}});
  TqmTcpClientTls client;
  Prepare(client, server);
  client.SetTLSFlags({tfUseTLS12, tfUseTLS13});
  client.SetBatchSize(1000);
  client.Open();
  std::string sent, expected;
  // Each line is "line ", the number, a space, 90 copies of one letter and "\n". The digits add up
  // to 10 + 180 + 2700 + 12000 = 14890, so 4000 * 97 + 14890 = 402890 bytes go each way.
  for (int i = 0; i < 4000; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(90, 'a' + i % 26);
    sent += line + "\n";
    expected += std::string(line.rbegin(), line.rend()) + "\n";
  }
  client.Connection().WriteText(sent);
  // WriteText returns only once every byte is counted as proceeded, even with batches of 1000.
  EXPECT_EQ(client.Connection().BytesProceed(), static_cast<int64_t>(sent.size()));
  EXPECT_EQ(ReadUntil(client, expected.size()), expected);
  client.Close();
}

// Close sends close_notify, so the server sees an orderly end; a close
// without notification does not.
TEST_F(TlsSServer, CloseSendsCloseNotify) {
  TrustFile trust(ca_->CaFile());
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "Close" : "close without notification");
    // -msg makes s_server log each protocol message, including the alerts it receives.
    SServer server(dir_, {ca_->Server(), {"-msg"}, {}});
    TqmTcpClientTls client;
    Prepare(client, server);
    client.SetTLSFlags({tfUseTLS12, tfUseTLS13});
    client.Open();
    ExpectEcho(client);
    if (notify)
      client.Close();
    else
      client.Connection().Close(false);
    ASSERT_TRUE(server.LogShows("CONNECTION CLOSED"));
    // Offering 1.2 and 1.3 yields TLS 1.3, as in the version rows, hence the "TLS 1.3" alert line
    // that is searched for.
    EXPECT_EQ(server.Log().find("<<< TLS 1.3, Alert [length 0002], warning close_notify") !=
                  std::string::npos,
              notify);
  }
}

}  // namespace
}  // namespace qm::tlstest
