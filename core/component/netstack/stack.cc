#include "core/component/netstack/stack.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "core/common/pool/alloc.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/netstack/congestion.h"

namespace core::netstack {
namespace {

using clock::Duration;
using clock::MonoTime;
using namespace std::chrono_literals;

bool LT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool LE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
bool GT(uint32_t a, uint32_t b) { return LT(b, a); }
bool GE(uint32_t a, uint32_t b) { return LE(b, a); }
bool Off(MonoTime t) { return t == MonoTime{}; }

constexpr Duration kMinRTO = 200ms, kMaxRTO = 60s, kInitialRTO = 1s, kDelayedAck = 40ms;
constexpr Duration kFinWait2 = 60s;
constexpr int kMaxSynRetries = 5, kMaxRetries = 12;
constexpr uint8_t kOurShift = 7;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Bytes in order; the front is consumed, the back appended. The bytes live in
// blocks of the shared allocator, sized by how much the queue holds (2 KiB to
// 64 KiB); a block goes back as soon as it is consumed, so an empty queue, and
// an idle connection, holds none.
class ByteQueue {
 public:
  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { Clear(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(std::span<const uint8_t> p) {
    while (!p.empty()) {
      if (blocks_.empty() || tail_ == blocks_.back().cap) {
        size_t want = std::clamp<size_t>(std::bit_ceil(std::max(p.size(), size_)), kMinBlock, pool::kMaxSize);
        blocks_.push_back(pool::Get(static_cast<int64_t>(want)));
        tail_ = 0;
      }
      pool::Slice& b = blocks_.back();
      size_t n = std::min(p.size(), b.cap - tail_);
      std::memcpy(b.data + tail_, p.data(), n);
      tail_ += n;
      size_ += n;
      p = p.subspan(n);
    }
  }
  void consume(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    size_t gone = 0;  // whole blocks consumed
    while (n > 0) {
      size_t end = gone + 1 == blocks_.size() ? tail_ : blocks_[gone].cap;
      size_t take = std::min(n, end - head_);
      head_ += take;
      n -= take;
      if (head_ == end) {
        (void)pool::Put(blocks_[gone]);
        blocks_[gone] = {};
        ++gone;
        head_ = 0;
      }
    }
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<ptrdiff_t>(gone));
    if (size_ == 0) Clear();
  }
  // Copies dst.size() bytes from `off` on (off + dst.size() <= size()).
  void copy(size_t off, std::span<uint8_t> dst) const {
    size_t pos = head_ + off;
    for (size_t i = 0; i < blocks_.size() && !dst.empty(); ++i) {
      size_t end = i + 1 == blocks_.size() ? tail_ : blocks_[i].cap;
      if (pos >= end) {
        pos -= end;
        continue;
      }
      size_t n = std::min(dst.size(), end - pos);
      std::memcpy(dst.data(), blocks_[i].data + pos, n);
      dst = dst.subspan(n);
      pos = 0;
    }
  }
  // Drops even the list of blocks when nothing is held.
  void release() {
    if (empty()) Clear();
  }
  size_t blocks() const { return blocks_.size(); }

 private:
  static constexpr size_t kMinBlock = 2048;
  void Clear() {
    for (auto& b : blocks_)
      if (!b.Empty()) (void)pool::Put(b);
    std::vector<pool::Slice>().swap(blocks_);
    head_ = tail_ = size_ = 0;
  }
  std::vector<pool::Slice> blocks_;
  size_t head_ = 0;  // consumed bytes of the first block
  size_t tail_ = 0;  // filled bytes of the last block
  size_t size_ = 0;
};

// What a segment carries: bytes in memory, or a stretch of a byte queue.
struct Payload {
  Payload() = default;
  Payload(std::span<const uint8_t> s) : span(s), n(s.size()) {}  // NOLINT: implicit on purpose
  Payload(const ByteQueue& queue, size_t offset, size_t len) : q(&queue), off(offset), n(len) {}
  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  void CopyTo(uint8_t* dst) const {
    if (q) q->copy(off, std::span<uint8_t>(dst, n));
    else if (n) std::memcpy(dst, span.data(), n);
  }
  std::span<const uint8_t> span;
  const ByteQueue* q = nullptr;
  size_t off = 0, n = 0;
};

}  // namespace

const char* StateName(TCPState s) {
  static const char* names[] = {"CLOSED",     "SYN-SENT",   "SYN-RECEIVED", "ESTABLISHED", "FIN-WAIT-1",
                                "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING",      "LAST-ACK",    "TIME-WAIT"};
  return names[static_cast<int>(s)];
}

struct TCB {
  explicit TCB(std::mutex& mu) : cond(mu) {}
  TCPState state = TCPState::kClosed;
  bool passive = false;
  netip::AddrPort local, remote;
  uint32_t iss = 0, sndUna = 0, sndNxt = 0, sndMax = 0, sndWnd = 0, sndWl1 = 0, sndWl2 = 0;
  int sndShift = 0, rcvShift = 0;
  uint16_t mss = 536;
  uint32_t irs = 0, rcvNxt = 0, rcvAdv = 0;
  bool sack = false;
  // Timestamps (RFC 7323): whether both ends send them, the peer's newest
  // value to echo, and this connection's offset to the millisecond clock.
  bool ts = false;
  uint32_t tsRecent = 0, tsOffset = 0;
  ByteQueue snd, rcv;
  // Out-of-order bytes by sequence number, in sequence order across the wrap
  // (every key lies within the receive window, well inside 2^31).
  struct SeqLess {
    bool operator()(uint32_t a, uint32_t b) const { return static_cast<int32_t>(a - b) < 0; }
  };
  std::map<uint32_t, std::vector<uint8_t>, SeqLess> ooo;
  size_t oooBytes = 0;
  bool finQueued = false, finSent = false, finEverSent = false, finAcked = false, finRcvd = false;
  bool oooFin = false;
  uint32_t oooFinSeq = 0;
  bool appClosed = false;
  Error err;
  std::unique_ptr<Congestion> cc;
  int dupAcks = 0;
  bool recovery = false;
  uint32_t recover = 0;
  Duration srtt{}, rttvar{}, rto = kInitialRTO;
  bool haveRtt = false, timing = false;
  uint32_t timedSeq = 0;
  MonoTime timedAt{};
  MonoTime rtoAt{}, persistAt{}, delAckAt{}, closeAt{};
  int retries = 0, persistBackoff = 0, unackedSegs = 0;
  // The receive window's size, auto-tuned by rounds: one round is a window's
  // worth of in-order bytes from drsSeq on, started at drsAt, with drsRead bytes
  // taken by the reader meanwhile.
  size_t rcvBuf = 0;
  uint32_t drsSeq = 0;
  MonoTime drsAt{};
  size_t drsRead = 0;
  // Keep-alive: the last acceptable segment from the peer, probes sent since.
  MonoTime lastHeard{};
  int kaSent = 0;
  runtime::Condition cond;
};

using Key = std::pair<netip::AddrPort, netip::AddrPort>;  // local, remote

class StackImpl : public std::enable_shared_from_this<StackImpl> {
 public:
  explicit StackImpl(StackOptions o) : o_(std::move(o)) {
    if (RAND_bytes(isnKey_, sizeof isnKey_) != 1) {
      // No entropy source: the clock and the object's address still vary.
      auto t = clock::Mono().time_since_epoch().count();
      std::memcpy(isnKey_, &t, sizeof t);
    }
    RAND_bytes(reinterpret_cast<uint8_t*>(&fragID_), sizeof fragID_);
    for (size_t b = o_.ReceiveBuffer; b > 65535 && rcvShift_ < 14; b >>= 1) ++rcvShift_;
  }

