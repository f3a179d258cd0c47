#include "dkim/qmDkimConfig.h"

#include <gtest/gtest.h>

#include "dkim/qmDkimUtils.h"

namespace qm {
namespace {

TEST(DkimConfig, RegistersTheSevenNamesInOrder) {
  TqmDkimConfig config;
  EXPECT_EQ(config.TypeNames(),
            (std::vector<std::string>{"sha1", "sha256", "rsa-sha1", "rsa-sha256", "simple",
                                      "relaxed", "rsa"}));
}

TEST(DkimConfig, TypedLookupsIgnoreCase) {
  TqmDkimConfig config;
  EXPECT_NE(dynamic_cast<TqmSignatureRsaSha256*>(config.CreateSignatureRsa("RSA-SHA256").get()),
            nullptr);
  EXPECT_NE(dynamic_cast<TqmSha1*>(config.CreateHash("SHA1").get()), nullptr);
  EXPECT_NE(dynamic_cast<TqmDkimRelaxedCanonicalizer*>(config.CreateCanonicalizer("Relaxed").get()),
            nullptr);
  EXPECT_NE(config.CreateRsaKey(), nullptr);
}

// Unknown names and names of the wrong kind come from a message's tags:
// they fail with a DKIM error, never a cast error.
TEST(DkimConfig, UnknownOrWrongKindRaisesUnsupported) {
  TqmDkimConfig config;
  EXPECT_EQ(config.CreateInstance("rsa-sha512"), nullptr);
  std::vector<std::function<void()>> lookups{
      [&] { config.CreateSignatureRsa("rsa-sha512"); }, [&] { config.CreateHash("relaxed"); },
      [&] { config.CreateCanonicalizer("relaxed/"); },
      [&] { config.CreateCanonicalizer("sha256"); }, [&] { config.CreateSignatureRsa("rsa"); }};
  for (size_t i = 0; i < lookups.size(); ++i) {
    try {
      lookups[i]();
      ADD_FAILURE() << "lookup " << i;
    } catch (const EqmDkimError& e) {
      EXPECT_EQ(e.ErrorCode(), -16) << "lookup " << i;
    }
  }
}

}  // namespace
}  // namespace qm
