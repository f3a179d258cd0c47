#pragma once

// One DNS message (RFC 1035): header, four owned record lists, and the wire
// codec. Names are read with compression and written without it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/qmSocketApi.h"
#include "text/qmByteReader.h"
#include "text/qmStream.h"
#include "text/qmUtils.h"

namespace qm {

// Reply codes of the header, and the library's own code for a datagram that
// does not decode.
enum TqmDnsErrorCode : int {
  decSizeError = -1,
  decFormatError = 1,
  decServerFailure = 2,
  decNameError = 3,
  decNotImplemented = 4,
  decRefused = 5,
};

class EqmDnsError : public EqmSocketError {
 public:
  // The message is the reply code's text ("No such name" for 3).
  explicit EqmDnsError(int replyCode);
  EqmDnsError(const std::string& message, int errorCode) : EqmSocketError(message, errorCode) {}
};

std::string DnsReplyCodeText(int replyCode);
[[noreturn]] void RaiseDnsSizeError();

enum class TqmDnsOpCode { ocQuery, ocIQuery, ocStatus };
enum class TqmDnsRecordClass { rcInternet, rcChaos, rcHesiod };

enum TqmDnsRecordType : int {
  drtA = 1,
  drtNS = 2,
  drtCNAME = 5,
  drtSOA = 6,
  drtPTR = 12,
  drtMX = 15,
  drtTXT = 16,
  drtAAAA = 28,
};

// Reads a received message. Every read is bounded: a field cut short raises
// EqmRangeError, which TqmDnsMessage::Parse reports as the size error. A
// record's data is read from a sub-reader of exactly RDLENGTH octets that
// still sees the whole message, for the compression pointers of its names.
class TqmDnsReader : public TqmByteReader {
 public:
  explicit TqmDnsReader(std::span<const uint8_t> message)
      : TqmByteReader(message), message_(message) {}

  // A domain name (RFC 1035 4.1.4), dotted, without a trailing dot; "" for
  // the root. Reserved label types (0x40, 0x80), names over 255 octets, a
  // "." inside a label (the dotted text would name another name) and
  // pointers that loop are the size error.
  std::string ReadName();
  // A reader over the next count octets (one record's RDATA).
  TqmDnsReader ReadRecordData(size_t count);

 private:
  TqmDnsReader(std::span<const uint8_t> field, std::span<const uint8_t> message)
      : TqmByteReader(field), message_(message) {}

  std::span<const uint8_t> message_;
};

// Builds a message into a buffer of a fixed size; a message that does not
// fit raises EqmRangeError (the size error from TqmDnsMessage::Build) rather
// than being cut.
class TqmDnsWriter : public TqmByteWriter {
 public:
  explicit TqmDnsWriter(size_t capacity) : TqmByteWriter(capacity) {}

  // Uncompressed labels; a trailing dot adds nothing. Empty inner labels,
  // labels over 63 octets and names over 255 octets are refused: they cannot
  // be written without changing the name.
  void WriteName(std::string_view name);
};

class TqmDnsMessageHeader {
 public:
  TqmDnsMessageHeader() { Clear(); }

  // A fresh random ID, every flag false, ocQuery, and zero code and counts.
  void Clear();
  void Assign(const TqmDnsMessageHeader& source) { *this = source; }

  bool IsRecursionAvailable() const { return isRecursionAvailable_; }
  void SetIsRecursionAvailable(bool value) { isRecursionAvailable_ = value; }
  bool IsAuthoritativeAnswer() const { return isAuthoritativeAnswer_; }
  void SetIsAuthoritativeAnswer(bool value) { isAuthoritativeAnswer_ = value; }
  bool IsQuery() const { return isQuery_; }
  void SetIsQuery(bool value) { isQuery_ = value; }
  bool IsRecursionDesired() const { return isRecursionDesired_; }
  void SetIsRecursionDesired(bool value) { isRecursionDesired_ = value; }
  bool IsTruncated() const { return isTruncated_; }
  void SetIsTruncated(bool value) { isTruncated_ = value; }
  int ResponseCode() const { return responseCode_; }
  void SetResponseCode(int value) { responseCode_ = value; }
  TqmDnsOpCode OpCode() const { return opCode_; }
  void SetOpCode(TqmDnsOpCode value) { opCode_ = value; }
  uint16_t ID() const { return id_; }
  void SetID(uint16_t value) { id_ = value; }
  int AnswerCount() const { return answerCount_; }
  void SetAnswerCount(int value) { answerCount_ = value; }
  int QueryCount() const { return queryCount_; }
  void SetQueryCount(int value) { queryCount_ = value; }
  int NameServerCount() const { return nameServerCount_; }
  void SetNameServerCount(int value) { nameServerCount_ = value; }
  int AdditionalCount() const { return additionalCount_; }
  void SetAdditionalCount(int value) { additionalCount_ = value; }