  std::mutex mu_;
  StackOptions o_;

  using Lock = std::unique_lock<std::mutex>;

  // Sends the packets and runs the callbacks gathered under the lock.
  void Flush(Lock& l) {
    if (out_.empty() && calls_.empty()) return;
    auto large = std::move(large_);
    large_.clear();
    auto out = std::move(out_);
    auto calls = std::move(calls_);
    out_.clear();
    calls_.clear();
    l.unlock();
    size_t next = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (next < large.size() && large[next].first == i) {
        (void)o_.Link->WriteSegments(out[i], large[next++].second);
      } else {
        (void)o_.Link->WritePacket(out[i]);
      }
    }
    for (auto& c : calls) c();
    l.lock();
    for (auto& p : out) {
      if (spares_.size() >= kSpares) break;
      p.clear();
      spares_.push_back(std::move(p));
    }
  }

  // A zeroed packet buffer of n bytes, in one written before when there is one.
  std::vector<uint8_t> NewPacket(size_t n) {
    std::vector<uint8_t> p;
    if (!spares_.empty()) {
      p = std::move(spares_.back());
      spares_.pop_back();
    }
    p.resize(n);
    return p;
  }

  void DeliverLocked(std::span<const uint8_t> d, bool unchecked) {
    auto h = ParseIP(d);
    if (!h) {
      ++stats_.badPackets;
      return;
    }
    if (h->fragment) {
      auto whole = reasm_.Add(d, *h, clock::Mono());
      if (!whole) return;
      auto wh = ParseIP(*whole);
      if (!wh) return;
      Dispatch(*whole, *wh);
      return;
    }
    Dispatch(d.subspan(0, h->totalLength), *h, unchecked);
  }

  void Dispatch(std::span<const uint8_t> d, const IPHeader& h, bool unchecked = false) {
    auto l4 = d.subspan(h.headerLength);
    if (h.protocol == kProtoTCP) {
      auto seg = ParseTCP(l4, h.src, h.dst, !unchecked);
      if (!seg) {
        ++stats_.badPackets;
        return;
      }
      Segment(h, *seg);
      return;
    }
    if (h.protocol == kProtoUDP) {
      auto u = ParseUDP(l4, h.src, h.dst, !unchecked);
      if (!u) {
        ++stats_.badPackets;
        return;
      }
      if (!o_.OnUDP) return;
      calls_.push_back([cb = o_.OnUDP, src = netip::AddrPort(h.src, u->srcPort), dst = netip::AddrPort(h.dst, u->dstPort),
                        p = std::vector<uint8_t>(u->payload.begin(), u->payload.end())]() mutable {
        cb(src, dst, std::move(p));
      });
      return;
    }
    if (o_.OnOther) {
      calls_.push_back([cb = o_.OnOther, p = std::vector<uint8_t>(d.begin(), d.end())]() mutable { cb(std::move(p)); });
      return;
    }
    Echo(l4, h);
  }

  // Answers an echo request with the same identifier, sequence and data.
  void Echo(std::span<const uint8_t> msg, const IPHeader& h) {
    bool v4 = h.version == 4;
    if (msg.size() < 8 || h.protocol != (v4 ? kProtoICMP : kProtoICMPv6) || msg[0] != (v4 ? 8 : 128)) return;
    uint32_t pseudo = v4 ? 0 : PseudoHeaderSum(h.src, h.dst, kProtoICMPv6, msg.size());
    if (Checksum(msg, pseudo) != 0) return;
    std::vector<uint8_t> r(msg.begin(), msg.end());
    r[0] = v4 ? 0 : 129;
    r[2] = r[3] = 0;
    Put16(&r[2], Checksum(r, v4 ? 0 : PseudoHeaderSum(h.dst, h.src, kProtoICMPv6, r.size())));
    QueueIP(BuildIP(h.dst, h.src, h.protocol, r));
  }

  // Queues a whole datagram, split over the MTU.
  bool QueueIP(const std::vector<uint8_t>& dg) {
    auto h = ParseIP(dg);
    if (!h) return false;
    auto parts = Fragment(dg, *h, o_.Link->MTU(), ++fragID_);
    if (parts.empty()) return false;
    for (auto& p : parts) out_.push_back(std::move(p));
    return true;
  }

  // The initial sequence number and the timestamp clock's offset of a connection.
  uint32_t ISN(const netip::AddrPort& local, const netip::AddrPort& remote, uint32_t* tsOffset) {
    // RFC 6528: a keyed hash of the connection's pair plus a 4 us clock.
    uint8_t buf[32 + 2 * 18];
    std::memcpy(buf, isnKey_, 32);
    auto a = local.GetAddr().As16(), b = remote.GetAddr().As16();
    std::memcpy(buf + 32, a.data(), 16);
    Put16(buf + 48, local.Port());
    std::memcpy(buf + 50, b.data(), 16);
    Put16(buf + 66, remote.Port());
    uint8_t md[SHA256_DIGEST_LENGTH];
    SHA256(buf, sizeof buf, md);
    uint32_t f;
    std::memcpy(&f, md, 4);
    std::memcpy(tsOffset, md + 4, 4);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock::Mono().time_since_epoch()).count();
    return f + static_cast<uint32_t>(us / 4);
  }

  uint16_t OurMSS(const netip::Addr& a) const {
    size_t over = a.Is4() ? 40 : 60;
    uint32_t mtu = o_.Link->MTU();
    return static_cast<uint16_t>(std::min<uint32_t>(mtu > over + 64 ? mtu - static_cast<uint32_t>(over) : 64, 65495));
  }

  uint32_t RcvWindow(const TCB& t) const {
    size_t used = t.rcv.size() + t.oooBytes;
    size_t w = t.rcvBuf > used ? t.rcvBuf - used : 0;
    // Never shrink what was advertised.
    uint32_t adv = GT(t.rcvAdv, t.rcvNxt) ? t.rcvAdv - t.rcvNxt : 0;
    return std::max<uint32_t>(static_cast<uint32_t>(std::min<size_t>(w, 1u << 30)), adv);
  }

