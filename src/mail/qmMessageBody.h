#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/qmEncoder.h"
#include "text/qmError.h"
#include "text/qmMessageSource.h"
#include "text/qmStream.h"
#include "text/qmStringUtils.h"

namespace qm {

class TqmMailMessage;
class TqmMailHeaderFieldList;
class TqmMessageBody;
class TqmAttachmentBody;

// A body's data cannot be had (an attachment file that does not open).
class EqmMailError : public EqmError {
 public:
  using EqmError::EqmError;
};

// The body parts of a message, in order; owns them. Every change updates the
// message.
class TqmMessageBodies {
 public:
  explicit TqmMessageBodies(TqmMailMessage& message) : message_(&message) {}
  TqmMessageBodies(const TqmMessageBodies&) = delete;
  TqmMessageBodies& operator=(const TqmMessageBodies&) = delete;
  ~TqmMessageBodies();

  size_t Count() const noexcept { return items_.size(); }
  TqmMessageBody& Items(size_t index) const { return *items_.at(index); }
  TqmMessageBody& operator[](size_t index) const { return Items(index); }

  // A new body of class T, with its defaults, at the end of the list.
  template <class T>
  T& Add() {
    return static_cast<T&>(Append(std::make_unique<T>(*this)));
  }
  TqmAttachmentBody& AddAttachment(std::string_view fileName);
  void Delete(size_t index);
  void Clear();
  // Copies every body of source, each as a body of its own class.
  void Assign(const TqmMessageBodies& source);

  TqmMailMessage& Message() const noexcept { return *message_; }
  // Tells the message that a body changed.
  void Changed();

 private:
  TqmMessageBody& Append(std::unique_ptr<TqmMessageBody> body);

  TqmMailMessage* message_;
  std::vector<std::unique_ptr<TqmMessageBody>> items_;
};

// One body part: its part header values, where it was found in the source,
// and how its data is decoded on load and produced when composing.
class TqmMessageBody {
 public:
  explicit TqmMessageBody(TqmMessageBodies& owner);
  TqmMessageBody(const TqmMessageBody&) = delete;
  TqmMessageBody& operator=(const TqmMessageBody&) = delete;
  virtual ~TqmMessageBody();

  // An empty body of the same class in owner, and a copy of the values.
  virtual TqmMessageBody& CreateEmpty(TqmMessageBodies& owner) const = 0;
  virtual void Assign(const TqmMessageBody& source);
  // Resets the class's defaults.
  virtual void Clear();

  // Fills the body from its parsed part header.
  virtual void ReadBodyHeader(TqmMailHeaderFieldList& list);
  // Receives the raw data the loader collected for this part: strips the
  // last line break, decodes and stores it.
  void ReadBodyData(TqmStream& stream, int lineCount);
  // The same for data that is the lines first to end - 1 of source, read
  // while source is alive.
  virtual void ReadBodyLines(const TqmMessageSource& source, size_t first, size_t end,
                             int lineCount);
  virtual void WriteBodyHeader(TqmMailHeaderFieldList& list);
  // The unencoded data for composing; none when there is nothing to send.
  virtual std::unique_ptr<TqmStream> GetSourceStream() = 0;
  // Encodes the data with GetEncoding into source lines (composing).
  virtual void EncodeData(TqmStream& source, TqmStream& destination);

  virtual bool HasEncodedData() const { return true; }
  // The message's Encoding when the message is not multipart and has one;
  // otherwise the body's own.
  virtual TqmEncodeMethod GetEncoding() const;
  virtual void DetectEncoding();
  // Sets Encoding to the method the data from source's position needs; the
  // position is kept.
  virtual void DetectEncoding(TqmStream& source);
  // Before composing: settles the encoding for the data that goes out from
  // source's position (an undecided one is detected); the position is kept.
  virtual void SettleEncoding(TqmStream& source);

  TqmMailMessage& Message() const noexcept { return owner_->Message(); }
  TqmMessageBodies& Owner() const noexcept { return *owner_; }

