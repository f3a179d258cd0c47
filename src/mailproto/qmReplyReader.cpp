#include "mailproto/qmReplyReader.h"

#include <algorithm>
#include <cstring>

namespace qm {

namespace {

// Taken octets above this size are cut off the inbox before more is added.
constexpr size_t kCompactAt = 64 * 1024;

}  // namespace

void TqmReplyReader::Feed(std::string_view block) {
  Compact();
  inbox_.append(block);
}

void TqmReplyReader::Clear() {
  inbox_.clear();
  start_ = scanned_ = 0;
  taken_ = 0;
  dot_ = TqmDotState::dsLineStart;
}

void TqmReplyReader::Compact() {
  if (start_ == inbox_.size()) {
    inbox_.clear();
    start_ = scanned_ = 0;
  } else if (start_ >= kCompactAt) {
    inbox_.erase(0, start_);
    scanned_ -= std::min(scanned_, start_);
    start_ = 0;
  }
}

void TqmReplyReader::Consume(size_t count) noexcept {
  start_ += count;
  taken_ += static_cast<int64_t>(count);
}

bool TqmReplyReader::TakeLine(std::string& line) {
  const size_t from = std::max(scanned_, start_);
  const void* lf = from < inbox_.size()
                       ? std::memchr(inbox_.data() + from, '\n', inbox_.size() - from)
                       : nullptr;
  if (lf == nullptr) {
    scanned_ = inbox_.size();
    return false;
  }
  const auto end = static_cast<size_t>(static_cast<const char*>(lf) - inbox_.data());
  size_t length = end - start_;
  if (length > 0 && inbox_[end - 1] == '\r') --length;
  line.assign(inbox_, start_, length);
  Consume(end + 1 - start_);
  scanned_ = start_;
  return true;
}

bool TqmReplyReader::TakeOctets(uint64_t& remaining, const TqmDataSink& sink) {
  const size_t count = static_cast<size_t>(std::min<uint64_t>(remaining, Pending()));
  if (count > 0) sink({inbox_.data() + start_, count});
  Consume(count);
  remaining -= count;
  return remaining == 0;
}

bool TqmReplyReader::TakeData(const TqmDataSink& sink) {
  const char* const begin = inbox_.data() + start_;
  const char* const end = inbox_.data() + inbox_.size();
  const char* p = begin;
  // Octets from run to p are content not yet passed on; a dot or CR whose
  // meaning depends on what follows is held back in the state instead.
  const char* run = p;
  const auto flush = [&](const char* to) {
    if (to > run) sink({run, static_cast<size_t>(to - run)});
  };
  while (p < end) {
    switch (dot_) {
      case TqmDotState::dsLineStart:
        if (*p == '.') {
          flush(p);
          run = ++p;
          dot_ = TqmDotState::dsDot;
        } else {
          dot_ = TqmDotState::dsData;
        }
        break;
      case TqmDotState::dsDot:
        if (*p == '\r') {
          run = ++p;
          dot_ = TqmDotState::dsDotCr;
        } else {
          // The dot was stuffing: it stays dropped.
          dot_ = TqmDotState::dsData;
        }
        break;
      case TqmDotState::dsDotCr:
        if (*p == '\n') {
          Consume(static_cast<size_t>(p + 1 - begin));
          dot_ = TqmDotState::dsLineStart;
          return true;
        }
        // "." and a lone CR: a stuffed line whose content starts with CR.
        sink("\r");
        dot_ = TqmDotState::dsCr;
        break;
      case TqmDotState::dsData: {
        const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
        if (lf == nullptr) {
          dot_ = end[-1] == '\r' ? TqmDotState::dsCr : TqmDotState::dsData;
          p = end;
          break;
        }
        const char* at = static_cast<const char*>(lf);
        // Inside this state the octet before p is no CR.
        const bool lineEnd = at > p && at[-1] == '\r';
        p = at + 1;
        if (lineEnd) dot_ = TqmDotState::dsLineStart;
        break;
      }
      case TqmDotState::dsCr:
        if (*p == '\n') {
          dot_ = TqmDotState::dsLineStart;
        } else if (*p != '\r') {
          dot_ = TqmDotState::dsData;
          break;
        }
        ++p;
        break;
    }
  }
  flush(end);
  Consume(static_cast<size_t>(end - begin));
  return false;
}

}  // namespace qm
