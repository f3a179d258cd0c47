#include "dns/qmDnsMessage.h"

#include <netinet/in.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "net/qmIpAddress.h"

namespace qm {

namespace {

constexpr size_t cHeaderSize = 12;
constexpr size_t cMaxLabel = 63;
constexpr size_t cMaxName = 255;
// A name has at most 127 labels; more jumps than that can only be a loop.
constexpr int cMaxPointerJumps = 127;
constexpr size_t cMaxCharacterString = 255;

constexpr uint16_t cFlagResponse = 0x8000;
constexpr uint16_t cFlagIQuery = 0x0800;
constexpr uint16_t cFlagStatus = 0x1000;
constexpr uint16_t cFlagAuthoritative = 0x0400;
constexpr uint16_t cFlagTruncated = 0x0200;
constexpr uint16_t cFlagRecursionDesired = 0x0100;
constexpr uint16_t cFlagRecursionAvailable = 0x0080;

[[noreturn]] void RaiseBadField() { throw EqmDnsError(decServerFailure); }

// The request ID is what ties a reply to its request, so it comes from the
// system's random source: a predictable ID lets anyone forge replies.
uint16_t RandomID() {
  uint16_t id = 0;
  while (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
    if (errno != EINTR) RaiseSystemSocketError(errno);
  }
  return id;
}

uint16_t ClassCode(TqmDnsRecordClass recordClass) {
  switch (recordClass) {
    case TqmDnsRecordClass::rcChaos:
      return 3;
    case TqmDnsRecordClass::rcHesiod:
      return 4;
    case TqmDnsRecordClass::rcInternet:
      break;
  }
  return 1;
}

TqmDnsRecordClass RecordClassOf(uint16_t code) {
  if (code == 3) return TqmDnsRecordClass::rcChaos;
  if (code == 4) return TqmDnsRecordClass::rcHesiod;
  return TqmDnsRecordClass::rcInternet;
}

void WriteRecord(TqmDnsWriter& writer, TqmDnsRecord& record, bool isQuestion) {
  writer.WriteName(record.Name());
  writer.WriteWord(static_cast<uint16_t>(record.RecordType()));
  writer.WriteWord(ClassCode(record.RecordClass()));
  if (isQuestion) return;
  writer.WriteDWord(static_cast<uint32_t>(record.TTL()));
  const size_t lengthSlot = writer.Position();
  writer.WriteWord(0);
  const size_t start = writer.Position();
  record.BuildRecordData(writer);
  const size_t length = writer.Position() - start;
  if (length > 0xFFFF) RaiseDnsSizeError();
  record.SetDataLength(static_cast<uint16_t>(length));
  writer.PatchWord(lengthSlot, static_cast<uint16_t>(length));
}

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

// ---- Header ---------------------------------------------------------------

void TqmDnsMessageHeader::Clear() {
  isRecursionAvailable_ = isAuthoritativeAnswer_ = isQuery_ = false;
  isRecursionDesired_ = isTruncated_ = false;
  responseCode_ = 0;
  opCode_ = TqmDnsOpCode::ocQuery;
  answerCount_ = queryCount_ = nameServerCount_ = additionalCount_ = 0;
  id_ = RandomID();
}

// ---- Records --------------------------------------------------------------

void TqmDnsRecord::BuildRecordData(TqmDnsWriter&) const {}

void TqmDnsRecord::ParseRecordData(TqmDnsReader&) {}

void TqmDnsRecord::Assign(const TqmDnsRecord& source) {
  recordClass_ = source.recordClass_;
  recordType_ = source.recordType_;
  name_ = source.name_;
  ttl_ = source.ttl_;
  dataLength_ = source.dataLength_;
}

std::unique_ptr<TqmDnsRecord> TqmDnsRecord::NewInstance() const {
  return std::make_unique<TqmDnsRecord>();
}

void TqmDnsARecord::BuildRecordData(TqmDnsWriter& writer) const {
  if (WordCount(ipAddress_, ".") != 4) RaiseBadField();
  for (size_t i = 0; i < 4; ++i) {
    const std::string word = ExtractWord(i, ipAddress_, ".");
    int value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size()) RaiseBadField();
    writer.WriteByte(static_cast<uint8_t>(value & 0xFF));
  }
}

void TqmDnsARecord::ParseRecordData(TqmDnsReader& reader) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(reader.ReadByte());
  }
  ipAddress_ = text;
}

void TqmDnsARecord::Assign(const TqmDnsRecord& source) {
  TqmDnsRecord::Assign(source);
  if (auto* same = dynamic_cast<const TqmDnsARecord*>(&source)) ipAddress_ = same->ipAddress_;
}

std::unique_ptr<TqmDnsRecord> TqmDnsARecord::NewInstance() const {
  return std::make_unique<TqmDnsARecord>();
}

