/*
 * Tests the name registry of TqmDkimConfig: the order of its type names, how an algorithm name
 * maps to a key type, case-insensitive typed factory lookups, and the error raised for names that
 * are unknown or of another kind.
 */
#include "dkim/qmDkimConfig.h"

#include <gtest/gtest.h>

#include "dkim/qmDkimUtils.h"

namespace qm {
namespace {

// The seven names of the RSA algorithms first, then ed25519 (RFC 8463).
TEST(DkimConfig, RegistersTheNamesInOrder) {
  TqmDkimConfig config;
  EXPECT_EQ(config.TypeNames(),
            (std::vector<std::string>{"sha1", "sha256", "rsa-sha1", "rsa-sha256", "simple",
                                      "relaxed", "rsa", "ed25519-sha256", "ed25519"}));
}

TEST(DkimConfig, KeyTypeOfAnAlgorithm) {
  // Letter case is folded. The "--ed25519--sha256" case shows that the key type is not just the
  // text before the first dash, which would be empty there.
  EXPECT_EQ(DkimKeyTypeOf("rsa-sha256"), "rsa");
  EXPECT_EQ(DkimKeyTypeOf("RSA-SHA1"), "rsa");
  EXPECT_EQ(DkimKeyTypeOf("Ed25519-SHA256"), "ed25519");
  EXPECT_EQ(DkimKeyTypeOf("--ed25519--sha256"), "ed25519");
  EXPECT_EQ(DkimKeyTypeOf(""), "");
}

TEST(DkimConfig, TypedLookupsIgnoreCase) {
  TqmDkimConfig config;
  // dynamic_cast checks the concrete class behind each name, whatever its letter case.
  EXPECT_NE(dynamic_cast<TqmSignatureRsaSha256*>(config.CreateSignatureRsa("RSA-SHA256").get()),
            nullptr);
  EXPECT_NE(dynamic_cast<TqmSha1*>(config.CreateHash("SHA1").get()), nullptr);
  EXPECT_NE(dynamic_cast<TqmDkimRelaxedCanonicalizer*>(config.CreateCanonicalizer("Relaxed").get()),
            nullptr);
  EXPECT_NE(config.CreateRsaKey(), nullptr);
  EXPECT_NE(config.CreateSignatureEd25519("ED25519-SHA256"), nullptr);
  EXPECT_NE(config.CreateEd25519Key(), nullptr);
}

// Unknown names and names of the wrong kind come from a message's tags:
// they fail with a DKIM error, never a cast error.
TEST(DkimConfig, UnknownOrWrongKindRaisesUnsupported) {
  TqmDkimConfig config;
  // The untyped CreateInstance returns null for an unknown name; the typed Create calls below
  // throw instead.
  EXPECT_EQ(config.CreateInstance("rsa-sha512"), nullptr);
  std::vector<std::function<void()>> lookups{[&] { config.CreateSignatureRsa("rsa-sha512"); },
                                             [&] { config.CreateHash("relaxed"); },
                                             [&] { config.CreateCanonicalizer("relaxed/"); },
                                             [&] { config.CreateCanonicalizer("sha256"); },
                                             [&] { config.CreateSignatureRsa("rsa"); },
                                             [&] { config.CreateSignatureRsa("ed25519-sha256"); },
                                             [&] { config.CreateSignatureEd25519("rsa-sha256"); }};
  // Every lookup must throw EqmDkimError with code -16; a lookup that returns is recorded as a
  // failure with its index.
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
