/*
 * Creates test certificates with the openssl command line. RunProgram spawns a program with its
 * output appended to a log and throws on a failed exit. An Authority holds one CA's certificate,
 * key and openssl ca database. Init makes the self-signed test CA and a server certificate.
 * IssueBy generates a key and request with openssl req, writes an extension file and signs with
 * openssl ca. Two further issuers, an unrelated CA and an intermediate signed by the test CA, are
 * created on first use and then reused.
 */
#include "support/qmTestCa.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// posix_spawn passes this environment to the child.
extern char** environ;

namespace qm::testsupport {

namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each key is a fresh P-256 EC key, written without a passphrase.
const char* const cKeyOptions[] = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                   "-nodes"};

}  // namespace

void RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  // argv[0] is looked up by name, and the resolved path is what gets spawned.
  std::string program = FindProgram(argv.at(0));
  if (program.empty()) throw std::runtime_error("program not found: " + argv[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads from /dev/null, and stdout and stderr both append to the log, so the log
  // gathers the output of every run.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn takes mutable char pointers, so the arguments are copied first.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  int result = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0)
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(result));
  int status = 0;
  // Retries the wait when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal or a nonzero exit throws, with the whole log in the message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed:\n" + ReadText(log));
}

std::string TqmIssuedCertificate::CertificatePem() const { return ReadText(Certificate); }
std::string TqmIssuedCertificate::KeyPem() const { return ReadText(Key); }

// One CA: its key, certificate and the openssl ca database.
struct TqmTestCa::Authority {
  std::filesystem::path dir, certificate, key, config;