void TqmDnsNameRecord::BuildRecordData(TqmDnsWriter& writer) const {
  if (target_.empty()) RaiseBadField();
  writer.WriteName(target_);
}

void TqmDnsNameRecord::ParseRecordData(TqmDnsReader& reader) { target_ = reader.ReadName(); }

void TqmDnsNameRecord::Assign(const TqmDnsRecord& source) {
  TqmDnsRecord::Assign(source);
  auto* same = dynamic_cast<const TqmDnsNameRecord*>(&source);
  if (same && same->RecordType() == RecordType()) target_ = same->target_;
}

std::unique_ptr<TqmDnsRecord> TqmDnsNSRecord::NewInstance() const {
  return std::make_unique<TqmDnsNSRecord>();
}

std::unique_ptr<TqmDnsRecord> TqmDnsCNAMERecord::NewInstance() const {
  return std::make_unique<TqmDnsCNAMERecord>();
}

std::unique_ptr<TqmDnsRecord> TqmDnsPTRRecord::NewInstance() const {
  return std::make_unique<TqmDnsPTRRecord>();
}

void TqmDnsSOARecord::BuildRecordData(TqmDnsWriter& writer) const {
  writer.WriteName(primaryNameServer_);
  writer.WriteName(responsibleMailbox_);
  writer.WriteDWord(serialNumber_);
  writer.WriteDWord(refreshInterval_);
  writer.WriteDWord(retryInterval_);
  writer.WriteDWord(expirationLimit_);
  writer.WriteDWord(minimumTTL_);
}

void TqmDnsSOARecord::ParseRecordData(TqmDnsReader& reader) {
  primaryNameServer_ = reader.ReadName();
  responsibleMailbox_ = reader.ReadName();
  serialNumber_ = reader.ReadDWord();
  refreshInterval_ = reader.ReadDWord();
  retryInterval_ = reader.ReadDWord();
  expirationLimit_ = reader.ReadDWord();
  minimumTTL_ = reader.ReadDWord();
}

void TqmDnsSOARecord::Assign(const TqmDnsRecord& source) {
  TqmDnsRecord::Assign(source);
  auto* same = dynamic_cast<const TqmDnsSOARecord*>(&source);
  if (!same) return;
  primaryNameServer_ = same->primaryNameServer_;
  responsibleMailbox_ = same->responsibleMailbox_;
  serialNumber_ = same->serialNumber_;
  refreshInterval_ = same->refreshInterval_;
  retryInterval_ = same->retryInterval_;
  expirationLimit_ = same->expirationLimit_;
  minimumTTL_ = same->minimumTTL_;
}

std::unique_ptr<TqmDnsRecord> TqmDnsSOARecord::NewInstance() const {
  return std::make_unique<TqmDnsSOARecord>();
}

void TqmDnsMXRecord::BuildRecordData(TqmDnsWriter& writer) const {
  if (mailServer_.empty()) RaiseBadField();
  writer.WriteWord(preference_);
  writer.WriteName(mailServer_);
}

void TqmDnsMXRecord::ParseRecordData(TqmDnsReader& reader) {
  preference_ = reader.ReadWord();
  mailServer_ = reader.ReadName();
}

void TqmDnsMXRecord::Assign(const TqmDnsRecord& source) {
  TqmDnsRecord::Assign(source);
  if (auto* same = dynamic_cast<const TqmDnsMXRecord*>(&source)) {
    preference_ = same->preference_;
    mailServer_ = same->mailServer_;
  }
}

std::unique_ptr<TqmDnsRecord> TqmDnsMXRecord::NewInstance() const {
  return std::make_unique<TqmDnsMXRecord>();
}

void TqmDnsTXTRecord::BuildRecordData(TqmDnsWriter& writer) const {
  if (text_.empty()) RaiseBadField();
  for (size_t start = 0; start < text_.size(); start += cMaxCharacterString) {
    const std::string_view piece = std::string_view(text_).substr(start, cMaxCharacterString);
    writer.WriteByte(static_cast<uint8_t>(piece.size()));
    writer.WriteText(piece);
  }
}

// RFC 6376 3.6.2.2: the character-strings of one record are one text.
void TqmDnsTXTRecord::ParseRecordData(TqmDnsReader& reader) {
  const size_t end = reader.Position() + DataLength();
  std::string text;
  while (reader.Position() < end) {
    const size_t length = reader.ReadByte();
    if (end - reader.Position() < length) RaiseDnsSizeError();
    text += reader.ReadText(length);
  }
  text_ = text;
}

void TqmDnsTXTRecord::Assign(const TqmDnsRecord& source) {
  TqmDnsRecord::Assign(source);
  if (auto* same = dynamic_cast<const TqmDnsTXTRecord*>(&source)) text_ = same->text_;
}

