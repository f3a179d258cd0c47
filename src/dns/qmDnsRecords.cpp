// Resource records: each type's data on the wire, and the record list.

#include "dns/qmDnsMessage.h"

#include <netinet/in.h>

#include <algorithm>
#include <charconv>

#include "net/qmIpAddress.h"

namespace qm {

namespace {

constexpr size_t cMaxCharacterString = 255;

// Every field that cannot be put on or read from the wire ends the same way, as an EqmDnsError
// carrying decServerFailure.
[[noreturn]] void RaiseBadField() { throw EqmDnsError(decServerFailure); }

}  // namespace

// ---- Records --------------------------------------------------------------

void TqmDnsRecord::BuildRecordData(TqmDnsWriter&) const {}

// Types with no layout of their own skip the rest of their data, leaving the reader at its end;
// the base BuildRecordData above writes nothing.
void TqmDnsRecord::ParseRecordData(TqmDnsReader& reader) { reader.Skip(reader.Remaining()); }

// Copies only the fields common to every record; each subclass calls this first, then copies its
// own data when the source has its type.
void TqmDnsRecord::Assign(const TqmDnsRecord& source) {
  recordClass_ = source.recordClass_;
  recordType_ = source.recordType_;
  name_ = source.name_;
  ttl_ = source.ttl_;
  dataLength_ = source.dataLength_;
}

// Gives an empty record of the caller's own dynamic type, which the list's Assign fills through
// Assign to make a deep copy.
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
    writer.WriteU8(static_cast<uint8_t>(value & 0xFF));
  }
}

void TqmDnsARecord::ParseRecordData(TqmDnsReader& reader) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(reader.ReadU8());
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

// NS, CNAME and PTR share this layout: the data is one domain name, which must not be empty.
void TqmDnsNameRecord::BuildRecordData(TqmDnsWriter& writer) const {
  if (target_.empty()) RaiseBadField();
  writer.WriteName(target_);
}

void TqmDnsNameRecord::ParseRecordData(TqmDnsReader& reader) { target_ = reader.ReadName(); }

void TqmDnsNameRecord::Assign(const TqmDnsRecord& source) {
  TqmDnsRecord::Assign(source);
  auto* same = dynamic_cast<const TqmDnsNameRecord*>(&source);
  // The target is copied only when the source is a name record and its RecordType equals this
  // record's after the base fields were copied.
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

// Two names followed by five 32-bit big-endian values, in the order ParseRecordData reads them
// back.
void TqmDnsSOARecord::BuildRecordData(TqmDnsWriter& writer) const {
  writer.WriteName(primaryNameServer_);
  writer.WriteName(responsibleMailbox_);
  writer.WriteU32BE(serialNumber_);
  writer.WriteU32BE(refreshInterval_);
  writer.WriteU32BE(retryInterval_);
  writer.WriteU32BE(expirationLimit_);
  writer.WriteU32BE(minimumTTL_);
}

void TqmDnsSOARecord::ParseRecordData(TqmDnsReader& reader) {
  primaryNameServer_ = reader.ReadName();
  responsibleMailbox_ = reader.ReadName();
  serialNumber_ = reader.ReadU32BE();
  refreshInterval_ = reader.ReadU32BE();
  retryInterval_ = reader.ReadU32BE();
  expirationLimit_ = reader.ReadU32BE();
  minimumTTL_ = reader.ReadU32BE();
}

void TqmDnsSOARecord::Assign(const TqmDnsRecord& source) {
  TqmDnsRecord::Assign(source);
  auto* same = dynamic_cast<const TqmDnsSOARecord*>(&source);
  // A source of another type leaves the SOA fields as they were; only the common fields are
  // copied.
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
  writer.WriteU16BE(preference_);
  writer.WriteName(mailServer_);
}

void TqmDnsMXRecord::ParseRecordData(TqmDnsReader& reader) {
  preference_ = reader.ReadU16BE();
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

// A character-string holds at most 255 octets, so the text goes out in pieces of that size, each
// with a one-octet length: 600 octets become 255, 255 and 90. Empty text raises.
void TqmDnsTXTRecord::BuildRecordData(TqmDnsWriter& writer) const {
  if (text_.empty()) RaiseBadField();
  for (size_t start = 0; start < text_.size(); start += cMaxCharacterString) {
    const std::string_view piece = std::string_view(text_).substr(start, cMaxCharacterString);
    writer.WritePrefixed(piece, 1);
  }
}

// RFC 1035 3.3.14: TXT-DATA is one or more <character-string>s, each a
// length octet and that many octets. RFC 6376 3.6.2.2: the strings of one
// record are one text.
void TqmDnsTXTRecord::ParseRecordData(TqmDnsReader& reader) {
  // Each string is read within its own length-bounded reader and appended without a separator, so
  // the 255/255/90 split reads back as one text; the loop runs until the record's data is used up.
  std::string text;
  while (!reader.AtEnd()) {
    TqmByteReader characterString = reader.ReadPrefixed(1);
    text += characterString.ReadString(characterString.Remaining());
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

// The address must parse as IPv6; its 16 octets are taken from the sin6_addr of the parsed socket
// address.
void TqmDnsAAAARecord::BuildRecordData(TqmDnsWriter& writer) const {
  TqmIPAddress6 address;
  if (!address.Parse(ipv6Address_) || !address.IsIPv6()) RaiseBadField();
  const auto* socketAddress = reinterpret_cast<const sockaddr_in6*>(address.Address());
  writer.WriteBytes(socketAddress->sin6_addr.s6_addr);
}

void TqmDnsAAAARecord::ParseRecordData(TqmDnsReader& reader) {
  uint8_t octets[16];
  std::ranges::copy(reader.ReadBytes(sizeof octets), octets);
  ipv6Address_ = FormatIPv6(octets);
  // When the formatted text parses, it is replaced by the parser's own rendering, so addresses
  // read from the wire print in one form.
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

// The first record of that type whose name matches by SameText, or nullptr.
TqmDnsRecord* TqmDnsRecordList::FindItem(std::string_view name, int recordType) const {
  for (const auto& item : items_) {
    if (item->RecordType() == recordType && SameText(item->Name(), name)) return item.get();
  }
  return nullptr;
}

void TqmDnsRecordList::Assign(const TqmDnsRecordList& source) {
  // Without this check, Clear would destroy the very records about to be copied.
  if (&source == this) return;
  Clear();
  for (const auto& item : source.items_) {
    auto copy = item->NewInstance();
    copy->Assign(*item);
    Add(std::move(copy));
  }
}

std::vector<const TqmDnsRecord*> AnswersFor(const TqmDnsRecordList& answers, std::string_view name,
                                            int recordType) {
  // A trailing dot is dropped, so a fully qualified "host.example." matches owner names stored
  // without it.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string owner(name);
  // Each step of a chain uses up one record, so a loop ends within Count().
  for (int step = 0; step < answers.Count() && recordType != drtCNAME; ++step) {
    auto* alias = dynamic_cast<const TqmDnsCNAMERecord*>(answers.FindItem(owner, drtCNAME));
    if (!alias) break;
    owner = alias->PrimaryName();
  }
  std::vector<const TqmDnsRecord*> found;
  for (int i = 0; i < answers.Count(); ++i) {
    const TqmDnsRecord& record = answers.Items(i);
    if (record.RecordType() == recordType && SameText(record.Name(), owner)) {
      found.push_back(&record);
    }
  }
  return found;
}

}  // namespace qm
