// The own TCP/IP stack against the kernel's TCP, its real peer: the stack runs
// in this test program on a TUN device ("nsp0", 10.77.0.1/24 for the kernel)
// in a network namespace of the program's own, and answers for every other
// address of the subnet. curl, wget and iperf3 connect into it; it dials nginx
// and an iperf3 server on the kernel's side. 256 MiB go each way.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "core/common/network/copy.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/netstack/stack.h"
#include "core/component/tun/device.h"
#include "tests/support/own_netns.h"
#include "tests/support/child.h"
#include "tests/support/shell.h"

namespace core::netstack {
namespace {

// Each transfer is judged by SHA-256: both sides repeat one fixed random block, so a lost, doubled
// or reordered byte changes the digest that StreamSha expects. Peer puts the stack on the TUN
// device and runs two paths: DeviceLink carries its packets out, and ReadLoop feeds the kernel's
// packets in. This initialiser runs before main, and so before SetUpTestSuite starts the runtime.
// The order matters because a Linux network namespace belongs to a thread and is inherited by
// threads and child processes created later.
[[maybe_unused]] const auto* const kOwnNetns = testsupport::OwnNetworkNamespace();

using namespace std::chrono_literals;
using testsupport::Have;
using testsupport::Sh;
using testsupport::ShOut;

// The stream both ways: a random block of an odd size, over and over.
constexpr size_t kBlock = (1 << 20) + 7;
// 268435456 bytes is not a multiple of kBlock: 255 whole blocks make 267388665, and the last piece
// is the block's first 1046791 bytes.
constexpr size_t kTotal = 256u << 20;

// Built on first use from a fixed seed, so every run sends the same bytes. It lives until exit, so
// spans into it stay valid while a coroutine is suspended in a write.
const std::vector<uint8_t>& Block() {
  static const std::vector<uint8_t> b = [] {
    std::vector<uint8_t> v(kBlock);
    std::mt19937_64 r(11);
    for (auto& c : v) c = static_cast<uint8_t>(r());
    return v;
  }();
  return b;
}

// Owns one digest context from construction to destruction. Hex finalises it, so call Hex once,
// after the last Add.
class Sha256 {
 public:
  Sha256() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(c_); }
  void Add(std::span<const uint8_t> p) { EVP_DigestUpdate(c_, p.data(), p.size()); }
  std::string Hex() {
    uint8_t md[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(c_, md, &n);
    static const char* d = "0123456789abcdef";
    std::string s;
    // High half of each byte first: 0xa7 gives "a7".
    for (unsigned i = 0; i < n; ++i) s += d[md[i] >> 4], s += d[md[i] & 15];
    return s;
  }

 private:
  EVP_MD_CTX* c_;
};

// Hashes the stream piece by piece, cut as WriteStream cuts it, and keeps the result for later
// calls.
std::string StreamSha() {
  static const std::string s = [] {
    Sha256 h;
    for (size_t done = 0; done < kTotal; done += kBlock)
      h.Add(std::span<const uint8_t>(Block()).subspan(0, std::min(kBlock, kTotal - done)));
    return h.Hex();
  }();
  return s;
}

// Counts n as sent whenever Write reports no error, so it relies on Write taking the whole span or
// failing. Every piece starts at the beginning of the block, as in StreamSha.
runtime::awaitable<Error> WriteStream(network::ConnPtr c) {
  for (size_t done = 0; done < kTotal;) {
    size_t n = std::min(kBlock, kTotal - done);
    auto w = co_await c->Write(std::span<const uint8_t>(Block()).subspan(0, n));
    if (w.err) co_return w.err;
    done += n;
  }
  co_return Error{};
}

// The outgoing half of the stack's path to the kernel. Its MTU must agree with the one Peer gives
// the device.
class DeviceLink final : public Link {
 public:
  explicit DeviceLink(tun::DevicePtr d) : d_(std::move(d)) {}
  Error WritePacket(std::span<const uint8_t> p) override { return d_->Write(p); }
  uint32_t MTU() const override { return 1500; }

 private:
  tun::DevicePtr d_;
};

// The stack on the device, and what it serves: port 80 answers any request
// with the stream; 9000 takes a stream and answers with its SHA-256; 5201 is
// forwarded to the iperf3 server on the kernel's loopback.
class Peer {
 public:
  // When the device can't be opened, why_ holds the reason and stack_ stays null, so a test must
  // check why() before using stack().
  Peer() {
    tun::Options o;
    o.Name = "nsp0";
    o.Inet4Address = {*netip::ParsePrefix("10.77.0.1/24")};
    o.MTU = 1500;
    auto d = tun::Open(o);
    if (!d) {
      why_ = d.error().Text();
      return;
    }
    device_ = *d;
    StackOptions so;
    so.Link = std::make_shared<DeviceLink>(device_);
    so.OnAccept = [](EndpointPtr ep) {
      // Read before ep is moved away in the next statement. It is the port the client dialled, and
      // Serve chooses the service by it.
      uint16_t port = ep->Local().Port();
      runtime::Spawn(Serve(NewConn(std::move(ep)), port));
    };
    stack_ = Stack::New(std::move(so));
    stack_->Start();
    runtime::Spawn(ReadLoop(device_, stack_));
  }
  ~Peer() {
    // The stack closes first, while its link still has an open device to write to. Both pointers
    // are null after a failed open.
    if (stack_) stack_->Close();
    if (device_) device_->Close();
  }
  const std::string& why() const { return why_; }
  const StackPtr& stack() const { return stack_; }