std::unique_ptr<TqmDnsRecord> TqmDnsTXTRecord::NewInstance() const {
  return std::make_unique<TqmDnsTXTRecord>();
}

void TqmDnsAAAARecord::BuildRecordData(TqmDnsWriter& writer) const {
  TqmIPAddress6 address;
  if (!address.Parse(ipv6Address_) || !address.IsIPv6()) RaiseBadField();
  const auto* socketAddress = reinterpret_cast<const sockaddr_in6*>(address.Address());
  writer.WriteBytes(socketAddress->sin6_addr.s6_addr);
}

void TqmDnsAAAARecord::ParseRecordData(TqmDnsReader& reader) {
  uint8_t octets[16];
  for (auto& octet : octets) octet = reader.ReadByte();
  ipv6Address_ = FormatIPv6(octets);
  if (TqmIPAddress6 address; address.Parse(ipv6Address_)) ipv6Address_ = address.ToString();
}

void TqmDnsAAAARecord::Assign(const TqmDnsRecord& source) {
  TqmDnsRecord::Assign(source);
  if (auto* same = dynamic_cast<const TqmDnsAAAARecord*>(&source)) {
    ipv6Address_ = same->ipv6Address_;
  }
}

std::unique_ptr<TqmDnsRecord> TqmDnsAAAARecord::NewInstance() const {
  return std::make_unique<TqmDnsAAAARecord>();
}

// ---- Record list ----------------------------------------------------------

TqmDnsRecord& TqmDnsRecordList::Add(std::unique_ptr<TqmDnsRecord> record) {
  items_.push_back(std::move(record));
  return *items_.back();
}

TqmDnsRecord* TqmDnsRecordList::FindItem(std::string_view name, int recordType) const {
  for (const auto& item : items_) {
    if (item->RecordType() == recordType && SameText(item->Name(), name)) return item.get();
  }
  return nullptr;
}

void TqmDnsRecordList::Assign(const TqmDnsRecordList& source) {
  if (&source == this) return;
  Clear();
  for (const auto& item : source.items_) {
    auto copy = item->NewInstance();
    copy->Assign(*item);
    Add(std::move(copy));
  }
}

// ---- Message --------------------------------------------------------------

void TqmDnsMessage::Clear() {
  header_.Clear();
  queries_.Clear();
  answers_.Clear();
  nameServers_.Clear();
  additionalRecords_.Clear();
}

void TqmDnsMessage::Assign(const TqmDnsMessage& source) {
  if (&source == this) return;
  Clear();
  header_.Assign(source.header_);
  queries_.Assign(source.queries_);
  answers_.Assign(source.answers_);
  nameServers_.Assign(source.nameServers_);
  additionalRecords_.Assign(source.additionalRecords_);
}

std::unique_ptr<TqmDnsRecord> TqmDnsMessage::CreateRecord(int recordType) {
  switch (recordType) {
    case drtA:
      return std::make_unique<TqmDnsARecord>();
    case drtNS:
      return std::make_unique<TqmDnsNSRecord>();
    case drtCNAME:
      return std::make_unique<TqmDnsCNAMERecord>();
    case drtSOA:
      return std::make_unique<TqmDnsSOARecord>();
    case drtPTR:
      return std::make_unique<TqmDnsPTRRecord>();
    case drtMX:
      return std::make_unique<TqmDnsMXRecord>();
    case drtTXT:
      return std::make_unique<TqmDnsTXTRecord>();
    case drtAAAA:
      return std::make_unique<TqmDnsAAAARecord>();
    default:
      return std::make_unique<TqmDnsRecord>(recordType);
  }
}

void TqmDnsMessage::Build(TqmStream& stream, int bufferSize) {
  header_.SetQueryCount(queries_.Count());
  header_.SetAnswerCount(answers_.Count());
  header_.SetNameServerCount(nameServers_.Count());
  header_.SetAdditionalCount(additionalRecords_.Count());

  TqmDnsWriter writer(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 512);
  uint16_t flags = header_.IsQuery() ? 0 : cFlagResponse;
  if (header_.OpCode() == TqmDnsOpCode::ocIQuery) flags |= cFlagIQuery;
  if (header_.OpCode() == TqmDnsOpCode::ocStatus) flags |= cFlagStatus;
  if (header_.IsAuthoritativeAnswer()) flags |= cFlagAuthoritative;
  if (header_.IsTruncated()) flags |= cFlagTruncated;
  if (header_.IsRecursionDesired()) flags |= cFlagRecursionDesired;
  if (header_.IsRecursionAvailable()) flags |= cFlagRecursionAvailable;
  flags |= static_cast<uint16_t>(header_.ResponseCode() & 0x0F);
  writer.WriteWord(header_.ID());
  writer.WriteWord(flags);
  writer.WriteWord(static_cast<uint16_t>(header_.QueryCount()));
  writer.WriteWord(static_cast<uint16_t>(header_.AnswerCount()));
  writer.WriteWord(static_cast<uint16_t>(header_.NameServerCount()));
  writer.WriteWord(static_cast<uint16_t>(header_.AdditionalCount()));

  for (int i = 0; i < queries_.Count(); ++i) WriteRecord(writer, queries_.Items(i), true);
  for (const TqmDnsRecordList* list : {&answers_, &nameServers_, &additionalRecords_}) {
    for (int i = 0; i < list->Count(); ++i) WriteRecord(writer, list->Items(i), false);
  }
  const TqmByteArray& bytes = writer.Bytes();
  stream.Write(bytes.data(), bytes.size());
}