  // A self-signed CA.
  Authority(const std::filesystem::path& base, const std::string& folder,
            const std::string& commonName, const std::filesystem::path& log) {
    // The paths are set first; openssl req then writes the key and certificate to them.
    MakeDatabase(base / folder, base / folder / "ca.pem", base / folder / "ca.key");
    std::vector<std::string> argv = {"openssl", "req", "-x509", "-new"};
    argv.insert(argv.end(), std::begin(cKeyOptions), std::end(cKeyOptions));
    // CA:TRUE and keyCertSign make the certificate usable as an issuer, valid for 3650 days.
    argv.insert(argv.end(),
                {"-keyout", key.string(), "-out", certificate.string(), "-days", "3650", "-subj",
                 "/CN=" + commonName, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
    RunProgram(argv, log);
  }

  // Signs with an issued certificate's key.
  Authority(const std::filesystem::path& base, const std::string& folder,
            const TqmIssuedCertificate& signer) {
    // Uses an issued certificate and key as the signer, so certificates from this authority chain
    // through the signer to its issuer.
    MakeDatabase(base / folder, signer.Certificate, signer.Key);
  }

  void MakeDatabase(const std::filesystem::path& folder, const std::filesystem::path& cert,
                    const std::filesystem::path& privateKey) {
    dir = folder;
    std::filesystem::create_directories(dir / "issued");
    certificate = cert;
    key = privateKey;
    config = dir / "ca.cnf";
    // An empty index and a serial file start the openssl ca database; openssl reads the serial
    // 1000 as hex.
    WriteText(dir / "index.txt", "");
    WriteText(dir / "serial", "1000\n");
    // copy_extensions = none keeps the request's extensions out, so only the -extfile extensions
    // are signed in; the any policy leaves every subject field optional.
    WriteText(config, "[ca]\ndefault_ca = test\n[test]\ndir = " + dir.string() +
                          "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir/issued\n"
                          "serial = $dir/serial\ndefault_md = sha256\npolicy = any\n"
                          "unique_subject = no\ncopy_extensions = none\n"
                          "[any]\ncommonName = optional\norganizationName = optional\n"
                          "emailAddress = optional\n");
  }
};

// Owns a temporary directory that is removed with the CA.
TqmTestCa::TqmTestCa() : ownDir_(std::make_unique<TqmTempDir>()), dir_(ownDir_->Path()) { Init(); }

// Uses the given directory, which the caller keeps.
TqmTestCa::TqmTestCa(const std::filesystem::path& dir) : dir_(dir) { Init(); }

TqmTestCa::~TqmTestCa() = default;

void TqmTestCa::Init() {
  std::filesystem::create_directories(dir_);
  ca_ = std::make_unique<Authority>(dir_, "ca", "qm Test CA", dir_ / "openssl.log");
  // caFile_ is the trust anchor handed to clients; certificates from the unknown CA do not chain
  // to it.
  caFile_ = ca_->certificate;
  TqmCertificateRequest request;
  request.Name = "server";
  // The server certificate is issued once per CA, with the request's default fields apart from the
  // name.
  server_ = Issue(request);
}

TqmIssuedCertificate TqmTestCa::Issue(const TqmCertificateRequest& request) {
  return IssueBy(*ca_, request);
}

TqmIssuedCertificate TqmTestCa::IssueBy(Authority& authority,
                                        const TqmCertificateRequest& request) {
  std::filesystem::path log = dir_ / "openssl.log";
  // Files are named after request.Name inside the authority's directory, so issuing the same name
  // twice overwrites the earlier files.
  TqmIssuedCertificate issued{
      authority.dir / (request.Name + ".pem"), authority.dir / (request.Name + ".key"), {}};
  std::filesystem::path csr = authority.dir / (request.Name + ".csr");
  std::filesystem::path extensions = authority.dir / (request.Name + ".ext");

  std::vector<std::string> argv = {"openssl", "req", "-new"};
  argv.insert(argv.end(), std::begin(cKeyOptions), std::end(cKeyOptions));
  argv.insert(argv.end(),
              {"-keyout", issued.Key.string(), "-out", csr.string(), "-subj", request.Subject});
  RunProgram(argv, log);

  std::string text = "basicConstraints = " + request.BasicConstraints +
                     "\nkeyUsage = " + request.KeyUsage +
                     "\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
  if (!request.ExtendedKeyUsage.empty())
    text += "extendedKeyUsage = " + request.ExtendedKeyUsage + "\n";
  if (!request.AltNames.empty()) text += "subjectAltName = " + request.AltNames + "\n";
  WriteText(extensions, text);
  // Overwriting the serial file fixes the serial of this certificate; later certificates count on
  // from it.
  if (!request.Serial.empty()) WriteText(authority.dir / "serial", request.Serial + "\n");

  argv = {"openssl",  "ca",
          "-batch",   "-notext",
          "-config",  authority.config.string(),
          "-cert",    authority.certificate.string(),
          "-keyfile", authority.key.string(),
          "-in",      csr.string(),
          "-out",     issued.Certificate.string(),
          "-extfile", extensions.string()};
  if (!request.StartDate.empty()) argv.insert(argv.end(), {"-startdate", request.StartDate});
  // An explicit end date takes precedence over Days.
  if (!request.EndDate.empty())
    argv.insert(argv.end(), {"-enddate", request.EndDate});
  else
    argv.insert(argv.end(), {"-days", std::to_string(request.Days)});
  RunProgram(argv, log);
  return issued;
}

TqmIssuedCertificate TqmTestCa::ExpiredServer() {
  TqmCertificateRequest request;
  request.Name = "expired";
  // A validity window that ended in the past.
  request.StartDate = "20200101000000Z";
  request.EndDate = "20200201000000Z";
  return Issue(request);
}

TqmIssuedCertificate TqmTestCa::WrongHostServer() {
  TqmCertificateRequest request;
  request.Name = "wronghost";
  request.Subject = "/CN=mail.example.net";
  request.AltNames = "DNS:mail.example.net,IP:192.0.2.7";
  return Issue(request);
}

TqmIssuedCertificate TqmTestCa::UnknownCaServer() {
  // The unknown CA is created on the first call and reused afterwards.
  if (!unknownCa_)
    unknownCa_ =
        std::make_unique<Authority>(dir_, "unknownca", "qm Unknown CA", dir_ / "openssl.log");
  TqmCertificateRequest request;
  request.Name = "unknownca";
  return IssueBy(*unknownCa_, request);
}

TqmIssuedCertificate TqmTestCa::NonCaIssuerServer() {
  if (!nonCaIssuer_) {
    TqmCertificateRequest request;
    request.Name = "noncaissuer";
    request.Subject = "/CN=qm Not A CA";
    request.AltNames.clear();
    request.ExtendedKeyUsage.clear();
    request.KeyUsage = "critical, keyCertSign, digitalSignature";
    // The issuer is an ordinary certificate from the test CA with keyCertSign, no alternative
    // names and no extended usage; it becomes the signer of a second authority.
    nonCaIssuer_ = std::make_unique<Authority>(dir_, "noncaissuer", Issue(request));
  }
  TqmCertificateRequest request;
  request.Name = "noncaissued";
  TqmIssuedCertificate issued = IssueBy(*nonCaIssuer_, request);
  // Chain names the issuer's certificate, so a server can send it along with the leaf.
  issued.Chain = nonCaIssuer_->certificate;
  return issued;
}

TqmIssuedCertificate TqmTestCa::Client() {
  TqmCertificateRequest request;
  request.Name = "client";
  request.Subject = "/CN=qm test client/emailAddress=client@example.test";
  request.AltNames.clear();
  // Extended key usage is limited to client authentication, and the certificate has no alternative
  // names.
  request.ExtendedKeyUsage = "clientAuth";
  return Issue(request);
}

}  // namespace qm::testsupport
