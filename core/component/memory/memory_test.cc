#include "core/component/memory/memory.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core::memory {
namespace {

// ps -o rss=,vsz= in KiB for a process.
bool PsFigures(int pid, uint64_t& rssKiB, uint64_t& vszKiB) {
  std::string cmd = "ps -o rss=,vsz= -p " + std::to_string(pid);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  unsigned long long r = 0, v = 0;
  int got = std::fscanf(p, "%llu %llu", &r, &v);
  ::pclose(p);
  rssKiB = r;
  vszKiB = v;
  return got == 2;
}

TEST(MemoryTest, AgreesWithPs) {
  // Touch some memory so the figures are not trivially small.
  std::vector<char> block(8 << 20, 1);
  auto info = GetMemoryInfo(static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(info.ok()) << info.error().Text();
  uint64_t rss = 0, vsz = 0;
  ASSERT_TRUE(PsFigures(::getpid(), rss, vsz));
  auto after = GetMemoryInfo(static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(after.ok());
  // ps runs between two reads; allow the figures to move by a little in between.
  const uint64_t slack = 4 << 20;
  EXPECT_GE(rss * 1024 + slack, std::min(info->RSS, after->RSS));
  EXPECT_LE(rss * 1024, std::max(info->RSS, after->RSS) + slack);
  EXPECT_GE(vsz * 1024 + slack, std::min(info->VMS, after->VMS));
  EXPECT_LE(vsz * 1024, std::max(info->VMS, after->VMS) + slack);
  EXPECT_GE(info->RSS, block.size());
  EXPECT_GE(info->VMS, info->RSS);
}

TEST(MemoryTest, OtherProcessAndMissingProcess) {
  auto init = GetMemoryInfo(1);
  ASSERT_TRUE(init.ok()) << init.error().Text();
  // pid_max is at most 2^22, so this process cannot exist.
  auto missing = GetMemoryInfo(1 << 30);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open /proc/1073741824/statm: no such file or directory");
  EXPECT_FALSE(GetMemoryInfo(-5).ok());
}

TEST(MemoryTest, Json) {
  MemoryInfoStat s{123, 18446744073709551615ull};
  EXPECT_EQ(s.MarshalJSON(), "{\"rss\":123,\"vms\":18446744073709551615}");
}

}  // namespace
}  // namespace core::memory
