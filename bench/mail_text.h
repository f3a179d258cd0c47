#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "text/qmStringUtils.h"

// About bytes of mail text: words, some runs of blanks and TABs, trailing
// blanks and paragraph breaks, as relaxed canonicalization meets them.
inline qm::TqmStrings BlankHeavyMailText(size_t bytes) {
  qm::TqmStrings lines;
  const char* words[] = {"the",      "quarterly", "report", "shows",   "a",   "steady",
                         "increase", "in",        "mail",   "volume,", "and", "DKIM"};
  uint32_t state = 12345;
  for (size_t total = 0; total < bytes;) {
    std::string line;
    while (line.size() < 70) {
      state = state * 1103515245u + 12345u;
      line += words[(state >> 16) % 12];
      line += ((state >> 8) % 16 == 0) ? "  " : ((state >> 8) % 16 == 1) ? "\t" : " ";
    }
    total += line.size() + 2;
    lines.push_back(std::move(line));
    if ((state >> 4) % 8 == 0) lines.emplace_back();
  }
  return lines;
}
