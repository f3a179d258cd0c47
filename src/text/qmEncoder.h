#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "text/qmByteUtils.h"
#include "text/qmError.h"
#include "text/qmStream.h"

namespace qm {

// Content transfer encodings of mail bodies and header words.
enum class TqmEncodeMethod { cmNone, cmQuotedPrintable, cmBase64, cmUUEncode, cm8Bit };

// What base64 decoding does with a character outside its alphabet.
enum class TqmEncodeErrorProcessing { epStop, epContinue };

class EqmEncoderError : public EqmError {
 public:
  using EqmError::EqmError;
};

class TqmEncoder;
using TqmEncoderProgressEvent =
    std::function<void(TqmEncoder& sender, int64_t bytesProceed, int64_t totalBytes)>;

// Turns bytes into base64, quoted-printable or uuencode and back; cmNone and
// cm8Bit copy them unchanged.
class TqmEncoder {
 public:
  static constexpr int kUnsupportedFormat = -1;
  static constexpr int kWrongSymbols = -2;

  virtual ~TqmEncoder() = default;

  int CharsPerLine() const { return charsPerLine_; }
  void SetCharsPerLine(int value) { charsPerLine_ = value; }
  TqmEncodeMethod EncodeMethod() const { return encodeMethod_; }
  void SetEncodeMethod(TqmEncodeMethod value) { encodeMethod_ = value; }
  bool SuppressCrlf() const { return suppressCrlf_; }
  void SetSuppressCrlf(bool value) { suppressCrlf_ = value; }
  int BatchSize() const { return batchSize_; }
  void SetBatchSize(int value) { batchSize_ = value; }
  bool AllowESC() const { return allowEsc_; }
  void SetAllowESC(bool value) { allowEsc_ = value; }
  const std::string& CharSet() const { return charSet_; }
  void SetCharSet(std::string_view value) { charSet_ = value; }
  TqmEncodeErrorProcessing ErrorProcessing() const { return errorProcessing_; }
  void SetErrorProcessing(TqmEncodeErrorProcessing value) { errorProcessing_ = value; }

  TqmEncoderProgressEvent OnProgress;

  // Encodes from source's position to its end and appends to destination.
  void Encode(TqmStream& source, TqmStream& destination);
  void Decode(TqmStream& source, TqmStream& destination);

  // Text forms: text becomes bytes with CharSet before encoding, and the
  // encoded bytes become text with CharSet again.
  std::string Encode(std::string_view text);
  std::string Encode(const TqmByteArray& bytes);
  // Count is cut to what the array holds after start.
  std::string Encode(const TqmByteArray& bytes, size_t start, size_t count);
  std::string Encode(TqmStream& source);
  void Decode(std::string_view text, TqmStream& destination);
  TqmByteArray DecodeToBytes(std::string_view text);
  std::string DecodeToString(std::string_view text);

  int GetEffectiveCharsPerLine() const;
  // cmNone, cmQuotedPrintable or cmBase64 for the rest of source; the
  // position is restored.
  TqmEncodeMethod GetPreferredEncoding(TqmStream& source) const;

  static std::string EncodeBytes(const TqmByteArray& bytes, TqmEncodeMethod method);
  static std::string EncodeBytesNoCrlf(const TqmByteArray& bytes, TqmEncodeMethod method);
  static std::string EncodeStringNoCrlf(std::string_view text, TqmEncodeMethod method);
  static std::string DecodeString(std::string_view text, TqmEncodeMethod method);
  static TqmByteArray DecodeBytes(std::string_view text, TqmEncodeMethod method);

 protected:
  virtual void DoProgress(int64_t bytesProceed, int64_t totalBytes);

 private:
  void EncodeWhole(std::string_view input, TqmStream& destination);
  void EncodeBase64(TqmStream& source, TqmStream& destination);
  void EncodeQuotedPrintable(std::string_view input, TqmStream& destination);
  void EncodeUU(std::string_view input, TqmStream& destination);
  void DecodeBase64(TqmStream& source, TqmStream& destination);
  void DecodeQuotedPrintable(TqmStream& source, TqmStream& destination);
  void DecodeUU(std::string_view input, TqmStream& destination);
  void CheckMethod() const;
  TqmByteArray TextToBytes(std::string_view text) const;
  std::string BytesToText(const TqmByteArray& bytes) const;

  int charsPerLine_ = 76;
  TqmEncodeMethod encodeMethod_ = TqmEncodeMethod::cmBase64;
  bool suppressCrlf_ = false;
  int batchSize_ = 8192;
  bool allowEsc_ = false;
  std::string charSet_;
  TqmEncodeErrorProcessing errorProcessing_ = TqmEncodeErrorProcessing::epStop;
};

}  // namespace qm
