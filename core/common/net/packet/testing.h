// Test doubles: an in-memory packet connection that ignores read deadlines
// (like many protocol packet connections), optionally addressed and with a
// read waiter, and an allocator that counts the blocks it has out.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/buf/buffer.h"
#include "core/common/buf/testing.h"
#include "core/common/net/packet/packet.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/sync.h"
#include "core/common/pool/alloc.h"

namespace core::packet::testing {

// One scripted read result; err travels with the data, so a test can queue a failing read between
// good ones.
struct Datagram {
  std::vector<uint8_t> data;
  network::Socksaddr from;
  Error err;
};

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string Text(std::span<const uint8_t> p) { return {p.begin(), p.end()}; }

// Datagrams pushed by the test are read in order; reads wait for the next one.
// `Base` is the packet interface it offers.
template <class Base>
class BasicFakePacketConn : public Base {
 public:
  void Push(Datagram d) {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(d));
    q_.WakeAll();
  }
  // Wakes waiting readers. Datagrams already queued can still be read after this, because Next
  // looks at the queue before it reports ErrNetClosing.
  Error Close() override {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    q_.WakeAll();
    return Error();
  }
  // Counts reads started, not finished: Next raises it before it waits.
  int Reads() const { return reads_.load(); }
  bool Waiting() const { return waiting_.load() > 0; }

  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
    Datagram d = co_await Next();
    // A short p cuts the datagram, as a UDP read does: 5 bytes read into a 3-byte span give n = 3,
    // and the other 2 are lost because the datagram has already left the queue.
    size_t n = std::min(p.size(), d.data.size());
    std::copy_n(d.data.begin(), n, p.begin());
    co_return network::ReadFromResult{n, d.from.UDPAddr(), d.err};
  }
  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override {
    std::lock_guard<std::mutex> g(mu_);
    // The bytes are copied because p is only a view of the caller's storage. A null address is
    // recorded as an empty string.
    written_.push_back({std::vector<uint8_t>(p.begin(), p.end()), addr ? addr->String() : ""});
    co_return network::IOResult{p.size(), Error()};
  }
  network::AddrPtr LocalAddr() const override { return local_; }
  // Accepted but without effect, so a waiting read ends only through Push or Close; code under
  // test has to supply its own timeout.
  Error SetReadDeadline(network::Time) override { return Error(); }
  Error SetWriteDeadline(network::Time) override { return Error(); }

  void SetLocal(network::AddrPtr a) { local_ = std::move(a); }
  // Returns a copy made under the lock, so a test can inspect it while further writes are
  // recorded.
  std::vector<std::pair<std::vector<uint8_t>, std::string>> Written() {
    std::lock_guard<std::mutex> g(mu_);
    return written_;
  }

 protected:
  network::awaitable<Datagram> Next() {
    reads_++;
    waiting_++;
    co_await q_.Wait([this] { return closed_ || !queue_.empty(); });
    waiting_--;
    // The wait comes back without mu_ held, so it is taken here to change the queue.
    std::lock_guard<std::mutex> g(mu_);
    if (queue_.empty()) co_return Datagram{{}, {}, ErrNetClosing};
    Datagram d = std::move(queue_.front());
    queue_.pop_front();
    co_return d;
  }

  std::mutex mu_;
  // Bound to mu_ and so declared after it: members are built in declaration order and destroyed in
  // reverse.
  runtime::Condition q_{mu_};
  std::deque<Datagram> queue_;
  bool closed_ = false;
  std::atomic<int> reads_{0};
  std::atomic<int> waiting_{0};
  network::AddrPtr local_;
  std::vector<std::pair<std::vector<uint8_t>, std::string>> written_;
};

using FakePacketConn = BasicFakePacketConn<network::PacketConn>;

