/*
 * Runs NSD as a child process that serves a zone built from the fixture key files, for the DKIM
 * and DNS tests. Key records are derived at run time by piping the PEM files through the openssl
 * command line tool, and Quoted cuts each record into zone-file character-strings. The constructor
 * writes the zone. Start then writes a config into the same temp directory, launches nsd in the
 * foreground on a freshly picked port and polls it over TCP until it answers. Up to three starts
 * are tried before the constructor throws.
 */
#include "dnsPeer.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dns/qmDnsQuery.h"

namespace qm::test {

namespace {

// Throws when the command cannot be started or exits non-zero, so a missing openssl or key file
// stops the fixture instead of yielding an empty key.
std::string CommandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return output;
}

// Zone-file character-strings of at most width octets each.
std::string Quoted(const std::string& text, size_t width) {
  std::string result;
  // For a 300-octet text and width 255, this gives two strings of 255 and 45 octets; an empty text
  // gives an empty result. Each string has a leading blank so it can follow "IN TXT".
  for (size_t at = 0; at < text.size(); at += width) {
    result += " \"" + text.substr(at, width) + "\"";
  }
  return result;
}

const char* const cEd25519Record =
    "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

}  // namespace

std::string KeyPath(const std::string& name) {
  // QM_PEERS_DIR is a build-time path; the name "rsa1024" maps to dkim/rsa1024.pem under it.
  return std::string(QM_PEERS_DIR) + "/dkim/" + name + ".pem";
}

std::string PublicKeyBase64(const std::string& name) {
  return CommandOutput("openssl pkey -in '" + KeyPath(name) +
                       "' -pubout -outform DER | openssl base64 -A");
}

std::string PrivateKeyDer(const std::string& name) {
  // -traditional makes openssl write the PKCS #1 form instead of PKCS #8.
  return CommandOutput("openssl rsa -in '" + KeyPath(name) +
                       "' -outform DER -traditional 2>/dev/null");
}

std::string TqmNsdPeer::KeyRecord(const std::string& selector) {
  // "revoked" has no key file; its record is an empty p= tag. Any other selector must name a
  // fixture key.
  if (selector == "revoked") return "v=DKIM1; p=";
  return "v=DKIM1; k=rsa; p=" + PublicKeyBase64(selector);
}

TqmNsdPeer::TqmNsdPeer() : TqmNsdPeer(FixtureZone()) {}

std::string TqmNsdPeer::FixtureZone() {
  return "$ORIGIN example.test.\n"
         "$TTL 300\n"
         "@ IN SOA ns hostmaster 1 3600 600 86400 300\n"
         "@ IN NS ns\n"
         "ns IN A 127.0.0.1\n"
         "rsa1024._domainkey IN TXT" +
         Quoted(KeyRecord("rsa1024"), 255) + "\n" + "rsa2048._domainkey IN TXT" +
         Quoted(KeyRecord("rsa2048"), 120) + "\n" + "rsa4096._domainkey IN TXT" +
         Quoted(KeyRecord("rsa4096"), 255) + "\n" + "revoked._domainkey IN TXT \"v=DKIM1; p=\"\n" +
         "two._domainkey IN TXT \"" + cEd25519Record + "\"\n" + "two._domainkey IN TXT" +
         Quoted(KeyRecord("rsa1024"), 255) + "\n" +
         // Valid but odd: blanks around "=" and ";", obsolete and unknown tags,
         // a trailing ";", cut into strings at odd places.
         "odd._domainkey IN TXT" +
         Quoted(" v = DKIM1 ; g=nobody; zz=any words; k = rsa ; p = " + PublicKeyBase64("rsa1024") +
                    " ;",
                7) +
         "\n" + "stray._domainkey IN TXT" +
         Quoted("v=DKIM1; k=rsa; junk; p=" + PublicKeyBase64("rsa1024"), 255) + "\n" +
         "alias._domainkey IN CNAME rsa1024._domainkey\n";
}

TqmNsdPeer::TqmNsdPeer(const std::string& zone) {
  dir_.WriteFile("example.test.zone", zone);
  // Each attempt picks a new port, since a port found free may be taken before nsd binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Start()) return;
  }
  throw std::runtime_error("NSD did not start; see its log in the test directory");
}

// dir_ is declared before process_, so the child is released before its directory is removed.
TqmNsdPeer::~TqmNsdPeer() = default;

bool TqmNsdPeer::Start() {
  port_ = testsupport::FreeUdpPort();
  const std::string run = dir_.Path().string();
  const std::string config =
      "server:\n"
      "  ip-address: 127.0.0.1\n"
      "  port: " +
      std::to_string(port_) + "\n" +
      "  username: \"\"\n"
      "  chroot: \"\"\n"
      "  database: \"\"\n"
      "  zonesdir: \"" +
      run + "\"\n" + "  pidfile: \"" + run + "/nsd.pid\"\n" + "  xfrdfile: \"" + run +
      "/xfrd.state\"\n" + "  xfrdir: \"" + run + "\"\n" + "  zonelistfile: \"" + run +
      "/zone.list\"\n" + "  logfile: \"" + run + "/nsd.log\"\n" +
      "  server-count: 1\n"
      "remote-control:\n"
      "  control-enable: no\n"
      "zone:\n"
      "  name: example.test\n"
      "  zonefile: \"example.test.zone\"\n";
  const auto configPath = dir_.WriteFile("nsd.conf", config);
  // -d keeps nsd in the foreground, so the child handle tracks nsd itself.
  process_ = std::make_unique<testsupport::TqmChildProcess>(
      std::vector<std::string>{"nsd", "-d", "-c", configPath.string()});

  // Ready once it answers from the zone over TCP.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // If nsd has exited, this attempt fails at once instead of waiting out the deadline.
    if (!process_->Running()) return false;
    try {
      TqmDnsQuery query;
      query.SetServer("127.0.0.1");
      query.SetPort(port_);
      query.SetTimeOut(200);
      query.SetProtocol(TqmDnsProtocol::dpUseTcp);
      if (!query.ResolveTXT("rsa1024._domainkey.example.test").empty()) return true;
    } catch (const EqmDnsError& error) {
      // A zone without that name answers too.
      if (error.ErrorCode() == decNameError) return true;
    } catch (const EqmSocketError&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After 10 seconds without an answer, the child is dropped before the next attempt.
  process_.reset();
  return false;
}

}  // namespace qm::test