  const std::string& ContentType() const noexcept { return contentType_; }
  virtual void SetContentType(std::string_view value);
  TqmEncodeMethod Encoding() const noexcept { return encoding_; }
  void SetEncoding(TqmEncodeMethod value);
  const std::string& ContentDisposition() const noexcept { return contentDisposition_; }
  void SetContentDisposition(std::string_view value);
  const TqmStrings& ExtraFields() const noexcept { return extraFields_; }
  void SetExtraFields(const TqmStrings& value);
  const TqmStrings& RawHeader() const noexcept { return rawHeader_; }
  void SetRawHeader(const TqmStrings& value);
  const TqmStrings& KnownFields() const noexcept { return knownFields_; }
  int64_t EncodedSize() const noexcept { return encodedSize_; }
  int EncodedLines() const noexcept { return encodedLines_; }
  int DataStart() const noexcept { return dataStart_; }
  void SetDataStart(int value);
  int HeaderStart() const noexcept { return headerStart_; }
  void SetHeaderStart(int value);
  // Moves DataStart and HeaderStart (and those of nested parts) by delta.
  virtual void ShiftLines(int delta);

 protected:
  virtual std::unique_ptr<TqmStream> GetDestinationStream() = 0;
  virtual void StoreData(TqmStream& data) = 0;
  virtual void DecodeData(TqmStream& source, TqmStream& destination);
  virtual void FillKnownFields();
  void AddKnownField(std::string_view name);
  void SetEncodedData(int64_t size, int lines);
  void SetEncodedLines(int lines);
  void Changed();
  TqmEncoder& Encoder() noexcept { return encoder_; }

  // True while DetectEncoding asks for the source.
  bool detecting_ = false;

 private:
  friend class TqmMessageBodies;

  TqmMessageBodies* owner_;
  std::string contentType_;
  TqmEncodeMethod encoding_ = TqmEncodeMethod::cmNone;
  std::string contentDisposition_;
  TqmStrings extraFields_;
  TqmStrings knownFields_;
  TqmStrings rawHeader_;
  int64_t encodedSize_ = 0;
  int encodedLines_ = 0;
  int dataStart_ = 0;
  int headerStart_ = 0;
  TqmEncoder encoder_;
};

class TqmTextBody : public TqmMessageBody {
 public:
  explicit TqmTextBody(TqmMessageBodies& owner) : TqmMessageBody(owner) {}

  TqmMessageBody& CreateEmpty(TqmMessageBodies& owner) const override;
  void Assign(const TqmMessageBody& source) override;
  void Clear() override;
  void ReadBodyHeader(TqmMailHeaderFieldList& list) override;
  void WriteBodyHeader(TqmMailHeaderFieldList& list) override;
  std::unique_ptr<TqmStream> GetSourceStream() override;

  // Data that needs no decoding is read from source in place.
  void ReadBodyLines(const TqmMessageSource& source, size_t first, size_t end,
                     int lineCount) override;

  // The lines, made on the first call after a load: the body keeps its
  // text as one piece, not as one string per line.
  const TqmStrings& Strings() const;
  void SetStrings(const TqmStrings& value);
  // The lines, each followed by CR LF.
  const std::string& Text() const noexcept { return text_; }
  const std::string& CharSet() const noexcept { return charSet_; }
  void SetCharSet(std::string_view value);
  // The body's CharSet in a multipart message, else the message's.
  std::string GetCharSet() const;

 protected:
  std::unique_ptr<TqmStream> GetDestinationStream() override;
  void StoreData(TqmStream& data) override;

 private:
  // Adds the lines of decoded text; a line break of any kind ends a line.
  void AppendText(std::string text);

  std::string text_;
  mutable TqmStrings strings_;
  mutable bool stringsMade_ = true;  // strings_ holds the lines of text_
  std::string charSet_;
};

class TqmAttachmentBody : public TqmMessageBody {
 public:
  explicit TqmAttachmentBody(TqmMessageBodies& owner);

