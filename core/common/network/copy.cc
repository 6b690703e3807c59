#include "core/common/network/copy.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "core/common/network/frames.h"
#include "core/common/network/pipes.h"
#include "core/common/network/socket.h"

#ifdef __linux__
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace core::network {
namespace {

std::atomic<uint64_t> splicedCopies{0};
std::atomic<uint64_t> bufferedCopies{0};
std::atomic<bool> spliceEnabled{true};

// The counters of the links a copy bypassed, called for every piece moved.
// A relayed chain commonly has one counting link (the connection's tracker):
// room for one inline, so that chain takes no allocation.
struct Counters {
  boost::container::small_vector<ConnPtr, 1> read;
  boost::container::small_vector<ConnPtr, 1> write;
  void Read(int64_t n) const {
    for (const ConnPtr& c : read) c->CountRead(n);
  }
  void Moved(int64_t n) const {
    if (n <= 0) return;
    Read(n);
    for (const ConnPtr& c : write) c->CountWrite(n);
  }
};

// What is left to copy once the wrappers' held bytes are out: the innermost
// reader and writer, the counters stepped past, and the bytes already moved.
// The long copy owns it, so an idle copy keeps no frame but its own.
struct CopyPlan {
  ConnPtr src;
  ConnPtr writer;
  Counters counters;
  int64_t n = 0;
};

// Forwards what the chain's wrappers hold, outermost first, and returns the
// innermost reader that may be read directly.
// Bytes written to the whole destination chain are counted by its links
// themselves; only the read side's bypassed counters are called.
awaitable<Result<ConnPtr>> DrainCached(ConnPtr src, Conn& dst, int64_t& n, Counters& counters) {
  for (;;) {
    buf::Buffer b = src->ReadCached();
    if (b && !b.IsEmpty()) {
      size_t len = b.Len();
      if (Error e = co_await dst.WriteBuffer(std::move(b))) co_return e;
      n += static_cast<int64_t>(len);
      counters.Read(static_cast<int64_t>(len));
    }
    if (!src->ReaderReplaceable()) co_return src;
    ConnPtr next = UpstreamConn(*src);
    if (!next) co_return src;
    if (src->CountsBytes()) counters.read.push_back(std::move(src));
    src = std::move(next);
  }
}

// UnwrapWriter, noting the counters of the links it steps past.
ConnPtr UnwrapCountedWriter(ConnPtr dst, Counters& counters) {
  for (;;) {
    if (!dst->WriterReplaceable()) return dst;
    ConnPtr next = UpstreamConn(*dst);
    if (!next) return dst;
    if (dst->CountsBytes()) counters.write.push_back(std::move(dst));
    dst = std::move(next);
  }
}

#ifdef __linux__
// The pipe between the sockets: large enough that one call moves everything a
// socket's receive queue holds, so a busy stream needs few calls and few waits.
constexpr int kPipeSize = 1 << 20;

// Empty pipes kept by each thread for its next copies: a short connection then
// costs no pipe2/fcntl/close calls. An empty pipe holds no pages. Each thread
// keeps a few at most, closes them when it ends, and DropSparePipes closes
// every thread's. A thread with many short connections at once uses as many
// pipes: it keeps up to 64 where the descriptor limit is large, 8 under a small
// one (a 512th of the limit), so spare pipes never take much of it.
size_t SparePipesPerThread() {
  static const size_t n = [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return size_t{64};
    return std::clamp<size_t>(static_cast<size_t>(rl.rlim_cur / 512), 8, 64);
  }();
  return n;
}

struct SpareEntry {
  int fds[2];
  size_t capacity;
};
struct SpareList {
  std::mutex mu;
  std::vector<SpareEntry> list;
};
struct SpareRegistry {
  std::mutex mu;
  std::vector<SpareList*> lists;
};
SpareRegistry& Registry() {
  static auto* r = new SpareRegistry();
  return *r;
}
void CloseEntries(std::vector<SpareEntry>& list) {
  for (const SpareEntry& e : list) {
    ::close(e.fds[0]);
    ::close(e.fds[1]);
  }
  list.clear();
}
// Set (never cleared) once the thread's list is gone: a copy ending later on
// that thread closes its pipe.
thread_local bool threadSparesGone = false;
struct ThreadSpares {
  SpareList* list = nullptr;
  SpareList& Get() {
    if (list == nullptr) {
      list = new SpareList();
      SpareRegistry& r = Registry();
      std::lock_guard g(r.mu);
      r.lists.push_back(list);
    }
    return *list;
  }
  ~ThreadSpares() {
    threadSparesGone = true;
    if (list == nullptr) return;
    {
      SpareRegistry& r = Registry();
      std::lock_guard g(r.mu);
      std::erase(r.lists, list);
    }
    {
      std::lock_guard g(list->mu);
      CloseEntries(list->list);
    }
    delete list;
  }
};
thread_local ThreadSpares threadSpares;

struct Pipe {
  int fds[2] = {-1, -1};
  size_t capacity = 0;
  size_t inPipe = 0;  // bytes inside: only an empty pipe is kept for reuse
  Error Open() {
    if (!threadSparesGone) {
      SpareList& spares = threadSpares.Get();
      std::lock_guard g(spares.mu);
      if (!spares.list.empty()) {
        SpareEntry e = spares.list.back();
        spares.list.pop_back();
        fds[0] = e.fds[0];
        fds[1] = e.fds[1];
        capacity = e.capacity;
        return Error();
      }
    }
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Errorf("splice: pipe: %s", ErrnoText(errno));
    int size = ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
    if (size <= 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
    capacity = size > 0 ? static_cast<size_t>(size) : 65536;
    return Error();
  }
  // Gives an empty pipe back to this thread's spares (or closes it); a pipe
  // with bytes inside is kept. Open takes one again.
  void Release() {
    if (fds[0] < 0 || inPipe != 0) return;
    if (!threadSparesGone) {
      SpareList& spares = threadSpares.Get();
      std::lock_guard g(spares.mu);
      if (spares.list.size() < SparePipesPerThread()) {
        spares.list.push_back({{fds[0], fds[1]}, capacity});
        fds[0] = fds[1] = -1;
        return;
      }
    }
    ::close(fds[0]);
    ::close(fds[1]);
    fds[0] = fds[1] = -1;
  }
  bool Held() const { return fds[0] >= 0; }
  ~Pipe() {
    if (fds[0] < 0) return;
    if (inPipe == 0) {
      Release();
      return;
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

// A stream that never has to wait still lets the other tasks of its executor
// (the relay's other direction on the same strand) run this often.
constexpr int64_t kYieldEvery = 16 << 20;

// The largest piece a copy between sockets moves with recv and send; one that
// fills it starts the pipe.
constexpr size_t kSmallPiece = 16 << 10;
// The thread's buffer for those pieces: bytes stay in it only between a recv
// and the send that follows, with nothing awaited in between.
uint8_t* SmallPieceBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buf;
  if (!buf) buf = std::make_unique<uint8_t[]>(kSmallPiece);
  return buf.get();
}

// A bulk stream to a peer on this host runs under Reno (kHostCongestion).
// There is no network between the ends to be fair to, and a pacing congestion
// control (BBR, a common system default) paces such a relayed stream far below
// what the host can move: its rate estimate follows the relay's bursts and the
// scheduling delays of three busy threads, and settles at half the rate of a
// direct stream. Reno sends as fast as the peer acknowledges. Other peers keep
// the system's choice. Sockets the dialer connects to this host start under
// Reno (UseHostCongestion); this switch covers the others (an accepted socket
// the download direction writes to), which keep the pacing they were set up
// with but no longer follow BBR's rate estimate.
bool OnThisHost(const TCPConn& c) {
  AddrPtr remote = c.RemoteAddr();
  std::optional<netip::AddrPort> ap = AddrPortOf(remote.get());
  return ap && ap->GetAddr().Unmap().IsLoopback();
}

// Called once a copy found its destination full: short exchanges never pay
// for the call. A refusal (a kernel without Reno allowed) changes nothing.
void TuneBulkDestination(TCPConn& dst) {
  if (!OnThisHost(dst)) return;
  (void)dst.WithFd([](int fd) {
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kHostCongestion, sizeof kHostCongestion - 1);
  });
}

// splice(2) into a socket has no MSG_NOSIGNAL: a write after the peer is gone
// (its reset already taken by a read of the other direction, or the socket shut
// down for writing) raises SIGPIPE, which would end the process. The signal is
// held back for the call, and the one the call raised is taken before the
// thread's mask is restored; the call's errno is returned in err.
// A process that ignores SIGPIPE (the core does, from its first line) needs no
// mask: that is read once, at the first spliced write.
bool SigpipeIgnored() {
  static const bool ignored = [] {
    struct sigaction sa {};
    return ::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
  }();
  return ignored;
}

ssize_t SpliceToSocket(int from, int fd, size_t len, int& err) {
  if (SigpipeIgnored()) {
    ssize_t put = ::splice(from, nullptr, fd, nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    err = errno;
    return put;
  }
  sigset_t pipeSignal;
  sigset_t old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &old) == 0 && !sigismember(&old, SIGPIPE);
  ssize_t put = ::splice(from, nullptr, fd, nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  err = errno;
  if (masked) {
    if (put < 0 && err == EPIPE) {
      const timespec now{0, 0};
      (void)::sigtimedwait(&pipeSignal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return put;
}

Error SpliceError(TCPConn& c, const char* op, int err) {
  return c.ErrorOf(op, boost::system::error_code(err, boost::system::system_category()));
}

// Moves bytes socket -> pipe -> socket with non-blocking splice calls: one call
// takes all the source holds, then the pipe is emptied into the destination
// before the next. It waits only when a call cannot progress: for data when the
// source is dry, for room when the destination is full (never by writing a
// byte through the socket, which would send a one-byte segment). The waits are
// the sockets' own operations, so Close and deadlines end them; every call
// runs while the descriptor cannot be closed and checks the deadline.
awaitable<CopyResult> SpliceCopy(CopyPlan plan) {
  TCPConn& dst = static_cast<TCPConn&>(*plan.writer);
  TCPConn& src = static_cast<TCPConn&>(*plan.src);
  int64_t& n = plan.n;
  const Counters& counters = plan.counters;
  // A relay mostly starts with nothing to read (the client waits for the
  // target's answer, the target for the request): it waits first, with no
  // trial splice and no pipe held.
  if (Error e = co_await src.WaitReadableAfterDry()) co_return CopyResult{n, e};
  splicedCopies.fetch_add(1, std::memory_order_relaxed);
  bool tuned = false;
  // Pieces smaller than kSmallPiece (a request, an answer: most of what a
  // short connection carries) go through the thread's buffer with one recv
  // and one send, each cheaper than a splice, and with no pipe taken. The
  // first read that fills the buffer marks a bulk stream: from there on the
  // bytes move through the pipe. Nothing is awaited while the buffer holds
  // bytes: what the destination does not take at once is copied out first.
  for (int64_t sinceWait = 0;;) {
    if (sinceWait >= kYieldEvery) {
      sinceWait = 0;
      co_await boost::asio::post(boost::asio::use_awaitable);
    }
    uint8_t* piece = SmallPieceBuffer();
    ssize_t got = 0;
    int err = 0;
    if (Error e = src.WithReadFd([&](int fd) {
          got = ::recv(fd, piece, kSmallPiece, MSG_DONTWAIT);
          err = errno;
        })) {
      co_return CopyResult{n, e};
    }
    if (got == 0) co_return CopyResult{n, Error()};
    if (got < 0) {
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return CopyResult{n, SpliceError(src, "read", err)};
      if (Error e = co_await src.WaitReadableAfterDry()) co_return CopyResult{n, e};
      sinceWait = 0;
      continue;
    }
    const size_t len = static_cast<size_t>(got);
    size_t sent = 0;
    while (sent < len) {
      ssize_t put = 0;
      if (Error e = dst.WithWriteFd([&](int fd) {
            put = ::send(fd, piece + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            err = errno;
          })) {
        co_return CopyResult{n, e};
      }
      if (put > 0) {
        sent += static_cast<size_t>(put);
        n += put;
        counters.Moved(put);
      } else if (put < 0 && err == EINTR) {
        continue;
      } else if (put < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        break;
      } else {
        co_return CopyResult{n, SpliceError(dst, "write", put < 0 ? err : EPIPE)};
      }
    }
    if (sent < len) {
      // The destination is full: the rest leaves the thread's buffer before
      // anything is awaited, and waits for room in the socket's own write.
      if (!tuned) {
        tuned = true;
        TuneBulkDestination(dst);
      }
      std::vector<uint8_t> rest(piece + sent, piece + len);
      IOResult w = co_await dst.Write(rest);
      n += static_cast<int64_t>(w.n);
      counters.Moved(static_cast<int64_t>(w.n));
      if (w.err) co_return CopyResult{n, w.err};
    }
    sinceWait += got;
    if (len == kSmallPiece) break;
  }
  Pipe pipe;
  if (Error e = pipe.Open()) co_return CopyResult{n, e};
  size_t& inPipe = pipe.inPipe;
  bool ended = false;
  int64_t sinceWait = 0;
  for (;;) {
    if (sinceWait >= kYieldEvery) {
      sinceWait = 0;
      // To the task's own executor (no copy of it kept in this frame).
      co_await boost::asio::post(boost::asio::use_awaitable);
    }
    bool srcDry = ended;
    if (!ended && inPipe == 0) {
      ssize_t got = 0;
      int err = 0;
      if (Error e = src.WithReadFd([&](int fd) {
            got = ::splice(fd, nullptr, pipe.fds[1], nullptr, pipe.capacity, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            err = errno;
          })) {
        co_return CopyResult{n, e};
      }
      if (got > 0) {
        inPipe += static_cast<size_t>(got);
      } else if (got == 0) {
        ended = true;
      } else if (err == EAGAIN || err == EWOULDBLOCK) {
        srcDry = true;
      } else if (err != EINTR) {
        co_return CopyResult{n, SpliceError(src, "read", err)};
      }
    }
    bool dstFull = false;
    if (inPipe > 0) {
      ssize_t put = 0;
      int err = 0;
      if (Error e = dst.WithWriteFd([&](int fd) {
            put = SpliceToSocket(pipe.fds[0], fd, inPipe, err);
          })) {
        co_return CopyResult{n, e};
      }
      if (put > 0) {
        inPipe -= static_cast<size_t>(put);
        n += put;
        counters.Moved(put);
        sinceWait += put;
      } else if (put < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        dstFull = true;
      } else if (put == 0 || err != EINTR) {
        co_return CopyResult{n, SpliceError(dst, "write", put < 0 ? err : EPIPE)};
      }
    }
    if (ended && inPipe == 0) co_return CopyResult{n, Error()};
    if (inPipe == 0 && srcDry) {
      // Wait for data (or the end) without holding anything: the empty pipe
      // goes back to the thread's spares, so an idle relay holds its two
      // sockets and nothing else. A bulk source that ran dry mostly refills
      // at once: the peek finds it with no trip through the reactor, and the
      // spare taken again is the one just given back.
      pipe.Release();
      if (Error e = co_await src.WaitReadable()) co_return CopyResult{n, e};
      if (Error e = pipe.Open()) co_return CopyResult{n, e};
      sinceWait = 0;
    } else if (dstFull) {
      if (!tuned) {
        tuned = true;
        TuneBulkDestination(dst);
      }
      if (Error e = co_await dst.WaitWritable()) co_return CopyResult{n, e};
      sinceWait = 0;
    }
  }
}
#endif

awaitable<CopyResult> BufferedCopy(CopyPlan plan) {
  const ConnPtr& dst = plan.writer;
  const ConnPtr& src = plan.src;
  int64_t& n = plan.n;
  const Counters& counters = plan.counters;
  bufferedCopies.fetch_add(1, std::memory_order_relaxed);
  ReadWaitOptions opts = NewReadWaitOptions(src.get(), dst.get());
  if (std::shared_ptr<ReadWaiter> waiter = CreateReadWaiter(src)) {
    waiter->InitializeReadWaiter(opts);
    for (;;) {
      Result<buf::Buffer> r = co_await waiter->WaitReadBuffer();
      if (!r) {
        if (Is(r.error(), ErrEOF)) co_return CopyResult{n, Error()};
        co_return CopyResult{n, r.error()};
      }
      size_t len = r->Len();
      if (len == 0) continue;
      // A failed write may have sent part of the piece: count it as read.
      if (Error e = co_await dst->WriteBuffer(std::move(*r))) {
        counters.Read(static_cast<int64_t>(len));
        co_return CopyResult{n, e};
      }
      n += static_cast<int64_t>(len);
      counters.Moved(static_cast<int64_t>(len));
    }
  }
  for (;;) {
    // An idle source holds no buffer: take one once bytes are there. Asked on
    // every round: a source may only become able to wait once it has written
    // (a VMess client once its request has left).
    if (CanWaitReadable(src.get())) {
      if (Error e = co_await WaitReadableThrough(src)) co_return CopyResult{n, Is(e, ErrEOF) ? Error() : e};
    }
    buf::Buffer b = opts.NewBuffer();
    Error e = co_await src->ReadBuffer(b);
    size_t len = b.Len();
    if (len > 0) {
      opts.PostReturn(b);
      if (Error we = co_await dst->WriteBuffer(std::move(b))) {
        counters.Read(static_cast<int64_t>(len));
        co_return CopyResult{n, we};
      }
      n += static_cast<int64_t>(len);
      counters.Moved(static_cast<int64_t>(len));
    }
    if (e) {
      if (Is(e, ErrEOF)) co_return CopyResult{n, Error()};
      co_return CopyResult{n, e};
    }
  }
}

}  // namespace

void DropSparePipes() {
#ifdef __linux__
  SpareRegistry& r = Registry();
  std::lock_guard g(r.mu);
  for (SpareList* l : r.lists) {
    std::lock_guard lg(l->mu);
    CloseEntries(l->list);
  }
#endif
}

#if !defined(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
namespace {
// Each smallest request takes one kept block (any fits), which goes back to
// the heap; once none is kept it is a fresh tiny block, freed at once, and
// the cache is empty.
template <class Tag>
void ReleaseKept(boost::asio::detail::thread_info_base* here) {
  using boost::asio::detail::thread_info_base;
  for (int i = 0; i < Tag::cache_size; ++i) {
    void* p = thread_info_base::allocate(Tag(), here, 1);
    const bool kept = ::malloc_usable_size(p) > 64;
    boost::asio::aligned_delete(p);
    if (!kept) break;
  }
}
}  // namespace
#endif

void ReleaseRecycledFrames() noexcept {
#if !defined(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
  using boost::asio::detail::thread_info_base;
  thread_info_base* here = boost::asio::detail::thread_context::top_of_thread_call_stack();
  if (here == nullptr) return;
  // Coroutine frames come from the runtime's size-classed pool
  // (core/common/runtime/frame_pool.h), not from asio's cache. The kept
  // operation blocks (a finished accept's is the largest) go: the waits an
  // idle tunnel leaves pending get blocks of their own size.
  ReleaseKept<thread_info_base::default_tag>(here);
#endif
}

CopyStats GetCopyStats() { return {splicedCopies.load(), bufferedCopies.load()}; }

void SetSpliceEnabled(bool on) { spliceEnabled.store(on); }

namespace {

// The long part of a copy, in the one frame that waits while it is idle.
awaitable<CopyResult> RunPlan(CopyPlan plan) {
#ifdef __linux__
  if (spliceEnabled.load(std::memory_order_relaxed) && AsTCPConn(plan.src.get()) != nullptr &&
      AsTCPConn(plan.writer.get()) != nullptr) {
    return SpliceCopy(std::move(plan));
  }
#endif
  return BufferedCopy(std::move(plan));
}

// A copy that has to wait before its long part (held bytes to forward, a
// wrapper that may become bypassable): where it starts from, and then the plan
// or the end of the copy (n in the plan). On the heap, so that the frame of the
// long wait holds only a pointer, and released before it.
struct Planning {
  ConnPtr dst;
  ConnPtr src;
  CopyPlan plan;
  buf::Buffer held;  // bytes already taken from src, forwarded first
  bool done = false;
  Error err;
};
using PlanningPtr = std::unique_ptr<Planning>;

// The short first part of such a copy, in a frame of its own.
awaitable<PlanningPtr> PlanCopy(PlanningPtr p) {
  Planning* q = p.get();
  auto finish = [q, &p](Error e) {
    q->done = true;
    q->err = std::move(e);
    return std::move(p);
  };
  CopyPlan& plan = p->plan;
  ConnPtr& dst = p->dst;
  ConnPtr src = std::move(p->src);
  if (p->held && !p->held.IsEmpty()) {
    size_t len = p->held.Len();
    if (Error e = co_await dst->WriteBuffer(std::move(p->held))) co_return finish(e);
    plan.n += static_cast<int64_t>(len);
    plan.counters.Read(static_cast<int64_t>(len));
  }
  for (;;) {
    Result<ConnPtr> reader = co_await DrainCached(src, *dst, plan.n, plan.counters);
    if (!reader) co_return finish(reader.error());
    src = std::move(*reader);
    // A wrapper on either side that may become bypassable: copy one piece
    // through it, then look again.
    if (!src->ReaderPossiblyReplaceable() && !UnwrapWriter(dst)->WriterPossiblyReplaceable()) break;
    if (Error e = co_await WaitReadableThrough(src)) co_return finish(Is(e, ErrEOF) ? Error() : e);
    buf::Buffer b = buf::NewSize(buf::kBufferSize);
    Error e = co_await src->ReadBuffer(b);
    size_t len = b.Len();
    if (len > 0) {
      plan.counters.Read(static_cast<int64_t>(len));
      if (Error we = co_await dst->WriteBuffer(std::move(b))) co_return finish(we);
      plan.n += static_cast<int64_t>(len);
    }
    if (e) co_return finish(Is(e, ErrEOF) ? Error() : e);
  }
  plan.writer = UnwrapCountedWriter(dst, plan.counters);
  plan.src = std::move(src);
  co_return std::move(p);
}

awaitable<CopyResult> CopyWaiting(PlanningPtr p) {
  p = co_await PlanCopy(std::move(p));
  if (p->done) co_return CopyResult{p->plan.n, p->err};
  // The copy's long wait starts here: its frame is made at its own size.
  ReleaseRecycledFrames();
  awaitable<CopyResult> run = RunPlan(std::move(p->plan));
  p.reset();
  co_return co_await std::move(run);
}

// The plan when nothing has to wait: the source's wrappers hold no bytes and
// none may become bypassable later. False (src then the link to go on from)
// when a wait is needed; `held` takes what a link handed over all the same.
bool PlanAtOnce(const ConnPtr& dst, ConnPtr& src, CopyPlan& plan, buf::Buffer& held) {
  for (;;) {
    const bool replaceable = src->ReaderReplaceable();
    // A link that may hold bytes hands them out here (nothing held lets it
    // drop its storage); they are forwarded by the waiting plan.
    held = src->ReadCached();
    if (held && !held.IsEmpty()) return false;
    if (!replaceable) break;
    ConnPtr next = UpstreamConn(*src);
    if (!next) break;
    if (src->CountsBytes()) plan.counters.read.push_back(src);
    src = std::move(next);
  }
  if (src->ReaderPossiblyReplaceable() || UnwrapWriter(dst)->WriterPossiblyReplaceable()) return false;
  plan.writer = UnwrapCountedWriter(dst, plan.counters);
  plan.src = src;
  return true;
}

}  // namespace

// Not a coroutine: when nothing has to wait before the bytes move, the caller
// awaits the long copy itself, and an idle copy holds one frame.
awaitable<CopyResult> Copy(ConnPtr dst, ConnPtr src) {
  CopyPlan plan;
  buf::Buffer held;
  if (PlanAtOnce(dst, src, plan, held)) {
    ReleaseRecycledFrames();
    return RunPlan(std::move(plan));
  }
  auto p = std::make_unique<Planning>();
  p->dst = std::move(dst);
  p->src = std::move(src);
  p->plan = std::move(plan);
  p->held = std::move(held);
  return CopyWaiting(std::move(p));
}

}  // namespace core::network
