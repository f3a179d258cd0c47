// A proxy's replies to the SOCKS handshake, fed the way the stream reads
// them: a request is built, then reply octets arrive in pieces no longer
// than the reply still missing. The first octet picks the protocol, the
// target and whether a user name is offered; each later piece starts with
// its length.

#include "fuzzSupport.h"
#include "net/qmSocks.h"

using namespace qm;

namespace {

template <class TStream>
void Handshake(std::string_view input, bool ipv6, bool withUser) {
  TqmTcpClientConnection connection;
  auto owned = std::make_unique<TStream>(std::make_unique<TqmNetworkStream>());
  TStream& socks = *owned;
  socks.SetTargetServer(ipv6 ? "2001:db8::7" : "192.0.2.7");
  socks.SetTargetPort(995);
  if (withUser) {
    socks.SetUserName("user");
    socks.SetPassword("secret");
  }
  connection.SetNetworkStream(std::move(owned));

  std::string reply;
  bool needRequest = true;
  while (!input.empty() && socks.State() != TqmSocksState::ssGranted) {
    if (needRequest) (void)socks.BuildRequest();
    const auto missing = static_cast<size_t>(std::max(socks.GetReplySize(), 1)) - reply.size();
    const size_t length = std::min<size_t>(
        {size_t{static_cast<uint8_t>(input[0])} % 8 + 1, missing, input.size() - 1});
    reply.append(input.substr(1, length));
    input.remove_prefix(1 + length);
    needRequest = socks.ParseReply(reply);
    if (needRequest) reply.clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::AsText(data + 1, size - 1);
  const bool ipv6 = (data[0] & 4) != 0;
  const bool withUser = (data[0] & 8) != 0;
  fuzz::Tolerate([&] {
    switch (data[0] % 3) {
      case 0:
        return Handshake<TqmSocks4NetworkStream>(input, false, withUser);
      case 1:
        return Handshake<TqmSocks4aNetworkStream>(input, false, withUser);
      default:
        return Handshake<TqmSocks5NetworkStream>(input, ipv6, withUser);
    }
  });
  return 0;
}
