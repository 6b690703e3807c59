/*
 * Checks how resolv.conf lines are filtered, when the system client rereads its list, and when it
 * turns to its defaults. The first test reads a real temporary file. The other two pass a lambda
 * as the reader and change the captured variables between calls, so each step depends on the ones
 * before it.
 */
#include "core/dns/system.h"
#include "core/dns/transform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace core::dns::system_test {

// Sorting makes the comparison independent of the order in which the client returns its servers.
// An error gives an empty list.
std::vector<std::string> Addrs(const systemClient& c) {
  std::vector<std::string> out;
  auto [list, defaults] = c.clients();
  if (list.ok()) {
    for (const auto& cl : *list) out.push_back(cl->Address());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SystemClient, ResolvConfLinesInOrderWithoutDuplicates) {
  std::string path = ::testing::TempDir() + "/resolv.conf.test";
  // The temporary stream closes at the end of this statement, so the whole text is in the file
  // before it is read.
  std::ofstream(path) << "# generated\nsearch example\nnameserver 192.0.2.53\nnameserver   2001:db8::53\n"
                         "nameserver 192.0.2.53\nnameserver fec0:0:0:ffff::1\nnameserver not-an-ip\noptions ndots:1\n"
                         "nameserver 198.51.100.53 # trailing\n";
  auto got = ResolvConfReader(path)();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"192.0.2.53", "2001:db8::53", "198.51.100.53"}));
  std::remove(path.c_str());
  EXPECT_FALSE(ResolvConfReader(path)().ok());
}

TEST(SystemClient, RefreshEveryFiveMinutesAndGracePeriod) {
  clock::FakeClock fake;
  // Has to be in place before the first call, since the refresh time is taken from the clock
  // there.
  clock::ScopedClock scoped(&fake);
  std::vector<std::string> listed = {"192.0.2.53", "192.0.2.54"};
  int reads = 0;
  systemClient c([&]() -> Result<std::vector<std::string>> {
    reads++;
    return listed;
  });
  EXPECT_EQ(Addrs(c), (std::vector<std::string>{"udp://192.0.2.53:53", "udp://192.0.2.54:53"}));
  EXPECT_EQ(reads, 1);
  listed = {"192.0.2.53"};
  fake.Advance(std::chrono::seconds(299));
  EXPECT_EQ(Addrs(c).size(), 2u);  // not due yet
  EXPECT_EQ(reads, 1);
  // 299 + 2 = 301 seconds since the first read, just over the limit of 300.
  fake.Advance(std::chrono::seconds(2));
  EXPECT_EQ(Addrs(c), std::vector<std::string>{"udp://192.0.2.53:53"});  // gone from the next read on
  EXPECT_EQ(reads, 2);
  // Back within the grace period: used again at once.
  listed = {"192.0.2.53", "192.0.2.54"};
  fake.Advance(std::chrono::seconds(301));
  // The missing server had been counted once, far below the grace limit, so its entry was still
  // there to be reset.
  EXPECT_EQ(Addrs(c).size(), 2u);
  EXPECT_EQ(c.Address(), "system(udp://192.0.2.53:53,udp://192.0.2.54:53)");
}

TEST(SystemClient, DefaultsWhenTheSystemListsNothingAndErrorsOtherwise) {
  std::vector<std::string> listed;
  bool fail = true;
  auto reader = [&]() -> Result<std::vector<std::string>> {
    if (fail) return Error::New("no config");
    return listed;
  };
  systemClient bare(reader);
  auto [err, d0] = bare.clients();
  EXPECT_EQ(err.error().Text(), "no config");
  auto q = dnsmsg::Msg();
  q.SetQuestion("a.example.", dnsmsg::TypeA);
  auto r = runtime::RunSync(bare.ExchangeContext(Background(), q));
  EXPECT_EQ(r.error().Text(), "no config");

  // Data only: these addresses are never asked in this test.
  std::vector<ClientPtr> defaults = transform({NameServer{"", "203.0.113.1:53", "", {}, false, nullptr}}, nullptr);
  systemClient withDefaults(reader, defaults);
  EXPECT_EQ(withDefaults.Address(), "system[defaultNS](udp://203.0.113.1:53)");
  fail = false;  // read succeeds but lists nothing: still the defaults
  // Neither a failed nor an empty read starts the five-minute wait, which is why this and the next
  // step see the changed reader without moving a clock.
  EXPECT_EQ(withDefaults.Address(), "system[defaultNS](udp://203.0.113.1:53)");
  listed = {"192.0.2.9"};
  EXPECT_EQ(withDefaults.Address(), "system(udp://192.0.2.9:53)");
}

}  // namespace core::dns::system_test
