#include "text/qmTranslator.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "text/qmByteUtils.h"
#include "text/qmStringUtils.h"
#include "text/qmUtf8.h"

namespace qm {

namespace {

// ---- iconv ------------------------------------------------------------------

class IconvHandle {
 public:
  IconvHandle() = default;
  IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  IconvHandle(IconvHandle&& other) noexcept : cd_(std::exchange(other.cd_, kInvalid)) {}
  IconvHandle& operator=(IconvHandle&& other) noexcept {
    std::swap(cd_, other.cd_);
    return *this;
  }
  ~IconvHandle() {
    if (Valid()) iconv_close(cd_);
  }

  bool Valid() const noexcept { return cd_ != kInvalid; }
  iconv_t Get() const noexcept { return cd_; }

 private:
  static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);
  iconv_t cd_ = kInvalid;
};

enum class Direction { toText, toBytes };

// Runs one conversion from a reset state. A character that does not convert
// becomes replacement; with stopAtTruncated, a character cut off by the end
// is left unread. Returns the number of input bytes used.
size_t RunIconv(iconv_t cd, Direction direction, std::string_view in, std::string& out,
                bool stopAtTruncated) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  const std::string_view replacement = direction == Direction::toText ? kReplacementUtf8 : "?";
  const size_t base = out.size();
  size_t used = base;
  out.resize(base + in.size() + in.size() / 2 + 16);
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  auto convert = [&](char** src, size_t* srcLeft) {
    char* outPtr = out.data() + used;
    size_t outLeft = out.size() - used;
    const size_t result = iconv(cd, src, srcLeft, &outPtr, &outLeft);
    const int error = result == static_cast<size_t>(-1) ? errno : 0;
    used = static_cast<size_t>(outPtr - out.data());
    if (error == E2BIG || out.size() - used < 8) out.resize(out.size() * 2);
    return error;
  };
  while (inLeft > 0) {
    const int error = convert(&inPtr, &inLeft);
    if (error == 0 || error == E2BIG) continue;
    if (error == EINVAL && stopAtTruncated) break;
    out.replace(used, replacement.size(), replacement);
    used += replacement.size();
    if (error == EINVAL) {
      inLeft = 0;
    } else {
      // Skip the whole bad character: one byte of foreign input, or one UTF-8 sequence.
      const std::string_view rest(inPtr, inLeft);
      const size_t skip = direction == Direction::toText ? 1 : DecodeUtf8(rest, 0).Length;
      inPtr += skip;
      inLeft -= skip;
    }
  }
  // Stateful charsets (ISO-2022-JP) write their closing shift sequence here.
  while (direction == Direction::toBytes && convert(nullptr, nullptr) == E2BIG) {
  }
  out.resize(used);
  return in.size() - inLeft;
}

enum class CharsetKind { identity, utf8, iconv };

struct Charset {
  CharsetKind kind;
  std::string iconvName;
};

Charset ClassifyCharset(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"x-mac-cyrillic", "MAC-CYRILLIC"},
      {"ks_c_5601-1987", "CP949"},
      {"x-sjis", "CP932"},
      {"shift_jis", "CP932"},
      {"koi8-win", "KOI8-R"},
      {"win-koi8", "WINDOWS-1251"},
      {"latin1", "ISO-8859-1"},
  };
  if (name.empty() || SameText(name, "us-ascii")) return {CharsetKind::identity, {}};
  if (SameText(name, "utf-8") || SameText(name, "utf8")) return {CharsetKind::utf8, {}};
  for (const auto& [alias, target] : kAliases) {
    if (SameText(name, alias)) return {CharsetKind::iconv, std::string(target)};
  }
  return {CharsetKind::iconv, std::string(name)};
}

// Opened lazily per direction; an unknown name is remembered as such.
struct Converter {
  std::string iconvName;
  bool known = true;
  // Every ASCII byte reads as itself, as in ISO-8859-1 or KOI8-R (not in
  // ISO-2022-JP, UTF-7 or UTF-16): ASCII text then needs no conversion.
  bool asciiAsItself = false;
  IconvHandle toText;
  IconvHandle toBytes;
};

constexpr char kEscape = '\x1B';

// Whether bytes holds no octet above 0x7F and no ESC (which may switch a
// charset such as ISO-2022-JP away from ASCII); eight at a time.
bool IsPlainAscii(std::string_view bytes) {
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) > 0x7F) return false;
  return bytes.find(kEscape) == std::string_view::npos;
}

