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

void TqmDnsReader::Require(size_t count) const {
  if (position_ > data_.size() || data_.size() - position_ < count) RaiseDnsSizeError();
}

uint8_t TqmDnsReader::ReadByte() {
  Require(1);
  return data_[position_++];
}

uint16_t TqmDnsReader::ReadWord() {
  Require(2);
  const uint16_t value = MakeWord(data_[position_], data_[position_ + 1]);
  position_ += 2;
  return value;
}

uint32_t TqmDnsReader::ReadDWord() {
  const uint32_t high = ReadWord();
  return (high << 16) | ReadWord();
}

std::string TqmDnsReader::ReadText(size_t count) {
  Require(count);
  std::string text(reinterpret_cast<const char*>(data_.data() + position_), count);
  position_ += count;
  return text;
}

std::string TqmDnsReader::ReadName() {
  std::string name;
  size_t position = position_;
  size_t resume = 0;
  bool jumped = false;
  int jumps = 0;
  for (;;) {
    if (position >= data_.size()) RaiseDnsSizeError();
    const uint8_t octet = data_[position];
    if (octet >= 0xC0) {
      if (position + 1 >= data_.size()) RaiseDnsSizeError();
      if (!jumped) resume = position + 2;
      jumped = true;
      if (++jumps > cMaxPointerJumps) RaiseDnsSizeError();
      position = (static_cast<size_t>(octet & 0x3F) << 8) | data_[position + 1];
      continue;
    }
    if (octet == 0) {
      ++position;
      break;
    }
    if (data_.size() - position - 1 < octet) RaiseDnsSizeError();
    name.append(reinterpret_cast<const char*>(data_.data() + position + 1), octet);
    name += '.';
    position += 1 + octet;
  }
  if (!name.empty()) name.pop_back();
  position_ = jumped ? resume : position;
  return name;
}

// ---- Writer ---------------------------------------------------------------

void TqmDnsWriter::Reserve(size_t count) const {
  if (capacity_ - bytes_.size() < count) RaiseDnsSizeError();
}

void TqmDnsWriter::WriteByte(uint8_t value) {
  Reserve(1);
  bytes_.push_back(value);
}

void TqmDnsWriter::WriteWord(uint16_t value) {
  Reserve(2);
  size_t index = bytes_.size();
  PutWord(value, bytes_, index);
}

void TqmDnsWriter::WriteDWord(uint32_t value) {
  Reserve(4);
  size_t index = bytes_.size();
  PutDWord(value, bytes_, index);
}

void TqmDnsWriter::WriteBytes(std::span<const uint8_t> bytes) {
  Reserve(bytes.size());
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void TqmDnsWriter::WriteText(std::string_view text) {
  WriteBytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void TqmDnsWriter::WriteName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  size_t wireLength = 1;
  TqmByteArray encoded;
  while (!name.empty()) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > cMaxLabel) {
      throw EqmDnsError("The domain name is invalid: " + std::string(name), decServerFailure);
    }
    encoded.push_back(static_cast<uint8_t>(label.size()));
    encoded.insert(encoded.end(), label.begin(), label.end());
    wireLength += 1 + label.size();
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (dot != std::string_view::npos && name.empty()) {
      throw EqmDnsError("The domain name is invalid: empty label", decServerFailure);
    }
  }
  if (wireLength > cMaxName) throw EqmDnsError("The domain name is too long", decServerFailure);
  encoded.push_back(0);
  WriteBytes(encoded);
}

void TqmDnsWriter::PatchWord(size_t position, uint16_t value) { PutWord(value, bytes_, position); }

}  // namespace qm
