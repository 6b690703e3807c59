// Concurrent first calls of Payload() on one logic rule: the text is built once
// and every caller sees the finished text (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/rules/logic/logic.h"
#include "core/rules/parser.h"

namespace core::rules::logic {
namespace {

TEST(LogicStressTest, ConcurrentFirstPayloadCalls) {
  const std::string want = "((DomainSuffix,a.com) && (OR,((Network,udp) || (DstPort,53))))";
  for (int round = 0; round < 50; ++round) {
    auto rule = NewAND("((DOMAIN-SUFFIX,a.com),(OR,((NETWORK,udp),(DST-PORT,53))))", "P", Parser());
    ASSERT_TRUE(rule.ok());
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        seen[i] = (*rule)->Payload();
      });
    }
    while (ready.load() < static_cast<int>(seen.size())) std::this_thread::yield();
    go.store(true);
    for (auto& t : threads) t.join();
    for (const auto& s : seen) ASSERT_EQ(s, want);
  }
}

}  // namespace
}  // namespace core::rules::logic
