/*
 * Delays a connect until there are bytes to send with it, and decides whether the system allows
 * that. dialTFO returns at once with a tfoConn that keeps the dial as a closure; the first write
 * runs it, stores the connection and wakes the reads that wait for it. From then on calls go to
 * the stored connection. One context, started at construction, bounds both the connect and the
 * waiting, and Close cancels it.
 */
#include "core/component/dialer/tfo.h"

#include <fstream>

#include "core/common/netip/net_addr.h"
#include "core/component/dialer/internal.h"

namespace core::dialer {

namespace {
// -1 means no override; 0 and 1 force the answer.
std::atomic<int> gTfoOverride{-1};

// Client fast open is bit 0 of /proc/sys/net/ipv4/tcp_fastopen.
bool ReadTfoAvailable() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_fastopen");
  int v = 0;
  // A missing or unreadable setting counts as unavailable. A value of 3 has bit 0 set and gives
  // true, 2 gives false.
  if (!(f >> v)) return false;
  return (v & 1) != 0;
}
}  // namespace

bool TfoAvailable() {
  int o = gTfoOverride.load();
  if (o >= 0) return o != 0;
  // Read once per process, so a later change of the system's setting is not noticed.
  static const bool available = ReadTfoAvailable();
  return available;
}

void SetTfoAvailableForTest(std::optional<bool> available) {
  gTfoOverride.store(available ? (*available ? 1 : 0) : -1);
}

tfoConn::tfoConn(DialFn dialFn, clock::Duration timeout) : dialFn_(std::move(dialFn)) {
  // The window opens here, not at the first write: with 5 s, a write that comes after 4 s leaves 1
  // s for the connect.
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

tfoConn::~tfoConn() { cancel_(); }

bool tfoConn::Connected() const {
  std::lock_guard<std::mutex> g(mu_);
  return conn_ != nullptr;
}

network::ConnPtr tfoConn::Current() const {
  std::lock_guard<std::mutex> g(mu_);
  return conn_;
}

boost::asio::awaitable<Error> tfoConn::Dial(std::vector<uint8_t> first) {
  auto r = co_await dialFn_(ctx_, std::move(first));
  // A failure leaves conn_ null and dialed_ unset, so waiting reads go on waiting and the next
  // write dials again.
  if (!r) co_return r.error();
  {
    std::lock_guard<std::mutex> g(mu_);
    // Close may have run during the dial, when there was no connection for it to close, so the new
    // one must be closed here.
    if (closed_) {
      (void)(*r)->Close();
      co_return ErrClosedPipe;
    }
    conn_ = *r;
  }
  // Set only after conn_ is in place, so that a woken read finds it.
  dialed_.Set();
  co_return Error();
}

boost::asio::awaitable<network::IOResult> tfoConn::Write(std::span<const uint8_t> p) {
  network::ConnPtr c;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) co_return network::IOResult{0, ErrClosedPipe};
    c = conn_;
  }
  if (c) co_return co_await c->Write(p);
  Error err = co_await Dial(std::vector<uint8_t>(p.begin(), p.end()));
  if (err) co_return network::IOResult{0, err};
  co_return network::IOResult{p.size(), Error()};
}

boost::asio::awaitable<network::IOResult> tfoConn::Read(std::span<uint8_t> p) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) co_return network::IOResult{0, ErrClosedPipe};
  }
  network::ConnPtr c = Current();
  if (!c) {
    // A timeout and a Close both end the wait with ErrUnexpectedEOF; ErrClosedPipe is for reads
    // begun after Close.
    if (Error e = co_await dialed_.Wait(ctx_)) co_return network::IOResult{0, ErrUnexpectedEOF};
    c = Current();
    if (!c) co_return network::IOResult{0, ErrUnexpectedEOF};
  }
  co_return co_await c->Read(p);
}

Error tfoConn::Close() {
  network::ConnPtr c;
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    c = conn_;
  }
  cancel_();
  if (c) return c->Close();
  return Error();
}

network::AddrPtr tfoConn::LocalAddr() const {
  if (auto c = Current()) return c->LocalAddr();
  // An empty TCP address instead of null, so callers can use the result before the connect.
  return netip::NewTCPAddr(netip::Addr(), 0);
}

network::AddrPtr tfoConn::RemoteAddr() const {
  if (auto c = Current()) return c->RemoteAddr();
  return netip::NewTCPAddr(netip::Addr(), 0);
}

Error tfoConn::SetReadDeadline(network::Time t) {
  // A deadline set before the connect is dropped, not kept for later.
  if (auto c = Current()) return c->SetReadDeadline(t);
  return Error();
}

Error tfoConn::SetWriteDeadline(network::Time t) {
  if (auto c = Current()) return c->SetWriteDeadline(t);
  return Error();
}

network::ObjectPtr tfoConn::Upstream() const { return Current(); }

network::ConnPtr dialTFO(Context ctx, std::string network, std::string address, sysnet::Dialer d) {
  (void)ctx;  // the connection's own 5 s context bounds the connect
  d.FastOpen = true;
  auto fn = [d = std::move(d), network = std::move(network), address = std::move(address)](
                Context c, std::vector<uint8_t> first) -> boost::asio::awaitable<Result<network::ConnPtr>> {
    // network and address are passed on without a move, because a failed connect runs this closure
    // again.
    return d.DialFastOpen(std::move(c), network, address, std::move(first));
  };
  return std::make_shared<tfoConn>(std::move(fn), std::chrono::seconds(5));
}

}  // namespace core::dialer