  // One segment of the connection: the header fields from its state, the
  // options a SYN carries, SACK blocks when bytes wait out of order.
  void Emit(TCB& t, uint8_t flags, uint32_t seq, Payload data) {
    bool syn = flags & kSyn;
    uint8_t opts[40];
    size_t ol = 0;
    if (syn) {
      opts[ol++] = 2;
      opts[ol++] = 4;
      Put16(opts + ol, OurMSS(t.local.GetAddr()));
      ol += 2;
      if (!t.passive || t.rcvShift > 0) {
        opts[ol++] = 1;
        opts[ol++] = 3;
        opts[ol++] = 3;
        opts[ol++] = static_cast<uint8_t>(t.rcvShift);
      }
      if (!t.passive || t.sack) {
        opts[ol++] = 1;
        opts[ol++] = 1;
        opts[ol++] = 4;
        opts[ol++] = 2;
      }
      if (t.ts) ol = PutTimestamps(t, opts, ol, flags);
    } else if (t.ts) {
      ol = PutTimestamps(t, opts, ol, flags);
    }
    if (!syn && t.sack && !t.ooo.empty() && (flags & kAck) && data.empty()) {
      // Only on segments without data: a full one has no room for them
      // (the ACKs sent for out-of-order bytes carry them at once). Three
      // blocks fit beside the timestamps.
      std::pair<uint32_t, uint32_t> blocks[3];
      int n = 0;
      for (auto& [s, p] : t.ooo) {
        uint32_t e = s + static_cast<uint32_t>(p.size());
        if (n > 0 && LE(s, blocks[n - 1].second)) {
          if (GT(e, blocks[n - 1].second)) blocks[n - 1].second = e;
        } else if (n < 3) {
          blocks[n++] = {s, e};
        } else {
          break;
        }
      }
      opts[ol++] = 1;
      opts[ol++] = 1;
      opts[ol++] = 5;
      opts[ol++] = static_cast<uint8_t>(2 + 8 * n);
      for (int i = 0; i < n; ++i) {
        Put32(opts + ol, blocks[i].first);
        Put32(opts + ol + 4, blocks[i].second);
        ol += 8;
      }
    }
    size_t hl = IPHeaderLength(t.local.GetAddr());
    size_t tl = 20 + ol + data.size();
    std::vector<uint8_t> pkt = NewPacket(hl + tl);
    uint8_t* p = pkt.data() + hl;
    Put16(p, t.local.Port());
    Put16(p + 2, t.remote.Port());
    Put32(p + 4, seq);
    Put32(p + 8, (flags & kAck) ? t.rcvNxt : 0);
    p[12] = static_cast<uint8_t>(((20 + ol) / 4) << 4);
    p[13] = flags;
    uint32_t wnd = RcvWindow(t);
    uint32_t field = syn ? std::min<uint32_t>(wnd, 65535) : std::min<uint32_t>(wnd >> t.rcvShift, 65535);
    if (!syn && (flags & kAck)) {
      uint32_t edge = t.rcvNxt + (field << t.rcvShift);
      if (GT(edge, t.rcvAdv)) t.rcvAdv = edge;
    }
    Put16(p + 14, static_cast<uint16_t>(field));
    std::memcpy(p + 20, opts, ol);
    data.CopyTo(p + 20 + ol);
    Put16(p + 16, Checksum(std::span<const uint8_t>(p, tl),
                           PseudoHeaderSum(t.local.GetAddr(), t.remote.GetAddr(), kProtoTCP, tl)));
    WriteIPHeader(pkt, t.local.GetAddr(), t.remote.GetAddr(), kProtoTCP, tl);
    if (flags & kAck) {
      t.delAckAt = {};
      t.unackedSegs = 0;
    }
    out_.push_back(std::move(pkt));
  }

