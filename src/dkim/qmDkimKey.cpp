/*
 * Reads and writes the text of DKIM key records. Parse pulls each tag out through the tag-list
 * reader and turns the s= and t= word lists into sets. Build writes the fields back through the
 * same list type. Clear restores the state of a new key. The two word tables map set members to
 * their record words in both directions.
 */
#include "dkim/qmDkimKey.h"

#include <array>
#include <utility>

#include "dkim/qmDkimUtils.h"
#include "text/qmStringUtils.h"

namespace qm {

namespace {

constexpr std::array<std::pair<TqmDkimKeyServiceType, std::string_view>, 2> kServiceWords{{
    {TqmDkimKeyServiceType::ddsAll, "*"},
    {TqmDkimKeyServiceType::ddsEmail, "email"},
}};
constexpr std::array<std::pair<TqmDkimKeyFlag, std::string_view>, 2> kFlagWords{{
    {TqmDkimKeyFlag::ddfTestingDomain, "y"},
    {TqmDkimKeyFlag::ddfCheckUserIdentityDomain, "s"},
}};

// Members whose word (letter case counts) stands among the ":" pieces.
template <class Member, size_t N>
std::set<Member> ReadWords(std::string_view text,
                           const std::array<std::pair<Member, std::string_view>, N>& words) {
  std::set<Member> members;
  // Example: s=" email : x " is trimmed to "email : x" and split into "email " and " x"; only the
  // trimmed "email" matches. Unknown words add nothing, and a repeated word is inserted once.
  for (const std::string& piece : SplitText(Trim(text), ":")) {
    for (const auto& [member, word] : words) {
      if (TrimView(piece) == word) members.insert(member);
    }
  }
  return members;
}

template <class Member, size_t N>
std::string WriteWords(const std::set<Member>& members,
                       const std::array<std::pair<Member, std::string_view>, N>& words) {
  std::string result;
  // Words come out in the set's order, which is the enum order, not the order they were read:
  // {ddsEmail, ddsAll} is written "*:email".
  for (Member member : members) {
    for (const auto& [candidate, word] : words) {
      if (candidate != member) continue;
      if (!result.empty()) result += ':';
      result += word;
    }
  }
  return result;
}

}  // namespace

void TqmDkimKey::Parse(std::string_view text) {
  TqmDkimHeaderFieldList list;
  auto tag = [&](std::string_view name) { return list.GetFieldValueItem(text, name); };
  version_ = Trim(tag("v"));
  hashAlgorithms_ = SplitText(Trim(tag("h")), ":");
  keyType_ = Trim(tag("k"));
  notes_ = TqmDkimQuotedPrintableEncoder::Decode(tag("n"));
  publicKey_ = Trim(tag("p"));
  serviceTypes_ = ReadWords(tag("s"), kServiceWords);
  // An absent or blank s= serves every service. A non-blank s= serves email only when at least one
  // of its words was recognized, so "s=other" sets servesEmail_ to false.
  servesEmail_ = TrimView(tag("s")).empty() || !serviceTypes_.empty();
  flags_ = ReadWords(tag("t"), kFlagWords);
  wellFormed_ = !HasDuplicateTags(text) && !HasStrayTagText(text);
}

std::string TqmDkimKey::Build() const {
  TqmStrings lines;
  TqmDkimHeaderFieldList list;
  // The list is parsed over an empty line vector; it serves only as a builder for the one field
  // "key", whose value is returned.
  list.Parse(0, &lines);
  list.AddEmptyField("key");
  list.AddFieldItem("key", "v", version_);
  list.AddFieldItem("key", "h", JoinStrings(hashAlgorithms_, ':'));
  list.AddFieldItem("key", "k", keyType_);
  list.AddFieldItem("key", "n", TqmDkimQuotedPrintableEncoder::Encode(notes_));
  list.AddFieldItem("key", "s", WriteWords(serviceTypes_, kServiceWords));
  list.AddFieldItem("key", "t", WriteWords(flags_, kFlagWords));
  // An empty p= marks a revoked key, so the tag must appear even without a value; the empty case
  // therefore takes its own call.
  if (publicKey_.empty()) {
    list.AddEmptyFieldItem("key", "p");
  } else {
    list.AddFieldItem("key", "p", publicKey_);
  }
  return list.GetFieldValue("key");
}

void TqmDkimKey::Clear() {
  version_.clear();
  hashAlgorithms_.clear();
  keyType_.clear();
  notes_.clear();
  publicKey_.clear();
  serviceTypes_.clear();
  flags_.clear();
  // Back to the defaults of a new key: serving email and well-formed, as for a record with no s=
  // and no repeated tag.
  servesEmail_ = true;
  wellFormed_ = true;
}

}  // namespace qm