 private:
  bool isRecursionAvailable_ = false;
  bool isAuthoritativeAnswer_ = false;
  bool isQuery_ = false;
  bool isRecursionDesired_ = false;
  bool isTruncated_ = false;
  int responseCode_ = 0;
  TqmDnsOpCode opCode_ = TqmDnsOpCode::ocQuery;
  uint16_t id_ = 0;
  int answerCount_ = 0;
  int queryCount_ = 0;
  int nameServerCount_ = 0;
  int additionalCount_ = 0;
};

// A resource record or a question. This base class also stands for record
// types without a class of their own; their RDATA is skipped.
class TqmDnsRecord {
 public:
  TqmDnsRecord() = default;
  explicit TqmDnsRecord(int recordType) : recordType_(recordType) {}
  virtual ~TqmDnsRecord() = default;
  TqmDnsRecord(const TqmDnsRecord&) = delete;
  TqmDnsRecord& operator=(const TqmDnsRecord&) = delete;

  // Appends the RDATA. Empty or malformed fields raise EqmDnsError code 2.
  virtual void BuildRecordData(TqmDnsWriter& writer) const;
  // Reads the RDATA from a reader bounded by RDLENGTH; octets left unread
  // make the record malformed. The base class skips the data of types it
  // does not know.
  virtual void ParseRecordData(TqmDnsReader& reader);
  // Base fields always; the fields of the own class when source is one too.
  virtual void Assign(const TqmDnsRecord& source);
  // An empty record of the same class, for deep copies.
  virtual std::unique_ptr<TqmDnsRecord> NewInstance() const;

  TqmDnsRecordClass RecordClass() const { return recordClass_; }
  void SetRecordClass(TqmDnsRecordClass value) { recordClass_ = value; }
  int RecordType() const { return recordType_; }
  void SetRecordType(int value) { recordType_ = value; }
  const std::string& Name() const { return name_; }
  void SetName(std::string_view value) { name_ = value; }
  int32_t TTL() const { return ttl_; }
  void SetTTL(int32_t value) { ttl_ = value; }
  uint16_t DataLength() const { return dataLength_; }
  void SetDataLength(uint16_t value) { dataLength_ = value; }

 private:
  TqmDnsRecordClass recordClass_ = TqmDnsRecordClass::rcInternet;
  int recordType_ = 0;
  std::string name_;
  int32_t ttl_ = 0;
  uint16_t dataLength_ = 0;
};

class TqmDnsARecord : public TqmDnsRecord {
 public:
  TqmDnsARecord() : TqmDnsRecord(drtA) {}
  void BuildRecordData(TqmDnsWriter& writer) const override;
  void ParseRecordData(TqmDnsReader& reader) override;
  void Assign(const TqmDnsRecord& source) override;
  std::unique_ptr<TqmDnsRecord> NewInstance() const override;

  // Dotted quad.
  const std::string& IPAddress() const { return ipAddress_; }
  void SetIPAddress(std::string_view value) { ipAddress_ = value; }

 private:
  std::string ipAddress_;
};

// NS, CNAME and PTR carry one domain name each.
class TqmDnsNameRecord : public TqmDnsRecord {
 public:
  using TqmDnsRecord::TqmDnsRecord;
  void BuildRecordData(TqmDnsWriter& writer) const override;
  void ParseRecordData(TqmDnsReader& reader) override;
  void Assign(const TqmDnsRecord& source) override;

