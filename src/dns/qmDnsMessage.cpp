/*
 * Encodes and decodes DNS messages in the RFC 1035 wire format, and checks raw datagrams against a
 * request without decoding them in full. TqmDnsMessage::Build fills the header counts from its
 * four record lists, then writes the header and each record through a fixed-size TqmDnsWriter.
 * Parse reads the header first, because its four counts decide how many records ParseRecords reads
 * from each section, in wire order. CreateRecord picks the record class for each TYPE code, and
 * each record reads its own RDATA. Running out of space or data surfaces as EqmRangeError, which
 * Build and Parse both turn into the DNS size error.
 */
#include "dns/qmDnsMessage.h"

#include <sys/random.h>

#include <cerrno>

namespace qm {

namespace {

// Bit masks over the second header word as drawn above WriteHeader; cRCodeMask keeps the low four
// bits.
constexpr uint16_t cFlagResponse = 0x8000;
constexpr uint16_t cFlagIQuery = 0x0800;
constexpr uint16_t cFlagStatus = 0x1000;
constexpr uint16_t cFlagAuthoritative = 0x0400;
constexpr uint16_t cFlagTruncated = 0x0200;
constexpr uint16_t cFlagRecursionDesired = 0x0100;
constexpr uint16_t cFlagRecursionAvailable = 0x0080;
constexpr uint16_t cRCodeMask = 0x000F;

// The request ID is what ties a reply to its request, so it comes from the
// system's random source: a predictable ID lets anyone forge replies.
uint16_t RandomID() {
  uint16_t id = 0;
  // The loop runs until getrandom delivers both octets; an interrupted call is retried, and any
  // other failure raises a socket error carrying errno.
  while (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
    if (errno != EINTR) RaiseSystemSocketError(errno);
  }
  return id;
}

// rcInternet and any value not listed both give class 1.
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

// Any code other than 3 or 4 reads as rcInternet, so a class such as 255 comes back as 1 when the
// record is written again.
TqmDnsRecordClass RecordClassOf(uint16_t code) {
  if (code == 3) return TqmDnsRecordClass::rcChaos;
  if (code == 4) return TqmDnsRecordClass::rcHesiod;
  return TqmDnsRecordClass::rcInternet;
}

// RFC 1035 4.1.2 (question) and 4.1.3 (resource record); a question ends
// after QCLASS.
//
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//     /                      NAME                     /
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//     |                      TYPE                     |
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//     |                     CLASS                     |
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//     |                      TTL                      |
//     |                                               |
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//     |                   RDLENGTH                    |
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--|
//     /                     RDATA                     /
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
void WriteRecord(TqmDnsWriter& writer, TqmDnsRecord& record, bool isQuestion) {
  // TYPE goes out as the record's int truncated to 16 bits.
  writer.WriteName(record.Name());
  writer.WriteU16BE(static_cast<uint16_t>(record.RecordType()));
  writer.WriteU16BE(ClassCode(record.RecordClass()));
  // A question stops after QCLASS, as the drawing above notes.
  if (isQuestion) return;
  writer.WriteU32BE(static_cast<uint32_t>(record.TTL()));
  // StartLength reserves the 2-octet RDLENGTH, and FinishLength fills it once the record has
  // written its data.
  const auto rdLength = writer.StartLength(2);
  record.BuildRecordData(writer);
  writer.FinishLength(rdLength);
  // The stored length is the octets after the length field. Example: a length field at 40 followed
  // by a 4-octet A address leaves Position at 46, and 46 - 40 - 2 = 4.
  record.SetDataLength(static_cast<uint16_t>(writer.Position() - rdLength.position - 2));
}

// RFC 1035 4.1.1, the header:
//
//                                     1  1  1  1  1  1
//       0  1  2  3  4  5  6  7  8  9  0  1  2  3  4  5
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//     |                      ID                       |
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//     |QR|   Opcode  |AA|TC|RD|RA|   Z    |   RCODE   |
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//     |                    QDCOUNT                    |
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//     |                    ANCOUNT                    |
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//     |                    NSCOUNT                    |
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//     |                    ARCOUNT                    |
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//
// Of the opcode only the bits 0x1800 are read: IQUERY (1) and STATUS (2).
void WriteHeader(TqmDnsWriter& writer, const TqmDnsMessageHeader& header) {
  // A plain query writes opcode 0, so no opcode bit is set for ocQuery.
  uint16_t flags = header.IsQuery() ? 0 : cFlagResponse;
  if (header.OpCode() == TqmDnsOpCode::ocIQuery) flags |= cFlagIQuery;
  if (header.OpCode() == TqmDnsOpCode::ocStatus) flags |= cFlagStatus;
  if (header.IsAuthoritativeAnswer()) flags |= cFlagAuthoritative;
  if (header.IsTruncated()) flags |= cFlagTruncated;
  if (header.IsRecursionDesired()) flags |= cFlagRecursionDesired;
  if (header.IsRecursionAvailable()) flags |= cFlagRecursionAvailable;
  // Only four bits of the response code fit, so 0x13 would be written as 3.
  flags |= static_cast<uint16_t>(header.ResponseCode() & cRCodeMask);
  writer.WriteU16BE(header.ID());
  writer.WriteU16BE(flags);
  writer.WriteU16BE(static_cast<uint16_t>(header.QueryCount()));
  writer.WriteU16BE(static_cast<uint16_t>(header.AnswerCount()));
  writer.WriteU16BE(static_cast<uint16_t>(header.NameServerCount()));
  writer.WriteU16BE(static_cast<uint16_t>(header.AdditionalCount()));
}

void ReadHeader(TqmDnsReader& reader, TqmDnsMessageHeader& header) {
  header.SetID(reader.ReadU16BE());
  const uint16_t flags = reader.ReadU16BE();
  header.SetIsQuery((flags & cFlagResponse) == 0);
  // An opcode with both bits set, or with neither, reads as ocQuery.
  switch (flags & (cFlagIQuery | cFlagStatus)) {
    case cFlagIQuery:
      header.SetOpCode(TqmDnsOpCode::ocIQuery);
      break;
    case cFlagStatus:
      header.SetOpCode(TqmDnsOpCode::ocStatus);
      break;
    default:
      header.SetOpCode(TqmDnsOpCode::ocQuery);
  }
  header.SetIsAuthoritativeAnswer(flags & cFlagAuthoritative);
  header.SetIsTruncated(flags & cFlagTruncated);
  header.SetIsRecursionDesired(flags & cFlagRecursionDesired);
  header.SetIsRecursionAvailable(flags & cFlagRecursionAvailable);
  header.SetResponseCode(flags & cRCodeMask);
  header.SetQueryCount(reader.ReadU16BE());
  header.SetAnswerCount(reader.ReadU16BE());
  header.SetNameServerCount(reader.ReadU16BE());
  header.SetAdditionalCount(reader.ReadU16BE());
}

// Views the string's characters as octets without copying them, so the string must outlive the
// reader; Parse keeps its string alive for this reason.
TqmDnsReader ReaderOver(std::string_view data) {
  return TqmDnsReader({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
}

}  // namespace

// ---- Header ---------------------------------------------------------------

void TqmDnsMessageHeader::Clear() {
  isRecursionAvailable_ = isAuthoritativeAnswer_ = isQuery_ = false;
  isRecursionDesired_ = isTruncated_ = false;
  responseCode_ = 0;
  opCode_ = TqmDnsOpCode::ocQuery;
  answerCount_ = queryCount_ = nameServerCount_ = additionalCount_ = 0;
  // Each Clear draws a new ID, so clearing a message before reuse also gives it a fresh request
  // ID.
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
  // Without this check, the Clear below would empty the very lists that are about to be copied.
  if (&source == this) return;
  Clear();
  // The random ID drawn by Clear is overwritten here by the source's ID.
  header_.Assign(source.header_);
  queries_.Assign(source.queries_);
  answers_.Assign(source.answers_);
  nameServers_.Assign(source.nameServers_);
  additionalRecords_.Assign(source.additionalRecords_);
}

// Types with no class of their own get a base record that keeps the type code and skips the RDATA.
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
  // The counts always come from the lists, so values set on the header by hand are overwritten.
  header_.SetQueryCount(queries_.Count());
  header_.SetAnswerCount(answers_.Count());
  header_.SetNameServerCount(nameServers_.Count());
  header_.SetAdditionalCount(additionalRecords_.Count());

  // A zero or negative size means the classic 512-octet UDP limit.
  TqmDnsWriter writer(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 512);
  try {
    WriteHeader(writer, header_);
    for (int i = 0; i < queries_.Count(); ++i) WriteRecord(writer, queries_.Items(i), true);
    // Answer, authority and additional records are written in the section order that the header
    // counts describe.
    for (const TqmDnsRecordList* list : {&answers_, &nameServers_, &additionalRecords_}) {
      for (int i = 0; i < list->Count(); ++i) WriteRecord(writer, list->Items(i), false);
    }
  } catch (const EqmRangeError&) {
    // Nothing reaches the stream when the message overflows, because the bytes are written only
    // after encoding succeeds.
    RaiseDnsSizeError();
  }
  // Only the octets actually written are copied out, not the whole capacity.
  const TqmByteArray& bytes = writer.Bytes();
  stream.Write(bytes.data(), bytes.size());
}

void TqmDnsMessage::Parse(TqmStream& stream) {
  Clear();
  const std::string data = stream.ReadRest();
  // An empty stream leaves a cleared message, with a random ID, and raises nothing.
  if (data.empty()) return;
  TqmDnsReader reader = ReaderOver(data);
  try {
    ReadHeader(reader, header_);
    ParseRecords(reader, header_.QueryCount(), queries_, true);
    ParseRecords(reader, header_.AnswerCount(), answers_, false);
    ParseRecords(reader, header_.NameServerCount(), nameServers_, false);
    ParseRecords(reader, header_.AdditionalCount(), additionalRecords_, false);
  } catch (const EqmRangeError&) {
    RaiseDnsSizeError();
  }
  // The reply code is checked only after every section has been read, so the records of an error
  // reply stay available to the caller.
  if (header_.ResponseCode() != 0) throw EqmDnsError(header_.ResponseCode());
}

// Each record is added before it is read, so that the records read before a
// fault stay in the message. Its data is read from a reader of exactly
// RDLENGTH octets: a fixed-size record of another length, or data left
// over, is malformed.
void TqmDnsMessage::ParseRecords(TqmDnsReader& reader, int count, TqmDnsRecordList& list,
                                 bool isQuestion) {
  for (int i = 0; i < count; ++i) {
    // The name and fixed fields are read before Add, so a cut-off name leaves no half-built record
    // behind.
    std::string name = reader.ReadName();
    const uint16_t type = reader.ReadU16BE();
    const uint16_t classCode = reader.ReadU16BE();
    TqmDnsRecord& record = list.Add(CreateRecord(type));
    record.SetName(name);
    record.SetRecordType(type);
    record.SetRecordClass(RecordClassOf(classCode));
    if (isQuestion) continue;
    record.SetTTL(static_cast<int32_t>(reader.ReadU32BE()));
    record.SetDataLength(reader.ReadU16BE());
    // The sub-reader spans exactly RDLENGTH octets and moves the outer reader past them, so a
    // record that misreads its data cannot shift the next record.
    TqmDnsReader data = reader.ReadRecordData(record.DataLength());
    record.ParseRecordData(data);
    if (!data.AtEnd()) RaiseDnsSizeError();
  }
}

// ---- Matching replies to requests ------------------------------------------

bool IsReplyTo(const TqmDnsMessage& request, std::string_view datagram) {
  // Reads only the header and the question section, which is enough to match a reply without
  // decoding any records.
  TqmDnsReader reader = ReaderOver(datagram);
  try {
    // The header as drawn above ReadHeader.
    const uint16_t id = reader.ReadU16BE();
    const uint16_t flags = reader.ReadU16BE();
    const uint16_t questionCount = reader.ReadU16BE();
    reader.Skip(6);  // ANCOUNT, NSCOUNT, ARCOUNT
    // A datagram whose QR bit is clear is a query, not a reply, even when its ID matches.
    if (id != request.Header().ID() || (flags & cFlagResponse) == 0) return false;
    const TqmDnsRecordList& questions = request.Queries();
    if (questionCount != questions.Count()) return false;
    for (int i = 0; i < questions.Count(); ++i) {
      const TqmDnsRecord& question = questions.Items(i);
      std::string_view name = question.Name();
      // ReadName returns names without a trailing dot, so one dot is stripped from the asked name
      // before comparing.
      if (!name.empty() && name.back() == '.') name.remove_suffix(1);
      if (!SameText(reader.ReadName(), name)) return false;
      if (reader.ReadU16BE() != question.RecordType()) return false;
      if (reader.ReadU16BE() != ClassCode(question.RecordClass())) return false;
    }
  } catch (const EqmDnsError&) {
    // ReadName reports malformed names through the DNS size error, so both exception types simply
    // mean the datagram is no reply.
    return false;
  } catch (const EqmRangeError&) {
    return false;
  }
  return true;
}

bool IsTruncatedReply(std::string_view datagram) {
  TqmDnsReader reader = ReaderOver(datagram);
  // A datagram shorter than the ID and flags words counts as not truncated.
  if (!reader.Has(4)) return false;
  reader.Skip(2);  // ID
  return (reader.ReadU16BE() & cFlagTruncated) != 0;
}

}  // namespace qm
