/*
 * Tests TqmMemoryStream: writes that overwrite or grow it, seeks clamped to its bounds, reads to
 * the end, and CopyFrom with or without a byte count.
 */
#include "text/qmStream.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(MemoryStream, OverwritesExtendsAndClampsSeeks) {
  TqmMemoryStream stream;
  stream.Write("hello world");
  stream.SetPosition(6);
  // Six bytes over the five of "world" at position 6 grow the 11-byte stream to 12.
  stream.Write("there!");
  EXPECT_EQ(stream.Data(), "hello there!");
  // Seeks past either end stop at 0 or at Size().
  EXPECT_EQ(stream.Seek(-100, TqmSeekOrigin::soCurrent), 0);
  EXPECT_EQ(stream.Seek(5, TqmSeekOrigin::soEnd), stream.Size());
  stream.SetPosition(6);
  EXPECT_EQ(stream.ReadRest(), "there!");
  EXPECT_EQ(stream.ReadRest(), "");
}

TEST(MemoryStream, CopyFromTakesTheRequestedCountOrTheRest) {
  std::string big(200000, 'x');
  TqmReadOnlyStream source(big);
  TqmMemoryStream target;
  EXPECT_EQ(target.CopyFrom(source, 70000), 70000);
  // With no count, CopyFrom takes what is left: 200000 − 70000 = 130000.
  EXPECT_EQ(target.CopyFrom(source), 130000);
  EXPECT_EQ(target.Data(), big);
}

}  // namespace
}  // namespace qm
