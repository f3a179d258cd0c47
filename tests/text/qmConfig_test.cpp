/*
 * Tests TqmConfig's registry of types by name: case-insensitive lookup, one entry per name when a
 * name is registered again, and removal by registering nullptr. It also tests reading Key=value
 * lines from Settings.
 */
#include "text/qmConfig.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// These empty subclasses only serve to tell created instances apart with dynamic_cast.
struct First : TqmConfigObject {};
struct Second : TqmConfigObject {};

TEST(ConfigRegistry, CreatesByNameIgnoringCase) {
  TqmConfig config;
  config.SetType<First>("rsa-sha256");
  auto object = config.CreateInstance("RSA-Sha256");
  ASSERT_NE(object, nullptr);
  EXPECT_NE(dynamic_cast<First*>(object.get()), nullptr);
  EXPECT_EQ(config.CreateInstance("rsa-sha1"), nullptr);
}

// "SHA1" replaces "sha1" instead of adding a second entry, and Create<First> then gives null
// because the entry now makes a Second.
TEST(ConfigRegistry, ReplaceKeepsOneEntryAndRemoveForgets) {
  TqmConfig config;
  config.SetType<First>("sha1");
  config.SetType<Second>("SHA1");
  EXPECT_EQ(config.TypeNames().size(), 1u);
  EXPECT_NE(config.Create<Second>("sha1"), nullptr);
  EXPECT_EQ(config.Create<First>("sha1"), nullptr);

  config.SetType("sha1", nullptr);
  EXPECT_EQ(config.CreateInstance("sha1"), nullptr);
  EXPECT_TRUE(config.TypeNames().empty());
}

// The value is everything after the first '=', so further '=' signs stay in it. The key is matched
// without regard to case, and a missing key gives an empty string.
TEST(ConfigRegistry, GetConfigReadsSettingsLines) {
  TqmConfig config;
  config.Settings() = {"Key=value=with=eq", "other=1"};
  EXPECT_EQ(config.GetConfig("key"), "value=with=eq");
  EXPECT_EQ(config.GetConfig("OTHER"), "1");
  EXPECT_EQ(config.GetConfig("missing"), "");
}

}  // namespace
}  // namespace qm
