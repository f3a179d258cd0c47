// Pipelined retrieval: RETR commands sent ahead, replies read in order.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "mailproto/qmPop3.h"
#include "text/qmUtils.h"

namespace qm {

bool TqmPop3::ServerPipelines() {
  if (serverPipelines_ >= 0) return serverPipelines_ == 1;
  serverPipelines_ = 0;
  try {
    SendCommandCheck("CAPA", {cPop3Ok});
    WaitMultiLineResponse(0);
  } catch (const EqmProtocolError&) {
    // A server without CAPA answers -ERR: it gets one command at a time.
    return false;
  }
  serverPipelines_ = std::any_of(Response().begin(), Response().end(), [](const std::string& line) {
    return SameText(TrimView(line), "PIPELINING");
  });
  return serverPipelines_ == 1;
}

void TqmPop3::RetrieveAhead(int index, int last) { RetrieveAhead(index, last, MailMessage()); }

void TqmPop3::RetrieveAhead(int index, int last, TqmMailMessage* message) {
  // Progress needs LIST before each RETR, which pipelining would overtake.
  if (!usePipelining_ || OnProgress || !ServerPipelines()) {
    Retrieve(index, message);
    return;
  }
  // Asked out of order: the replies on the wire belong to other messages.
  if (!pipeline_.empty() && pipeline_.front() != index) DrainPipeline();
  // The window is filled up once half of it is used, in one write: a write
  // per message cost a system call and a segment of its own each time.
  if (static_cast<int>(pipeline_.size()) <= pipelineWindow_ / 2) {
    const int first = pipeline_.empty() ? index : pipeline_.back() + 1;
    const int end = std::min(std::max(last, index) + 1,
                             first + pipelineWindow_ - static_cast<int>(pipeline_.size()));
    std::vector<std::string> commands;
    for (int next = first; next < end; ++next) commands.push_back("RETR " + std::to_string(next));
    if (!commands.empty()) {
      SendCommands(std::vector<std::string_view>(commands.begin(), commands.end()));
      for (int next = first; next < end; ++next) pipeline_.push_back(next);
    }
  }
  messageNumber_ = index;
  const int64_t limit = RetrieveLimit(message);
  {
    const TqmInProgressScope inProgress(*this);
    // Taken off first: whatever the reply is, it has been read.
    pipeline_.pop_front();
    ReadRetrieveReply(0, limit);
  }
  received_.Load(message);
}

void TqmPop3::DrainPipeline() {
  const TqmInProgressScope inProgress(*this);
  while (!pipeline_.empty() && Active()) {
    pipeline_.pop_front();
    try {
      ReadRetrieveReply(0, 0, false);
    } catch (const EqmProtocolError&) {
      // A -ERR for a message that is gone is one reply like any other.
    }
  }
  pipeline_.clear();
}

}  // namespace qm
