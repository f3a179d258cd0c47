// A server's IMAP replies as the client reads them: framed by the decoder
// in pieces whose sizes come from the first octet, each reply then read by
// the grammar the client applies to it (FETCH, LIST, capabilities, response
// codes, mailbox names). Whatever the pieces, the decoder must give the same
// replies, body octets and error as when the whole input arrives at once.

#include <cstdlib>
#include <string>

#include "fuzzSupport.h"
#include "mailproto/qmImapDecoder.h"
#include "mailproto/qmImapSyntax.h"

using namespace qm;

namespace {

// Small bounds, so that short inputs reach them, but room for a line of
// 200,000 "(" to reach the list depth.
constexpr TqmImapDecoder::TqmLimits kLimits{.MaxLineSize = 256 * 1024,
                                            .MaxLiterals = 8,
                                            .MaxReplySize = 320 * 1024,
                                            .MaxBodySize = 8192,
                                            .MaxListDepth = 1000};

void ReadGrammar(const TqmImapReply& reply) {
  if (const std::optional<TqmImapFetchData> fetch = ParseFetch(reply.Text); fetch && fetch->Body)
    static_cast<void>(fetch->Body->size());
  TqmImapCursor cursor(reply.Text);
  if (cursor.TakeWord("LIST") && cursor.Take(' '))
    if (const std::optional<TqmImapListData> list = ParseList(cursor.Rest()))
      static_cast<void>(DecodeMailboxName(list->Name));
  static_cast<void>(CapabilityList(reply.Text));
  static_cast<void>(CapabilityList(reply.Code));
  static_cast<void>(ResponseCode(reply.StatusText));
}

std::string Decode(std::string_view input, size_t step) {
  TqmImapDecoder decoder;
  decoder.SetLimits(kLimits);
  std::string out;
  const TqmImapBodySink sink{
      [&out](uint64_t count) { out += "<body " + std::to_string(count) + ":"; },
      [&out](std::string_view octets) { out.append(octets); }, [&out] { out += ">"; }};
  decoder.SetBodySink(&sink);
  TqmImapReply reply;
  fuzz::FeedInPieces(
      input, step, [&decoder](std::string_view piece) { decoder.Feed(piece); },
      [&] {
        while (decoder.Next(reply)) {
          ReadGrammar(reply);
          out += std::to_string(static_cast<int>(reply.Kind)) + reply.Tag + "|" + reply.Status +
                 "|" + reply.Code + "|" + reply.StatusText + "|" + reply.Text + "\n";
        }
      });
  if (decoder.Error()) out += "error " + std::to_string(decoder.Error()->Code);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::SameInPieces(data, size, Decode);
}