  TqmMessageBody& CreateEmpty(TqmMessageBodies& owner) const override;
  void Assign(const TqmMessageBody& source) override;
  void Clear() override;
  void ReadBodyHeader(TqmMailHeaderFieldList& list) override;
  void WriteBodyHeader(TqmMailHeaderFieldList& list) override;
  std::unique_ptr<TqmStream> GetSourceStream() override;
  TqmEncodeMethod GetEncoding() const override;
  using TqmMessageBody::DetectEncoding;
  // Data with a CR or LF outside a CR LF pair goes in base64: a line-based
  // encoding would turn it into CR LF.
  void DetectEncoding(TqmStream& source) override;
  // The same for 8bit, which goes out as lines too.
  void SettleEncoding(TqmStream& source) override;

  const std::string& FileName() const noexcept { return fileName_; }
  virtual void SetFileName(std::string_view value);
  // Without angle brackets.
  const std::string& ContentID() const noexcept { return contentId_; }
  void SetContentID(std::string_view value);
  // Written as the "name" item when set; else the file name without path.
  const std::string& DisplayName() const noexcept { return displayName_; }
  void SetDisplayName(std::string_view value);

 protected:
  std::unique_ptr<TqmStream> GetDestinationStream() override;
  void StoreData(TqmStream& data) override;
  void FillKnownFields() override;
  // The file name, read from the part header by the first rule that gives one.
  std::string ReadFileName(TqmMailHeaderFieldList& list);
  void SetFileNameValue(std::string_view value);
  // The source opened by the caller's handler or from FileName.
  std::unique_ptr<TqmStream> OpenSource(bool detecting);

 private:
  std::string fileName_;
  bool fileNameFromSource_ = false;
  std::string contentId_;
  std::string displayName_;
};

class TqmImageBody : public TqmAttachmentBody {
 public:
  explicit TqmImageBody(TqmMessageBodies& owner) : TqmAttachmentBody(owner) {}

  TqmMessageBody& CreateEmpty(TqmMessageBodies& owner) const override;
  void Clear() override;
  void ReadBodyHeader(TqmMailHeaderFieldList& list) override;
  void WriteBodyHeader(TqmMailHeaderFieldList& list) override;
  // Also derives a Content-ID and an image type from the name when unset.
  void SetFileName(std::string_view value) override;
};

// A part whose content is itself multipart: a nested message holds its parts.
class TqmMultipartBody : public TqmMessageBody {
 public:
  explicit TqmMultipartBody(TqmMessageBodies& owner);
  ~TqmMultipartBody() override;

  TqmMessageBody& CreateEmpty(TqmMessageBodies& owner) const override;
  void Assign(const TqmMessageBody& source) override;
  void Clear() override;
  void ReadBodyHeader(TqmMailHeaderFieldList& list) override;
  void WriteBodyHeader(TqmMailHeaderFieldList& list) override;
  std::unique_ptr<TqmStream> GetSourceStream() override;
  bool HasEncodedData() const override { return false; }
  // The parts are read from source in place, not from a copy of the data.
  void ReadBodyLines(const TqmMessageSource& source, size_t first, size_t end,
                     int lineCount) override;
  void SetContentType(std::string_view value) override;
  void ShiftLines(int delta) override;

  TqmMailMessage& Nested() const noexcept { return *nested_; }
  TqmMessageBodies& Bodies() const;
  const std::string& Boundary() const;
  void SetBoundary(std::string_view value);
  const std::string& ContentSubType() const;
  void SetContentSubType(std::string_view value);

 protected:
  std::unique_ptr<TqmStream> GetDestinationStream() override;
  void StoreData(TqmStream& data) override;

 private:
  // The nested message reads and writes with the outer message's settings.
  void InheritSettings();
  void ParseNested(const TqmMessageSource& lines);

  std::unique_ptr<TqmMailMessage> nested_;
};

}  // namespace qm
