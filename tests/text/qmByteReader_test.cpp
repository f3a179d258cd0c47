/*
 * Tests TqmByteReader and TqmByteWriter. It covers reads of each width and byte order from a fixed
 * eight-octet array, and reads that need more octets than remain, which must raise without moving.
 * It also covers length-prefixed sub-readers, slices taken by absolute offset, the writer's
 * capacity limit and its back-filled length fields. The parameterised suites use each case's name
 * as the test name.
 */
#include "text/qmByteReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qm {
namespace {

constexpr auto kBE = TqmByteOrder::boBigEndian;
constexpr auto kLE = TqmByteOrder::boLittleEndian;

// The octets ascend, so each result shows which octets were read and in what order. For example,
// ReadU32LE turns 01 02 03 04 into 0x04030201.
const TqmByteArray kEight = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// read widens every result to uint64_t so one type covers all widths, and width is the number of
// octets the read must consume.
struct IntCase {
  const char* name;
  std::function<uint64_t(TqmByteReader&)> read;
  uint64_t expected;
  size_t width;
};

class ByteReaderIntTest : public testing::TestWithParam<IntCase> {};

// After U24BE, for example, the position is 3 and 8 - 3 = 5 octets remain.
TEST_P(ByteReaderIntTest, ReadsTheFieldAndMovesPastIt) {
  TqmByteReader reader(kEight);
  EXPECT_EQ(GetParam().read(reader), GetParam().expected);
  EXPECT_EQ(reader.Position(), GetParam().width);
  EXPECT_EQ(reader.Remaining(), kEight.size() - GetParam().width);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, ByteReaderIntTest,
    testing::Values(
        IntCase{"U8", [](TqmByteReader& r) { return r.ReadU8(); }, 0x01, 1},
        IntCase{"U16BE", [](TqmByteReader& r) { return r.ReadU16BE(); }, 0x0102, 2},
        IntCase{"U16LE", [](TqmByteReader& r) { return r.ReadU16LE(); }, 0x0201, 2},
        IntCase{"U24BE", [](TqmByteReader& r) { return r.ReadU24BE(); }, 0x010203, 3},
        IntCase{"U32BE", [](TqmByteReader& r) { return r.ReadU32BE(); }, 0x01020304, 4},
        IntCase{"U32LE", [](TqmByteReader& r) { return r.ReadU32LE(); }, 0x04030201, 4},
        IntCase{"U64BE", [](TqmByteReader& r) { return r.ReadU64BE(); }, 0x0102030405060708, 8},
        IntCase{"U64LE", [](TqmByteReader& r) { return r.ReadU64LE(); }, 0x0807060504030201, 8}),
    [](const auto& info) { return std::string(info.param.name); });

struct ShortCase {
  const char* name;
  std::function<void(TqmByteReader&)> read;
};

class ByteReaderShortTest : public testing::TestWithParam<ShortCase> {};

// Three octets, one already read: every read that needs more than the two
// left raises and leaves the position alone.
TEST_P(ByteReaderShortTest, RaisesAndDoesNotMove) {
  const TqmByteArray three = {0xAA, 0xBB, 0xCC};
  TqmByteReader reader(three);
  reader.ReadU8();
  EXPECT_THROW(GetParam().read(reader), EqmRangeError);
  EXPECT_EQ(reader.Position(), 1u);
  // The two octets left still read as one big-endian value, 0xBBCC, which proves the failed read
  // consumed nothing.
  EXPECT_EQ(reader.ReadU16BE(), 0xBBCC);
  EXPECT_TRUE(reader.AtEnd());
}

// HugeCount checks that Skip(SIZE_MAX) is refused rather than letting position plus count wrap
// around. The counts of 3 in Bytes and SubReader each need one octet more than the two left.
INSTANTIATE_TEST_SUITE_P(
    Reads, ByteReaderShortTest,
    testing::Values(ShortCase{"U24BE", [](TqmByteReader& r) { r.ReadU24BE(); }},
                    ShortCase{"U32LE", [](TqmByteReader& r) { r.ReadU32LE(); }},
                    ShortCase{"Bytes", [](TqmByteReader& r) { r.ReadBytes(3); }},
                    ShortCase{"HugeCount", [](TqmByteReader& r) { r.Skip(SIZE_MAX); }},
                    ShortCase{"SubReader", [](TqmByteReader& r) { r.ReadSubReader(3); }},
                    // The prefix says 0xBB octets follow; only one does.
                    ShortCase{"PrefixLongerThanData", [](TqmByteReader& r) { r.ReadPrefixed(1); }},
                    ShortCase{"SeekBeyondEnd", [](TqmByteReader& r) { r.Seek(4); }}),
    [](const auto& info) { return std::string(info.param.name); });

// With no byte order given, the 2-octet length is read big-endian (00 02 gives 2). The returned
// reader is bounded to those 2 octets, while the outer reader moves past the whole field.
TEST(ByteReaderTest, PrefixedFieldIsReadFromItsOwnBoundedReader) {
  const TqmByteArray data = {
      0x00, 0x02,  // length 2
      0x61, 0x62,  // "ab"
      0x63,        // the next field
  };
  TqmByteReader reader(data);
  TqmByteReader field = reader.ReadPrefixed(2);
  EXPECT_EQ(field.ReadString(2), "ab");
  // The next field's octet is out of the sub-reader's reach.
  EXPECT_THROW(field.ReadU8(), EqmRangeError);
  // ExpectEnd passes because both octets were read, and the ReadU8 that failed did not change the
  // position.
  EXPECT_NO_THROW(field.ExpectEnd("the field"));
  EXPECT_EQ(reader.ReadU8(), 0x63);
}

// The message gives the count of leftover octets followed by the given name; here 2 octets minus 1
// read leaves 1.
TEST(ByteReaderTest, OctetsLeftOverAreAnError) {
  const TqmByteArray data = {0x01, 0x02};
  TqmByteReader reader(data);
  reader.ReadU8();
  try {
    reader.ExpectEnd("the address");
    FAIL() << "no error";
  } catch (const EqmRangeError& error) {
    EXPECT_STREQ(error.what(), "1 octets left over after the address");
  }
}

// NTLM finds its payloads by offset from the start of the message.
TEST(ByteReaderTest, SliceReadsAtAnOffsetWithinTheData) {
  // The offset counts from the start of the data, not from the position. After 4 octets are read,
  // Slice(6, 2) covers 07 08, which reads little-endian as 0x0807, and the position stays at 4.
  TqmByteReader reader(kEight);
  reader.ReadU32LE();
  EXPECT_EQ(reader.Slice(6, 2).ReadU16LE(), 0x0807);
  EXPECT_EQ(reader.Position(), 4u);
  // An empty slice exactly at the end (8, 0) is allowed. (7, 2) would need a ninth octet, and (9,
  // 0) starts past the end.
  EXPECT_TRUE(reader.Slice(8, 0).AtEnd());
  EXPECT_THROW(reader.Slice(7, 2), EqmRangeError);
  EXPECT_THROW(reader.Slice(9, 0), EqmRangeError);
  // An offset and a count whose sum wraps around must not pass.
  EXPECT_THROW(reader.Slice(2, SIZE_MAX), EqmRangeError);
}

TEST(ByteReaderTest, ReadsFromText) {
  // The explicit length 2 keeps the NUL octet as data.
  TqmByteReader reader(std::string_view("\x05\x00", 2));
  EXPECT_EQ(reader.ReadU16BE(), 0x0500);
  EXPECT_TRUE(reader.AtEnd());
}

// The little-endian writes put the low octet first: 0x0504 becomes 04 05 and 0x0C0B0A09 becomes 09
// 0A 0B 0C. Together with the big-endian writes, this gives the octets 1 to 12 in order.
TEST(ByteWriterTest, WritesBothOrdersAndReadsBack) {
  TqmByteWriter writer;
  writer.WriteU8(0x01);
  writer.WriteU16BE(0x0203);
  writer.WriteU16LE(0x0504);
  writer.WriteU24BE(0x060708);
  writer.WriteU32LE(0x0C0B0A09);
  writer.WriteString("xy");
  EXPECT_EQ(writer.Bytes(), (TqmByteArray{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 'x', 'y'}));

  TqmByteReader reader(writer.Bytes());
  EXPECT_EQ(reader.ReadU8(), 0x01);
  EXPECT_EQ(reader.ReadU16BE(), 0x0203);
  EXPECT_EQ(reader.ReadU16LE(), 0x0504);
  EXPECT_EQ(reader.ReadU24BE(), 0x060708u);
  EXPECT_EQ(reader.ReadU32LE(), 0x0C0B0A09u);
  EXPECT_EQ(reader.ReadString(2), "xy");
  EXPECT_TRUE(reader.AtEnd());
}

// StartLength reserves a length slot of the given width, and FinishLength fills in the number of
// octets written after that slot, big-endian. The inner field is 1 + 3 = 4 octets and the prefixed
// "de" is 2 + 2 = 4, so the outer length is 8; the outer slot itself is not counted.
TEST(ByteWriterTest, LengthWrittenBeforeItsFieldIsFilledIn) {
  TqmByteWriter writer;
  const auto outer = writer.StartLength(2);
  const auto inner = writer.StartLength(1);
  writer.WriteString("abc");
  writer.FinishLength(inner);
  writer.WritePrefixed("de", 2, kLE);
  writer.FinishLength(outer);
  EXPECT_EQ(writer.Bytes(), (TqmByteArray{
                                0x00, 0x08,            // outer length 8
                                0x03, 'a', 'b', 'c',   // inner length 3 and its field
                                0x02, 0x00, 'd', 'e',  // little-endian length 2 and its field
                            }));
}

TEST(ByteWriterTest, RefusesWhatDoesNotFit) {
  // The writer is capped at 3 octets. A write that would pass the cap raises before any of its
  // octets are stored.
  TqmByteWriter writer(3);
  writer.WriteU16BE(1);
  EXPECT_THROW(writer.WriteU16BE(2), EqmRangeError);
  EXPECT_EQ(writer.Position(), 2u);  // nothing half-written
  writer.WriteU8(3);
  EXPECT_THROW(writer.WriteString("x"), EqmRangeError);
  EXPECT_EQ(writer.Bytes(), (TqmByteArray{0, 1, 3}));
}

// A value wider than its field is refused: 0x100 in one octet, and a 256-octet string with a
// one-octet prefix. Position 0 shows that neither wrote anything. Later, 256 does not fit the
// one-octet slot, and PatchU16BE at the last octet needs two octets where only one exists.
TEST(ByteWriterTest, RefusesValuesTooLargeForTheirField) {
  TqmByteWriter writer;
  EXPECT_THROW(writer.WriteUInt(0x100, 1, kBE), EqmRangeError);
  EXPECT_THROW(writer.WritePrefixed(std::string(256, 'x'), 1), EqmRangeError);
  EXPECT_EQ(writer.Position(), 0u);

  const auto slot = writer.StartLength(1);
  writer.WriteString(std::string(256, 'x'));
  EXPECT_THROW(writer.FinishLength(slot), EqmRangeError);
  EXPECT_THROW(writer.PatchU16BE(writer.Position() - 1, 0), EqmRangeError);
}

}  // namespace
}  // namespace qm
