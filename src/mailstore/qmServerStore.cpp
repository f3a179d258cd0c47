#include "mailstore/qmServerStore.h"

#include <charconv>
#include <optional>

#include "mail/qmMessageBody.h"
#include "text/qmStringUtils.h"

namespace qm {

namespace {

// A decimal number of at most 18 digits, nothing else.
std::optional<int64_t> Decimal(std::string_view word) {
  if (word.empty() || word.size() > 18 ||
      word.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t value = 0;
  std::from_chars(word.data(), word.data() + word.size(), value);
  return value;
}

}  // namespace

template <class TRetrieve>
void TqmServerStore::Hand(TqmStoredMessage& message, const TRetrieve& retrieve,
                          const TqmStoreSink& sink) {
  DoFetch(message.Origin.Number);
  try {
    retrieve();
    message.Received = &Received();
  } catch (const EqmError& error) {
    if (error.Scope() != TqmErrorScope::esMessage) throw;
    message.Error = error.what();
    // A message over the size limit keeps its header, which names it; a
    // refusal or a message the server left out brings no octets at all.
    const bool overLimit = dynamic_cast<const EqmMailError*>(&error) != nullptr;
    message.Received = overLimit ? &Received() : &nothing_;
  }
  message.Size = message.Received == &nothing_ ? 0 : static_cast<uint64_t>(ReceivedSize());
  sink(message);
}

void TqmServerStore::HandUnread(TqmStoredMessage& message, std::string error,
                                const TqmStoreSink& sink) {
  DoFetch(message.Origin.Number);
  message.Error = std::move(error);
  message.Received = &nothing_;
  message.Size = 0;
  sink(message);
}

// stat-reply = "+OK" SP count SP size: the client takes what it can (a
// count it cannot read is -1, a negative or oversized one 0), so the reply
// itself is checked.
int TqmPop3Store::CheckedMessageCount() {
  const int count = pop3_.MessageCount();
  const std::string reply = pop3_.ResponseText();
  const TqmStrings words = SplitText(Trim(reply), " ");
  const bool readable = count >= 0 && words.size() == 3 && Decimal(words[2]) &&
                        Decimal(words[1]) == std::optional<int64_t>(count);
  if (!readable) {
    throw EqmTcpClientError(
        "The server's answer to STAT is not a message count: \"" + reply.substr(0, 100) + "\"",
        cInvalidReply);
  }
  return count;
}

void TqmPop3Store::Read(const TqmStoreSink& sink) {
  const int count = CheckedMessageCount();
  DoCount(count);
  for (int number = 1; number <= count; ++number) {
    TqmStoredMessage message;
    message.Origin.Number = number;
    // The next messages are on the wire while this one is checked, when
    // the server takes pipelined commands.
    Hand(
        message, [this, number, count] { pop3_.RetrieveAhead(number, count, nullptr); }, sink);
  }
}

void TqmImapStore::Read(const TqmStoreSink& sink) {
  imap_.Examine(folder_);
  const std::vector<TqmImapMessageInfo> messages = imap_.ListMessages();
  const int listed = static_cast<int>(messages.size());
  const int count = listed + static_cast<int>(imap_.MissingMessages());
  DoCount(count);
  DoMissing(count - listed, count);
  for (size_t index = 0; index < messages.size(); ++index) {
    TqmStoredMessage message;
    message.Origin.Number = static_cast<int>(index + 1);
    message.Origin.Uid = messages[index].Uid;
    message.Origin.Folder = folder_;
    // The next batch of messages is on the wire while one is checked.
    Hand(
        message, [this, &messages, index] { imap_.RetrieveAhead(messages, index, nullptr); }, sink);
  }
  const std::string leftOut = "The server left this message out of its UID listing (" +
                              std::to_string(listed) + " of " + std::to_string(count) + " listed)";
  for (int number = listed + 1; number <= count; ++number) {
    TqmStoredMessage message;
    message.Origin.Number = number;
    message.Origin.Folder = folder_;
    HandUnread(message, leftOut, sink);
  }
}

}  // namespace qm
