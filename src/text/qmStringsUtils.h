#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "text/qmStream.h"
#include "text/qmStringUtils.h"

namespace qm {

// Reads text into a line list (which it links to, not owns): line splitting,
// block-wise stream reading with progress and charset translation.
class TqmStringsUtils {
 public:
  using TqmProgressEvent =
      std::function<void(TqmStringsUtils& sender, int64_t bytesProceed, int64_t totalBytes)>;

  explicit TqmStringsUtils(TqmStrings& strings) : strings_(&strings) {}
  virtual ~TqmStringsUtils() = default;

  TqmStrings& Strings() const noexcept { return *strings_; }
  void SetStrings(TqmStrings& strings) noexcept { strings_ = &strings; }
  // 0 reads everything in one block.
  size_t BatchSize() const noexcept { return batchSize_; }
  void SetBatchSize(size_t value) noexcept { batchSize_ = value; }
  const std::string& CharSet() const noexcept { return charSet_; }
  void SetCharSet(std::string value) { charSet_ = std::move(value); }

  TqmProgressEvent OnProgress;

  // Splits text into lines at CR, LF or NUL (CR LF is one break) and adds them;
  // with appendToLast the first piece extends the last line. Returns the
  // length of text when its last line is incomplete (no break at the end, or a
  // lone CR that may be half of a CR LF), else 0.
  size_t AddTextStr(std::string_view text, bool appendToLast);
  // Reads from the stream's position (at most maxBytes when positive) in
  // blocks of BatchSize, translating from CharSet; NUL becomes a blank.
  // Lines and characters cut between blocks are joined. Returns the last
  // AddTextStr result.
  size_t LoadFromStream(TqmStream& stream, bool appendToLast = false, int64_t maxBytes = 0);
  // Exact: the first line equal to name, else the first containing it; both
  // ignore ASCII case. -1 when none.
  int IndexOf(std::string_view name, bool exact) const;
  // The size of the lines with CR LF after each.
  size_t GetTextSize() const;

 protected:
  virtual void DoProgress(int64_t bytesProceed, int64_t totalBytes);

 private:
  TqmStrings* strings_;
  size_t batchSize_ = 0;
  std::string charSet_;
};

size_t AddTextStr(TqmStrings& strings, std::string_view text, bool appendToLast);
size_t LoadFromStream(TqmStrings& strings, TqmStream& stream, std::string_view charSet = {},
                      bool appendToLast = false, int64_t maxBytes = 0);
int IndexOf(const TqmStrings& strings, std::string_view name, bool exact);
size_t GetTextSize(const TqmStrings& strings);

}  // namespace qm
