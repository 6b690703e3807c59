/*
 * Implements a stream pair without a buffer between the ends: a writer publishes a pointer to its
 * bytes as an Offer and a reader copies straight out of it. Both ends share one PipeCore, where
 * end i writes through offer[i] and reads from offer[1 - i]. Offers, answers, closes and passed
 * deadlines wake all waiters, and each then checks the state again under the mutex, because
 * another coroutine may have changed it first. Lock order is the core mutex, then a deadline's own
 * mutex.
 */
#include "core/common/net/deadline/pipe.h"

#include <cstring>

#include "core/common/net/deadline/pipe_deadline.h"
#include "core/common/runtime/sync.h"

namespace core::deadline {

using network::awaitable;
using network::IOResult;

namespace {
class PipeAddr final : public network::Addr {
 public:
  std::string Network() const override { return "pipe"; }
  std::string String() const override { return "pipe"; }
};
const network::AddrPtr kPipeAddr = std::make_shared<PipeAddr>();

// End of stream and a closed pipe are returned unwrapped. Other errors get a prefix, and %w keeps
// the cause visible to Is.
Error ReadErr(const Error& e) {
  if (Is(e, ErrEOF) || Is(e, ErrClosedPipe)) return e;
  return Errorf("read pipe: %w", e);
}
Error WriteErr(const Error& e) {
  if (Is(e, ErrEOF) || Is(e, ErrClosedPipe)) return e;
  return Errorf("write pipe: %w", e);
}
}  // namespace

// data points into the writer's span, so an offer must be withdrawn before that Write returns.
struct Offer {
  const uint8_t* data = nullptr;
  size_t len = 0;
  bool open = false;      // waiting for a reader
  bool answered = false;  // a reader took `taken` bytes
  // May be less than len; the writer then offers the rest.
  size_t taken = 0;
};

// State of both ends; direction i carries what end i writes.
struct PipeCore {
  std::mutex mu;
  runtime::Condition q{mu};
  bool closed[2] = {false, false};
  // Held for a whole Write, not for a single offer, which keeps the chunks of two writes apart.
  bool writing[2] = {false, false};
  Offer offer[2];
  std::unique_ptr<PipeDeadline> readDeadline[2];
  std::unique_ptr<PipeDeadline> writeDeadline[2];

