#pragma once

// The check-mail run that the window and the command line share: the POP3
// or IMAP client, the mail message and the DKIM verifier, linked as the
// window's design has them, and the steps of one run.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/qmCheckMailSettings.h"
#include "core/qmCheckResult.h"
#include "dkim/qmDkim.h"
#include "mail/qmMailMessage.h"
#include "mailproto/qmImap.h"
#include "mailproto/qmPop3.h"
#include "mailstore/qmMailStore.h"

namespace qm {

struct TqmCheckMailEvents {
  // After the client connected and logged on.
  std::function<void()> OnOpened;
  // After "STAT" (or the folder's listing): how many messages the run will
  // retrieve.
  std::function<void(int count)> OnCount;
  // The server's listing left out missing of the count messages; each
  // still gets its result, as a message that could not be read.
  std::function<void(int missing, int count)> OnMissing;
  // Before message number (1-based) of count is retrieved.
  std::function<void(int number, int count)> OnMessageStart;
  // One result per message, in mailbox order.
  std::function<void(const TqmMessageResult& result)> OnMessage;
};

class TqmCheckMailRun {
 public:
  // The components with the window's design-time settings: the client's
  // charset "us-ascii" and its message linked; the message's charset
  // "iso-8859-1", content type "text/plain" and its verifier linked; the
  // verifier signing rsa-sha256 over Date, From, To, Subject, MIME-Version
  // and Content-Type with keys from "dns/txt".
  TqmCheckMailRun();
  TqmCheckMailRun(const TqmCheckMailRun&) = delete;
  TqmCheckMailRun& operator=(const TqmCheckMailRun&) = delete;

  TqmPop3& Pop3() { return pop3_; }
  TqmImap& Imap() { return imap_; }
  // The client of the protocol that Apply chose.
  TqmCustomMail& Client();
  TqmMailMessage& MailMessage() { return mailMessage_; }
  TqmDkim& Dkim() { return dkim_; }

  // True from the start of Run to its end, and whenever the client is open:
  // a second run must not start inside the first (the window stays live
  // during network waits, connecting included).
  bool Busy();

  // Whether each result carries the From domain's DMARC result (a policy
  // lookup per domain, through the verifier's resolver and cache). Off by
  // default: the list lines do not show it.
  bool EvaluateDmarc() const { return evaluateDmarc_; }
  void SetEvaluateDmarc(bool value) { evaluateDmarc_ = value; }
  // Whether each result carries the message's ARC chain validated (off by
  // default, as the lines do not show it).
  bool EvaluateArc() const { return evaluateArc_; }
  void SetEvaluateArc(bool value) { evaluateArc_ = value; }

  // Copies the settings into the components.
  void Apply(const TqmCheckMailSettings& settings);

  // Opens the client (connect and log on), reads the message count,
  // retrieves every message in order and reports each, and closes the client
  // in every case. A DKIM or crypto error marks its message failed and the
  // run goes on; any other error ends the run and passes to the caller.
  void Run(const TqmCheckMailEvents& events);
  // IMAP only: opens the client, lists the selectable folders, closes.
  std::vector<std::string> ListFolders();

  // Ends the run's exchanges for good (from the idle hook or another
  // thread): the mailbox connection and a key lookup in progress raise
  // "The operation was aborted", and the run ends with that error, at the
  // latest before the next message.
  void Abort();

 private:
  void RunSteps(const TqmCheckMailEvents& events);
  // The store the settings name: the POP3 mailbox, the IMAP folder or the
  // mail on disk.
  std::unique_ptr<TqmMailStore> MakeStore();
  // The message's octets into source and loaded into the mail message (which
  // verifies them); raises the message's own error.
  void LoadMessage(TqmStoredMessage& message, const TqmMessageSource*& source);
  TqmMessageResult CheckMessage(TqmStoredMessage& message);

  TqmDkim dkim_;
  TqmMailMessage mailMessage_;
  TqmPop3 pop3_;
  TqmImap imap_;
  TqmProtocolChoice protocol_ = TqmProtocolChoice::pcPop3;
  std::string folder_ = "INBOX";
  std::string localPath_;
  // A message on disk is read into this, one after the other.
  TqmMessageSource localSource_;
  bool running_ = false;
  bool evaluateDmarc_ = false;
  bool evaluateArc_ = false;
  // Set by Abort, which may come from another thread.
  std::atomic<bool> stopRequested_{false};
};

}  // namespace qm
