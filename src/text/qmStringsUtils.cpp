/*
 * Loads text into a line list and searches that list. LoadFromStream reads the stream in blocks
 * and converts each block from the set charset. It passes the result to AddTextStr, whose return
 * value says whether the last line is still open for the next text. A CR at a block end, and bytes
 * DecodePrefix leaves undecoded, are carried over to the next block.
 */
#include "text/qmStringsUtils.h"

#include <algorithm>

#include "text/qmLineSplitter.h"
#include "text/qmStringUtils.h"
#include "text/qmTranslator.h"

namespace qm {

namespace {
bool ContainsText(std::string_view text, std::string_view sub) {
  if (sub.size() > text.size()) return false;
  for (size_t i = 0; i + sub.size() <= text.size(); ++i) {
    if (SameText(text.substr(i, sub.size()), sub)) return true;
  }
  return false;
}
}  // namespace

size_t AddTextStr(TqmStrings& lines, std::string_view text, bool appendToLast) {
  bool extendLast = appendToLast && !lines.empty();
  auto add = [&](std::string_view piece) {
    // Only the first piece goes onto the existing last line; the pieces after it become new lines.
    if (extendLast) {
      lines.back() += piece;
      extendLast = false;
    } else {
      lines.emplace_back(piece);
    }
  };
  const size_t rest = ForEachLine(text, lrStreamText.Breaks, add);
  // An unended tail becomes a line and the full size is returned, so the next call appends to that
  // line. A text ending in CR also returns its size; otherwise the result is 0.
  if (rest < text.size()) {
    add(text.substr(rest));
    return text.size();
  }
  return !text.empty() && text.back() == '\r' ? text.size() : 0;
}

size_t TqmStringsUtils::LoadFromStream(TqmStream& stream, bool appendToLast, int64_t maxBytes) {
  // This is the number of bytes left from the current position, capped by maxBytes when maxBytes
  // is positive.
  int64_t total = std::max<int64_t>(0, stream.Size() - stream.Position());
  if (maxBytes > 0) total = std::min(total, maxBytes);
  size_t result = 0;
  bool append = appendToLast;
  std::string pending;  // bytes of a character cut by the block end
  bool heldCr = false;  // a CR at a block end, which may pair with a LF in the next
  auto addText = [&](const std::string& text) {
    if (text.empty()) return;
    result = AddTextStr(text, append);
    append = result > 0;
  };
  std::string block;
  for (int64_t done = 0; done < total;) {
    const int64_t rest = total - done;
    const auto size = static_cast<size_t>(
        batchSize_ > 0 && static_cast<int64_t>(batchSize_) < rest ? batchSize_ : rest);
    // Progress is reported before each read, so the first report is 0 and no report follows the
    // last block.
    DoProgress(done, total);
    block.resize(size);
    const size_t got = stream.Read(block.data(), size);
    if (got == 0) break;
    block.resize(got);
    done += static_cast<int64_t>(got);
    std::replace(block.begin(), block.end(), '\0', ' ');
    pending += block;
    std::string text = heldCr ? "\r" : "";
    // The bytes DecodePrefix used are erased, and the rest waits for the next block.
    pending.erase(0, TqmTranslator::DecodePrefix(pending, charSet_, text));
    // A trailing CR is held back and put in front of the next text, so a CR LF cut between blocks
    // comes in one piece.
    heldCr = !text.empty() && text.back() == '\r';
    if (heldCr) text.pop_back();
    addText(text);
  }
  // After the last block, the held CR and the undecoded rest are converted with BytesToString and
  // added.
  if (heldCr || !pending.empty()) {
    addText((heldCr ? "\r" : "") + TqmTranslator::BytesToString(pending, charSet_));
  }
  return result;
}

int IndexOf(const TqmStrings& lines, std::string_view name, bool exact) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (exact ? SameText(lines[i], name) : ContainsText(lines[i], name)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

size_t GetTextSize(const TqmStrings& lines) {
  size_t size = 0;
  // Each line counts 2 more bytes for its CR LF.
  for (const auto& line : lines) size += line.size() + 2;
  return size;
}

void TqmStringsUtils::DoProgress(int64_t bytesProceed, int64_t totalBytes) {
  if (OnProgress) OnProgress(*this, bytesProceed, totalBytes);
}

size_t TqmStringsUtils::AddTextStr(std::string_view text, bool appendToLast) {
  return qm::AddTextStr(*strings_, text, appendToLast);
}

size_t LoadFromStream(TqmStrings& strings, TqmStream& stream, std::string_view charSet,
                      bool appendToLast, int64_t maxBytes) {
  TqmStringsUtils utils(strings);
  utils.SetCharSet(std::string(charSet));
  return utils.LoadFromStream(stream, appendToLast, maxBytes);
}

int TqmStringsUtils::IndexOf(std::string_view name, bool exact) const {
  return qm::IndexOf(*strings_, name, exact);
}

size_t TqmStringsUtils::GetTextSize() const { return qm::GetTextSize(*strings_); }

}  // namespace qm
