/*
 * Checks which block sizes the allocator hands out, which returned blocks it keeps and how blocks
 * travel between threads, then tests the pooled byte buffer. The first cases build their own
 * allocator with NewAllocator and so start with empty pools. The reuse and thread cases share the
 * process-wide one, so they compare FreshBlocks before and after instead of expecting a fixed
 * count.
 */
#include "core/common/pool/alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/common/pool/buffer.h"

namespace core::pool {
namespace {

// Sizes sit on both sides of class borders: 64 fits the first class, while 65 needs 128 and 16385
// needs 32768.
TEST(AllocatorTest, SizeClasses) {
  struct Case {
    int64_t size;
    size_t cap;
  } cases[] = {{1, 64}, {64, 64}, {65, 128}, {1000, 1024}, {1024, 1024}, {16385, 32768}, {65536, 65536}};
  std::unique_ptr<Allocator> a(NewAllocator());
  for (const auto& c : cases) {
    Slice s = a->Get(c.size);
    EXPECT_EQ(s.len, static_cast<size_t>(c.size)) << c.size;
    EXPECT_EQ(s.cap, c.cap) << c.size;
    EXPECT_TRUE(a->Put(s).IsNil());
  }
}

TEST(AllocatorTest, OversizeAndEmpty) {
  std::unique_ptr<Allocator> a(NewAllocator());
  Slice big = a->Get(65537);
  EXPECT_EQ(big.len, 65537u);
  // Above 64 KiB the block is exactly as large as asked, not rounded up.
  EXPECT_EQ(big.cap, 65537u);
  EXPECT_TRUE(a->Put(big).IsNil());  // freed, not pooled

  Slice empty = a->Get(0);
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.cap, 0u);
  EXPECT_TRUE(a->Put(empty).IsNil());
}

TEST(AllocatorTest, PutRefusesOddCapacities) {
  std::unique_ptr<Allocator> a(NewAllocator());
  std::vector<uint8_t> storage(1000);
  // The storage belongs to the vector, so Put must refuse it without freeing it.
  Error err = a->Put(Slice{storage.data(), 10, 1000});
  EXPECT_EQ(err.Text(), "allocator Put() incorrect buffer size");
  uint8_t small[32];
  EXPECT_TRUE(a->Put(Slice{small, 32, 32}).IsNil());  // ignored
  // The refused and ignored blocks were not pooled: a new Get does not see them.
  Slice s = a->Get(32);
  EXPECT_NE(s.data, small);
  EXPECT_NE(s.data, storage.data());
  EXPECT_TRUE(a->Put(s).IsNil());
}

TEST(AllocatorTest, ReusedBlockKeepsOldBytes) {
  std::unique_ptr<Allocator> a(NewAllocator());
  Slice s = a->Get(100);
  std::memset(s.data, 0xAB, s.cap);
  uint8_t* block = s.data;
  ASSERT_TRUE(a->Put(Slice{s.data, 3, s.cap}).IsNil());  // length may change
  // Sizes 100 and 128 share the 128-byte class, so the block just returned comes back with its
  // bytes untouched.
  Slice again = a->Get(128);
  EXPECT_EQ(again.data, block);
  EXPECT_EQ(again.data[127], 0xAB);
  EXPECT_TRUE(a->Put(again).IsNil());
}

TEST(AllocatorTest, DefaultReusesWithoutFreshBlocks) {
  // Warm up, then a steady take-and-return loop draws nothing from the heap.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(Put(Get(16384)).IsNil());
  uint64_t before = FreshBlocks();
  for (int i = 0; i < 10000; i++) {
    Slice s = Get(16384);
    ASSERT_TRUE(Put(s).IsNil());
  }
  EXPECT_EQ(FreshBlocks(), before);
}

TEST(AllocatorTest, BlocksMoveBetweenThreads) {
  // One thread takes, another returns: blocks flow back through the depot and
  // no block is handed out twice at the same time.
  constexpr int kN = 20000;
  std::vector<Slice> taken(kN);
  std::thread producer([&] {
    for (int i = 0; i < kN; i++) {
      taken[i] = Get(2048);
      std::memcpy(taken[i].data, &i, sizeof i);
    }
  });
  producer.join();
  std::thread consumer([&] {
    for (int i = 0; i < kN; i++) {
      int v;
      std::memcpy(&v, taken[i].data, sizeof v);
      ASSERT_EQ(v, i);
      ASSERT_TRUE(Put(taken[i]).IsNil());
    }
  });
  // The thread's cache spills into the depot as the thread ends. For 2048-byte blocks the depot
  // keeps up to 16 MiB / 2048 = 8192 and frees the rest, so the next thread finds plenty.
  consumer.join();
  uint64_t before = FreshBlocks();
  std::thread again([&] {
    for (int i = 0; i < 100; i++) ASSERT_TRUE(Put(Get(2048)).IsNil());
  });
  again.join();
  EXPECT_EQ(FreshBlocks(), before);
}

TEST(AllocatorDeathTest, NegativeSizeAborts) {
  EXPECT_DEATH(Get(-1), "alloc.Get: len out of range");
}

TEST(BytesBufferTest, PutEmptiesTheBuffer) {
  BytesBuffer* b = GetBuffer();
  b->WriteString("hello");
  uint8_t two[2];
  // Two of five bytes are read, so the buffer goes back with three unread, which the next user
  // must not see.
  EXPECT_EQ(b->Read(two), 2u);
  EXPECT_EQ(b->Len(), 3u);
  PutBuffer(b);
  BytesBuffer* c = GetBuffer();
  EXPECT_EQ(c->Len(), 0u);
  PutBuffer(c);
}

}  // namespace
}  // namespace core::pool
