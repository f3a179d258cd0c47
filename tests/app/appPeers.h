#pragma once

// Peers for the application tests: the demo's sample mailbox (made once per
// test program by app/demo/make_sample_mailbox.py), Dovecot serving
// mailboxes on loopback, and NSD serving the sample's key records.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dnsPeer.h"
#include "support/qmTestSupport.h"

namespace qm::test {

struct TqmSampleMessage {
  std::string Text;  // the message as served, CR LF line ends
  std::string Line;  // the line the window shows for it
};

// The sample messages by their short name ("relaxed-utf8", "list-footer",
// ...), and in mailbox order.
const std::map<std::string, TqmSampleMessage>& SampleMessages();
const std::vector<std::string>& SampleOrder();
// The zone of the sample's key records (example.test).
const std::string& SampleZone();

// Dovecot with one mailbox per user (USER/PASS on a plain port); the
// password of each user is PasswordOf(user).
class TqmPop3Peer {
 public:
  using Mailboxes = std::map<std::string, std::vector<std::string>>;
  explicit TqmPop3Peer(const Mailboxes& mailboxes);
  ~TqmPop3Peer();
  TqmPop3Peer(const TqmPop3Peer&) = delete;
  TqmPop3Peer& operator=(const TqmPop3Peer&) = delete;

  int Port() const { return port_; }
  static std::string PasswordOf(const std::string& user) { return "pw-" + user + "-7"; }

 private:
  testsupport::TqmTempDir dir_;
  std::unique_ptr<testsupport::TqmChildProcess> process_;
  int port_ = 0;
};

}  // namespace qm::test
