/*
 * Checks the capacity of pooled buffers, the return of their storage, views over foreign memory
 * and the arithmetic of headroom.
 */
#include "core/common/buf/buffer.h"

#include <gtest/gtest.h>

namespace core::buf {
namespace {

TEST(BufferTest, NewPacketIsClassEight) {
  Buffer b = NewPacket();
  EXPECT_EQ(b.Cap(), 16384u);
  EXPECT_EQ(b.StorageCap(), 16384u);
  EXPECT_TRUE(b.Managed());
  EXPECT_EQ(b.Len(), 0u);
}

TEST(BufferTest, ReleaseReturnsStorageOnce) {
  uint64_t before;
  {
    Buffer warm = NewSize(1000);  // warm the 1 KiB class
  }
  before = pool::FreshBlocks();
  for (int i = 0; i < 1000; i++) {
    // The warm block has gone back by now, so each round can reuse it; a block lost in any round
    // would raise the fresh count.
    Buffer b = NewSize(1000);
    b.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3));
    Buffer moved = std::move(b);
    EXPECT_TRUE(b.IsNull());
    moved.Release();
    moved.Release();  // a second release of a null buffer does nothing
  }
  EXPECT_EQ(pool::FreshBlocks(), before);
}

TEST(BufferTest, ViewsReleaseNothing) {
  uint8_t raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Buffer v = As(raw);
  EXPECT_FALSE(v.Managed());
  EXPECT_EQ(v.Len(), 8u);
  v.Advance(2);
  EXPECT_EQ(v.Bytes()[0], 3);
  v.Release();
  EXPECT_EQ(raw[0], 1);
  Buffer w = With(raw);
  EXPECT_EQ(w.Len(), 0u);
  EXPECT_EQ(w.FreeLen(), 8u);
}

TEST(BufferTest, Headroom) {
  Buffer b = NewSize(100);
  b.Resize(10, 0);  // 10 bytes of front headroom
  b.Reserve(5);     // 5 bytes of rear headroom
  // 100 bytes less 10 in front and 5 at the rear leave 85.
  EXPECT_EQ(b.FreeLen(), 85u);
  auto body = b.Extend(85);
  body[0] = 'x';
  EXPECT_TRUE(b.IsFull());
  auto head = b.ExtendHeader(10);
  head[0] = 'h';
  b.OverCap(5);
  // OverCap has raised the capacity from 95 to 100; without it this Extend would abort.
  b.Extend(5);
  EXPECT_EQ(b.Len(), 100u);
  EXPECT_EQ(b.Bytes()[0], 'h');
  // The 10 header bytes now come first, so the body's first byte sits at index 10.
  EXPECT_EQ(b.Bytes()[10], 'x');
}

}  // namespace
}  // namespace core::buf
