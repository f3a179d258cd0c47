// Fetching messages: UID FETCH in batches, the next batch's command on the
// wire while the messages of one are handed out, each message streamed into
// a source of its own as it arrives.

#include <algorithm>
#include <span>

#include "mailproto/qmImap.h"
#include "mailproto/qmImapSyntax.h"
#include "text/qmScopeGuard.h"

namespace qm {

namespace {

// sequence-set = (seq-number / seq-range) ["," sequence-set]
// seq-range = seq-number ":" seq-number
// Runs of consecutive UIDs go as ranges.
std::string UidSet(std::span<const TqmImapMessageInfo> messages) {
  std::string set;
  for (size_t first = 0; first < messages.size();) {
    size_t last = first;
    while (last + 1 < messages.size() && messages[last + 1].Uid == messages[last].Uid + 1) ++last;
    if (!set.empty()) set += ',';
    set += std::to_string(messages[first].Uid);
    if (last > first) set += ':' + std::to_string(messages[last].Uid);
    first = last + 1;
  }
  return set;
}

}  // namespace

void TqmImap::Retrieve(uint32_t uid, TqmMailMessage* message) {
  DrainFetches();
  currentUid_ = uid;
  limit_ = RetrieveLimit(message);
  received_.Begin(limit_);
  const TqmInProgressScope inProgress(*this);
  const TqmScopeGuard done([this] { ResetFetches(); });
  ahead_ = {{uid, 0}};
  SendFetchBatch("(BODY.PEEK[])");
  AwaitMessage(0, true);
  HandOut(0);
  received_.Load(message);
}

void TqmImap::RetrieveAhead(const std::vector<TqmImapMessageInfo>& messages, size_t index,
                            TqmMailMessage* message) {
  const uint32_t uid = messages.at(index).Uid;
  currentUid_ = uid;
  limit_ = RetrieveLimit(message);
  received_.Begin(limit_);
  const TqmInProgressScope inProgress(*this);
  const bool inOrder = index == aheadNext_ && ahead_.size() == messages.size() &&
                       index < ahead_.size() && ahead_[index].Uid == uid;
  if (!inOrder) {
    DrainFetches();
    ahead_ = messages;
    aheadSent_ = aheadNext_ = index;
  }
  while (!batches_.empty() && batches_.front().Answered && batches_.front().End <= index)
    batches_.pop_front();
  // This message's batch is on the wire, and the one after it while the
  // connection is open: a server that said BYE and closed its side has left
  // its last replies to be read, and they say why the run ends.
  while (aheadSent_ < ahead_.size() && aheadSent_ <= index)
    SendFetchBatch("(RFC822.SIZE BODY.PEEK[])");
  while (aheadSent_ < ahead_.size() && batches_.back().First <= index && Active())
    SendFetchBatch("(RFC822.SIZE BODY.PEEK[])");
  AwaitMessage(index, false);
  HandOut(index);
  received_.Load(message);
}

void TqmImap::SendFetchBatch(const std::string& items) {
  TqmFetchBatch batch;
  batch.First = aheadSent_;
  uint64_t octets = 0;
  while (aheadSent_ < ahead_.size() && aheadSent_ - batch.First < cFetchBatchMessages &&
         (aheadSent_ == batch.First || octets < cFetchBatchOctets)) {
    octets += ahead_[aheadSent_].Size;
    pending_.try_emplace(ahead_[aheadSent_].Uid);
    ++aheadSent_;
  }
  batch.End = aheadSent_;
  // The fetch is one exchange while any batch is unanswered: only the
  // messages move it on, not what the server says between them.
  if (std::none_of(batches_.begin(), batches_.end(), [](const auto& b) { return !b.Answered; }))
    BeginExchange(TqmExchangeProgress::epNoted);
  const std::string command =
      "UID FETCH " + UidSet(std::span(ahead_).subspan(batch.First, batch.End - batch.First)) + " " +
      items;
  batch.Tag = NextTag();
  SendCommand(batch.Tag + " " + command);
  batches_.push_back(std::move(batch));
}

TqmImap::TqmFetchBatch* TqmImap::BatchOf(size_t index) {
  const auto found = std::find_if(batches_.begin(), batches_.end(), [index](const auto& batch) {
    return batch.First <= index && index < batch.End;
  });
  return found == batches_.end() ? nullptr : &*found;
}

void TqmImap::AwaitMessage(size_t index, bool wholeBatch) {
  const TqmFetchBatch* batch = BatchOf(index);
  const auto& message = pending_[ahead_[index].Uid];
  while (!batch->Answered && (wholeBatch || !message)) ReadFetchReply();
}

// response-data = "*" SP message-data CRLF / ...
// message-data = nz-number SP "FETCH" SP msg-att / ...
// The server's other untagged replies (flag changes, notices that a
// message is gone, the count) are noted and passed over.
// response-tagged = tag SP resp-cond-state CRLF
void TqmImap::ReadFetchReply() {
  decoder_.SetBodySink(&bodySink_);
  const TqmScopeGuard done([this] { decoder_.SetBodySink(nullptr); });
  // Each reply's size is bounded on its own; the time and rate bound the
  // fetch as a whole, counting only the waits for the server.
  BeginReply();
  TqmReply reply;
  ReadReply(reply);
  switch (reply.Kind) {
    case TqmReplyKind::rkUntagged:
      NoteUntagged(reply);
      if (KeepFetched(reply)) NoteProgress(reply.Size);
      break;
    case TqmReplyKind::rkContinuation:
      RaiseInvalidReply("+ " + reply.Text);
    case TqmReplyKind::rkTagged: {
      const auto batch = std::find_if(batches_.begin(), batches_.end(), [&reply](const auto& b) {
        return !b.Answered && b.Tag == reply.Tag;
      });
      if (batch == batches_.end()) RaiseInvalidReply(reply.Tag + " " + reply.Text);
      batch->Answered = true;
      NoteProgress(reply.Size);
      try {
        CheckTagged(reply, batch->Tag);
      } catch (const EqmProtocolError& error) {
        // The server will not send these messages; the session is as it was.
        if (error.ErrorCode() != cImapNo) throw;
        batch->Refusal = error;
      }
      break;
    }
  }
  DoReceiveResponse();
}

bool TqmImap::KeepFetched(const TqmReply& reply) {
  const std::optional<TqmImapFetchData> data = ParseFetch(reply.Text);
  if (!data || !data->Uid) return false;
  if (!reply.StreamedBody) {
    // A small message may come as a quoted string instead of a literal.
    if (!data->Body) return false;
    incoming_.Begin(limit_);
    incoming_.Append(*data->Body);
    incoming_.End();
  }
  // Octets of a message not asked for, or sent twice, are no message.
  const auto found = pending_.find(*data->Uid);
  if (found == pending_.end() || found->second) return false;
  found->second.emplace(std::move(incoming_));
  return true;
}

void TqmImap::HandOut(size_t index) {
  aheadNext_ = index + 1;
  const uint32_t uid = ahead_[index].Uid;
  const auto found = pending_.find(uid);
  if (found != pending_.end() && found->second) {
    std::swap(received_, *found->second);
    pending_.erase(found);
    return;
  }
  pending_.erase(uid);
  const TqmFetchBatch* batch = BatchOf(index);
  if (batch && batch->Refusal) {
    EqmProtocolError refusal = *batch->Refusal;
    refusal.SetScope(TqmErrorScope::esMessage);
    throw refusal;
  }
  EqmTcpClientError error("The server sent no message for UID " + std::to_string(uid), cImapNo);
  error.SetScope(TqmErrorScope::esMessage);
  throw error;
}

void TqmImap::DrainFetches() {
  pending_.clear();
  while (Active() && std::any_of(batches_.begin(), batches_.end(),
                                 [](const auto& batch) { return !batch.Answered; }))
    ReadFetchReply();
  ResetFetches();
}

void TqmImap::ResetFetches() {
  ahead_.clear();
  batches_.clear();
  pending_.clear();
  aheadSent_ = aheadNext_ = 0;
}

}  // namespace qm
