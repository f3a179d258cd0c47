/*
 * Tests TqmEmailAddressItem. The item parses full address text into a display name and an address
 * and writes it back in a normal form, either quoting the name or giving the address alone. The
 * tests also cover building address text from parts and the item list's add, index and delete. The
 * case table includes very large inputs that must finish quickly.
 */
#include "text/qmEmailAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// Builds the large inputs used for the timing cases.
std::string Repeat(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(EmailAddress, ParsesAndWritesBack) {
  struct Case {
    const char* name;
    std::string input;
    std::string displayName;
    std::string email;
    std::string fullAddress;
  } cases[] = {
      {"quoted name with a blank", "\"John Doe\" <john@example.com>", "John Doe",
       "john@example.com", "\"John Doe\" <john@example.com>"},
      {"bare name", "John <john@example.com>", "John", "john@example.com",
       "John <john@example.com>"},
      {"address alone", "john@example.com", "", "john@example.com", "john@example.com"},
      {"name in parentheses after", "john@example.com (John Smith)", "John Smith",
       "john@example.com", "\"John Smith\" <john@example.com>"},
      {"name in apostrophes", "'Ann' <ann@example.com>", "Ann", "ann@example.com",
       "Ann <ann@example.com>"},
      {"escaped quote in the name", "\"Jo\\\"hn\" <j@example.com>", "Jo\"hn", "j@example.com",
       "\"Jo\\\"hn\" <j@example.com>"},
      {"brackets without a name", "<j@example.com>", "", "j@example.com", "j@example.com"},
      {"empty brackets take the whole input", "nobody <>", "", "nobody <>", "nobody <>"},
      {"8-bit input without brackets is one run", "J\xC3\xB6rg j@example.de", "",
       "J\xC3\xB6rg j@example.de", "J\xC3\xB6rg j@example.de"},
      {"8-bit name before brackets", "J\xC3\xB6rg M\xC3\xBCller <j@example.de>",
       "J\xC3\xB6rg M\xC3\xBCller", "j@example.de", "\"J\xC3\xB6rg M\xC3\xBCller\" <j@example.de>"},
      {"at sign in a quoted name is not the address", "\"a@b\" <c@example.com>", "a@b",
       "c@example.com", "\"a@b\" <c@example.com>"},
      {"name that starts like the address, in another case", "aAb AaAb@ex.com", "aAb",
       "AaAb@ex.com", "aAb <AaAb@ex.com>"},
      // Sizes that took seconds to minutes while each "<>" copied the whole
      // input and the address was tried at every position of the text.
      {"a long run of empty brackets", Repeat("<>", 500000), "", Repeat("<>", 500000),
       Repeat("<>", 500000)},
      {"a long name that repeats the address without its domain",
       std::string(200000, 'a') + " " + std::string(200000, 'a') + "@b", std::string(200000, 'a'),
       std::string(200000, 'a') + "@b",
       std::string(200000, 'a') + " <" + std::string(200000, 'a') + "@b>"},
  };
  // Each case goes through SetFullAddress and checks the name, the address and the written-back
  // text, streaming the case name so a failure shows which case it was.
  for (const auto& c : cases) {
    TqmEmailAddressItem item;
    item.SetFullAddress(c.input);
    EXPECT_EQ(item.Name(), c.displayName) << c.name;
    EXPECT_EQ(item.Email(), c.email) << c.name;
    EXPECT_EQ(item.FullAddress(), c.fullAddress) << c.name;
  }
}

TEST(EmailAddress, BuildingFromParts) {
  // When the name equals the address, the result is the address alone. Parentheses in a name are
  // escaped with backslashes and the name is quoted.
  EXPECT_EQ(TqmEmailAddressItem::GetCompleteEmailAddress("a@example.com", "a@example.com"),
            "a@example.com");
  EXPECT_EQ(TqmEmailAddressItem::GetCompleteEmailAddress("Smith (Sales)", "s@example.com"),
            "\"Smith \\(Sales\\)\" <s@example.com>");
  // Without a name, HasName is false and Name holds the address itself.
  const auto bare = TqmEmailAddressItem::GetEmailAddressParts("s@example.com");
  EXPECT_FALSE(bare.HasName);
  EXPECT_EQ(bare.Name, "s@example.com");
  const auto named = TqmEmailAddressItem::GetEmailAddressParts("Sam <s@example.com>");
  EXPECT_TRUE(named.HasName);
  EXPECT_EQ(named.Name, "Sam");
}

// Add with text parses it, while Add() returns a new empty item to fill in. GetDisplayName falls
// back to the address when there is no name, and Delete(0) moves the next item down to index 0.
TEST(EmailAddress, ListOwnsItsItems) {
  TqmEmailAddressList list;
  list.Add("A <a@example.com>");
  list.Add().SetEmail("b@example.com");
  ASSERT_EQ(list.Count(), 2u);
  EXPECT_EQ(list[0].GetDisplayName(), "A");
  EXPECT_EQ(list[1].GetDisplayName(), "b@example.com");
  list.Delete(0);
  EXPECT_EQ(list[0].Email(), "b@example.com");
}

}  // namespace
}  // namespace qm