  // NOP, NOP and the timestamps option: our clock, and the peer's newest value
  // on a segment that acknowledges.
  size_t PutTimestamps(const TCB& t, uint8_t* opts, size_t ol, uint8_t flags) const {
    opts[ol++] = 1;
    opts[ol++] = 1;
    opts[ol++] = 8;
    opts[ol++] = 10;
    Put32(opts + ol, TSClock(t));
    Put32(opts + ol + 4, (flags & kAck) ? t.tsRecent : 0);
    return ol + 8;
  }
  static uint32_t TSClock(const TCB& t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::Mono().time_since_epoch()).count();
    return static_cast<uint32_t>(ms) + t.tsOffset;
  }

  // A RST for a segment no connection takes (RFC 9293 3.10.7.1).
  void Reset(const IPHeader& h, const TCPSegment& s) {
    if (s.flags & kRst) return;
    TCB t(mu_);
    t.local = {h.dst, s.dstPort};
    t.remote = {h.src, s.srcPort};
    t.passive = true;
    if (s.flags & kAck) {
      Emit(t, kRst, s.ack, {});
    } else {
      t.rcvNxt = s.seq + static_cast<uint32_t>(s.payload.size()) + ((s.flags & kSyn) ? 1 : 0) +
                 ((s.flags & kFin) ? 1 : 0);
      Emit(t, kRst | kAck, 0, {});
    }
  }

  // A pure ACK carries the highest sequence sent: after a retransmission
  // timeout sndNxt is back at sndUna, behind what the peer may already hold,
  // and a segment from below its window would be refused, ACK and all.
  void SendAck(TCB& t) { Emit(t, kAck, t.sndMax, {}); }
  void ChallengeAck(TCB& t) {
    ++stats_.challengeAcks;
    SendAck(t);
  }

  void Remove(const std::shared_ptr<TCB>& ref) {
    // Held here: `ref` may be the table's own entry (a TIME-WAIT connection
    // has no other owner), which the erase below ends.
    std::shared_ptr<TCB> t = ref;
    if (t->state == TCPState::kSynReceived && halfOpen_ > 0) --halfOpen_;
    if (t->state == TCPState::kTimeWait && timeWait_ > 0) --timeWait_;
    t->state = TCPState::kClosed;
    conns_.erase(Key{t->local, t->remote});
    live_.erase(t);
    t->cond.WakeAll();
  }

  void Fail(const std::shared_ptr<TCB>& t, Error e) {
    if (!t->err) t->err = std::move(e);
    Remove(t);
  }

  void SetState(const std::shared_ptr<TCB>& t, TCPState s) {
    if (t->state == TCPState::kSynReceived && halfOpen_ > 0) --halfOpen_;
    if (t->state == TCPState::kTimeWait && timeWait_ > 0) --timeWait_;
    t->state = s;
    if (s == TCPState::kTimeWait) EnterTimeWait(t);
  }

  void EnterTimeWait(const std::shared_ptr<TCB>& t) {
    ++timeWait_;
    live_.erase(t);
    t->closeAt = clock::Mono() + o_.TimeWait;
    t->rtoAt = t->persistAt = {};
    timeWaitOrder_.push_back(t);
    // Bounded: the oldest gives way. The queue is in order of entry, which is
    // the order of closeAt; entries that left TIME-WAIT meanwhile are skipped.
    while (timeWait_ > o_.MaxTimeWait && !timeWaitOrder_.empty()) {
      auto oldest = timeWaitOrder_.front().lock();
      timeWaitOrder_.pop_front();
      if (oldest && oldest != t && oldest->state == TCPState::kTimeWait) Remove(oldest);
    }
    // Dead entries go from the front as well, so the queue stays near the bound.
    while (!timeWaitOrder_.empty()) {
      auto front = timeWaitOrder_.front().lock();
      if (front && front->state == TCPState::kTimeWait) break;
      timeWaitOrder_.pop_front();
    }
  }

  void Listen(const IPHeader& h, const TCPSegment& s) {
    if (conns_.size() >= o_.MaxConnections || halfOpen_ >= o_.MaxHalfOpen || closed_) {
      ++stats_.droppedSyns;
      return;
    }
    auto t = std::make_shared<TCB>(mu_);
    t->passive = true;
    t->local = {h.dst, s.dstPort};
    t->remote = {h.src, s.srcPort};
    t->state = TCPState::kSynReceived;
    ++halfOpen_;
    t->irs = s.seq;
    t->rcvNxt = t->rcvAdv = s.seq + 1;
    t->iss = ISN(t->local, t->remote, &t->tsOffset);
    t->sndUna = t->iss;
    t->sndNxt = t->sndMax = t->iss + 1;
    ApplySynOptions(*t, s);
    t->sndWnd = s.window;  // never scaled in a SYN
    t->sndWl1 = s.seq;
    t->sndWl2 = 0;
    StartReceive(*t);
    conns_[Key{t->local, t->remote}] = t;
    live_.insert(t);
    Emit(*t, kSyn | kAck, t->iss, {});
    t->rtoAt = clock::Mono() + t->rto;
    t->timing = true;  // the handshake's round trip, for the window's tuning
    t->timedAt = clock::Mono();
  }

  void StartReceive(TCB& t) {
    t.rcvBuf = std::clamp<size_t>(o_.InitialReceiveWindow, 1, o_.ReceiveBuffer);
    t.drsAt = t.lastHeard = clock::Mono();
  }

  // Called as in-order bytes arrive: at the end of a round, a window that was
  // the limit doubles (Dynamic Right-Sizing).
  void TuneReceive(TCB& t, MonoTime now) {
    if (t.rcvNxt - t.drsSeq < t.rcvBuf) return;
    Duration limit = t.haveRtt ? std::max<Duration>(2 * t.srtt, 5ms) : Duration(200ms);
    if (now - t.drsAt <= limit && t.drsRead >= t.rcvBuf / 2 && t.rcvBuf < o_.ReceiveBuffer)
      t.rcvBuf = std::min(t.rcvBuf * 2, o_.ReceiveBuffer);
    t.drsSeq = t.rcvNxt;
    t.drsAt = now;
    t.drsRead = 0;
  }

  void ApplySynOptions(TCB& t, const TCPSegment& s) {
    uint16_t ours = OurMSS(t.local.GetAddr());
    uint16_t def = t.local.GetAddr().Is4() ? 536 : 1220;
    t.mss = std::max<uint16_t>(64, std::min(ours, s.options.mss ? s.options.mss : def));
    if (s.options.windowScale >= 0) {
      t.sndShift = s.options.windowScale;
      t.rcvShift = rcvShift_;
    } else {
      t.sndShift = t.rcvShift = 0;
    }
    if (t.passive) t.sack = s.options.sackPermitted;
    else t.sack = t.sack && s.options.sackPermitted;
    // Timestamps when both offer them; each segment then carries 12 bytes of
    // options, which its payload gives up.
    t.ts = (t.passive || t.ts) && s.options.timestamps;
    if (t.ts) {
      t.tsRecent = s.options.tsVal;
      t.mss = std::max<uint16_t>(64, static_cast<uint16_t>(t.mss - 12));
    }
    t.cc = NewCongestion(o_.Congestion, t.mss);
  }

  void Segment(const IPHeader& h, const TCPSegment& s) {
    Key key{{h.dst, s.dstPort}, {h.src, s.srcPort}};
    auto it = conns_.find(key);
    // A SYN for a pair in TIME-WAIT opens a new incarnation when it cannot be
    // taken for the old one's: a higher sequence number, or a newer timestamp
    // (RFC 6191), as a peer reusing its port soon after sends.
    if (it != conns_.end() && it->second->state == TCPState::kTimeWait && (s.flags & kSyn) && !(s.flags & kAck) &&
        (GT(s.seq, it->second->rcvNxt) ||
         (it->second->ts && s.options.timestamps && GT(s.options.tsVal, it->second->tsRecent)))) {
      Remove(it->second);
      it = conns_.end();
    }
    if (it == conns_.end()) {
      if ((s.flags & (kSyn | kAck | kRst)) == kSyn) Listen(h, s);
      else Reset(h, s);
      return;
    }
    auto t = it->second;
    Process(t, s);
    t->cond.WakeAll();
  }

  void Process(const std::shared_ptr<TCB>& t, const TCPSegment& s) {
    auto now = clock::Mono();
    uint32_t len = static_cast<uint32_t>(s.payload.size()) + ((s.flags & kSyn) ? 1 : 0) + ((s.flags & kFin) ? 1 : 0);
    if (t->state == TCPState::kSynSent) {
      SynSent(t, s);
      return;
    }
    if (t->state == TCPState::kSynReceived && (s.flags & kSyn) && !(s.flags & kAck) && s.seq == t->irs) {
      Emit(*t, kSyn | kAck, t->iss, {});  // our SYN-ACK was lost
      return;
    }
    // The sequence check (RFC 9293 3.10.7.4).
    uint32_t wnd = RcvWindow(*t);
    bool ok;
    if (len == 0) ok = wnd == 0 ? s.seq == t->rcvNxt : GE(s.seq, t->rcvNxt) && LT(s.seq, t->rcvNxt + wnd);
    else ok = wnd > 0 && ((GE(s.seq, t->rcvNxt) && LT(s.seq, t->rcvNxt + wnd)) ||
                          (GE(s.seq + len - 1, t->rcvNxt) && LT(s.seq + len - 1, t->rcvNxt + wnd)));
    // PAWS (RFC 7323 5): a timestamp older than the newest one seen marks an
    // old duplicate, which gets an ACK and goes.
    bool stamped = t->ts && s.options.timestamps;
    if (stamped && !(s.flags & kRst) && LT(s.options.tsVal, t->tsRecent)) {
      SendAck(*t);
      return;
    }
    if (!ok && wnd == 0 && (s.flags & kAck) && !(s.flags & (kRst | kSyn)) && t->state != TCPState::kSynReceived) {
      // A closed receive window takes no segment, but what it acknowledges
      // and its window still count (RFC 9293 3.10.7.4): else a peer whose
      // segments start past our window (its pure ACKs carry the highest
      // sequence it sent) could never have its ACKs of our data taken, and
      // both ends would wait for good. Only a segment that carried something
      // gets an ACK back, so two closed windows do not trade ACKs.
      t->lastHeard = now;
      if (Ack(t, s, now) && t->state != TCPState::kClosed) Output(*t);
      if (t->state != TCPState::kClosed && len > 0) SendAck(*t);
      return;
    }
    if (!ok) {
      if (!(s.flags & kRst)) SendAck(*t);
      return;
    }
    // The value to echo: from a segment at the left edge of the window (RFC 7323 4.3).
    if (stamped && !LT(s.options.tsVal, t->tsRecent) && LE(s.seq, t->rcvNxt)) t->tsRecent = s.options.tsVal;
    t->lastHeard = now;
    t->kaSent = 0;
    if (s.flags & kRst) {
      // RFC 5961 3: only the exact next sequence resets; others in the window
      // get a challenge ACK.
      if (s.seq == t->rcvNxt) Fail(t, Error::New("connection reset by peer"));
      else ChallengeAck(*t);
      return;
    }
    if (s.flags & kSyn) {  // RFC 5961 4
      ChallengeAck(*t);
      return;
    }
    if (!(s.flags & kAck)) return;
    if (t->state == TCPState::kSynReceived) {
      if (!(GT(s.ack, t->sndUna) && LE(s.ack, t->sndMax))) {
        Emit(*t, kRst, s.ack, {});
        return;
      }
      SetState(t, TCPState::kEstablished);
      if (t->timing && t->retries == 0) Sample(*t, now - t->timedAt);
      t->timing = false;
      t->drsSeq = t->rcvNxt;
      t->drsAt = now;
      t->sndUna = s.ack;
      t->sndWnd = static_cast<uint32_t>(s.window) << t->sndShift;
      t->sndWl1 = s.seq;
      t->sndWl2 = s.ack;
      t->rtoAt = {};
      t->retries = 0;
      if (t->passive && o_.OnAccept) {
        auto ep = std::make_shared<Endpoint>(shared_from_this(), t);
        calls_.push_back([cb = o_.OnAccept, ep] { cb(ep); });
      }
    } else if (!Ack(t, s, now)) {
      return;
    }
    if (t->state == TCPState::kClosed) return;
    // The payload and the FIN.
    bool readable = t->state == TCPState::kEstablished || t->state == TCPState::kFinWait1 ||
                    t->state == TCPState::kFinWait2;
    if (readable && !s.payload.empty()) Data(*t, s.seq, s.payload, now);
    if (s.flags & kFin) {
      uint32_t finSeq = s.seq + static_cast<uint32_t>(s.payload.size());
      if (finSeq == t->rcvNxt) ReceiveFin(t);
      else if (GT(finSeq, t->rcvNxt) && readable) {
        t->oooFin = true;
        t->oooFinSeq = finSeq;
        SendAck(*t);
      }
    } else if (t->oooFin && t->oooFinSeq == t->rcvNxt) {
      ReceiveFin(t);
    }
    Output(*t);
  }

  void ReceiveFin(const std::shared_ptr<TCB>& t) {
    if (t->finRcvd) {
      SendAck(*t);
      return;
    }
    t->finRcvd = true;
    t->oooFin = false;
    t->rcvNxt += 1;
    switch (t->state) {
      case TCPState::kEstablished: SetState(t, TCPState::kCloseWait); break;
      case TCPState::kFinWait1: SetState(t, t->finAcked ? TCPState::kTimeWait : TCPState::kClosing); break;
      case TCPState::kFinWait2: SetState(t, TCPState::kTimeWait); break;
      default: break;
    }
    SendAck(*t);
  }

  void SynSent(const std::shared_ptr<TCB>& t, const TCPSegment& s) {
    bool ackOK = false;
    if (s.flags & kAck) {
      if (LE(s.ack, t->iss) || GT(s.ack, t->sndMax)) {
        if (!(s.flags & kRst)) Emit(*t, kRst, s.ack, {});
        return;
      }
      ackOK = true;
    }
    if (s.flags & kRst) {
      if (ackOK) Fail(t, Error::New("connection refused"));
      return;
    }
    if (!(s.flags & kSyn)) return;
    t->irs = s.seq;
    t->rcvNxt = t->rcvAdv = s.seq + 1;
    ApplySynOptions(*t, s);
    t->sndWl1 = s.seq;
    t->sndWl2 = s.ack;
    t->sndWnd = s.window;
    if (ackOK) {
      t->sndUna = s.ack;
      SetState(t, TCPState::kEstablished);
      t->drsSeq = t->rcvNxt;
      t->drsAt = t->lastHeard = clock::Mono();
      t->rtoAt = {};
      t->retries = 0;
      SendAck(*t);
      Output(*t);
      return;
    }
    // Simultaneous open.
    SetState(t, TCPState::kSynReceived);
    ++halfOpen_;
    Emit(*t, kSyn | kAck, t->iss, {});
  }

  // The acknowledgement of an established connection; false when the segment ends here.
  bool Ack(const std::shared_ptr<TCB>& t, const TCPSegment& s, MonoTime now) {
    if (GT(s.ack, t->sndMax)) {
      SendAck(*t);
      return false;
    }
    uint32_t wnd = static_cast<uint32_t>(s.window) << t->sndShift;
    if (GT(s.ack, t->sndUna)) {
      uint32_t acked = s.ack - t->sndUna;
      size_t data = std::min<size_t>(acked, t->snd.size());
      t->snd.consume(data);
      if (t->finSent && acked > data) t->finAcked = true;
      t->sndUna = s.ack;
      if (LT(t->sndNxt, t->sndUna)) t->sndNxt = t->sndUna;
      if (t->timing && GT(s.ack, t->timedSeq)) {
        Sample(*t, now - t->timedAt);
        t->timing = false;
      }
      t->retries = 0;
      t->persistBackoff = 0;
      if (t->recovery) {
        if (GE(s.ack, t->recover)) {
          t->recovery = false;
          t->cc->OnRecoveryEnd();
        } else {
          Retransmit(*t);  // a partial ACK: the next hole (RFC 6582)
        }
      } else {
        t->cc->OnAck(acked, now, t->haveRtt ? t->srtt : kInitialRTO);
      }
      t->dupAcks = 0;
      t->rtoAt = t->sndUna == t->sndMax ? MonoTime{} : now + t->rto;
    } else if (s.ack == t->sndUna && s.payload.empty() && !(s.flags & kFin) && wnd == t->sndWnd &&
               t->sndMax != t->sndUna) {
      ++t->dupAcks;
      if (t->dupAcks == 3 && !t->recovery && GT(t->sndUna, t->recover - 1)) {
        t->recovery = true;
        t->recover = t->sndMax;
        t->cc->OnFastLoss(t->sndMax - t->sndUna, now);
        Retransmit(*t);
      }
    }
    // The window, from the newest segment only (RFC 9293 SND.WL1/WL2).
    if (LT(t->sndWl1, s.seq) || (t->sndWl1 == s.seq && LE(t->sndWl2, s.ack))) {
      t->sndWnd = wnd;
      t->sndWl1 = s.seq;
      t->sndWl2 = s.ack;
      if (wnd > 0) t->persistAt = {};
    }
    if (t->finAcked) {
      switch (t->state) {
        case TCPState::kFinWait1:
          SetState(t, TCPState::kFinWait2);
          if (t->appClosed) t->closeAt = now + kFinWait2;
          break;
        case TCPState::kClosing: SetState(t, TCPState::kTimeWait); break;
        case TCPState::kLastAck: Remove(t); return false;
        default: break;
      }
    }
    return true;
  }

  void Sample(TCB& t, Duration r) {
    // RFC 6298 2.2 and 2.3.
    if (!t.haveRtt) {
      t.srtt = r;
      t.rttvar = r / 2;
      t.haveRtt = true;
    } else {
      Duration d = t.srtt > r ? t.srtt - r : r - t.srtt;
      t.rttvar = (3 * t.rttvar + d) / 4;
      t.srtt = (7 * t.srtt + r) / 8;
    }
    t.rto = std::clamp(t.srtt + std::max<Duration>(10ms, 4 * t.rttvar), kMinRTO, kMaxRTO);
  }

  void Data(TCB& t, uint32_t seq, std::span<const uint8_t> d, MonoTime now) {
    if (LT(seq, t.rcvNxt)) {
      uint32_t skip = t.rcvNxt - seq;
      if (skip >= d.size()) {
        SendAck(t);  // all of it came before: the peer missed our ACK
        return;
      }
      d = d.subspan(skip);
      seq = t.rcvNxt;
    }
    uint32_t room = RcvWindow(t) - (seq - t.rcvNxt);
    if (d.size() > room) d = d.subspan(0, room);
    if (d.empty()) {
      SendAck(t);
      return;
    }
    if (t.appClosed) {
      // Nobody reads any more (RFC 9293: data after close is refused).
      t.rcvNxt = seq + static_cast<uint32_t>(d.size());
      SendAck(t);
      return;
    }
    if (seq != t.rcvNxt) {
      auto [it, fresh] = t.ooo.try_emplace(seq);
      if (fresh || it->second.size() < d.size()) {
        t.oooBytes += d.size() - it->second.size();
        it->second.assign(d.begin(), d.end());
      }
      SendAck(t);  // a duplicate ACK, with SACK blocks
      return;
    }
    bool hadOoo = !t.ooo.empty();
    t.rcv.append(d);
    t.rcvNxt += static_cast<uint32_t>(d.size());
    while (!t.ooo.empty()) {
      auto it = t.ooo.begin();
      uint32_t s = it->first, e = s + static_cast<uint32_t>(it->second.size());
      if (GT(s, t.rcvNxt)) break;
      if (GT(e, t.rcvNxt)) {
        t.rcv.append(std::span<const uint8_t>(it->second).subspan(t.rcvNxt - s));
        t.rcvNxt = e;
      }
      t.oooBytes -= it->second.size();
      t.ooo.erase(it);
    }
    TuneReceive(t, now);
    // A large packet (the link's receive offload) counts as the segments it joined.
    t.unackedSegs += static_cast<int>(std::max<size_t>(1, d.size() / t.mss));
    if (hadOoo || t.unackedSegs >= 2) SendAck(t);
    else if (Off(t.delAckAt)) t.delAckAt = now + kDelayedAck;
  }

  // The payload one packet may carry: a segment, or with the link's offload as
  // many whole segments as its largest packet holds.
  size_t SegmentBytes(const TCB& t) const {
    uint32_t big = o_.Link->MaxSegmentPacket();
    size_t headers = IPHeaderLength(t.local.GetAddr()) + 20 + (t.ts ? 12 : 0);
    if (big <= headers + t.mss) return t.mss;
    return std::max<size_t>(t.mss, (big - headers) / t.mss * t.mss);
  }

  // Sends what the windows allow, then the FIN once the buffer is out.
  void Output(TCB& t) {
    switch (t.state) {
      case TCPState::kEstablished: case TCPState::kCloseWait: case TCPState::kFinWait1:
      case TCPState::kClosing: case TCPState::kLastAck: break;
      default: return;
    }
    auto now = clock::Mono();
    uint32_t cwnd = t.cc->Window() + (t.recovery ? static_cast<uint32_t>(t.dupAcks) * t.mss : 0);
    uint32_t wnd = std::min(t.sndWnd, cwnd);
    for (;;) {
      uint32_t off = t.sndNxt - t.sndUna;
      if (off > t.snd.size()) break;  // the FIN is out
      size_t avail = t.snd.size() - off;
      uint32_t usable = wnd > off ? wnd - off : 0;
      size_t n = std::min<size_t>({SegmentBytes(t), avail, usable});
      if (n > 0) {
        // Silly-window avoidance: a short segment only when it ends the data.
        if (n < t.mss && n < avail && n < t.sndWnd / 2) break;
        // Several segments in one packet: whole ones, but for the data's end.
        if (n > t.mss && n < avail) n -= n % t.mss;
        bool fresh = t.sndNxt == t.sndMax;
        Emit(t, kAck | (n == avail ? kPsh : 0), t.sndNxt, Payload(t.snd, off, n));
        if (n > t.mss) large_.emplace_back(out_.size() - 1, t.mss);
        t.sndNxt += static_cast<uint32_t>(n);
        if (GT(t.sndNxt, t.sndMax)) t.sndMax = t.sndNxt;
        if (fresh && !t.timing) {
          t.timing = true;
          t.timedSeq = t.sndNxt - 1;
          t.timedAt = now;
        }
        if (Off(t.rtoAt)) t.rtoAt = now + t.rto;
        continue;
      }
      if (avail == 0 && t.finQueued && !t.finSent) {
        Emit(t, kFin | kAck, t.sndNxt, {});
        t.finSent = true;
        t.sndNxt += 1;
        if (GT(t.sndNxt, t.sndMax)) t.sndMax = t.sndNxt;
        if (Off(t.rtoAt)) t.rtoAt = now + t.rto;
        if (!t.finEverSent) {
          t.finEverSent = true;
          if (t.state == TCPState::kEstablished) t.state = TCPState::kFinWait1;
          else if (t.state == TCPState::kCloseWait) t.state = TCPState::kLastAck;
        }
      }
      break;
    }
    if (t.sndWnd == 0 && t.snd.size() > t.sndNxt - t.sndUna && t.sndNxt == t.sndUna && Off(t.persistAt))
      t.persistAt = now + t.rto;
  }

  void Retransmit(TCB& t) {
    ++stats_.retransmits;
    t.timing = false;  // Karn: no sample from a retransmitted segment
    size_t n = std::min<size_t>(t.mss, t.snd.size());
    if (n > 0) Emit(t, kAck, t.sndUna, Payload(t.snd, 0, n));
    else if (t.finSent) Emit(t, kFin | kAck, t.sndUna, {});
  }

  void Timers(const std::shared_ptr<TCB>& t, MonoTime now) {
    if (!Off(t->closeAt) && t->closeAt <= now) {
      Remove(t);
      return;
    }
    if (!Off(t->rtoAt) && t->rtoAt <= now) {
      t->rto = std::min(t->rto * 2, kMaxRTO);  // back-off (RFC 6298 5.5)
      ++stats_.retransmits;
      if (t->state == TCPState::kSynSent || t->state == TCPState::kSynReceived) {
        if (++t->retries > kMaxSynRetries) {
          Fail(t, Error::New("connection timed out"));
          return;
        }
        Emit(*t, t->state == TCPState::kSynSent ? kSyn : kSyn | kAck, t->iss, {});
        t->rtoAt = now + t->rto;
        return;
      }
      if (++t->retries > kMaxRetries) {
        Emit(*t, kRst | kAck, t->sndNxt, {});
        Fail(t, Error::New("connection timed out"));
        return;
      }
      t->cc->OnTimeout(t->sndMax - t->sndUna, now);
      t->recovery = false;
      t->dupAcks = 0;
      t->recover = t->sndMax;
      t->timing = false;
      t->sndNxt = t->sndUna;  // go back: resend from the first unacknowledged byte
      if (!t->finAcked) t->finSent = false;
      t->rtoAt = {};
      Output(*t);
      if (Off(t->rtoAt)) t->rtoAt = now + t->rto;
    }
    if (!Off(t->persistAt) && t->persistAt <= now) {
      // A zero-window probe: an old sequence number makes the peer answer
      // with its window.
      Emit(*t, kAck, t->sndUna - 1, {});
      int b = std::min(t->persistBackoff++, 10);
      t->persistAt = now + std::min<Duration>(t->rto * (1 << b), kMaxRTO);
    }
    if (!Off(t->delAckAt) && t->delAckAt <= now) SendAck(*t);
    if (KeepAlive(t, now)) return;
    if (t->rcv.empty()) t->rcv.release();
    if (t->snd.empty()) t->snd.release();
  }

  // A keep-alive probe when one is due (an old sequence number, which the peer
  // answers with an ACK); true when the unanswered probes ended the connection.
  bool KeepAlive(const std::shared_ptr<TCB>& t, MonoTime now) {
    if (o_.KeepAliveIdle <= Duration::zero()) return false;
    if (t->state != TCPState::kEstablished && t->state != TCPState::kCloseWait) return false;
    if (t->sndUna != t->sndMax || !t->snd.empty()) return false;  // the RTO or persist timer watches
    if (now < t->lastHeard + o_.KeepAliveIdle + t->kaSent * o_.KeepAliveInterval) return false;
    if (t->kaSent >= o_.KeepAliveProbes) {
      Emit(*t, kRst | kAck, t->sndNxt, {});
      Fail(t, Error::New("connection timed out"));
      return true;
    }
    ++t->kaSent;
    Emit(*t, kAck, t->sndUna - 1, {});
    return false;
  }

  void TickLocked() {
    auto now = clock::Mono();
    reasm_.Expire(now);
    // TIME-WAIT connections wait for their end alone, in order of entry: they
    // go from the queue's front, and the walk passes them by.
    while (!timeWaitOrder_.empty()) {
      auto t = timeWaitOrder_.front().lock();
      if (t && t->state == TCPState::kTimeWait && t->closeAt > now) break;
      timeWaitOrder_.pop_front();
      if (t && t->state == TCPState::kTimeWait) Remove(t);
    }
    std::vector<std::shared_ptr<TCB>> all(live_.begin(), live_.end());
    for (auto& t : all) {
      if (t->state == TCPState::kClosed) continue;
      Timers(t, now);
      t->cond.WakeAll();
    }
  }

  Result<EndpointPtr> Connect(const netip::AddrPort& local, const netip::AddrPort& remote) {
    if (closed_) return ErrNetClosing;
    if (local.GetAddr().Is4() != remote.GetAddr().Is4()) return Error::New("address families differ");
    Key key{local, remote};
    if (conns_.count(key)) return Error::New("address already in use");
    if (conns_.size() >= o_.MaxConnections) return Error::New("too many connections");
    auto t = std::make_shared<TCB>(mu_);
    t->local = local;
    t->remote = remote;
    t->state = TCPState::kSynSent;
    t->iss = ISN(local, remote, &t->tsOffset);
    t->sndUna = t->iss;
    t->sndNxt = t->sndMax = t->iss + 1;
    t->rcvShift = rcvShift_;
    t->sack = true;
    t->ts = true;
    t->mss = OurMSS(local.GetAddr());
    t->cc = NewCongestion(o_.Congestion, t->mss);
    StartReceive(*t);
    conns_[key] = t;
    live_.insert(t);
    Emit(*t, kSyn, t->iss, {});
    t->rtoAt = clock::Mono() + t->rto;
    return std::make_shared<Endpoint>(shared_from_this(), t);
  }

  void CloseLocked() {
    if (closed_) return;
    closed_ = true;
    std::vector<std::shared_ptr<TCB>> all;
    for (auto& [k, t] : conns_) all.push_back(t);
    for (auto& t : all) {
      if (t->state != TCPState::kTimeWait && t->state != TCPState::kSynSent) Emit(*t, kRst | kAck, t->sndNxt, {});
      Fail(t, ErrNetClosing);
    }
  }

  std::map<Key, std::shared_ptr<TCB>> conns_;
  std::deque<std::weak_ptr<TCB>> timeWaitOrder_;  // TIME-WAIT connections, oldest first
  std::unordered_set<std::shared_ptr<TCB>> live_;  // the others, whose timers the tick runs
  Reassembler reasm_;
  std::vector<std::vector<uint8_t>> out_;
  // The packets of out_ that carry several segments' worth, with the segment size.
  std::vector<std::pair<size_t, uint16_t>> large_;
  static constexpr size_t kSpares = 16;
  std::vector<std::vector<uint8_t>> spares_;  // written packets' buffers, for the next ones
  std::vector<std::function<void()>> calls_;
  size_t halfOpen_ = 0, timeWait_ = 0;
  uint8_t isnKey_[32] = {};
  uint32_t fragID_ = 0;
  int rcvShift_ = 0;
  bool closed_ = false;
  StackStats stats_;
};

