#pragma once

// A POP3 mailbox and an IMAP folder as stores. The store drives the client
// it is given (its settings already made): open connects and logs on, a
// read lists the messages and retrieves each in turn, the next ones on the
// wire while one is checked, and close logs out.

#include <string>

#include "mailproto/qmImap.h"
#include "mailproto/qmPop3.h"
#include "mailstore/qmMailStore.h"

namespace qm {

// Common to both: the session and the hand-over of one retrieved message.
class TqmServerStore : public TqmMailStore {
 public:
  explicit TqmServerStore(TqmCustomMail& client) : client_(client) {}

  void Open() override { client_.Open(); }
  void Close() override { client_.Close(); }

 protected:
  // Retrieves the message by retrieve() and hands it to sink: its octets,
  // or its error alone when it is this message's fault (any other error
  // ends the read).
  template <class TRetrieve>
  void Hand(TqmStoredMessage& message, const TRetrieve& retrieve, const TqmStoreSink& sink);
  // Hands over a message that cannot be retrieved, with error as the reason.
  void HandUnread(TqmStoredMessage& message, std::string error, const TqmStoreSink& sink);

 private:
  virtual const TqmMessageSource& Received() const = 0;
  virtual int64_t ReceivedSize() const = 0;

  TqmCustomMail& client_;
  // What a refused message hands over: nothing of the message before.
  TqmMessageSource nothing_;
};

class TqmPop3Store : public TqmServerStore {
 public:
  explicit TqmPop3Store(TqmPop3& client) : TqmServerStore(client), pop3_(client) {}

  // STAT, then RETR for each message. A STAT answer that is no message
  // count ends the read: a guess would pass a broken server off as an
  // empty mailbox.
  void Read(const TqmStoreSink& sink) override;

 private:
  const TqmMessageSource& Received() const override { return pop3_.MessageSource(); }
  int64_t ReceivedSize() const override { return pop3_.RetrievedSize(); }
  int CheckedMessageCount();

  TqmPop3& pop3_;
};

class TqmImapStore : public TqmServerStore {
 public:
  // folder: its name in UTF-8 ("INBOX" for the inbox).
  TqmImapStore(TqmImap& client, std::string folder)
      : TqmServerStore(client), imap_(client), folder_(std::move(folder)) {}

  // EXAMINE, the UID listing, then the messages in batches; then one unread
  // message for each the listing left out.
  void Read(const TqmStoreSink& sink) override;

 private:
  const TqmMessageSource& Received() const override { return imap_.MessageSource(); }
  int64_t ReceivedSize() const override { return imap_.RetrievedSize(); }

  TqmImap& imap_;
  std::string folder_;
};

}  // namespace qm
