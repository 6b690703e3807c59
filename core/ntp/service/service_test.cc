// The time service against a scripted SNTP responder on loopback: the offset it
// measures, what it ignores or refuses, its retries, and the clock writer it uses.
// The machine's clock is never written: every test installs a fake writer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "core/common/runtime/runtime.h"
#include "core/log/log.h"
#include "core/ntp/ntp.h"
#include "core/ntp/service/service.h"
#include "core/ntp/service/sntp.h"

namespace core::ntp {
namespace {

using namespace std::chrono_literals;

// Fills from p[7] down, so the high byte of v lands at p[0], the network byte order that BE64
// reads back.
void PutBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
uint64_t BE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// A server reply to req whose clock runs `ahead` of ours.
std::vector<uint8_t> Answer(const uint8_t* req, clock::Duration ahead, uint8_t first = 0x24, uint8_t stratum = 2) {
  std::vector<uint8_t> r(48, 0);
  // The default 0x24 splits into leap 0, version 4 and mode 4 (server), which CheckReply accepts
  // together with stratum 2.
  r[0] = first;
  r[1] = stratum;
  // A server echoes the request's transmit stamp (bytes 40 to 47) as the reply's origin stamp
  // (bytes 24 to 31). CheckReply drops a reply without that echo.
  std::memcpy(r.data() + 24, req + 40, 8);
  // One stamp serves as both receive and transmit time. The measured offset is therefore `ahead`
  // give or take half the difference between the two travel times, which is why the tests compare
  // with a tolerance of 0.1 s.
  const uint64_t now = ToNTPTime(clock::Now() + ahead);
  PutBE64(r.data() + 32, now);
  PutBE64(r.data() + 40, now);
  return r;
}

int UdpSocket(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind, and getsockname below reads it back
  // for the caller.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Answers each request with what script returns (sent from the server's socket),
// plus extra datagrams sent from a second socket.
class Responder {
 public:
  using Script = std::function<std::vector<std::vector<uint8_t>>(const uint8_t* req, int n)>;
  explicit Responder(Script script) : script_(std::move(script)) {
    fd_ = UdpSocket(&port_);
    uint16_t unused = 0;
    other_ = UdpSocket(&unused);
    // Started only once both sockets are open, because Run reads fd_ and other_ without a lock.
    thread_ = std::thread([this] { Run(); });
  }
  ~Responder() {
    // Run sees the flag after at most one 50 ms poll. The join has to come before the closes, or
    // the thread could still use a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_);
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  // The next forged datagram goes out from the other socket.
  std::atomic<bool> fromOtherPortFirst{false};

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t req[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Answer reads the request up to byte 47, so anything shorter than a full packet is neither
      // counted nor answered.
      if (n < 48) continue;
      // Counted before any reply is sent, so a test that has seen the result of an exchange also
      // sees its request in requests().
      const int count = ++requests_;
      if (fromOtherPortFirst) {
        // This reply is well formed and echoes the right origin. Only its source port differs, so
        // it tests the address check in Exchange and not CheckReply.
        auto forged = Answer(req, 100s);
        ::sendto(other_, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      for (const auto& d : script_(req, count)) {
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  Script script_;
  int fd_ = -1, other_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FakeWriter final : public SystemClockWriter {
 public:
  explicit FakeWriter(bool fail) : fail_(fail) {}
  Error Set(clock::WallTime t) override {
    std::lock_guard l(mu);
    // Recorded even when the call is about to fail, so a test can count refused attempts as well.
    writes.push_back(t);
    at.push_back(clock::Now());
    return fail_ ? Error::New("operation not permitted") : Error{};
  }
  std::mutex mu;
  std::vector<clock::WallTime> writes;
  std::vector<clock::WallTime> at;  // when each was asked for

 private:
  bool fail_;
};

// Collects log lines until pred holds for one (at most `limit`).
class Logs {
 public:
  // Subscribing happens here, so a test creates its Logs before starting the service; otherwise
  // the start line could be gone already.
  Logs() : sub_(log::Subscribe()) {}
  ~Logs() { log::UnSubscribe(sub_); }
  // Returns the first line that starts with prefix, or an empty string when limit runs out. Each
  // call goes on from where the last one stopped, so a test must wait for lines in the order they
  // are logged; lines passed over are kept in seen.
  std::string WaitFor(const std::string& prefix, clock::Duration limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = sub_->TryReceive();
      if (!ev) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      seen.push_back(ev->Payload);
      if (ev->Payload.rfind(prefix, 0) == 0) return ev->Payload;
    }
    return {};
  }
  // Counts only lines that WaitFor has already taken from the subscription. Wait for a later line
  // first, or a count may miss what is still queued.
  int Count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
  }
  std::vector<std::string> seen;

 private:
  log::Subscription sub_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With this unit an interval of 1 ticks every 300 ms, and 60 means 18 s, long enough for a
    // test to look at a single update.
    SetIntervalUnitForTest(300ms);
    // The default writer refuses every write; a test that needs success installs its own.
    writer_ = std::make_shared<FakeWriter>(true);
    SetSystemClockWriter(writer_);
  }
  void TearDown() override {
    // Stopping comes first because it waits for the loop to end. After that nothing can store an
    // offset or use the writer while the shared settings below are put back for the next test.
    ReCreateNTPService("", 0, "", nullptr, false);
    SetExchangeTimeoutForTest(5s);
    SetSystemClockWriter(nullptr);
    SetOffset(clock::Duration(0));
  }
  std::string Addr(uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }
  std::shared_ptr<FakeWriter> writer_;
};

TEST(SNTP, ReplyChecks) {
  uint8_t req[48];
  BuildRequest(0x1122334455667788ull, req);
  // 0x23 is leap 0, version 4, mode 3 (client).
  EXPECT_EQ(req[0], 0x23);
  // In the first bytes used below, 0x1C is a version 3 server reply, 0x14 a version 2 one, 0x25
  // has mode 5, and 0xE4 is a version 4 server reply with leap 3. Byte 31 is the last byte of the
  // echoed origin. Ignored rows expect an empty error, since only a refusal sets one.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    ReplyCheck want;
    const char* error;
  } cases[] = {
      {"good", [](auto&) {}, ReplyCheck::Accepted, ""},
      {"version 3", [](auto& r) { r[0] = 0x1C; }, ReplyCheck::Accepted, ""},
      {"short", [](auto& r) { r.resize(47); }, ReplyCheck::Ignored, ""},
      {"client mode", [](auto& r) { r[0] = 0x23; }, ReplyCheck::Ignored, ""},
      {"broadcast mode", [](auto& r) { r[0] = 0x25; }, ReplyCheck::Ignored, ""},
      {"version 2", [](auto& r) { r[0] = 0x14; }, ReplyCheck::Ignored, ""},
      {"other origin", [](auto& r) { r[31] ^= 1; }, ReplyCheck::Ignored, ""},
      {"unsynchronised", [](auto& r) { r[0] = 0xE4; r[1] = 0; std::memcpy(r.data() + 12, "INIT", 4); },
       ReplyCheck::Refused, "kiss of death received: INIT"},
      {"leap 3", [](auto& r) { r[0] = 0xE4; }, ReplyCheck::Refused, "server clock not synchronized"},
      {"stratum 16", [](auto& r) { r[1] = 16; }, ReplyCheck::Refused, "invalid stratum in response: 16"},
      {"zero transmit", [](auto& r) { std::memset(r.data() + 40, 0, 8); }, ReplyCheck::Refused,
       "invalid time reported"},
  };
  for (const auto& c : cases) {
    // Each row changes a fresh good reply, so the verdict comes from that row's change alone.
    auto r = Answer(req, 0s);
    c.change(r);
    Reply reply;
    Error err;
    EXPECT_EQ(CheckReply(r, BE64(req + 40), reply, err), c.want) << c.what;
    EXPECT_EQ(err.Text(), c.error) << c.what;
  }
}

TEST(SNTP, TimesAndDurations) {
  // A quarter second is exactly 2^30 of the 2^32 fraction steps, so nothing is lost on the way
  // there and back.
  const clock::WallTime t(std::chrono::seconds(1700000000) + 250ms);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(FromNTPTime(ToNTPTime(t)) - t).count(), 0);
  // After the 2036 rollover the seconds wrap and are read in the next era.
  const clock::WallTime later(std::chrono::seconds(2100000000));
  // 2100000000 + 2208988800 = 4308988800, which wraps to 14021504 in 32 bits. The top bit is
  // clear, so FromNTPTime adds the era back.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(FromNTPTime(ToNTPTime(later)).time_since_epoch()).count(),
            2100000000);
  // 3601 s shows that zero minutes are still printed once there are hours.
  struct {
    clock::Duration d;
    const char* text;
  } cases[] = {{2s, "2s"}, {1500ms, "1.5s"}, {850ms, "850ms"}, {90s, "1m30s"}, {3601s, "1h0m1s"},
               {std::chrono::microseconds(12), "12µs"}, {-2s, "-2s"}, {clock::Duration(0), "0s"}};
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text);
}

TEST_F(ServiceTest, OffsetFromServerAndStop) {
  Responder server([](const uint8_t* req, int) { return std::vector<std::vector<uint8_t>>{Answer(req, 2s)}; });
  Logs logs;
  ReCreateNTPService(Addr(server.port()), 1, "", nullptr, false);
  EXPECT_EQ(logs.WaitFor("NTP service start"), "NTP service start, sync system time is false");
  const std::string behind = logs.WaitFor("System clock is behind NTP time by ");
  // The two loopback trips rarely take equally long, so the text can be just above 2 s or just
  // below it, as in 1.99998s.
  EXPECT_TRUE(behind.ends_with("s") && (behind.find(" by 2") != std::string::npos || behind.find(" by 1.9") != std::string::npos))
      << behind;
  EXPECT_NEAR(std::chrono::duration<double>(GetOffset()).count(), 2.0, 0.1);
  EXPECT_NEAR(std::chrono::duration<double>(Now() - clock::Now()).count(), 2.0, 0.1);
  // The ticks go on.
  EXPECT_FALSE(logs.WaitFor("System clock is behind NTP time by ").empty());
  ReCreateNTPService("", 0, "", nullptr, false);
  EXPECT_EQ(logs.WaitFor("NTP service stop"), "NTP service stop");
  // The old loop has ended: its reset is in force at once.
  EXPECT_EQ(GetOffset().count(), 0);
}

TEST_F(ServiceTest, ForgedRepliesIgnored) {
  // Before the real answer: one from another port, then one with another origin, one in
  // client mode and a short one, all claiming +100 s.
  Responder server([](const uint8_t* req, int) {
    auto otherOrigin = Answer(req, 100s);
    // Flips the first byte of the echoed origin, so the stamp no longer matches the request.
    otherOrigin[24] ^= 0xFF;
    auto clientMode = Answer(req, 100s, 0x23);
    auto shortOne = Answer(req, 100s);
    shortOne.resize(40);
    // The genuine answer goes last and has the opposite sign. If one of the others were accepted,
    // the log would say "behind" and the offset would be near +100 s.
    return std::vector<std::vector<uint8_t>>{otherOrigin, clientMode, shortOne, Answer(req, -3s)};
  });
  server.fromOtherPortFirst = true;
  Logs logs;
  ReCreateNTPService(Addr(server.port()), 60, "", nullptr, false);
  EXPECT_FALSE(logs.WaitFor("System clock is ahead of NTP time by ").empty());
  EXPECT_NEAR(std::chrono::duration<double>(GetOffset()).count(), -3.0, 0.1);
}

TEST_F(ServiceTest, UnsynchronisedAndSilentServersFail) {
  Responder server([](const uint8_t* req, int) {
    // Leap 3 and stratum 0 are both set, and CheckReply tests the stratum first. Bytes 12 to 15
    // are zero and so not printable, which leaves the code after "received: " empty.
    auto r = Answer(req, 50s, 0xE4, 0);
    return std::vector<std::vector<uint8_t>>{r};
  });
  Logs logs;
  SetOffset(1s);
  ReCreateNTPService(Addr(server.port()), 60, "", nullptr, false);
  EXPECT_EQ(logs.WaitFor("Sync time failed: "), "Sync time failed: kiss of death received: ");
  // One update makes three exchanges before it logs the failure, and the next update is 18 s away,
  // so the count is settled here.
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(GetOffset(), clock::Duration(1s));  // a failed update keeps the offset

  // Each of the three exchanges gives up at its timeout, shortened from 5 s here.
  SetExchangeTimeoutForTest(300ms);
  // Counts the requests but sends nothing back, so each exchange can end only by its timeout.
  Responder silent([](const uint8_t*, int) { return std::vector<std::vector<uint8_t>>{}; });
  ReCreateNTPService(Addr(silent.port()), 60, "", nullptr, false);
  EXPECT_EQ(logs.WaitFor("Sync time failed: ", 30s), "Sync time failed: i/o timeout");
  EXPECT_EQ(silent.requests(), 3);
}

TEST_F(ServiceTest, RefusedClockWriteReportedOnce) {
  Responder server([](const uint8_t* req, int) { return std::vector<std::vector<uint8_t>>{Answer(req, 2s)}; });
  Logs logs;
  ReCreateNTPService(Addr(server.port()), 1, "", nullptr, true);
  EXPECT_EQ(logs.WaitFor("NTP service start"), "NTP service start, sync system time is true");
  EXPECT_EQ(logs.WaitFor("Write time to system: "), "Write time to system: operation not permitted");
  // Two more ticks: the offset is kept up, the clock is not tried again.
  EXPECT_FALSE(logs.WaitFor("System clock is behind").empty());
  EXPECT_FALSE(logs.WaitFor("System clock is behind").empty());
  EXPECT_EQ(logs.Count("Write time to system: "), 1);
  // The service is still running and might call Set, so the vectors are read under the writer's
  // lock.
  std::lock_guard l(writer_->mu);
  // ASSERT, not EXPECT, because the next check indexes element 0.
  ASSERT_EQ(writer_->writes.size(), 1u);
  // The server's time as received: 2 s ahead of the system clock.
  EXPECT_NEAR(std::chrono::duration<double>(writer_->writes[0] - writer_->at[0]).count(), 2.0, 0.1);
}

TEST_F(ServiceTest, AcceptedWriteAndNoService) {
  // Replaces the refusing writer from SetUp before the service starts.
  writer_ = std::make_shared<FakeWriter>(false);
  SetSystemClockWriter(writer_);
  Responder server([](const uint8_t* req, int) { return std::vector<std::vector<uint8_t>>{Answer(req, 0s)}; });
  Logs logs;
  ReCreateNTPService(Addr(server.port()), 0, "", nullptr, true);  // interval 0: none
  ReCreateNTPService(Addr(server.port()), 1, "", nullptr, true);
  // Compares only the start of the line, because the rest of the printed time changes from run to
  // run.
  EXPECT_EQ(logs.WaitFor("Sync system time success: ").rfind("Sync system time success: 20", 0), 0u);
  // A start line from the interval 0 call would have been logged before the success line and
  // counted here, so a count of 1 shows that it started nothing.
  EXPECT_EQ(logs.Count("NTP service start"), 1);
}

TEST_F(ServiceTest, IPv6Literal) {
  // Responder binds IPv4 loopback only, so this test runs a small answering loop of its own.
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) GTEST_SKIP() << "no IPv6 loopback";
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t req[64];
      sockaddr_in6 from{};
      socklen_t fl = sizeof from;
      if (::recvfrom(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &fl) < 48) continue;
      auto r = Answer(req, 2s);
      ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  Logs logs;
  // The brackets keep the colons of the address apart from the one before the port.
  ReCreateNTPService("[::1]:" + std::to_string(ntohs(a.sin6_port)), 60, "", nullptr, false);
  EXPECT_FALSE(logs.WaitFor("System clock is behind NTP time by ").empty());
  EXPECT_NEAR(std::chrono::duration<double>(GetOffset()).count(), 2.0, 0.1);
  // The thread uses stop and fd by reference, so it is joined before the descriptor is closed and
  // the locals go away.
  stop = true;
  t.join();
  ::close(fd);
}

}  // namespace
}  // namespace core::ntp