// Endpoint.

size_t Endpoint::Read(std::span<uint8_t> p) {
  StackImpl::Lock l(s_->mu_);
  TCB& t = *t_;
  size_t n = std::min(p.size(), t.rcv.size());
  if (n == 0) return 0;
  uint32_t before = s_->RcvWindow(t);
  t.rcv.copy(0, p.subspan(0, n));
  t.rcv.consume(n);
  t.drsRead += n;
  // A window update once the window opened by a good part (RFC 9293 3.8.6.2.2).
  uint32_t after = s_->RcvWindow(t);
  bool live = t.state == TCPState::kEstablished || t.state == TCPState::kFinWait1 || t.state == TCPState::kFinWait2;
  if (live && after - before >= std::min<size_t>(t.rcvBuf / 2, 2u * t.mss) &&
      (before < 2u * t.mss || before < t.rcvBuf / 4 || after >= before * 2))
    s_->SendAck(t);
  s_->Flush(l);
  return n;
}

size_t Endpoint::Write(std::span<const uint8_t> p) {
  StackImpl::Lock l(s_->mu_);
  TCB& t = *t_;
  if (t.err || t.finQueued || t.state == TCPState::kClosed) return 0;
  size_t room = s_->o_.SendBuffer > t.snd.size() ? s_->o_.SendBuffer - t.snd.size() : 0;
  size_t n = std::min(room, p.size());
  if (n == 0) return 0;
  t.snd.append(p.subspan(0, n));
  s_->Output(t);
  s_->Flush(l);
  return n;
}