// Converts the ASCII bytes but ESC once: the answer holds for the charset.
bool ReadsAsciiAsItself(iconv_t cd) {
  std::string ascii;
  for (int c = 0; c < 0x80; ++c)
    if (c != kEscape) ascii += static_cast<char>(c);
  std::string text;
  RunIconv(cd, Direction::toText, ascii, text, false);
  return text == ascii;
}

// Per thread, because an iconv descriptor carries state. Bounded, because
// charset names come from mail.
Converter& CachedConverter(std::string_view iconvName) {
  constexpr size_t kMaxEntries = 64;
  thread_local std::unordered_map<std::string, Converter> cache;
  std::string key = LowerCase(iconvName);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  if (cache.size() >= kMaxEntries) cache.clear();
  Converter converter;
  converter.iconvName = std::string(iconvName);
  converter.toText = IconvHandle("UTF-8", converter.iconvName.c_str());
  converter.known = converter.toText.Valid();
  converter.asciiAsItself = converter.known && ReadsAsciiAsItself(converter.toText.Get());
  return cache.emplace(std::move(key), std::move(converter)).first->second;
}

// Appends bytes converted to text; an unknown charset copies them unchanged.
// Returns the number of bytes used.
size_t ToText(std::string_view bytes, std::string_view charSet, std::string& text,
              bool stopAtTruncated) {
  const Charset charset = ClassifyCharset(charSet);
  if (charset.kind == CharsetKind::utf8) return SanitizeUtf8(bytes, text, stopAtTruncated);
  if (charset.kind == CharsetKind::iconv) {
    Converter& converter = CachedConverter(charset.iconvName);
    // Most mail text is ASCII: copied once, without the converter's room.
    if (converter.asciiAsItself && IsPlainAscii(bytes)) {
      text.append(bytes);
      return bytes.size();
    }
    if (converter.known) {
      return RunIconv(converter.toText.Get(), Direction::toText, bytes, text, stopAtTruncated);
    }
  }
  text.append(bytes);
  return bytes.size();
}

std::string_view UpToZero(std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); }

}  // namespace

std::string TqmTranslator::StringToByteString(std::string_view text, std::string_view charSet) {
  const Charset charset = ClassifyCharset(charSet);
  if (charset.kind == CharsetKind::iconv) {
    Converter& converter = CachedConverter(charset.iconvName);
    if (converter.known && !converter.toBytes.Valid()) {
      converter.toBytes = IconvHandle(converter.iconvName.c_str(), "UTF-8");
    }
    if (converter.toBytes.Valid()) {
      std::string bytes;
      RunIconv(converter.toBytes.Get(), Direction::toBytes, text, bytes, false);
      return bytes;
    }
  }
  return std::string(text);
}

TqmByteArray TqmTranslator::StringToBytes(std::string_view text, std::string_view charSet) {
  const std::string bytes = StringToByteString(text, charSet);
  return TqmByteArray(bytes.begin(), bytes.end());
}

size_t TqmTranslator::GetByteCount(std::string_view text, std::string_view charSet) {
  const Charset charset = ClassifyCharset(charSet);
  if (charset.kind != CharsetKind::iconv) return text.size();
  return StringToByteString(text, charSet).size();
}

std::string TqmTranslator::BytesToString(std::string_view bytes, std::string_view charSet) {
  std::string text;
  ToText(UpToZero(bytes), charSet, text, false);
  return text;
}

std::string TqmTranslator::BytesToString(std::span<const uint8_t> bytes, std::string_view charSet) {
  return BytesToString(bytes, 0, charSet, bytes.size());
}

std::string TqmTranslator::BytesToString(std::span<const uint8_t> bytes, size_t index,
                                         std::string_view charSet, size_t count) {
  if (index >= bytes.size() || count == 0) return {};
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()) + index,
                              std::min(count, bytes.size() - index));
  return BytesToString(view, charSet);
}

size_t TqmTranslator::DecodePrefix(std::string_view bytes, std::string_view charSet,
                                   std::string& text) {
  return ToText(bytes, charSet, text, true);
}

std::u16string TqmTranslator::Utf8ToWide(std::string_view text) { return Utf8ToUtf16(text); }

std::string TqmTranslator::WideToUtf8(std::u16string_view text) { return Utf16ToUtf8(text); }

}  // namespace qm
