#pragma once

// NSD on a free loopback port, serving the DKIM key records of the fixture
// keys under example.test. Started by the constructor, stopped (by its
// process id) by the destructor.

#include <memory>
#include <string>

#include "support/qmTestSupport.h"

namespace qm::test {

inline constexpr const char* cZone = "example.test";

// A fixture key by name ("rsa1024"): the PEM file of the private key.
std::string KeyPath(const std::string& name);
// Base64 of the key's DER SubjectPublicKeyInfo, as the p= tag carries it.
std::string PublicKeyBase64(const std::string& name);
// The key's PKCS #1 RSAPrivateKey DER, as a signer loads it.
std::string PrivateKeyDer(const std::string& name);

// Key records served (selector._domainkey.example.test):
//   rsa1024  one character-string
//   rsa2048  several character-strings, fits a UDP reply
//   rsa4096  too long for UDP: the UDP answer is truncated
//   revoked  "v=DKIM1; p="
//   two      two TXT records: an ed25519 key record, then the rsa1024 key
//   alias    a CNAME of rsa1024._domainkey
// ns.example.test has an A record only; other names under the zone do not
// exist, and names outside it are refused.
class TqmNsdPeer {
 public:
  TqmNsdPeer();
  // Serves the given zone text for example.test instead.
  explicit TqmNsdPeer(const std::string& zone);
  ~TqmNsdPeer();
  TqmNsdPeer(const TqmNsdPeer&) = delete;
  TqmNsdPeer& operator=(const TqmNsdPeer&) = delete;

  int Port() const { return port_; }
  // The exact record text of a selector (character-strings joined).
  static std::string KeyRecord(const std::string& selector);
  // The zone of the fixture keys above.
  static std::string FixtureZone();

 private:
  bool Start();

  testsupport::TqmTempDir dir_;
  std::unique_ptr<testsupport::TqmChildProcess> process_;
  int port_ = 0;
};

}  // namespace qm::test