 protected:
  std::string target_;
};

class TqmDnsNSRecord : public TqmDnsNameRecord {
 public:
  TqmDnsNSRecord() : TqmDnsNameRecord(drtNS) {}
  std::unique_ptr<TqmDnsRecord> NewInstance() const override;
  const std::string& NameServer() const { return target_; }
  void SetNameServer(std::string_view value) { target_ = value; }
};

class TqmDnsCNAMERecord : public TqmDnsNameRecord {
 public:
  TqmDnsCNAMERecord() : TqmDnsNameRecord(drtCNAME) {}
  std::unique_ptr<TqmDnsRecord> NewInstance() const override;
  const std::string& PrimaryName() const { return target_; }
  void SetPrimaryName(std::string_view value) { target_ = value; }
};

class TqmDnsPTRRecord : public TqmDnsNameRecord {
 public:
  TqmDnsPTRRecord() : TqmDnsNameRecord(drtPTR) {}
  std::unique_ptr<TqmDnsRecord> NewInstance() const override;
  const std::string& DomainName() const { return target_; }
  void SetDomainName(std::string_view value) { target_ = value; }
};

class TqmDnsSOARecord : public TqmDnsRecord {
 public:
  TqmDnsSOARecord() : TqmDnsRecord(drtSOA) {}
  void BuildRecordData(TqmDnsWriter& writer) const override;
  void ParseRecordData(TqmDnsReader& reader) override;
  void Assign(const TqmDnsRecord& source) override;
  std::unique_ptr<TqmDnsRecord> NewInstance() const override;

  const std::string& PrimaryNameServer() const { return primaryNameServer_; }
  void SetPrimaryNameServer(std::string_view value) { primaryNameServer_ = value; }
  const std::string& ResponsibleMailbox() const { return responsibleMailbox_; }
  void SetResponsibleMailbox(std::string_view value) { responsibleMailbox_ = value; }
  uint32_t SerialNumber() const { return serialNumber_; }
  void SetSerialNumber(uint32_t value) { serialNumber_ = value; }
  uint32_t RefreshInterval() const { return refreshInterval_; }
  void SetRefreshInterval(uint32_t value) { refreshInterval_ = value; }
  uint32_t RetryInterval() const { return retryInterval_; }
  void SetRetryInterval(uint32_t value) { retryInterval_ = value; }
  uint32_t ExpirationLimit() const { return expirationLimit_; }
  void SetExpirationLimit(uint32_t value) { expirationLimit_ = value; }
  uint32_t MinimumTTL() const { return minimumTTL_; }
  void SetMinimumTTL(uint32_t value) { minimumTTL_ = value; }

 private:
  std::string primaryNameServer_;
  std::string responsibleMailbox_;
  uint32_t serialNumber_ = 0;
  uint32_t refreshInterval_ = 0;
  uint32_t retryInterval_ = 0;
  uint32_t expirationLimit_ = 0;
  uint32_t minimumTTL_ = 0;
};

class TqmDnsMXRecord : public TqmDnsRecord {
 public:
  TqmDnsMXRecord() : TqmDnsRecord(drtMX) {}
  void BuildRecordData(TqmDnsWriter& writer) const override;
  void ParseRecordData(TqmDnsReader& reader) override;
  void Assign(const TqmDnsRecord& source) override;
  std::unique_ptr<TqmDnsRecord> NewInstance() const override;

  uint16_t Preference() const { return preference_; }
  void SetPreference(uint16_t value) { preference_ = value; }
  const std::string& MailServer() const { return mailServer_; }
  void SetMailServer(std::string_view value) { mailServer_ = value; }

 private:
  uint16_t preference_ = 0;
  std::string mailServer_;
};

// The text is all character-strings of the record joined (a DKIM key of
// 2048 bits needs several); a text over 255 octets is written as several.
class TqmDnsTXTRecord : public TqmDnsRecord {
 public:
  TqmDnsTXTRecord() : TqmDnsRecord(drtTXT) {}
  void BuildRecordData(TqmDnsWriter& writer) const override;
  void ParseRecordData(TqmDnsReader& reader) override;
  void Assign(const TqmDnsRecord& source) override;
  std::unique_ptr<TqmDnsRecord> NewInstance() const override;