  PipeCore() {
    for (int i = 0; i < 2; i++) {
      readDeadline[i] = std::make_unique<PipeDeadline>();
      writeDeadline[i] = std::make_unique<PipeDeadline>();
    }
  }
  // Locks mu, so it must not be called by code that already holds it.
  void Wake() {
    std::lock_guard<std::mutex> g(mu);
    q.WakeAll();
  }
};

PipeEnd::PipeEnd(std::shared_ptr<PipeCore> core, int side) : core_(std::move(core)), side_(side) {}

PipeEnd::~PipeEnd() { Close(); }

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> Pipe() {
  auto core = std::make_shared<PipeCore>();
  // The core owns the deadlines and they own this callback. A shared pointer here would form a
  // cycle and the core would never be freed.
  std::weak_ptr<PipeCore> weak = core;
  auto wake = [weak] {
    if (auto c = weak.lock()) c->Wake();
  };
  for (int i = 0; i < 2; i++) {
    core->readDeadline[i]->SetOnPassed(wake);
    core->writeDeadline[i]->SetOnPassed(wake);
  }
  return {std::make_shared<PipeEnd>(core, 0), std::make_shared<PipeEnd>(core, 1)};
}

// p must stay valid until the write ends. With 10 bytes and a reader that takes 4 at a time, the
// offers are 10, 6 and 2 bytes long.
awaitable<IOResult> PipeEnd::Write(std::span<const uint8_t> p) {
  PipeCore& c = *core_;
  const int me = side_;
  {
    std::lock_guard<std::mutex> g(c.mu);
    if (c.closed[me] || c.closed[1 - me]) co_return IOResult{0, ErrClosedPipe};
  }
  if (c.writeDeadline[me]->Passed()) co_return IOResult{0, WriteErr(ErrDeadlineExceeded)};
  // One write at a time on this end.
  for (;;) {
    // Several writers may wake together. The first to lock mu takes the turn and the others go
    // round again.
    co_await c.q.Wait([&] {
      return !c.writing[me] || c.closed[me] || c.closed[1 - me] || c.writeDeadline[me]->Passed();
    });
    std::lock_guard<std::mutex> g(c.mu);
    if (c.closed[me] || c.closed[1 - me]) co_return IOResult{0, ErrClosedPipe};
    if (c.writeDeadline[me]->Passed()) co_return IOResult{0, WriteErr(ErrDeadlineExceeded)};
    if (!c.writing[me]) {
      c.writing[me] = true;
      break;
    }
  }
  size_t done = 0;
  Error err;
  bool first = true;
  // first lets an empty write make one offer too, so it returns only after a reader has met it.
  while (first || done < p.size()) {
    first = false;
    {
      std::lock_guard<std::mutex> g(c.mu);
      c.offer[me] = Offer{p.data() + done, p.size() - done, true, false, 0};
      c.q.WakeAll();
    }
    bool stop = false;
    for (;;) {
      co_await c.q.Wait([&] {
        return c.offer[me].answered || c.closed[me] || c.closed[1 - me] || c.writeDeadline[me]->Passed();
      });
      std::lock_guard<std::mutex> g(c.mu);
      // Checked before close and deadline, so bytes that a reader has already copied are counted
      // even if the pipe closed meanwhile.
      if (c.offer[me].answered) {
        done += c.offer[me].taken;
        c.offer[me] = Offer{};
        break;
      }
      if (c.closed[me] || c.closed[1 - me]) {
        err = ErrClosedPipe;
      } else if (c.writeDeadline[me]->Passed()) {
        err = WriteErr(ErrDeadlineExceeded);
      } else {
        continue;
      }
      c.offer[me] = Offer{};
      stop = true;
      break;
    }
    if (stop) break;
  }
  std::lock_guard<std::mutex> g(c.mu);
  c.writing[me] = false;
  c.q.WakeAll();
  // After a failure done still tells how much was taken: 4 of 10 bytes before the deadline gives 4
  // and the error.
  co_return IOResult{done, err};
}

awaitable<Result<buf::Buffer>> PipeEnd::ReadInto(std::span<uint8_t> p, bool pooled, size_t& n) {
  PipeCore& c = *core_;
  const int me = side_;
  const int peer = 1 - me;
  n = 0;
  for (;;) {
    co_await c.q.Wait([&] {
      return c.closed[me] || c.closed[peer] || c.readDeadline[me]->Passed() ||
             (c.offer[peer].open && !c.offer[peer].answered);
    });
    std::lock_guard<std::mutex> g(c.mu);
    // The order decides which error wins: this end's close, then the peer's, then the deadline.
    // Each of them comes before an offer that is still open.
    if (c.closed[me]) co_return ErrClosedPipe;
    if (c.closed[peer]) co_return ErrEOF;
    if (c.readDeadline[me]->Passed()) co_return ReadErr(ErrDeadlineExceeded);
    Offer& o = c.offer[peer];
    // Another reader may have answered this offer between the wake and the lock.
    if (!o.open || o.answered) continue;
    buf::Buffer b;
    std::span<uint8_t> dst = p;
    if (pooled) {
      b = options_.NewBuffer();
      dst = b.FreeBytes();
      // Answering with 0 bytes makes the writer offer the same bytes again, so this failed read
      // loses no data.
      if (o.len > 0 && dst.empty()) {
        o.answered = true;
        o.taken = 0;
        c.q.WakeAll();
        co_return ReadErr(network::ErrShortBuffer);
      }
    }
    n = std::min(o.len, dst.size());
    // Copied under mu, so the writer cannot withdraw the offer and return while its memory is
    // being read.
    if (n > 0) std::memcpy(dst.data(), o.data, n);
    o.answered = true;
    o.taken = n;
    c.q.WakeAll();
    if (pooled) {
      b.Extend(n);
      options_.PostReturn(b);
    }
    co_return std::move(b);
  }
}

awaitable<IOResult> PipeEnd::Read(std::span<uint8_t> p) {
  size_t n = 0;
  // An unpooled read returns an empty buffer just to signal success; the byte count comes back
  // through n.
  auto r = co_await ReadInto(p, false, n);
  co_return IOResult{n, r.ok() ? Error() : r.error()};
}

awaitable<Result<buf::Buffer>> PipeEnd::WaitReadBuffer() {
  size_t n = 0;
  co_return co_await ReadInto({}, true, n);
}

bool PipeEnd::InitializeReadWaiter(const network::ReadWaitOptions& options) {
  options_ = options;
  return false;
}

// Sets a flag that is never cleared, so a second call, such as the destructor's, changes nothing.
Error PipeEnd::Close() {
  std::lock_guard<std::mutex> g(core_->mu);
  core_->closed[side_] = true;
  core_->q.WakeAll();
  return Error();
}

network::AddrPtr PipeEnd::LocalAddr() const { return kPipeAddr; }
network::AddrPtr PipeEnd::RemoteAddr() const { return kPipeAddr; }

Error PipeEnd::SetDeadline(network::Time t) {
  {
    std::lock_guard<std::mutex> g(core_->mu);
    if (core_->closed[0] || core_->closed[1]) return ErrClosedPipe;
  }
  // mu is released by now because Set can call Wake at once, and Wake locks mu.
  core_->readDeadline[side_]->Set(t);
  core_->writeDeadline[side_]->Set(t);
  return Error();
}

Error PipeEnd::SetReadDeadline(network::Time t) {
  {
    std::lock_guard<std::mutex> g(core_->mu);
    if (core_->closed[0] || core_->closed[1]) return ErrClosedPipe;
  }
  core_->readDeadline[side_]->Set(t);
  return Error();
}

Error PipeEnd::SetWriteDeadline(network::Time t) {
  {
    std::lock_guard<std::mutex> g(core_->mu);
    if (core_->closed[0] || core_->closed[1]) return ErrClosedPipe;
  }
  core_->writeDeadline[side_]->Set(t);
  return Error();
}

}  // namespace core::deadline
