/*
 * Encodes non-ASCII host names into their ASCII "xn--" form with the Punycode algorithm.
 * EncodeDomain splits the name at dots and hands each label to EncodeLabel. EncodeLabel copies the
 * label's ASCII code points first, then appends the other code points in rising order as
 * variable-length base-36 numbers, and Adapt retunes the bias after each one. A delta past the
 * 32-bit signed range, or a digit value outside 0 to 35, throws EqmIdnError.
 */
#include "text/qmIdnTranslator.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "text/qmUtf8.h"
#include "text/qmUtils.h"

namespace qm {

namespace {

// The Punycode parameters of RFC 3492; kMaxInt caps delta at the largest 32-bit signed integer.
constexpr int64_t kBase = 36;
constexpr int64_t kTMin = 1;
constexpr int64_t kTMax = 26;
constexpr int64_t kSkew = 38;
constexpr int64_t kDamp = 700;
constexpr int64_t kInitialBias = 72;
constexpr char32_t kInitialN = 128;
constexpr int64_t kMaxInt = 2147483647;

constexpr char kTooWide[] = "Input value needs wider integers to translate";
constexpr char kBadInput[] = "Bad input value for the IDN translator";

// Maps 0 to 25 onto 'a' to 'z' and 26 to 35 onto '0' to '9', so 27 gives '1'.
char Digit(int64_t value) {
  if (value < 0 || value > 35) throw EqmIdnError(kBadInput);
  return static_cast<char>(value < 26 ? 'a' + value : '0' + (value - 26));
}

// Scales delta down, by kDamp for the first code point and by half after that, then counts how
// many divisions by 35 bring it under the threshold; that count and the remainder give the new
// bias.
int64_t Adapt(int64_t delta, int64_t count, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / count;
  int64_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

}  // namespace

bool TqmIdnTranslator::IsAsciiText(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 128; });
}

std::string TqmIdnTranslator::EncodeLabel(std::string_view label) {
  if (IsAsciiText(label)) return std::string(label);
  const std::u32string input = Utf8ToCodePoints(label);
  std::string output = "xn--";
  for (char32_t c : input)
    if (c < 128) output += static_cast<char>(c);
  // basic counts the ASCII code points copied; the '-' that ends them is written only when there
  // are some, so a label of non-ASCII code points has its digits right after "xn--".
  const auto basic = static_cast<int64_t>(output.size() - 4);
  if (basic > 0) output += '-';

  char32_t n = kInitialN;
  int64_t delta = 0;
  int64_t bias = kInitialBias;
  int64_t handled = basic;
  const auto length = static_cast<int64_t>(input.size());
  while (handled < length) {
    char32_t m = 0x7FFFFFFF;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    // Checked before the multiplication, so delta cannot pass kMaxInt; handled + 1 is at least 1.
    if ((kMaxInt - delta) / (handled + 1) < static_cast<int64_t>(m - n))
      throw EqmIdnError(kTooWide);
    delta += static_cast<int64_t>(m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      // Each code point below n moves delta one step, so delta records where the next n stands
      // among the code points handled so far.
      if (c < n && ++delta > kMaxInt) throw EqmIdnError(kTooWide);
      if (c != n) continue;
      // Writes delta as digits; each threshold t is k less the bias, clamped to kTMin..kTMax, and
      // a remaining value below t ends the number.
      int64_t q = delta;
      for (int64_t k = kBase;; k += kBase) {
        const int64_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        output += Digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      output += Digit(q);
      // The third argument is true only for the first non-ASCII code point written.
      bias = Adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return output;
}

std::string TqmIdnTranslator::EncodeDomain(std::string_view name) {
  std::string result;
  bool first = true;
  for (const std::string& label : SplitText(name, ".")) {
    if (!first) result += '.';
    first = false;
    result += EncodeLabel(label);
  }
  return result;
}

}  // namespace qm