bool Endpoint::Eof() const {
  StackImpl::Lock l(s_->mu_);
  return t_->finRcvd && t_->rcv.empty();
}
Error Endpoint::Err() const {
  StackImpl::Lock l(s_->mu_);
  return t_->err;
}
TCPState Endpoint::State() const {
  StackImpl::Lock l(s_->mu_);
  return t_->state;
}
bool Endpoint::ReadableLocked() const {
  return !t_->rcv.empty() || t_->finRcvd || t_->err || t_->state == TCPState::kClosed;
}
bool Endpoint::WritableLocked() const {
  return t_->snd.size() < s_->o_.SendBuffer || t_->err || t_->finQueued || t_->state == TCPState::kClosed;
}
TCPState Endpoint::StateLocked() const { return t_->state; }
bool Endpoint::Readable() const {
  StackImpl::Lock l(s_->mu_);
  return ReadableLocked();
}
bool Endpoint::Writable() const {
  StackImpl::Lock l(s_->mu_);
  return WritableLocked();
}
bool Endpoint::WriteShut() const {
  StackImpl::Lock l(s_->mu_);
  return t_->finQueued;
}

runtime::Condition& WaitView::Cond(const Endpoint& ep) { return ep.t_->cond; }
std::mutex& WaitView::Mutex(const Endpoint& ep) { return ep.s_->mu_; }

