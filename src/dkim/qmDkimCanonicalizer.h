#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "text/qmConfig.h"
#include "text/qmHeaderFieldList.h"
#include "text/qmMessageSource.h"
#include "text/qmStringUtils.h"

namespace qm {

// Receives canonical body text piece by piece (a hash, usually).
using TqmDkimBodySink = std::function<void(std::string_view)>;

class TqmDkimBodyOutput;

// Brings header fields and bodies into the canonical form that DKIM hashes.
// Registry names "simple" and "relaxed"; the objects hold no state.
class TqmDkimCanonicalizer : public TqmConfigObject {
 public:
  std::string CanonicalizeBodyLine(std::string_view line) const;
  // The field's value from after its colon, continuation lines included,
  // ending with CR LF.
  virtual std::string CanonicalizeHeaderValue(const TqmHeaderFieldList& list,
                                              int fieldIndex) const = 0;
  virtual std::string CanonicalizeHeaderName(std::string_view name) const = 0;

  // The canonical body of a whole message (header, empty line, body).
  std::string CanonicalizeBody(const TqmMessageSource& source) const;
  std::string CanonicalizeBody(const TqmStrings& lines) const;
  // The named fields in order, each "name:value" CR LF; a name listed n times
  // takes the n bottom-most fields of that name, bottom-most first.
  std::string CanonicalizeHeaders(const TqmMessageSource& source, const TqmStrings& names) const;
  std::string CanonicalizeHeaders(const TqmStrings& lines, const TqmStrings& names) const;
  std::string CanonicalizeHeader(const TqmStrings& lines, std::string_view name) const;
  // One field by index, "name:value" CR LF.
  std::string CanonicalizeField(const TqmHeaderFieldList& list, int fieldIndex) const;

  // Streams the canonical form of the lines from bodyStart into sink in
  // pieces, cut after limit octets when limit >= 0. Lines that stay as they
  // are go to the sink straight from the source; only changed lines are
  // written anew, into one chunk buffer.
  void WriteBody(const TqmMessageSource& source, size_t bodyStart, int64_t limit,
                 const TqmDkimBodySink& sink) const;
  void WriteBody(const TqmStrings& lines, size_t bodyStart, int64_t limit,
                 const TqmDkimBodySink& sink) const;
  // Index of the first body line: after the empty line that ends the header;
  // a message that starts with an empty line has that line in its body.
  static size_t BodyStart(const TqmMessageSource& source);
  static size_t BodyStart(const TqmStrings& lines);

 protected:
  // Whether the line's canonical form is empty (such lines at the end of
  // the body are dropped).
  virtual bool IsEmptyBodyLine(std::string_view line) const = 0;
  // Writes the canonical form of lines first to end - 1, each with its
  // CR LF; the last of them is no empty body line.
  virtual void WriteBodyLines(const TqmMessageSource& source, size_t first, size_t end,
                              TqmDkimBodyOutput& out) const = 0;
  // Writes the canonical form of one body line, without its CR LF, to dest,
  // which has room for line.size() + 1 characters; returns the length.
  virtual size_t WriteBodyLine(std::string_view line, char* dest) const = 0;
  // What a body without any non-empty canonical line becomes.
  virtual std::string_view EmptyBody() const = 0;
};

// Everything kept as it stands; an empty body is one CR LF.
class TqmDkimSimpleCanonicalizer : public TqmDkimCanonicalizer {
 public:
  std::string CanonicalizeHeaderValue(const TqmHeaderFieldList& list,
                                      int fieldIndex) const override;
  std::string CanonicalizeHeaderName(std::string_view name) const override;

 protected:
  size_t WriteBodyLine(std::string_view line, char* dest) const override;
  std::string_view EmptyBody() const override { return "\r\n"; }
  bool IsEmptyBodyLine(std::string_view line) const override { return line.empty(); }
  void WriteBodyLines(const TqmMessageSource& source, size_t first, size_t end,
                      TqmDkimBodyOutput& out) const override;
};

// Names lower-cased, values unfolded, runs of white space reduced to one
// blank, trailing white space dropped. An empty body stays empty (RFC 6376,
// 3.4.4), unlike under "simple".
class TqmDkimRelaxedCanonicalizer : public TqmDkimCanonicalizer {
 public:
  std::string CanonicalizeHeaderValue(const TqmHeaderFieldList& list,
                                      int fieldIndex) const override;
  std::string CanonicalizeHeaderName(std::string_view name) const override;

 protected:
  size_t WriteBodyLine(std::string_view line, char* dest) const override;
  std::string_view EmptyBody() const override { return {}; }
  bool IsEmptyBodyLine(std::string_view line) const override;
  void WriteBodyLines(const TqmMessageSource& source, size_t first, size_t end,
                      TqmDkimBodyOutput& out) const override;
};

}  // namespace qm
