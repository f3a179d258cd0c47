/*
 * Converts text or bytes to and from quoted-printable, Base64 or UUencode, or passes them through
 * unchanged, working from stream to stream. The string and byte-array overloads turn text into
 * bytes with the encoder's character set and wrap them in a read-only stream. They run the stream
 * Encode or Decode into a memory stream, then turn the result back into text with the same
 * character set. The static helpers build a fresh encoder that keeps its default settings except
 * for the method and, in the NoCrlf helpers, suppressed line breaks.
 */
#include "text/qmEncoder.h"

#include "text/qmByteUtils.h"
#include "text/qmEncoderInternal.h"
#include "text/qmTranslator.h"

#include <algorithm>
#include <climits>

namespace qm {

namespace {

std::string_view AsView(const TqmByteArray& bytes) {
  // A view over the same bytes with no copy, valid only while bytes lives.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TqmByteArray AsBytes(std::string_view text) { return TqmByteArray(text.begin(), text.end()); }

}  // namespace

// Reserves room for the output when the destination is our own memory stream.
void ReserveOutput(TqmStream& destination, size_t extra) {
  if (auto* memory = dynamic_cast<TqmMemoryStream*>(&destination)) {
    const auto position = static_cast<size_t>(memory->Position());
    // Room is reserved only when writing at the end of the data; writing over the middle needs no
    // more room.
    if (position == memory->Data().size()) memory->Reserve(position + extra);
  }
}

void TqmEncoder::DoProgress(int64_t bytesProceed, int64_t totalBytes) {
  if (OnProgress) OnProgress(*this, bytesProceed, totalBytes);
}

TqmByteArray TqmEncoder::TextToBytes(std::string_view text) const {
  return TqmTranslator::StringToBytes(text, charSet_);
}

std::string TqmEncoder::BytesToText(const TqmByteArray& bytes) const {
  return TqmTranslator::BytesToString(bytes, charSet_);
}

void TqmEncoder::CheckMethod() const {
  // Any value below 0 or past cm8Bit is refused.
  if (static_cast<int>(encodeMethod_) < 0 || encodeMethod_ > TqmEncodeMethod::cm8Bit)
    throw EqmEncoderError("Unsupported format.", kUnsupportedFormat);
}

int TqmEncoder::GetEffectiveCharsPerLine() const {
  const int64_t w = charsPerLine_;
  switch (encodeMethod_) {
    case TqmEncodeMethod::cmQuotedPrintable:
      // Quoted-printable lines are kept between 4 and 132 characters.
      return static_cast<int>(std::clamp<int64_t>(w, 4, 132));
    case TqmEncodeMethod::cmBase64: {
      // Base64 lines hold a whole number of four-character groups, never fewer than 64 characters.
      if (w < 64) return 64;
      // 4 * round(W / 4 + 0.25), halves to the even quarter count.
      int64_t quarters = (w + 1) / 4;
      const int64_t rest = (w + 1) % 4;
      // Width 76 gives 76, 74 rounds up to 76, 73 rounds down to 72, and 77 rounds up to 80.
      if (rest == 3 || (rest == 2 && (quarters & 1))) ++quarters;
      // The cap keeps the result a multiple of four that still fits an int.
      return static_cast<int>(std::min<int64_t>(quarters * 4, INT_MAX & ~3));
    }
    case TqmEncodeMethod::cmUUEncode:
      return static_cast<int>(std::clamp<int64_t>(w, 3, 132));
    default:
      // A zero or negative width falls back to 76.
      return w > 0 ? charsPerLine_ : 76;
  }
}

void TqmEncoder::Encode(TqmStream& source, TqmStream& destination) {
  CheckMethod();
  // An exhausted source writes nothing, so the string overloads return an empty string.
  if (source.Position() >= source.Size()) return;
  // Base64 reads the stream itself; the other methods take the whole remaining input at once.
  if (encodeMethod_ == TqmEncodeMethod::cmBase64) return EncodeBase64(source, destination);
  EncodeWhole(source.ReadRest(), destination);
}

void TqmEncoder::EncodeWhole(std::string_view input, TqmStream& destination) {
  switch (encodeMethod_) {
    case TqmEncodeMethod::cmQuotedPrintable:
      EncodeQuotedPrintable(input, destination);
      break;
    case TqmEncodeMethod::cmUUEncode:
      EncodeUU(input, destination);
      break;
    default:
      destination.Write(input);
      break;
  }
}

void TqmEncoder::Decode(TqmStream& source, TqmStream& destination) {
  CheckMethod();
  if (source.Position() >= source.Size()) return;
  switch (encodeMethod_) {
    case TqmEncodeMethod::cmQuotedPrintable:
      DecodeQuotedPrintable(source, destination);
      break;
    case TqmEncodeMethod::cmBase64:
      DecodeBase64(source, destination);
      break;
    case TqmEncodeMethod::cmUUEncode:
      DecodeUU(source.ReadRest(), destination);
      break;
    default:
      // Unencoded methods copy the remaining source bytes unchanged.
      destination.CopyFrom(source);
      break;
  }
}

TqmEncodeMethod TqmEncoder::GetPreferredEncoding(TqmStream& source) const {
  const int64_t start = source.Position();
  const std::string data = source.ReadRest();
  // The source position is restored so the same stream can be encoded after this check.
  source.SetPosition(start);
  // Once more than half the bytes are 127 or above, the answer is Base64.
  const int64_t limit = static_cast<int64_t>(data.size()) / 2;
  auto result = TqmEncodeMethod::cmNone;
  int64_t lineLength = 0;
  int64_t high = 0;
  for (const char ch : data) {
    const auto c = static_cast<uint8_t>(ch);
    if (c == '\r' || c == '\n') {
      // A line longer than charsPerLine_ needs quoted-printable.
      if (lineLength > charsPerLine_) result = TqmEncodeMethod::cmQuotedPrintable;
      lineLength = 0;
    } else if (c == 27) {
      // ESC passes as plain text only when allowEsc_ is set; otherwise it forces Base64.
      if (!allowEsc_) return TqmEncodeMethod::cmBase64;
      ++lineLength;
    } else if (c < 32) {
      // Any other control byte below 32, tab included, forces Base64 at once.
      return TqmEncodeMethod::cmBase64;
    } else if (c < 127) {
      ++lineLength;
    } else {
      result = TqmEncodeMethod::cmQuotedPrintable;
      if (++high > limit) return TqmEncodeMethod::cmBase64;
    }
  }
  // The last line has no line break after it, so its length is checked here.
  if (lineLength > charsPerLine_ && result == TqmEncodeMethod::cmNone)
    result = TqmEncodeMethod::cmQuotedPrintable;
  return result;
}

std::string TqmEncoder::Encode(std::string_view text) {
  const TqmByteArray bytes = TextToBytes(text);
  TqmReadOnlyStream source(AsView(bytes));
  TqmMemoryStream destination;
  Encode(source, destination);
  if (destination.Size() == 0) return {};
  return BytesToText(AsBytes(destination.Data()));
}

std::string TqmEncoder::Encode(const TqmByteArray& bytes) { return Encode(bytes, 0, bytes.size()); }

std::string TqmEncoder::Encode(const TqmByteArray& bytes, size_t start, size_t count) {
  start = std::min(start, bytes.size());
  // Out-of-range arguments are clamped: start 10 on 4 bytes becomes 4 with count 0, which gives an
  // empty result.
  count = std::min(count, bytes.size() - start);
  TqmReadOnlyStream source(AsView(bytes).substr(start, count));
  return Encode(source);
}

std::string TqmEncoder::Encode(TqmStream& source) {
  TqmMemoryStream destination;
  Encode(source, destination);
  if (destination.Size() == 0) return {};
  return BytesToText(AsBytes(destination.Data()));
}

void TqmEncoder::Decode(std::string_view text, TqmStream& destination) {
  const TqmByteArray bytes = TextToBytes(text);
  TqmReadOnlyStream source(AsView(bytes));
  Decode(source, destination);
}

TqmByteArray TqmEncoder::DecodeToBytes(std::string_view text) {
  TqmMemoryStream destination;
  Decode(text, destination);
  return AsBytes(destination.Data());
}

std::string TqmEncoder::DecodeToString(std::string_view text) {
  const TqmByteArray bytes = DecodeToBytes(text);
  // If nothing was decoded, an empty string is returned without a character-set conversion.
  if (bytes.empty()) return {};
  return BytesToText(bytes);
}

std::string TqmEncoder::EncodeBytes(const TqmByteArray& bytes, TqmEncodeMethod method) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(method);
  return encoder.Encode(bytes);
}

std::string TqmEncoder::EncodeBytesNoCrlf(const TqmByteArray& bytes, TqmEncodeMethod method) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(method);
  encoder.SetSuppressCrlf(true);
  return encoder.Encode(bytes);
}

std::string TqmEncoder::EncodeStringNoCrlf(std::string_view text, TqmEncodeMethod method) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(method);
  encoder.SetSuppressCrlf(true);
  return encoder.Encode(text);
}

std::string TqmEncoder::DecodeString(std::string_view text, TqmEncodeMethod method) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(method);
  return encoder.DecodeToString(text);
}

TqmByteArray TqmEncoder::DecodeBytes(std::string_view text, TqmEncodeMethod method) {
  TqmEncoder encoder;
  encoder.SetEncodeMethod(method);
  return encoder.DecodeToBytes(text);
}

}  // namespace qm