void Endpoint::CloseWrite() {
  StackImpl::Lock l(s_->mu_);
  TCB& t = *t_;
  if (t.state == TCPState::kClosed) return;
  t.finQueued = true;
  s_->Output(t);
  t.cond.WakeAll();
  s_->Flush(l);
}

void Endpoint::Close() {
  StackImpl::Lock l(s_->mu_);
  auto& t = t_;
  if (t->appClosed) return;
  t->appClosed = true;
  switch (t->state) {
    case TCPState::kClosed: break;
    case TCPState::kSynSent: s_->Remove(t); break;
    case TCPState::kSynReceived:
    case TCPState::kTimeWait: break;
    default:
      if (!t->rcv.empty() || !t->ooo.empty()) {
        // Bytes came that nobody reads: a RST tells the peer (RFC 9293 3.6).
        s_->Emit(*t, kRst | kAck, t->sndNxt, {});
        s_->Fail(t, ErrNetClosing);
        break;
      }
      t->finQueued = true;
      s_->Output(*t);
      if (t->state == TCPState::kFinWait2) t->closeAt = clock::Mono() + kFinWait2;
  }
  t->cond.WakeAll();
  s_->Flush(l);
}

void Endpoint::Abort() {
  StackImpl::Lock l(s_->mu_);
  t_->appClosed = true;
  if (t_->state != TCPState::kClosed && t_->state != TCPState::kTimeWait) {
    if (t_->state != TCPState::kSynSent) s_->Emit(*t_, kRst | kAck, t_->sndNxt, {});
    s_->Fail(t_, ErrNetClosing);
  }
  s_->Flush(l);
}

