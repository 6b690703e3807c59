#include "core/common/net/deadline/conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/net/deadline/pipe.h"

namespace core::deadline {

using network::awaitable;
using network::IOResult;

namespace {
int64_t ToNanos(network::Time t) { return network::IsZero(t) ? 0 : t.time_since_epoch().count(); }

// The background read: one read of the wrapped connection into a buffer of
// `size` bytes; its result waits in the slot for the next read.
awaitable<void> BackgroundRead(network::ConnPtr conn, std::shared_ptr<Conn::State> st, size_t size) {
  buf::Buffer b = buf::NewSize(size);
  Error err = co_await conn->ReadBuffer(b);
  std::lock_guard<std::mutex> g(st->mu);
  st->pending.emplace(std::move(b));
  st->pendingErr = err;
  st->hasPending = true;
  st->slotBusy = false;
  st->q.WakeAll();
}
}  // namespace

Conn::Conn(network::ConnPtr conn) : conn_(std::move(conn)), st_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = st_;
  st_->pipeDeadline.SetOnPassed([weak] {
    if (auto st = weak.lock()) {
      std::lock_guard<std::mutex> g(st->mu);
      st->q.WakeAll();
    }
  });
}

Conn::~Conn() { st_->pipeDeadline.SetOnPassed(nullptr); }

Error Conn::SetReadDeadline(network::Time t) {
  State& st = *st_;
  if (st.disablePipe.load()) return conn_->SetReadDeadline(t);
  // Store the deadline before looking at inRead; a read stores inRead before
  // looking at the deadline. One of the two always sees the other, so a read
  // that is just starting never goes on without a deadline.
  st.deadline.store(ToNanos(t));
  st.pipeDeadline.Set(t);
  if (st.inRead.load()) {
    st.disablePipe.store(true);
    return conn_->SetReadDeadline(t);
  }
  return Error();
}

bool Conn::Disabled() const { return st_->disablePipe.load(); }
bool Conn::InDirectRead() const { return st_->inRead.load(); }
bool Conn::BackgroundReadPending() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->slotBusy;
}

bool Conn::ReaderReplaceable() const {
  std::lock_guard<std::mutex> g(st_->mu);
  if (st_->slotBusy || st_->hasPending) return false;
  if (st_->disablePipe.load()) return true;
  return st_->deadline.load() == 0;
}

awaitable<IOResult> Conn::ReadSome(std::span<uint8_t> p, buf::Buffer* into) {
  State& st = *st_;
  for (;;) {
    co_await st.q.Wait(st.mu, [&] { return !st.slotBusy || st.pipeDeadline.Passed(); });
    std::unique_lock<std::mutex> g(st.mu);
    if (!st.slotBusy && st.hasPending) {
      buf::Buffer& b = *st.pending;
      size_t n = std::min(b.Len(), p.size());
      if (n > 0) std::memcpy(p.data(), b.Bytes().data(), n);
      b.Advance(n);
      Error err = st.pendingErr;
      if (b.IsEmpty()) {
        st.pending.reset();
        st.pendingErr = Error();
        st.hasPending = false;
      }
      if (into != nullptr) into->Extend(n);
      co_return IOResult{n, err};
    }
    if (st.pipeDeadline.Passed()) co_return IOResult{0, ErrDeadlineExceeded};
    if (st.slotBusy) continue;
    if (st.disablePipe.load()) {
      g.unlock();
      if (into != nullptr) {
        Error e = co_await conn_->ReadBuffer(*into);
        co_return IOResult{0, e};
      }
      co_return co_await conn_->Read(p);
    }
    if (st.deadline.load() != 0) {
      st.slotBusy = true;
      g.unlock();
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, BackgroundRead(conn_, st_, std::max<size_t>(p.size(), 1)), boost::asio::detached);
      continue;
    }
    g.unlock();
    // Direct read: announce it first, then look at the deadline again.
    st.inRead.store(true);
    if (st.deadline.load() != 0 && !st.disablePipe.load()) {
      st.inRead.store(false);
      continue;
    }
    IOResult r;
    if (into != nullptr) {
      Error e = co_await conn_->ReadBuffer(*into);
      r.err = e;
    } else {
      r = co_await conn_->Read(p);
    }
    st.inRead.store(false);
    co_return r;
  }
}

awaitable<IOResult> Conn::Read(std::span<uint8_t> p) { return ReadSome(p, nullptr); }

awaitable<Error> Conn::ReadBuffer(buf::Buffer& b) {
  if (b.FreeLen() == 0) {
    // Nothing fits; a pending result stays whole.
    co_return Error();
  }
  IOResult r = co_await ReadSome(b.FreeBytes(), &b);
  co_return r.err;
}

bool IsPipe(const network::ConnPtr& conn) {
  if (dynamic_cast<PipeEnd*>(conn.get()) != nullptr) return true;
  return dynamic_cast<PipeEnd*>(network::UnwrapReader(conn).get()) != nullptr;
}

bool IsConn(const network::ConnPtr& conn) {
  if (dynamic_cast<Conn*>(conn.get()) != nullptr) return true;
  return dynamic_cast<Conn*>(network::UnwrapReader(conn).get()) != nullptr;
}

network::ConnPtr NewConn(network::ConnPtr conn) {
  if (IsPipe(conn) || IsConn(conn)) return conn;
  return std::make_shared<Conn>(std::move(conn));
}

}  // namespace core::deadline