 private:
  static runtime::awaitable<void> ReadLoop(tun::DevicePtr d, StackPtr s) {
    std::vector<uint8_t> buf(65600);
    for (;;) {
      auto n = co_await d->Read(buf);
      if (!n) co_return;
      // The span points into buf, which the next Read overwrites.
      s->Deliver(std::span<const uint8_t>(buf.data(), *n));
    }
  }
  static runtime::awaitable<void> Serve(network::ConnPtr c, uint16_t port) {
    std::vector<uint8_t> buf(65536);
    if (port == 80) {
      std::string req;
      // Searches all that has arrived, so a blank line split between two reads is still found. At
      // 8192 bytes it stops waiting and answers anyway.
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
        auto r = co_await c->Read(buf);
        if (r.err || r.n == 0) co_return;
        req.append(reinterpret_cast<char*>(buf.data()), r.n);
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) +
                         "\r\nConnection: close\r\n\r\n";
      auto w = co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
      if (w.err) co_return;
      Error e = co_await WriteStream(c);
      if (!e) c->CloseWrite();
    } else if (port == 9000) {
      Sha256 h;
      for (;;) {
        auto r = co_await c->Read(buf);
        // Bytes are hashed before the error is looked at, since a read may return both. Any error
        // ends the loop; after a broken upload the digest simply won't match.
        if (r.n) h.Add(std::span<const uint8_t>(buf.data(), r.n));
        if (r.err) break;
      }
      std::string line = h.Hex() + "\n";
      (void)co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
      c->CloseWrite();
    } else if (port == 5201) {
      auto k = co_await network::DialTCP(runtime::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 5201});
      if (!k) co_return;
      co_await Pipe(c, *k);
    }
    (void)c->Close();
  }

 public:
  // Copies both ways until both ends are done.
  static runtime::awaitable<void> Pipe(network::ConnPtr a, network::ConnPtr b) {
    // Shared by both halves, which may run on different runtime threads.
    auto done = std::make_shared<std::atomic<int>>(0);
    // Captures nothing: the connections and counter are parameters, so they live in the
    // coroutine's frame and not in the lambda object.
    auto half = [](network::ConnPtr dst, network::ConnPtr src, std::shared_ptr<std::atomic<int>> d)
        -> runtime::awaitable<void> {
      (void)co_await network::Copy(dst, src);
      // Passes the end of one direction on while the other may still be carrying data.
      dst->CloseWrite();
      ++*d;
    };
    runtime::Spawn(half(b, a, done));
    co_await half(a, b, done);
    while (done->load() < 2) co_await runtime::Sleep(10ms);
    (void)b->Close();
  }

 private:
  std::string why_;
  tun::DevicePtr device_;
  StackPtr stack_;
};

// Empty means the test can run. Both tests ask for the whole list, though each uses only some of
// the programs.
std::string SkipReason() {
  if (::geteuid() != 0) return "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  for (const char* p : {"curl", "wget", "iperf3", "nginx", "sha256sum", "socat"})
    if (!Have(p)) return std::string(p) + " is not installed";
  return "";
}

class KernelPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime::Start(4); }
};

TEST_F(KernelPeer, CurlWgetAndIperf3ConnectIntoTheStack) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  Peer peer;
  ASSERT_TRUE(peer.why().empty()) << peer.why();
  char dir[] = "/tmp/kernel-peer-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so dir must be a writable array, and d is copied
  // from it afterwards.
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string d = dir;
  testsupport::Child iperf({"iperf3", "-s", "-B", "127.0.0.1", "-p", "5201", "-1"}, {.quiet = true});
  std::this_thread::sleep_for(300ms);
  // Down: 256 MiB from the stack, through curl and wget.
  EXPECT_EQ(ShOut("curl -sf --max-time 120 http://10.77.0.2/ | sha256sum"), StreamSha() + "  -\n");
  // Another address and path than curl's, with the same answer. For standard input sha256sum
  // prints the digest, two spaces and a dash.
  EXPECT_EQ(ShOut("wget -q -T 120 -O - http://10.77.0.9:80/x | sha256sum"), StreamSha() + "  -\n");
  // Up: 256 MiB to the stack, which answers with the hash of what came.
  {
    std::ofstream f(d + "/up", std::ios::binary);
    for (size_t done = 0; done < kTotal; done += kBlock)
      f.write(reinterpret_cast<const char*>(Block().data()), static_cast<std::streamsize>(std::min(kBlock, kTotal - done)));
  }
  // The digest is sent only after the upload has ended, so -t 60 keeps socat waiting for it once
  // its input is finished; the default is half a second.
  EXPECT_EQ(ShOut("socat -t 60 -T 120 - TCP:10.77.0.2:9000 < " + d + "/up"), StreamSha() + "\n");
  // iperf3 into the stack (forwarded to the server on the kernel's loopback).
  std::string out = ShOut("iperf3 -c 10.77.0.3 -p 5201 -t 2 2>&1 | tail -4");
  // The "receiver" line belongs to iperf3's closing summary, so a run that failed early doesn't
  // have it.
  EXPECT_NE(out.find("receiver"), std::string::npos) << out;
  Sh("rm -rf " + d);
}

