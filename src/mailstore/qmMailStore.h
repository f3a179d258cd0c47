#pragma once

// Where messages are read from, whichever kind of store holds them: a POP3
// mailbox, an IMAP folder, an mbox file, a Maildir or files on disk. A store
// is opened, hands each of its messages in order to a sink, and is closed;
// the checks above it never ask which kind it is.
//
// A listing that cannot be read (a STAT or EXISTS that is no count, a UID
// listing shorter than the folder) ends the read with an error. A message
// that cannot be read is handed over all the same, with its error and no
// octets of any other message: its line says why.

#include <cstdint>
#include <functional>
#include <string>

#include "net/qmSocketApi.h"
#include "text/qmMessageSource.h"

namespace qm {

// Where a message came from: enough to name it in a line, in JSON and to
// find it again.
struct TqmMessageOrigin {
  int Number = 0;  // its place in the store's order, from 1
  // A server's folder.
  uint32_t Uid = 0;    // the IMAP UID; 0 elsewhere
  std::string Folder;  // the IMAP folder
  // Mail on disk.
  std::string File;          // the message file, the mbox file, or "-"
  int MboxNumber = 0;        // the message's number in the mbox; 0: a file of its own
  std::string MboxDate;      // the date of its mbox "From " line
  bool InMaildir = false;    // a file of a Maildir's cur/ or new/
  std::string MaildirFlags;  // the flags of its name (after ":2,"), as read

  // How a line names a message on disk: the file, or "FILE:NUMBER" in an mbox.
  std::string Name() const;
};

// One message as a store hands it over. Its octets are read by whoever
// checks it, on whichever thread: a message on disk comes as its first
// block and its open file, a server's as the octets received.
struct TqmStoredMessage {
  TqmMessageOrigin Origin;
  // The message's size where the store knows it (a file's size, the octets
  // a server sent); 0 when not known.
  uint64_t Size = 0;
  // Why the message cannot be read or checked (the server refused it, it is
  // over the size limit, its file cannot be read); empty when it can.
  std::string Error;

  // On disk: the message's octets, or their first block while Rest is open.
  std::string Octets;
  TqmFileHandle Rest;
  // From a server: the octets received, or of a message over the limit its
  // header alone; not owned, valid while the sink runs. Never another
  // message's: a refused message has none.
  const TqmMessageSource* Received = nullptr;

  // The message's octets: those received, or those of its file read into
  // room. Raises EqmError (scope esMessage) when the file cannot be read or
  // holds more than maxSize octets (0: no limit).
  const TqmMessageSource& Read(TqmMessageSource& room, int64_t maxSize);
};

using TqmStoreSink = std::function<void(TqmStoredMessage& message)>;

class TqmMailStore {
 public:
  virtual ~TqmMailStore() = default;

  // Connects and logs on, and opens the folder; nothing for mail on disk.
  virtual void Open() {}
  // Hands every message to sink, in the store's order. Raises, ending the
  // read, when the listing cannot be read or the connection breaks.
  virtual void Read(const TqmStoreSink& sink) = 0;
  // Ends the session (a server's logout).
  virtual void Close() {}

  // How many messages the read will hand over, once the listing tells
  // (a server's count; for mail on disk the paths, then OnMore).
  std::function<void(int count)> OnCount;
  // Mail on disk: count more messages found beyond those counted so far
  // (a directory's files, an mbox's messages); negative for fewer.
  std::function<void(int count)> OnMore;
  // Before the message of number (from 1) is read; an error raised here
  // ends the read (a stop asked for between two messages).
  std::function<void(int number)> OnFetch;
  // The server's listing left out missing of the count messages: each is
  // still handed over, unread, after those listed.
  std::function<void(int missing, int count)> OnMissing;

 protected:
  void DoFetch(int number) const {
    if (OnFetch) OnFetch(number);
  }
  void DoCount(int count) const {
    if (OnCount) OnCount(count);
  }
  void DoMissing(int missing, int count) const {
    if (OnMissing && missing > 0) OnMissing(missing, count);
  }
  void DoMore(int count) const {
    if (OnMore && count != 0) OnMore(count);
  }
};

}  // namespace qm