netip::AddrPort Endpoint::Local() const { return t_->local; }
netip::AddrPort Endpoint::Remote() const { return t_->remote; }
uint32_t Endpoint::SendWindow() const {
  StackImpl::Lock l(s_->mu_);
  return t_->sndWnd;
}
size_t Endpoint::ReceiveWindow() const {
  StackImpl::Lock l(s_->mu_);
  return t_->rcvBuf;
}
uint32_t Endpoint::AdvertisedWindow() const {
  StackImpl::Lock l(s_->mu_);
  return t_->rcvAdv - t_->rcvNxt;
}
uint32_t Endpoint::CongestionWindow() const {
  StackImpl::Lock l(s_->mu_);
  return t_->cc ? t_->cc->Window() : 0;
}
clock::Duration Endpoint::RTO() const {
  StackImpl::Lock l(s_->mu_);
  return t_->rto;
}
bool Endpoint::SackEnabled() const {
  StackImpl::Lock l(s_->mu_);
  return t_->sack;
}
int Endpoint::SendScale() const {
  StackImpl::Lock l(s_->mu_);
  return t_->sndShift;
}

// Stack.

std::shared_ptr<Stack> Stack::New(StackOptions o) {
  return std::shared_ptr<Stack>(new Stack(std::make_shared<StackImpl>(std::move(o))));
}

Stack::~Stack() { Close(); }

void Stack::Start() {
  std::weak_ptr<StackImpl> w = impl_;
  runtime::Spawn([w]() -> runtime::awaitable<void> {
    for (;;) {
      co_await runtime::Sleep(5ms);
      auto s = w.lock();
      if (!s) co_return;
      StackImpl::Lock l(s->mu_);
      if (s->closed_) co_return;
      s->TickLocked();
      s->Flush(l);
    }
  });
}

void Stack::Close() {
  StackImpl::Lock l(impl_->mu_);
  impl_->CloseLocked();
  impl_->Flush(l);
}

void Stack::Deliver(std::span<const uint8_t> packet, bool checksumUnchecked) {
  StackImpl::Lock l(impl_->mu_);
  if (impl_->closed_) return;
  impl_->DeliverLocked(packet, checksumUnchecked);
  impl_->Flush(l);
}

void Stack::Tick() {
  StackImpl::Lock l(impl_->mu_);
  impl_->TickLocked();
  impl_->Flush(l);
}

Result<EndpointPtr> Stack::Connect(const netip::AddrPort& local, const netip::AddrPort& remote) {
  StackImpl::Lock l(impl_->mu_);
  auto r = impl_->Connect(local, remote);
  impl_->Flush(l);
  return r;
}

Error Stack::SendUDP(const netip::AddrPort& src, const netip::AddrPort& dst, std::span<const uint8_t> payload) {
  if (src.GetAddr().Is4() != dst.GetAddr().Is4()) return Error::New("address families differ");
  if (payload.size() > 65535 - 8 - 20) return Error::New("datagram too long");
  std::vector<uint8_t> u(8 + payload.size());
  Put16(&u[0], src.Port());
  Put16(&u[2], dst.Port());
  Put16(&u[4], static_cast<uint16_t>(u.size()));
  if (!payload.empty()) std::memcpy(&u[8], payload.data(), payload.size());
  uint16_t sum = Checksum(u, PseudoHeaderSum(src.GetAddr(), dst.GetAddr(), kProtoUDP, u.size()));
  Put16(&u[6], sum == 0 ? 0xffff : sum);
  auto dg = BuildIP(src.GetAddr(), dst.GetAddr(), kProtoUDP, u);
  if (dg.empty()) return Error::New("datagram too long");
  return SendIP(dg);
}

Error Stack::SendIP(std::span<const uint8_t> datagram) {
  StackImpl::Lock l(impl_->mu_);
  if (impl_->closed_) return ErrNetClosing;
  if (!impl_->QueueIP(std::vector<uint8_t>(datagram.begin(), datagram.end())))
    return Error::New("datagram cannot be sent over this link");
  impl_->Flush(l);
  return {};
}

StackStats Stack::Stats() {
  StackImpl::Lock l(impl_->mu_);
  StackStats s = impl_->stats_;
  s.connections = impl_->conns_.size();
  s.halfOpen = impl_->halfOpen_;
  s.timeWait = impl_->timeWait_;
  s.reassemblyBytes = impl_->reasm_.Bytes();
  for (auto& [k, t] : impl_->conns_) s.bufferBlocks += t->snd.blocks() + t->rcv.blocks();
  return s;
}

}  // namespace core::netstack