void TqmDnsMessage::Parse(TqmStream& stream) {
  Clear();
  const std::string data = stream.ReadRest();
  if (data.empty()) return;
  TqmDnsReader reader({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  if (data.size() < cHeaderSize) RaiseDnsSizeError();

  header_.SetID(reader.ReadWord());
  const uint16_t flags = reader.ReadWord();
  header_.SetIsQuery((flags & cFlagResponse) == 0);
  switch (flags & (cFlagIQuery | cFlagStatus)) {
    case cFlagIQuery:
      header_.SetOpCode(TqmDnsOpCode::ocIQuery);
      break;
    case cFlagStatus:
      header_.SetOpCode(TqmDnsOpCode::ocStatus);
      break;
    default:
      header_.SetOpCode(TqmDnsOpCode::ocQuery);
  }
  header_.SetIsAuthoritativeAnswer(flags & cFlagAuthoritative);
  header_.SetIsTruncated(flags & cFlagTruncated);
  header_.SetIsRecursionDesired(flags & cFlagRecursionDesired);
  header_.SetIsRecursionAvailable(flags & cFlagRecursionAvailable);
  header_.SetResponseCode(flags & 0x0F);
  header_.SetQueryCount(reader.ReadWord());
  header_.SetAnswerCount(reader.ReadWord());
  header_.SetNameServerCount(reader.ReadWord());
  header_.SetAdditionalCount(reader.ReadWord());

  ParseRecords(reader, header_.QueryCount(), queries_, true);
  ParseRecords(reader, header_.AnswerCount(), answers_, false);
  ParseRecords(reader, header_.NameServerCount(), nameServers_, false);
  ParseRecords(reader, header_.AdditionalCount(), additionalRecords_, false);

  if (header_.ResponseCode() != 0) throw EqmDnsError(header_.ResponseCode());
}

void TqmDnsMessage::ParseRecords(TqmDnsReader& reader, int count, TqmDnsRecordList& list,
                                 bool isQuestion) {
  for (int i = 0; i < count; ++i) {
    std::string name = reader.ReadName();
    const uint16_t type = reader.ReadWord();
    const uint16_t classCode = reader.ReadWord();
    TqmDnsRecord& record = list.Add(CreateRecord(type));
    record.SetName(name);
    record.SetRecordType(type);
    record.SetRecordClass(RecordClassOf(classCode));
    if (isQuestion) continue;
    record.SetTTL(static_cast<int32_t>(reader.ReadDWord()));
    record.SetDataLength(reader.ReadWord());
    const size_t dataStart = reader.Position();
    const size_t dataEnd = dataStart + record.DataLength();
    if (dataEnd > reader.Size()) RaiseDnsSizeError();
    record.ParseRecordData(reader);
    if (reader.Position() > dataEnd) RaiseDnsSizeError();
    reader.SetPosition(dataEnd);
  }
}

// ---- Matching replies to requests ------------------------------------------

bool IsReplyTo(const TqmDnsMessage& request, std::string_view datagram) {
  TqmDnsReader reader({reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()});
  try {
    if (reader.ReadWord() != request.Header().ID()) return false;
    if ((reader.ReadWord() & cFlagResponse) == 0) return false;
    const TqmDnsRecordList& questions = request.Queries();
    if (reader.ReadWord() != questions.Count()) return false;
    reader.SetPosition(cHeaderSize);
    for (int i = 0; i < questions.Count(); ++i) {
      const TqmDnsRecord& question = questions.Items(i);
      std::string_view name = question.Name();
      if (!name.empty() && name.back() == '.') name.remove_suffix(1);
      if (!SameText(reader.ReadName(), name)) return false;
      if (reader.ReadWord() != question.RecordType()) return false;
      if (reader.ReadWord() != ClassCode(question.RecordClass())) return false;
    }
  } catch (const EqmDnsError&) {
    return false;
  }
  return true;
}

bool IsTruncatedReply(std::string_view datagram) {
  return datagram.size() >= 4 && (static_cast<uint8_t>(datagram[2]) & (cFlagTruncated >> 8));
}

}  // namespace qm
