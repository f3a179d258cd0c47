/*
 * Raises each network-layer library code from -1 to -7 through one public call apiece and checks
 * both its number and its text.
 */
#include "net/qmSocketApi.h"

#include <gtest/gtest.h>

#include <functional>

#include "net/qmIpAddress.h"
#include "net/qmTcpClient.h"

namespace qm {
namespace {

// Each library code of the network layer has one fixed text; callers and
// users match on both, so every code is raised here through a public call.
TEST(SocketErrors, LibraryCodesCarryTheirFixedTexts) {
  struct Case {
    const char* name;
    std::function<void()> action;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"Timeout", [] { RaiseSocketError(secTimeout); }, -1, "Timeout error occured"},
      {"HostAddress", [] { TqmIPAddress::ParseAddress("mail.example"); }, -2,
       "Invalid host address"},
      {"Port",
       [] {
         TqmIPAddress4 address;
         address.SetFamily(AF_INET);
         address.SetPort(-1);
       },
       -3, "Invalid port number"},
      {"BatchSize",
       [] {
         // The expected error is -4, so Open must report the batch size of 0 rather than a failed
         // connection to port 1.
         TqmTcpClient client;
         client.SetServer("127.0.0.1");
         client.SetPort(1);
         client.SetBatchSize(0);
         client.Open();
       },
       -4, "Invalid Batch Size"},
      {"NoStream", [] { TqmTcpClientConnection().NetworkStream(); }, -5,
       "NetworkStream is required"},
      {"NotActive", [] { TqmTcpClient().CheckConnected(); }, -6,
       "The connection to the server is not active"},
      {"Family", [] { TqmIPAddress4().SetFamily(17); }, -7, "Invalid address family"},
  };
  // Only EqmSocketError is caught; an action that throws any other type escapes the loop and fails
  // the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.action();
      ADD_FAILURE() << "no error";
    } catch (const EqmSocketError& error) {
      EXPECT_EQ(error.ErrorCode(), c.code);
      EXPECT_STREQ(error.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace qm
