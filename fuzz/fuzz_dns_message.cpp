// A received DNS datagram: decoded, copied, written back and matched
// against a request.

#include "dns/qmDnsMessage.h"
#include "fuzzSupport.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view datagram = fuzz::AsText(data, size);
  TqmDnsMessage message;
  // Copying, rebuilding and the self-reply check run only on a message whose Parse did not raise.
  bool parsed = false;
  fuzz::Tolerate([&] {
    TqmReadOnlyStream stream(datagram);
    message.Parse(stream);
    parsed = true;
  });
  if (parsed) {
    TqmDnsMessage copy;
    copy.Assign(message);
    fuzz::Tolerate([&] {
      TqmMemoryStream out;
      // 65535 is passed as the size limit of the built message.
      copy.Build(out, 65535);
    });
    fuzz::Tolerate([&] { (void)IsReplyTo(message, datagram); });
  }
  TqmDnsMessage request;
  // A fixed TXT query is matched against every datagram, whether it parsed or not.
  request.Queries().Add(std::make_unique<TqmDnsTXTRecord>()).SetName("sel._domainkey.example.org");
  fuzz::Tolerate([&] { (void)IsReplyTo(request, datagram); });
  fuzz::Tolerate([&] { (void)IsTruncatedReply(datagram); });
  return 0;
}