TEST_F(KernelPeer, TheStackDialsNginxAndAnIperf3Server) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  Peer peer;
  ASSERT_TRUE(peer.why().empty()) << peer.why();
  char dir[] = "/tmp/kernel-peer-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string d = dir;
  {
    std::ofstream f(d + "/big", std::ios::binary);
    for (size_t done = 0; done < kTotal; done += kBlock)
      f.write(reinterpret_cast<const char*>(Block().data()), static_cast<std::streamsize>(std::min(kBlock, kTotal - done)));
  }
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // nginx reads it. "daemon off" keeps nginx running as the child that was started.
  std::ofstream(d + "/nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d
                                   << "/nginx.pid;\nerror_log " << d << "/error.log;\nevents {}\n"
                                   << "http { access_log off; server { listen 10.77.0.1:8080; root " << d << "; } }\n";
  testsupport::Child nginx({"nginx", "-p", d, "-c", d + "/nginx.conf"}, {.quiet = true});
  testsupport::Child iperf({"iperf3", "-s", "-B", "10.77.0.1", "-p", "5202", "-1"}, {.quiet = true});
  std::this_thread::sleep_for(500ms);
  // Down from nginx: the stack dials it from 10.77.0.2 and reads the whole body.
  auto got = runtime::RunSync([&]() -> runtime::awaitable<std::string> {
    // Local address first, then remote. The local one lies in the device's /24, so the kernel's
    // replies come back through the TUN.
    auto c = co_await peer.stack()->Dial(*netip::ParseAddrPort("10.77.0.2:40000"),
                                         *netip::ParseAddrPort("10.77.0.1:8080"));
    if (!c) co_return "dial: " + std::string(c.error().Text());
    // HTTP/1.0 without keep-alive makes nginx close after the body, which is what ends the read
    // loop below.
    std::string req = "GET /big HTTP/1.0\r\nHost: x\r\n\r\n";
    (void)co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    std::vector<uint8_t> buf(65536);
    std::string head;
    Sha256 h;
    bool body = false;
    for (;;) {
      auto r = co_await (*c)->Read(buf);
      std::span<const uint8_t> p(buf.data(), r.n);
      if (!body && r.n) {
        head.append(reinterpret_cast<const char*>(p.data()), p.size());
        auto at = head.find("\r\n\r\n");
        if (at != std::string::npos) {
          body = true;
          // The read that completes the header may already hold body bytes. With the blank line at
          // 246 in 300 bytes, the body starts at 250 and 50 bytes are hashed here.
          h.Add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()) + at + 4, head.size() - at - 4));
        }
      } else if (r.n) {
        h.Add(p);
      }
      if (r.err) break;
    }
    (void)(*c)->Close();
    co_return h.Hex();
  }());
  EXPECT_EQ(got, StreamSha());
  // Up to an iperf3 server: a kernel client on the loopback is forwarded through
  // a stream the stack dials (control and data connections alike).
  auto fwd = network::TCPListener::Listen(runtime::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(fwd);
  auto listener = *fwd;
  // Each forwarded connection takes a new local port, because all of them share the same two
  // addresses and remote port. Counting from 41000 keeps clear of the 40000 used above.
  std::atomic<uint16_t> nextPort{41000};
  runtime::Spawn([listener, &peer, &nextPort]() -> runtime::awaitable<void> {
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      uint16_t port = nextPort++;
      auto s = co_await peer.stack()->Dial(netip::AddrPort(*netip::ParseAddr("10.77.0.2"), port),
                                           *netip::ParseAddrPort("10.77.0.1:5202"));
      if (!s) continue;
      // Spawned and not awaited: iperf3 keeps its control connection open while it opens the data
      // connection, which must still be accepted.
      runtime::Spawn(Peer::Pipe(*c, *s));
    }
  });
  std::string out = ShOut("iperf3 -c 127.0.0.1 -p " + std::to_string(listener->Port()) + " -t 2 2>&1 | tail -4");
  EXPECT_NE(out.find("receiver"), std::string::npos) << out;
  (void)listener->Close();
  Sh("rm -rf " + d);
}

}  // namespace
}  // namespace core::netstack
