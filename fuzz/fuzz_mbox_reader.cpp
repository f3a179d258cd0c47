// An mbox file as "dkimcheck verify" splits it, fed in pieces whose sizes
// come from the first octet, in the format the same octet picks. Whatever
// the pieces, the messages must be the ones read from the whole input, and
// none may hold more octets than the input.

#include <cstdlib>
#include <string>
#include <vector>

#include "mailstore/qmMboxReader.h"
#include "fuzzSupport.h"

using namespace qm;

namespace {

std::vector<std::string> Split(std::string_view input, TqmMboxFormat format, size_t step) {
  std::vector<std::string> messages;
  TqmMboxReader reader(format, 0, [&messages](TqmMboxMessage& message) {
    messages.push_back(message.FromLine + "\n" + message.Octets);
  });
  for (size_t at = 0; at < input.size(); at += step) reader.Append(input.substr(at, step));
  reader.End();
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::AsText(data + 1, size - 1);
  const size_t step = data[0] % 16 + 1;
  const auto format = static_cast<TqmMboxFormat>(data[0] / 16 % 3);
  const std::vector<std::string> messages = Split(input, format, step);
  if (messages != Split(input, format, input.size() + 1)) std::abort();
  size_t octets = 0;
  for (const std::string& message : messages) octets += message.size();
  if (octets > input.size() + messages.size()) std::abort();
  return 0;
}
