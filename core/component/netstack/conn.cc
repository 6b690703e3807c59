// Endpoints as stream connections: reads and writes wait on the connection's
// condition (under the stack's mutex) for bytes, room, the end, an error, a
// local close or a deadline.
#include <atomic>

#include <boost/asio/ip/tcp.hpp>

#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/netstack/stack.h"

namespace core::netstack {

namespace {

// Read and Write share one pattern: test for an end, try the endpoint, wait, start over. A wakeup
// proves nothing by itself. closed_ and the deadline stand in the wait conditions too, or a
// sleeping waiter would miss a Close or an expiry.
class TCPConn final : public network::Conn, public std::enable_shared_from_this<TCPConn> {
 public:
  explicit TCPConn(EndpointPtr ep) : ep_(std::move(ep)) {}
  ~TCPConn() override { Close(); }

  // The coroutine holds just this and the span, so the caller must keep the connection and the
  // buffer alive until it finishes.
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override {
    if (p.empty()) co_return network::IOResult{};
    for (;;) {
      if (closed_.load()) co_return network::IOResult{0, ErrNetClosing};
      if (Expired(readDeadline_)) co_return network::IOResult{0, ErrDeadlineExceeded};
      // Bytes are taken before the end or an error is looked at, so data that came ahead of either
      // is still delivered. A local close or an expired deadline, tested above, wins even over
      // waiting bytes.
      size_t n = ep_->Read(p);
      if (n > 0) co_return network::IOResult{n, {}};
      if (ep_->Eof()) co_return network::IOResult{0, ErrEOF};
      if (Error e = ep_->Err()) co_return network::IOResult{0, e};
      if (ep_->State() == TCPState::kClosed) co_return network::IOResult{0, ErrEOF};
      co_await WaitUntil([this] { return ep_->ReadableLocked() || closed_.load() || Expired(readDeadline_); });
    }
  }

  // On failure the count tells how many bytes the endpoint had already taken, so a caller must not
  // resend from the start. An empty span succeeds without a look at the connection's state.
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      if (closed_.load()) co_return network::IOResult{done, ErrNetClosing};
      if (Expired(writeDeadline_)) co_return network::IOResult{done, ErrDeadlineExceeded};
      if (Error e = ep_->Err()) co_return network::IOResult{done, e};
      size_t n = ep_->Write(p.subspan(done));
      done += n;
      if (done == p.size()) break;
      // After a partial write the loop tries again at once; it waits when the endpoint took
      // nothing.
      if (n == 0) {
        if (ep_->State() == TCPState::kClosed) co_return network::IOResult{done, ErrNetClosing};
        if (ep_->WriteShut()) co_return network::IOResult{done, ErrClosedPipe};
        co_await WaitUntil([this] { return ep_->WritableLocked() || closed_.load() || Expired(writeDeadline_); });
      }
    }
    co_return network::IOResult{done, {}};
  }

  Error Close() override {
    // The exchange lets one caller through, so the destructor's Close after an explicit one does
    // nothing.
    if (closed_.exchange(true)) return {};
    ep_->Close();
    Wake();
    return {};
  }
  Error CloseWrite() override {
    ep_->CloseWrite();
    return {};
  }
  network::AddrPtr LocalAddr() const override {
    return network::MakeTCPAddr(netip::ToEndpoint<boost::asio::ip::tcp>(ep_->Local()));
  }
  network::AddrPtr RemoteAddr() const override {
    return network::MakeTCPAddr(netip::ToEndpoint<boost::asio::ip::tcp>(ep_->Remote()));
  }
  Error SetReadDeadline(network::Time t) override { return SetDeadlineOf(readDeadline_, t); }
  Error SetWriteDeadline(network::Time t) override { return SetDeadlineOf(writeDeadline_, t); }

 private:
  static bool Expired(const std::atomic<int64_t>& d) {
    // Zero means no deadline, which is why SetDeadlineOf stores 0 for the zero time.
    int64_t v = d.load();
    return v != 0 && clock::Now().time_since_epoch().count() >= v;
  }

  Error SetDeadlineOf(std::atomic<int64_t>& d, network::Time t) {
    d.store(network::IsZero(t) ? 0 : t.time_since_epoch().count());
    Wake();
    if (!network::IsZero(t)) {
      // The timer holds the connection weakly, so a far deadline does not keep it alive. Timers of
      // replaced deadlines are not cancelled here; they merely wake the waiters, which test the
      // current value and wait again.
      std::weak_ptr<TCPConn> w = weak_from_this();
      clock::Default().ScheduleAtWall(t, [w] {
        if (auto c = w.lock()) c->Wake();
      });
    }
    return {};
  }

  void Wake() {
    // closed_ and the deadlines change outside the mutex. Taking it here keeps the wakeup from
    // falling between a waiter's test of its condition and its sleep, where it would be lost.
    std::lock_guard l(WaitView::Mutex(*ep_));
    WaitView::Cond(*ep_).WakeAll();
  }

  template <class F>
  network::awaitable<void> WaitUntil(F ready) {
    co_await WaitView::Cond(*ep_).Wait(ready);
  }

  EndpointPtr ep_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0}, writeDeadline_{0};
};

}  // namespace

network::ConnPtr NewConn(EndpointPtr ep) { return std::make_shared<TCPConn>(std::move(ep)); }

network::awaitable<Result<network::ConnPtr>> Stack::Dial(netip::AddrPort local, netip::AddrPort remote) {
  auto ep = Connect(local, remote);
  if (!ep) co_return ep.error();
  // This copy lives in the coroutine frame and keeps the endpoint alive while the condition below
  // uses the raw pointer.
  EndpointPtr e = *ep;
  // The condition holds no owning capture: a temporary of a co_await
  // expression must be trivially destructible here (gcc 12 may end it twice).
  const Endpoint* raw = e.get();
  auto established = [raw] {
    auto s = raw->StateLocked();
    return s != TCPState::kSynSent && s != TCPState::kSynReceived;
  };
  co_await WaitView::Cond(*e).Wait(established);
  // The wait ends on leaving the handshake states in either direction, so kClosed here means the
  // attempt failed.
  if (e->State() == TCPState::kClosed) {
    Error err = e->Err();
    co_return err ? err : Error::New("connection refused");
  }
  co_return NewConn(e);
}

}  // namespace core::netstack
