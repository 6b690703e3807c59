// The cache file under threads at once: fake-IP views written and read side by side,
// storage writes awaited from tasks, choices and drains, while the writer commits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "core/component/profile/cachefile/cachefile.h"

namespace core::cachefile {
namespace {

// The four view threads share one file but not their keys: the thread number is the second octet
// and part of the host name, so each can assert on its own entries while the others write. An
// ASSERT inside a lambda ends only that thread's function.
TEST(CacheFileStress, ThreadsSideBySide) {
  const auto dir = std::filesystem::temp_directory_path() / ("cachefile-stress-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    const std::string path = (dir / "cache.db").string();
    auto file = std::make_shared<CacheFile>([path] { return path; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([file, t] {
        auto view = file->FakeIpStore();
        for (int i = 0; i < 2000; ++i) {
          const auto ip = netip::Addr::From4({10, static_cast<uint8_t>(t), static_cast<uint8_t>(i >> 8),
                                              static_cast<uint8_t>(i)});
          const std::string host = "t" + std::to_string(t) + "-" + std::to_string(i);
          view->PutByIP(ip, host);
          view->PutByHost(host, ip);
          ASSERT_EQ(view->GetByHost(host).first, ip);
          ASSERT_EQ(view->GetByIP(ip).first, host);
          if (i % 3 == 0) {
            // Deleting by address must take the host entry along at once, with no drain between.
            view->DelByIP(ip);
            ASSERT_FALSE(view->GetByHost(host).second);
          }
          if (i % 500 == 0) file->Drain();
        }
      });
    }
    threads.emplace_back([file] {
      for (int i = 0; i < 200; ++i) {
        file->SetSelected("g" + std::to_string(i % 7), "m" + std::to_string(i));
        (void)file->SelectedMap();
        // The write is awaited here, so the read that follows must find the key.
        runtime::RunSync(file->SetStorage("k" + std::to_string(i % 5), {'1'}));
        ASSERT_TRUE(file->GetStorage("k" + std::to_string(i % 5)).has_value());
      }
    });
    for (auto& th : threads) th.join();
    file->Drain();
    auto view = file->FakeIpStore();
    // Host t0-0 was deleted because 0 % 3 is 0; 1999 % 3 is 1, so t3-1999 stays.
    EXPECT_FALSE(view->GetByHost("t0-0").second);
    EXPECT_TRUE(view->GetByHost("t3-1999").second);
  }
  // The inner block has ended, so the file and view handles are gone before their directory is
  // removed.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace core::cachefile