  const std::string& Text() const { return text_; }
  void SetText(std::string_view value) { text_ = value; }

 private:
  std::string text_;
};

class TqmDnsAAAARecord : public TqmDnsRecord {
 public:
  TqmDnsAAAARecord() : TqmDnsRecord(drtAAAA) {}
  void BuildRecordData(TqmDnsWriter& writer) const override;
  void ParseRecordData(TqmDnsReader& reader) override;
  void Assign(const TqmDnsRecord& source) override;
  std::unique_ptr<TqmDnsRecord> NewInstance() const override;

  // Canonical IPv6 text.
  const std::string& IPv6Address() const { return ipv6Address_; }
  void SetIPv6Address(std::string_view value) { ipv6Address_ = value; }

 private:
  std::string ipv6Address_;
};

// Owns its records.
class TqmDnsRecordList {
 public:
  TqmDnsRecord& Add(std::unique_ptr<TqmDnsRecord> record);
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  TqmDnsRecord& Items(int index) const { return *items_.at(static_cast<size_t>(index)); }
  // The first record of recordType whose name equals name ignoring case.
  TqmDnsRecord* FindItem(std::string_view name, int recordType) const;
  // Deep copy: each record copied into a new record of its own class.
  void Assign(const TqmDnsRecordList& source);

 private:
  std::vector<std::unique_ptr<TqmDnsRecord>> items_;
};

class TqmDnsMessage {
 public:
  TqmDnsMessage() = default;
  virtual ~TqmDnsMessage() = default;
  TqmDnsMessage(const TqmDnsMessage&) = delete;
  TqmDnsMessage& operator=(const TqmDnsMessage&) = delete;

  TqmDnsMessageHeader& Header() { return header_; }
  const TqmDnsMessageHeader& Header() const { return header_; }
  TqmDnsRecordList& Queries() { return queries_; }
  const TqmDnsRecordList& Queries() const { return queries_; }
  TqmDnsRecordList& Answers() { return answers_; }
  const TqmDnsRecordList& Answers() const { return answers_; }
  TqmDnsRecordList& NameServers() { return nameServers_; }
  const TqmDnsRecordList& NameServers() const { return nameServers_; }
  TqmDnsRecordList& AdditionalRecords() { return additionalRecords_; }
  const TqmDnsRecordList& AdditionalRecords() const { return additionalRecords_; }

  void Clear();
  void Assign(const TqmDnsMessage& source);

  // Encodes into a buffer of bufferSize octets (0: 512) and appends the
  // octets written at the stream's position. The counts come from the lists.
  void Build(TqmStream& stream, int bufferSize = 0);
  // Clears, then decodes from the stream's position to its end. Raises the
  // size error for a malformed datagram, and after a complete decoding
  // EqmDnsError for a non-zero reply code.
  void Parse(TqmStream& stream);

  // A new record of the class for a TYPE code; plain TqmDnsRecord for others.
  virtual std::unique_ptr<TqmDnsRecord> CreateRecord(int recordType);

 private:
  void ParseRecords(TqmDnsReader& reader, int count, TqmDnsRecordList& list, bool isQuestion);

  TqmDnsMessageHeader header_;
  TqmDnsRecordList queries_;
  TqmDnsRecordList answers_;
  TqmDnsRecordList nameServers_;
  TqmDnsRecordList additionalRecords_;
};

// A reply to request: a response with the request's ID and the same
// questions (names compared ignoring case). A datagram that cannot be read
// that far is no reply.
bool IsReplyTo(const TqmDnsMessage& request, std::string_view datagram);
// The TC flag of a datagram's header.
bool IsTruncatedReply(std::string_view datagram);

// The records of recordType that answer a question for name: those owned by
// name or, where CNAME records alias name, by the end of that chain (RFC 1034
// 3.6.2), names compared ignoring case. A record of any other owner answers
// nothing, whatever section it came in: a server that adds a record for
// another name must not have it taken for the one asked.
std::vector<const TqmDnsRecord*> AnswersFor(const TqmDnsRecordList& answers, std::string_view name,
                                            int recordType);

}  // namespace qm
