#include "dns/qmDnsMessage.h"

#include <sys/random.h>

#include <cerrno>

namespace qm {

namespace {

constexpr size_t cHeaderSize = 12;

constexpr uint16_t cFlagResponse = 0x8000;
constexpr uint16_t cFlagIQuery = 0x0800;
constexpr uint16_t cFlagStatus = 0x1000;
constexpr uint16_t cFlagAuthoritative = 0x0400;
constexpr uint16_t cFlagTruncated = 0x0200;
constexpr uint16_t cFlagRecursionDesired = 0x0100;
constexpr uint16_t cFlagRecursionAvailable = 0x0080;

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

// ---- Header ---------------------------------------------------------------

void TqmDnsMessageHeader::Clear() {
  isRecursionAvailable_ = isAuthoritativeAnswer_ = isQuery_ = false;
  isRecursionDesired_ = isTruncated_ = false;
  responseCode_ = 0;
  opCode_ = TqmDnsOpCode::ocQuery;
  answerCount_ = queryCount_ = nameServerCount_ = additionalCount_ = 0;
  id_ = RandomID();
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