// Offers WaitReadFrom too.
class FakeEnhancedPacketConn final : public BasicFakePacketConn<EnhancePacketConn> {
 public:
  network::awaitable<WaitReadFromResult> WaitReadFrom() override {
    Datagram d = co_await Next();
    buf::Buffer b = buf::NewPacket();
    b.Write(d.data);
    WaitReadFromResult r;
    // The view is taken before b moves into put, which keeps the bytes alive for the reader. Here
    // put is set even for an empty or failed datagram.
    r.data = b.Bytes();
    r.put = PutFunc(std::move(b));
    r.addr = d.from.UDPAddr();
    r.err = d.err;
    co_return r;
  }
};

// Declared ahead because CreatePacketReadWaiter below names it, while its definition follows the
// connection class.
template <class C>
class FakeReadWaiter;

// Also addressed; with `withWaiter` it makes packet read waiters.
template <class Base>
class BasicFakeAddrPacketConn : public BasicFakePacketConn<Base>,
                                public network::AddrPacketConn,
                                public std::enable_shared_from_this<BasicFakeAddrPacketConn<Base>> {
 public:
  explicit BasicFakeAddrPacketConn(bool withWaiter = false) : withWaiter_(withWaiter) {}
  network::awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b) override {
    // Base is a template parameter, so inherited members are found only through this->.
    Datagram d = co_await this->Next();
    b.Write(d.data);
    co_return network::ReadPacketResult{d.from, d.err};
  }
  network::awaitable<Error> WritePacket(buf::Buffer b, network::Socksaddr dest) override {
    std::lock_guard<std::mutex> g(this->mu_);
    // The payload is copied out before b is released below.
    this->written_.push_back({std::vector<uint8_t>(b.Bytes().begin(), b.Bytes().end()), dest.String()});
    b.Release();
    co_return Error();
  }
  std::shared_ptr<network::PacketReadWaiter> CreatePacketReadWaiter() override {
    if (!withWaiter_) return nullptr;
    // shared_from_this needs the fake to be owned by a shared_ptr already; on a stack object it
    // would throw. The waiter then keeps the connection alive, with no cycle, as the connection
    // does not store the waiter.
    return std::make_shared<FakeReadWaiter<BasicFakeAddrPacketConn>>(this->shared_from_this());
  }
  network::awaitable<network::WaitPacketResult> WaitNext() {
    Datagram d = co_await this->Next();
    // waitOptions is read after the wait, so the options in force when the datagram is taken
    // decide the buffer, not those set when the read began.
    buf::Buffer b = waitOptions.NewBuffer();
    b.Write(d.data);
    co_return network::WaitPacketResult{std::move(b), d.from, d.err};
  }
  network::ReadWaitOptions waitOptions;
  std::atomic<int> initialized{0};

 private:
  bool withWaiter_;
};

template <class C>
class FakeReadWaiter final : public network::PacketReadWaiter {
 public:
  explicit FakeReadWaiter(std::shared_ptr<C> c) : c_(std::move(c)) {}
  bool InitializeReadWaiter(const network::ReadWaitOptions& options) override {
    // Options are stored on the connection, so waiters made from one connection share them and the
    // last call wins.
    c_->waitOptions = options;
    c_->initialized++;
    return false;
  }
  network::awaitable<network::WaitPacketResult> WaitReadPacket() override { return c_->WaitNext(); }

 private:
  std::shared_ptr<C> c_;
};

using FakeAddrPacketConn = BasicFakeAddrPacketConn<network::PacketConn>;

class FakeEnhancedAddrPacketConn final : public BasicFakeAddrPacketConn<EnhancePacketConn> {
 public:
  using BasicFakeAddrPacketConn::BasicFakeAddrPacketConn;
  // Completes at once with an empty result and bypasses Next, so it neither takes a queued
  // datagram nor adds to Reads().
  network::awaitable<WaitReadFromResult> WaitReadFrom() override { co_return WaitReadFromResult{}; }
};

using buf::testing::CountingAllocator;

// Whether the wrapper chain from o (o itself, then its upstreams) holds target.
inline bool ChainReaches(network::ObjectPtr o, const network::Object* target) {
  for (; o; o = o->Upstream()) {
    if (o.get() == target) return true;
  }
  return false;
}

}  // namespace core::packet::testing
