// The wire codec: reading and writing the fields and names of a datagram.

#include "dns/qmDnsMessage.h"

namespace qm {

namespace {

constexpr size_t cMaxLabel = 63;
constexpr size_t cMaxName = 255;
// A name has at most 127 labels; more jumps than that can only be a loop.
constexpr int cMaxPointerJumps = 127;

}  // namespace

// ---- Errors ---------------------------------------------------------------

std::string DnsReplyCodeText(int replyCode) {
  switch (replyCode) {
    case decFormatError:
      return "Format error";
    case decServerFailure:
      return "Server failure";
    case decNameError:
      return "No such name";
    case decNotImplemented:
      return "Not implemented";
    case decRefused:
      return "Refused";
    default:
      return "Unspecified error";
  }
}

EqmDnsError::EqmDnsError(int replyCode) : EqmSocketError(DnsReplyCodeText(replyCode), replyCode) {}

void RaiseDnsSizeError() { throw EqmDnsError("The size of the datagram is invalid", decSizeError); }

// ---- Reader ---------------------------------------------------------------

// RFC 1035 4.1.4: a name is a run of labels ended by a zero octet or by a
// pointer to a name earlier in the message. The top two bits of a length
// octet give its kind:
//
//     0 0 | length     a label of that many octets (at most 63)
//     1 1 | offset     with the next octet, a 14-bit offset from the message start
//
// 01 and 10 are reserved (RFC 6891 retired the extended labels); this reader
// refuses them rather than guess their length.
std::string TqmDnsReader::ReadName() {
  std::string name;
  size_t wireLength = 1;  // the closing zero octet
  // Labels are read from this reader until the first pointer, then from the
  // whole message; this reader ends after the zero octet or that pointer.
  TqmByteReader labels = *this;
  bool jumped = false;
  for (int jumps = 0;;) {
    const uint8_t octet = labels.ReadU8();
    if ((octet & 0xC0) == 0xC0) {
      const size_t offset = (static_cast<size_t>(octet & 0x3F) << 8) | labels.ReadU8();
      if (!jumped) Seek(labels.Position());
      jumped = true;
      if (++jumps > cMaxPointerJumps || offset >= message_.size()) RaiseDnsSizeError();
      labels = TqmByteReader(message_);
      labels.Seek(offset);
      continue;
    }
    if ((octet & 0xC0) != 0) RaiseDnsSizeError();
    if (octet == 0) break;
    wireLength += 1 + octet;
    if (wireLength > cMaxName) RaiseDnsSizeError();
    const std::string label = labels.ReadString(octet);
    if (label.find('.') != std::string::npos) RaiseDnsSizeError();
    name += label;
    name += '.';
  }
  if (!jumped) Seek(labels.Position());
  if (!name.empty()) name.pop_back();
  return name;
}

TqmDnsReader TqmDnsReader::ReadRecordData(size_t count) {
  return TqmDnsReader(ReadBytes(count), message_);
}

// ---- Writer ---------------------------------------------------------------

void TqmDnsWriter::WriteName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  size_t wireLength = 1;
  TqmByteWriter encoded;
  while (!name.empty()) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > cMaxLabel) {
      throw EqmDnsError("The domain name is invalid: " + std::string(name), decServerFailure);
    }
    encoded.WritePrefixed(label, 1);
    wireLength += 1 + label.size();
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (dot != std::string_view::npos && name.empty()) {
      throw EqmDnsError("The domain name is invalid: empty label", decServerFailure);
    }
  }
  if (wireLength > cMaxName) throw EqmDnsError("The domain name is too long", decServerFailure);
  encoded.WriteU8(0);
  WriteBytes(encoded.Bytes());
}

}  // namespace qm
