#pragma once

// Peers for the application tests: the demo's sample mailbox (made once per
// test program by app/demo/make_sample_mailbox.py), Dovecot serving it on
// loopback, and NSD serving the sample's key records.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dnsPeer.h"
#include "support/qmDovecotPeer.h"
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
// The sample's signing key (RSA, PKCS #1 DER); its record is selector "mail"
// of example.test.
const std::string& SamplePrivateKeyDer();

using TqmMailboxes = std::map<std::string, std::vector<std::string>>;

// The password of each test user.
inline std::string PasswordOf(const std::string& user) { return "pw-" + user + "-7"; }

// Dovecot with one mailbox per user (USER/PASS), over POP3 and IMAP, with
// STLS/STARTTLS and pop3s/imaps when tls is set. Failed logons in one test do not slow the logons
// of the next.
std::unique_ptr<testsupport::TqmDovecotPeer> StartPop3Peer(const TqmMailboxes& mailboxes,
                                                           bool tls = false);

}  // namespace qm::test
