#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/qmEmailAddress.h"
#include "text/qmEncoder.h"
#include "text/qmHeaderFieldList.h"
#include "text/qmPercentEncoder.h"

namespace qm {

// The percent encoding of extended header parameters (RFC 2231):
// charset'language'percent-encoded value.
class TqmRfc2231HeaderEncoder : public TqmPercentEncoder {
 public:
  struct ParsedValue {
    bool Ok = false;
    std::string CharSet;
    std::string Value;
    std::string Language;
  };

  // Remembered from the last Encode or Decode.
  const std::string& Language() const { return language_; }
  const std::string& CharSet() const { return charSet_; }

  // Everything but RFC 2231 attribute-chars: blanks, controls, 8-bit bytes,
  // "*", "'", "%" and the MIME specials.
  bool IsUnsafeChar(uint8_t byte) const override;
  // Splits at the first two apostrophes; without two, Ok is false and Value
  // is the whole text.
  virtual ParsedValue ParseValue(std::string_view text) const;
  virtual std::string BuildValue(std::string_view encoded, std::string_view charSet,
                                 std::string_view language) const;

  // With an empty charset the text comes back unchanged.
  std::string Encode(std::string_view text, std::string_view charSet, std::string_view language);
  // A value without the charset'language' frame comes back unchanged.
  std::string Decode(std::string_view text);

 private:
  std::string language_;
  std::string charSet_;
};

// The header list of a message or a body part: decodes encoded words,
// extended parameters and addresses, and writes encoded items.
class TqmMailHeaderFieldList : public TqmHeaderFieldList {
 public:
  TqmMailHeaderFieldList(std::string_view charSet, int charsPerLine,
                         TqmEncodeMethod headerEncoding);

  const std::string& CharSet() const { return charSet_; }
  void SetCharSet(std::string_view value) { charSet_ = value; }
  // cmNone: chosen from the data.
  TqmEncodeMethod HeaderEncoding() const { return headerEncoding_; }
  void SetHeaderEncoding(TqmEncodeMethod value) { headerEncoding_ = value; }
  // True only while an extended item is read: the apostrophe is a separator there.
  bool ExtendedItemMode() const { return extendedItemMode_; }

  std::string_view GetQuoteChars() const override;
  // "Subject" keeps its blanks; other fields are trimmed, and a continuation
  // line after a value ending in ">" is joined with a comma, which mends
  // address lists folded without commas.
  std::string GetFieldValue(int fieldIndex) const override;
  using TqmHeaderFieldList::GetFieldValue;

  std::string GetDecodedFieldValue(int fieldIndex) const;
  std::string GetDecodedFieldValue(std::string_view name) const;
  std::string GetDecodedEmailAddress(int fieldIndex) const;
  std::string GetDecodedEmailAddress(std::string_view name) const;
  // Clears list, then adds one item per comma-separated address.
  void GetDecodedEmailAddressList(int fieldIndex, TqmEmailAddressList& list) const;
  void GetDecodedEmailAddressList(std::string_view name, TqmEmailAddressList& list) const;
  // An item name ending in "*" reads an extended item, also in numbered pieces.
  std::string GetDecodedFieldItem(std::string_view text, std::string_view itemName);
  // Appends the item on lines of its own below the field, each encoded word
  // or extended piece on its own line. No re-parse follows.
  void AddEncodedFieldItem(int fieldIndex, std::string_view itemName, std::string_view value);
  void AddEncodedFieldItem(std::string_view fieldName, std::string_view itemName,
                           std::string_view value);

  static std::string DecodeEncodedWords(std::string_view text, std::string_view charSet);
  // cmNone in method is replaced by the encoding chosen for the text.
  static std::string EncodeWord(std::string_view text, std::string_view charSet,
                                TqmEncodeMethod& method);
  // Encoded words no wider than about width, separated by CR LF.
  static std::string EncodeHeaderValue(std::string_view text, std::string_view charSet, int width,
                                       TqmEncodeMethod method);
  // Decodes the display name of a full address and rebuilds it.
  static std::string DecodeEmailAddress(std::string_view text, std::string_view charSet);

 private:
  struct ExtendedPiece {
    std::optional<std::string> Plain;
    std::optional<std::string> Encoded;
  };
  std::vector<ExtendedPiece> GatherExtendedPieces(std::string_view text, std::string_view itemName,
                                                  int maxPieces) const;
  std::string ExtendedItemText(std::string_view itemName, std::string_view value, int width) const;
  std::string DecodeExtendedPieces(std::string_view text, std::string_view itemName) const;

  std::string charSet_;
  TqmEncodeMethod headerEncoding_;
  bool extendedItemMode_ = false;
};

}  // namespace qm
