/*
 * Checks that TqmDkimKey reads the tags of a key record text into its accessors and writes them
 * back as text. The parse cases run as a parameterized suite: each KeyCase holds an input text and
 * the value every accessor should then return, with empty fields where the tag is absent or
 * ignored. The build test shows that Build writes tags in the fixed order v, h, k, n, s, t, p and
 * writes p= even when it is empty. It also shows that a built text parses and rebuilds to the same
 * string, and that Clear brings the key back to the bare p= form.
 */
#include "dkim/qmDkimKey.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Service = TqmDkimKeyServiceType;
using Flag = TqmDkimKeyFlag;

// Expected results for one parsed record; name also becomes the test's name suffix, so it must be
// a valid gtest name with no blanks.
struct KeyCase {
  const char* name;
  std::string text;
  std::string version;
  TqmStrings hashes;
  std::string keyType;
  std::string publicKey;
  TqmDkimKeyServiceTypes services;
  TqmDkimKeyFlags flags;
  std::string notes;
};

class DkimKeyParse : public testing::TestWithParam<KeyCase> {};

TEST_P(DkimKeyParse, ReadsTheTags) {
  const KeyCase& c = GetParam();
  TqmDkimKey key;
  key.Parse(c.text);
  EXPECT_EQ(key.Version(), c.version);
  EXPECT_EQ(key.HashAlgorithms(), c.hashes);
  EXPECT_EQ(key.KeyType(), c.keyType);
  EXPECT_EQ(key.PublicKey(), c.publicKey);
  EXPECT_EQ(key.ServiceTypes(), c.services);
  EXPECT_EQ(key.Flags(), c.flags);
  EXPECT_EQ(key.Notes(), c.notes);
}

// Services and flags are compared as whole collections. A word with the wrong case, such as Email
// or Y, is dropped rather than matched. n= is quoted-printable decoded, so =20 becomes a blank and
// =3B a semicolon.
INSTANTIATE_TEST_SUITE_P(
    Cases, DkimKeyParse,
    testing::Values(
        KeyCase{
            "Typical", "v=DKIM1; k=rsa; p=MIGfMA0G", "DKIM1", {}, "rsa", "MIGfMA0G", {}, {}, ""},
        KeyCase{"HashList", "h=sha1:sha256; p=AB", "", {"sha1", "sha256"}, "", "AB", {}, {}, ""},
        KeyCase{"ServicesAndFlags",
                "s=email:*; t=y:s; p=",
                "",
                {},
                "",
                "",
                {Service::ddsAll, Service::ddsEmail},
                {Flag::ddfTestingDomain, Flag::ddfCheckUserIdentityDomain},
                ""},
        KeyCase{"WordsAreCaseSensitive", "s=Email; t=Y; p=x", "", {}, "", "x", {}, {}, ""},
        KeyCase{"Revoked", "v=DKIM1; p=", "DKIM1", {}, "", "", {}, {}, ""},
        KeyCase{"Notes", "n=hello=20world=3B; p=x", "", {}, "", "x", {}, {}, "hello world;"},
        KeyCase{"NoTagsAtAll", "just some text", "", {}, "", "", {}, {}, ""},
        // A base64 value ending in "k=" or "v=" hides no tag.
        KeyCase{"TagBoundaries",
                "p=MIGfk=; t=s; v=DKIM1",
                "DKIM1",
                {},
                "",
                "MIGfk=",
                {},
                {Flag::ddfCheckUserIdentityDomain},
                ""}),
    [](const auto& info) { return info.param.name; });

TEST(DkimKeyBuild, WritesTagsInOrderAndAlwaysP) {
  TqmDkimKey key;
  EXPECT_EQ(key.Build(), "p=");
  key.SetVersion("DKIM1");
  key.SetKeyType("rsa");
  key.SetServiceTypes({Service::ddsEmail});
  EXPECT_EQ(key.Build(), "v=DKIM1; k=rsa; s=email; p=");
  key.SetHashAlgorithms({"sha1", "sha256"});
  key.SetNotes("a b");
  key.SetFlags({Flag::ddfCheckUserIdentityDomain, Flag::ddfTestingDomain});
  key.SetPublicKey("MIIB");
  const std::string text = key.Build();
  // The notes are encoded on output, so the blank becomes =20. The flags were set as s then y yet
  // come out as y:s, so Build fixes the order of lists as well as of tags.
  EXPECT_EQ(text, "v=DKIM1; h=sha1:sha256; k=rsa; n=a=20b; s=email; t=y:s; p=MIIB");
  TqmDkimKey again;
  // Round trip: parsing the built text and building again gives the same string, and Clear returns
  // the key to the empty p= form.
  again.Parse(text);
  EXPECT_EQ(again.Build(), text);
  again.Clear();
  EXPECT_EQ(again.Build(), "p=");
}

}  // namespace
}  // namespace qm
