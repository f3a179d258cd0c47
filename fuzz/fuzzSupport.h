#pragma once

// Shared by the harnesses. Each harness catches only qm::EqmError and its
// descendants, the library's documented failures; any other exception that
// escapes (std::out_of_range, std::length_error, std::bad_alloc from a size
// read off the input, ...) reaches libFuzzer as a crash and is a bug.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/qmUtils.h"

namespace qm::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Lines as the mail code holds them: split at LF, one CR before it dropped.
inline TqmStrings SplitLines(std::string_view text) {
  TqmStrings lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// Runs one step and swallows the library's own failures only.
template <class Step>
void Tolerate(Step step) {
  try {
    step();
  } catch (const EqmError&) {
  }
}

// Hands input to feed in pieces of step octets, with drain called before
// the first piece and after each one: a reader fed from a socket sees its
// octets cut anywhere.
template <class Feed, class Drain>
void FeedInPieces(std::string_view input, size_t step, Feed feed, Drain drain) {
  for (size_t fed = 0;;) {
    drain();
    if (fed == input.size()) return;
    const size_t piece = std::min(step, input.size() - fed);
    feed(input.substr(fed, piece));
    fed += piece;
  }
}

// The first octet picks a piece size of 1 to 16; read(text, step) must give
// the same in those pieces as with the whole text at once.
template <class Read>
int SameInPieces(const uint8_t* data, size_t size, Read read) {
  if (size == 0) return 0;
  const std::string_view input = AsText(data + 1, size - 1);
  if (read(input, data[0] % 16 + 1) != read(input, input.size() + 1)) std::abort();
  return 0;
}

}  // namespace qm::fuzz
