#include "core/common/quic/connection.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <deque>
#include <limits>

#include "core/common/format/format.h"
#include "core/common/quic/early.h"
#include "core/common/quic/token.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/ca/tls_config.h"
#include "core/component/tls/engine/quic.h"

namespace core::quic {

void Normalize(Config& c) {
  if (c.InitialPacketSize == 0) c.InitialPacketSize = 1280;
  c.InitialPacketSize = std::clamp<uint16_t>(c.InitialPacketSize, 1200, 1452);
  if (c.EnableDatagrams && c.MaxDatagramFrameSize == 0) c.MaxDatagramFrameSize = 65535;
  if (!c.EnableDatagrams) c.MaxDatagramFrameSize = 0;
  if (c.DatagramReceiveQueue == 0) c.DatagramReceiveQueue = 128;
  if (c.HandshakeIdleTimeout <= 0) c.HandshakeIdleTimeout = 5'000 * kMillisecond;
  if (c.MaxIdleTimeout <= 0) c.MaxIdleTimeout = 30'000 * kMillisecond;
  if (c.InitialStreamReceiveWindow == 0) c.InitialStreamReceiveWindow = 512 * 1024;
  if (c.MaxStreamReceiveWindow == 0) c.MaxStreamReceiveWindow = 6 * 1024 * 1024;
  if (c.InitialConnectionReceiveWindow == 0) c.InitialConnectionReceiveWindow = 768 * 1024;
  if (c.MaxConnectionReceiveWindow == 0) c.MaxConnectionReceiveWindow = 15 * 1024 * 1024;
  c.MaxStreamReceiveWindow = std::max(c.MaxStreamReceiveWindow, c.InitialStreamReceiveWindow);
  c.MaxConnectionReceiveWindow = std::max(c.MaxConnectionReceiveWindow, c.InitialConnectionReceiveWindow);
  if (c.MaxIncomingStreams == 0) c.MaxIncomingStreams = 100;
  if (c.MaxIncomingUniStreams == 0) c.MaxIncomingUniStreams = 100;
}

std::string VersionText(uint32_t v) { return v == kVersion1 ? std::string("v1") : Sprintf("%#x", v); }

namespace {
std::string VersionList(const std::vector<uint32_t>& vs) {
  std::string out = "[";
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i > 0) out += " ";
    out += VersionText(vs[i]);
  }
  return out + "]";
}
}  // namespace

std::string CloseInfo::Text() const {
  if (StatelessReset) {
    std::string hex;
    for (uint8_t b : ResetToken) hex += Sprintf("%02x", b);
    return "received a stateless reset with token " + hex;
  }
  if (NoCompatibleVersion) {
    return Sprintf("no compatible QUIC version found (we support %s, server offered %s)", VersionList({kVersion1}),
                   VersionList(Offered));
  }
  if (HandshakeTimeout) return "timeout: handshake did not complete in time";
  if (IdleTimeout) return "timeout: no recent network activity";
  const char* side = Remote ? "remote" : "local";
  if (Application) return Sprintf("Application error %#x (%s): %s", Code, side, Reason);
  std::string reason = Reason;
  if (reason.empty() && Code >= 0x100 && Code <= 0x1ff) {
    reason = "tls: " + tls::engine::AlertText(static_cast<uint8_t>(Code - 0x100));
  }
  return Sprintf("%s (%s): %s", TransportErrorName(Code), side, reason);
}

Error CloseInfo::ToError() const {
  if (StatelessReset) return Error(std::make_shared<StatelessResetError>(ResetToken, Text()));
  if (NoCompatibleVersion) {
    return Error(std::make_shared<VersionNegotiationError>(std::vector<uint32_t>{kVersion1}, Offered, Text()));
  }
  if (HandshakeTimeout) return Error(std::make_shared<HandshakeTimeoutError>());
  if (IdleTimeout) return Error(std::make_shared<IdleTimeoutError>());
  if (Application) return Error(std::make_shared<ApplicationError>(Code, Remote, Reason, Text()));
  return Error(std::make_shared<TransportError>(Code, Remote, Reason, Text()));
}

DatagramTooLargeError::DatagramTooLargeError(int64_t maxPayload)
    : ErrorDetail(Sprintf("message too large (maximum: %d bytes)", maxPayload), {}), MaxPayload(maxPayload) {}

StreamError::StreamError(uint64_t id, uint64_t code, bool remote)
    : ErrorDetail(Sprintf("stream %d canceled by %s with error code %d", id, remote ? "remote" : "local", code), {}),
      StreamID(id),
      Code(code),
      Remote(remote) {}

namespace {

constexpr size_t kCIDLen = 8;
constexpr uint64_t kMaxCryptoBuffer = 64 * 1024;
constexpr size_t kStreamSendBuffer = 1024 * 1024;
// A stream's send buffer is a queue of chunks of this size (the last one filling): an
// acknowledged chunk leaves whole, and nothing is moved or grown in place.
constexpr size_t kSendChunk = 64 * 1024;
constexpr size_t kMaxAckRangesSent = 32;
constexpr size_t kMaxUndecryptable = 16;
constexpr size_t kMaxTrackedForPacing = 40000;
constexpr uint64_t kMaxPeerCIDs = 8;
constexpr Duration kInitialRTTForPaths = 333 * kMillisecond;
constexpr size_t kDatagramSendQueue = 64;
// Path-MTU discovery: the largest UDP payload probed for, the tries of one size before
// it counts as too big, and the gap at which the search stops.
constexpr ByteCount kMaxProbeSize = 1452;
constexpr int kMaxProbes = 3;
constexpr ByteCount kProbeSearchDone = 20;
// ECN: the packets marked before the peer's counts must confirm it.
constexpr int kEcnTestPackets = 10;

enum Space { kInit = 0, kHs = 1, kApp = 2 };

// Disjoint [start, end) ranges.
struct IntervalSet {
  std::map<uint64_t, uint64_t> m;
  void Add(uint64_t s, uint64_t e) {
    if (s >= e) return;
    // In order (the next packet number, the next bytes of a stream): the last range grows.
    if (!m.empty()) {
      auto last = std::prev(m.end());
      if (s >= last->first && s <= last->second) {
        last->second = std::max(last->second, e);
        return;
      }
    }
    auto it = m.upper_bound(s);
    if (it != m.begin()) {
      auto p = std::prev(it);
      if (p->second >= s) {
        s = p->first;
        e = std::max(e, p->second);
        it = m.erase(p);
      }
    }
    while (it != m.end() && it->first <= e) {
      e = std::max(e, it->second);
      it = m.erase(it);
    }
    m[s] = e;
  }
  bool Contains(uint64_t v) const {
    auto it = m.upper_bound(v);
    return it != m.begin() && std::prev(it)->second > v;
  }
  // The end of the range that holds `from` (from itself when none does).
  uint64_t PrefixEnd(uint64_t from) const {
    auto it = m.upper_bound(from);
    if (it == m.begin()) return from;
    --it;
    return it->second > from ? it->second : from;
  }
  bool Empty() const { return m.empty(); }
};

// Received bytes of a stream or a CRYPTO stream: written in place, so that any
// fragmentation costs nothing more than the bytes.
struct RecvBuffer {
  Bytes buf;          // readOff is at buf[head]
  size_t head = 0;
  uint64_t readOff = 0;
  IntervalSet got;
  uint64_t highest = 0;
  void Put(uint64_t off, ByteView d) {
    uint64_t end = off + d.size();
    highest = std::max(highest, end);
    if (end <= readOff) return;
    if (off < readOff) {
      d = d.subspan(readOff - off);
      off = readOff;
    }
    if (d.empty()) return;
    if (buf.size() < head + (end - readOff)) buf.resize(head + (end - readOff));
    std::memcpy(buf.data() + head + (off - readOff), d.data(), d.size());
    got.Add(off, end);
  }
  size_t Readable() const { return got.PrefixEnd(readOff) - readOff; }
  size_t Take(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), Readable());
    if (n == 0) return 0;
    std::memcpy(out.data(), buf.data() + head, n);
    head += n;
    if (head == buf.size()) {
      buf.clear();
      head = 0;
    } else if (head > 64 * 1024 && head > buf.size() / 2) {
      buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(head));
      head = 0;
    }
    readOff += n;
    while (!got.m.empty() && got.m.begin()->second <= readOff) got.m.erase(got.m.begin());
    return n;
  }
};

enum class RetxKind : uint8_t { kCrypto, kStream, kMaxData, kMaxStreamData, kMaxStreams, kHandshakeDone, kReset, kStop,
                                kNewToken, kNewConnectionID };
struct Retx {
  RetxKind kind;
  uint64_t id = 0, off = 0, len = 0;
  bool fin = false;
};

struct SentPacket {
  MonoTime time = 0;
  ByteCount size = 0;
  bool ackEliciting = false;
  std::vector<Retx> retx;
  uint32_t datagrams = 0;  // DATAGRAM frames: counted when lost, never sent again
  bool mtuProbe = false;   // a path-MTU probe: its loss says nothing of congestion
  bool ect0 = false;       // sent with ECT(0)
};

struct PnSpace {
  std::unique_ptr<PacketKey> readKey, writeKey;
  bool discarded = false;
  uint64_t nextPn = 0;
  int64_t largestAcked = -1;
  std::map<uint64_t, SentPacket> sent;
  IntervalSet received;
  int64_t largestRecv = -1;
  MonoTime largestRecvTime = 0;
  bool ackPending = false;
  int elicitingSinceAck = 0;
  Bytes cryptoSend;
  uint64_t cryptoSent = 0;
  IntervalSet cryptoRetx;
  RecvBuffer cryptoRecv;
  MonoTime lossTime = 0;
  MonoTime lastAckElicitingSent = 0;
  int probes = 0;
  // Packets lately declared lost (ascending), kept a while in case an ACK shows they
  // were only late: a bounded record, written in place.
  struct LostRecord {
    uint64_t pn;
    MonoTime at;
  };
  std::vector<LostRecord> recentlyLost;
  std::deque<Bytes> undecryptable;
  std::deque<uint8_t> undecryptableEcn;  // the codepoint each of them came with
  // ECN: packets received with ECT(0), ECT(1) and CE (what our ACKs report), and the
  // peer's counts in its last ACK_ECN of this space.
  std::array<uint64_t, 3> ecnReceived{};
  std::array<uint64_t, 3> ecnAcked{};
};

struct Stream {
  uint64_t id = 0;
  bool canSend = true, canRecv = true;
  // Send side: the bytes from sendBase (the acknowledged prefix) on, in chunks of
  // kSendChunk bytes (the last one may be shorter); the first begins at chunkBase.
  std::deque<Bytes> sendChunks;
  uint64_t chunkBase = 0;
  uint64_t sendBase = 0, nextSend = 0, written = 0, maxSend = 0;
  IntervalSet retx, acked;
  bool fin = false, finSent = false, finAcked = false;
  bool resetPending = false, resetSent = false, resetByPeer = false;  // byPeer: its STOP_SENDING
  uint64_t resetCode = 0;
  // Receive side.
  RecvBuffer recv;
  uint64_t maxRecv = 0, window = 0;
  std::optional<uint64_t> finalSize;
  bool finRead = false, resetRecv = false;
  // The application saw the peer's reset: until then the stream is kept, so a
  // read after it reports the reset and its code, never a clean end.
  bool resetRead = false;
  uint64_t resetRecvCode = 0;
  bool stopPending = false, stopSent = false;
  uint64_t stopCode = 0;
  bool maxDataPending = false;
  MonoTime lastWindowUpdate = 0;
  bool receivedEarly = false;  // some of its data came in 0-RTT packets

  bool SendDone() const { return !canSend || (finAcked && sendBase == written) || resetSent; }
  // At most len buffered bytes from off on (off at or past sendBase), up to the end of
  // the chunk off is in.
  ByteView SendSpan(uint64_t off, uint64_t len) const {
    const uint64_t rel = off - chunkBase;
    const Bytes& c = sendChunks[static_cast<size_t>(rel / kSendChunk)];
    const size_t at = static_cast<size_t>(rel % kSendChunk);
    return ByteView(c).subspan(at, static_cast<size_t>(std::min<uint64_t>(len, c.size() - at)));
  }
  void Append(ByteView data) {
    while (!data.empty()) {
      if (sendChunks.empty() || sendChunks.back().size() == kSendChunk) {
        sendChunks.emplace_back();
        // A small write keeps a small chunk; one that fills it takes the whole size at once.
        sendChunks.back().reserve(std::min(kSendChunk, std::max<size_t>(data.size(), 256)));
      }
      Bytes& c = sendChunks.back();
      size_t n = std::min(data.size(), kSendChunk - c.size());
      if (c.capacity() < c.size() + n) c.reserve(std::min(kSendChunk, std::max(c.size() + n, 2 * c.capacity())));
      c.insert(c.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      data = data.subspan(n);
    }
  }
  // Drops the chunks wholly below sendBase.
  void DropAcked() {
    while (!sendChunks.empty() && chunkBase + sendChunks.front().size() <= sendBase &&
           (sendChunks.front().size() == kSendChunk || sendChunks.size() == 1)) {
      chunkBase += sendChunks.front().size();
      sendChunks.pop_front();
    }
  }
  bool RecvDone() const { return !canRecv || finRead || (resetRecv && (resetRead || stopSent)); }
};

bool IsLocal(uint64_t id, bool server) { return ((id & 1) != 0) == server; }
bool IsBidi(uint64_t id) { return (id & 2) == 0; }

}  // namespace

class TlsBridge;

struct Connection::Impl {
  Connection* self;
  bool server;
  std::weak_ptr<Connection> weak;
  std::mutex& mu;
  runtime::Condition cond;
  std::shared_ptr<TlsBridge> bridge;
  tls::engine::ConnPtr tls;
  CongestionControlPtr cc;

  ConnectionID scid, dcid, originalDcid;
  bool dcidSet = false;
  PnSpace spaces[3];
  const tls::engine::Suite* appSuite = nullptr;
  Bytes appReadSecret, appWriteSecret;
  // Key updates: the read key of the phase before, kept until prevReadUntil (3 PTO)
  // for packets that were on the way; the first packet number of this phase, whether
  // one of its packets was acknowledged (no new update before), and the packets sent.
  std::unique_ptr<PacketKey> prevReadKey;
  MonoTime prevReadUntil = 0;
  uint64_t phaseFirstPn = 0;
  bool phaseAcked = true;
  uint64_t phasePackets = 0;
  uint64_t phaseFirstRecvPn = 0;  // the peer's first packet in this phase (max: none yet)
  // A client's Retry: the token its Initials carry from then on, and the server's ID
  // that the parameters must name.
  Bytes retryToken;
  std::optional<ConnectionID> retrySCID;
  bool keyPhase = false;
  std::unique_ptr<PacketKey> nextReadKey;

  // 0-RTT. A client's write key and the server's parameters its 0-RTT data keeps to
  // (those kept with the ticket); a server's read key, and the 0-RTT packets that came
  // before it (or before the TLS decided). The ALPN of the session, before the
  // handshake names it.
  bool earlyWanted = false;
  EarlyData early = EarlyData::kNone;
  std::unique_ptr<PacketKey> earlyKey;
  std::optional<TransportParameters> remembered;
  std::deque<Bytes> earlyPending;
  bool inZeroRtt = false;    // the frames handled are a 0-RTT packet's
  bool sendingZeroRtt = false;  // the packet being built is a 0-RTT one
  bool challengeInPacket = false;  // it carries a PATH_CHALLENGE: padded to 1200
  std::shared_ptr<const ServerResumption> resumption;
  // A client's post-handshake CRYPTO (session tickets) waits for the task that hands it
  // to the TLS connection.
  bool ticketWork = false, ticketTask = false;
  std::function<void()> wake;
  // NEW_TOKEN: a client's key in its token store (the server name); a server's tokens
  // to send, and those sent but not yet acknowledged, by sequence.
  std::string tokenServer;
  std::deque<Bytes> newTokens;
  std::map<uint64_t, Bytes> newTokensInFlight;
  uint64_t newTokenSeq = 0;

  // Paths (a server's; RFC 9000 section 9). The datagram being handled came from an
  // address other than the current path's: whether it held anything but probing
  // frames, and its PATH_CHALLENGE, answered on that address.
  bool onNewPath = false, nonProbing = false;
  std::optional<std::array<uint8_t, 8>> newPathChallenge;
  // The validation of the path the client moved to (section 8.2): the challenge, when
  // it last went out and until when it may be answered, and the bytes each way on the
  // path for its 3x limit. A failed one goes back to the path before.
  bool pathValidating = false, challengePending = false, pathFailed = false;
  std::array<uint8_t, 8> challenge{};
  MonoTime challengeSentAt = 0, pathDeadline = 0;
  uint64_t pathRecv = 0, pathSent = 0;
  // The connection IDs this server issued (sequence 0 is scid) and those still to go
  // out in NEW_CONNECTION_ID frames.
  std::map<uint64_t, ConnectionID> localCIDs;
  std::deque<uint64_t> cidsToSend;
  uint64_t nextCIDSeq = 1;
  bool cidsRouted = false;  // the endpoint routes them (LocalConnectionIDs): they may go out

  std::optional<TransportParameters> peer;
  bool handshakeComplete = false, handshakeConfirmed = false;
  bool tlsWaiting = false, tlsDone = false;
  int tlsWaitLevel = 0;
  bool handshakeDonePending = false;
  bool addressValidated = false;
  uint64_t bytesRecv = 0, bytesSentUnvalidated = 0;

  std::optional<CloseInfo> closeInfo;
  std::string localDetail;  // the TLS error behind a local CRYPTO_ERROR
  bool closePending = false;  // our CONNECTION_CLOSE not yet sent
  bool closed = false;
  MonoTime created = 0, lastActivity = 0, lastAckElicitingSent = 0, lastNow = 0;
  bool pingPending = false;
  std::optional<std::array<uint8_t, 8>> pathResponse;
  uint8_t rxEcn = 0;  // the codepoint of the datagram being received

  // Streams.
  std::map<uint64_t, Stream> streams;
  uint64_t nextLocal[2] = {0, 0};   // counts: bidi, uni
  uint64_t peerMaxStreams[2] = {0, 0};
  uint64_t nextRemote[2] = {0, 0};  // count of remote streams opened
  uint64_t maxRemote[2] = {0, 0};
  bool maxStreamsPending[2] = {false, false};
  std::deque<uint64_t> acceptQueue[2];
  uint64_t peerCIDs = 0;

  // Flow control of the connection.
  uint64_t sendMaxData = 0, sentData = 0;
  uint64_t recvMaxData = 0, recvHighest = 0, recvConsumed = 0, recvWindow = 0;
  bool maxDataPending = false;
  MonoTime lastConnWindowUpdate = 0;
  uint64_t rrCursor = 0;

  ByteCount bytesInFlight = 0;
  size_t tracked = 0;
  // Scratch of ACK processing, kept between frames: no allocation per ACK once grown.
  std::vector<AckRange> spareRanges;
  std::vector<std::pair<uint64_t, SentPacket>> ackedScratch;
  std::vector<LostPacketInfo> lostScratch;
  std::vector<AckedPacketInfo> ackedInfoScratch;
  // The frame records of packets acknowledged or lost, for the next packets sent.
  std::vector<std::vector<Retx>> retxPool;
  // The nodes of sent packets acknowledged or lost, for the next ones: a busy
  // connection tracks packets without allocating.
  using SentMap = std::map<uint64_t, SentPacket>;
  std::vector<SentMap::node_type> spareSent;
  void Track(PnSpace& sp, uint64_t pn, SentPacket&& p) {
    if (spareSent.empty()) {
      sp.sent.emplace_hint(sp.sent.end(), pn, std::move(p));
      return;
    }
    SentMap::node_type n = std::move(spareSent.back());
    spareSent.pop_back();
    n.key() = pn;
    n.mapped() = std::move(p);
    sp.sent.insert(sp.sent.end(), std::move(n));
  }
  // Removes the entry (its packet already moved or recycled) and keeps its node.
  SentMap::iterator Untrack(PnSpace& sp, SentMap::iterator it) {
    auto next = std::next(it);
    SentMap::node_type n = sp.sent.extract(it);
    if (spareSent.size() < 4096) spareSent.push_back(std::move(n));
    return next;
  }
  void RecycleRetx(std::vector<Retx>& r) {
    if (r.capacity() == 0 || retxPool.size() >= 4096) return;
    r.clear();
    retxPool.push_back(std::move(r));
  }
  MonoTime pacingAt = 0;  // when the pacer lets the next packet go (0: not waiting)
  int ptoCount = 0;
  ConnectionStats stats;
  FILE* trace = nullptr;  // one branch per event when off
  // Scratch space kept from one datagram to the next: a received datagram (opened in
  // place) and the frames and header of the packet being built.
  Bytes rxBuf, frameBuf, headerBuf;
  // Datagrams waiting for a packet and waiting for the application; the DATAGRAM frames
  // of the packet being built.
  std::deque<Bytes> dgramSend, dgramRecv;
  uint32_t packetDatagrams = 0;
  // The largest datagram this side sends now: the initial packet size, raised by
  // path-MTU discovery.
  ByteCount maxPacketSize = 0;
  // Path-MTU discovery (RFC 8899): sizes known to pass (low) and the largest not yet
  // found too big (high), the size probed next, its losses, and whether a probe is out.
  struct {
    ByteCount low = 0, high = 0, next = 0;
    int losses = 0;
    bool outstanding = false, done = false, raised = false;
  } pmtu;
  // ECN (RFC 9000 section 13.4.2): off until the socket can mark; the first packets
  // are marked as a test, marking goes on once the peer's counts validate it, and
  // stops for good when they do not.
  enum class Ecn { kOff, kTesting, kUnknown, kCapable, kFailed } ecn = Ecn::kOff;
  int ecnTestSent = 0, ecnTestLost = 0;
  uint8_t lastEcn = 0;  // the codepoint of the datagram Send returned last

  Impl(Connection* c, bool srv) : self(c), server(srv), mu(c->mu_), cond(c->mu_) {}
  ~Impl() {
    if (trace) std::fclose(trace);
  }
  void OpenTrace(MonoTime now);
  void Trace(MonoTime now, const char* name, const char* data);
  // The per-packet events are formatted on the stack: a trace of a bulk transfer has
  // several lines per packet.
  void TracePacket(MonoTime now, const char* name, Space s, uint64_t pn, size_t size) {
    if (!trace) return;
    static const char* spaces[] = {"initial", "handshake", "1RTT"};
    char data[96];
    std::snprintf(data, sizeof data, "{\"packet_type\":\"%s\",\"packet_number\":%" PRIu64 ",\"size\":%zu}",
                  spaces[s], pn, size);
    Trace(now, name, data);
  }
  void TraceMetrics(MonoTime now) {
    if (!trace) return;
    char data[160];
    std::snprintf(data, sizeof data,
                  "{\"congestion_window\":%" PRId64 ",\"bytes_in_flight\":%" PRId64 ",\"smoothed_rtt\":%" PRId64
                  ",\"latest_rtt\":%" PRId64 ",\"min_rtt\":%" PRId64 "}",
                  static_cast<int64_t>(cc->GetCongestionWindow()), static_cast<int64_t>(bytesInFlight),
                  static_cast<int64_t>(rtt().SmoothedRTT() / 1000), static_cast<int64_t>(rtt().LatestRTT() / 1000),
                  static_cast<int64_t>(rtt().MinRTT() / 1000));
    Trace(now, "recovery:metrics_updated", data);
  }

  const Config& cfg() const { return self->config_; }
  RTTStats& rtt() { return self->rtt_; }

  // ---- Setup ----
  void Init(MonoTime now);
  Bytes LocalParameters();
  Error OnPeerParameters(ByteView b);
  void StartTls(std::shared_ptr<const ca::TLSConfig> c, std::shared_ptr<const ca::ServerTLSConfig> s);
  void InstallInitial(ByteView dcidForKeys);
  void InstallKey(tls::engine::QuicLevel level, bool write, const tls::engine::Suite& suite, ByteView secret);
  void Discard(Space s);
  Error ResumeEarly(ByteView params);
  void ResolveEarly(bool accepted);
  // The stream ID of an application's handle; an error for a stream of refused 0-RTT.
  Result<uint64_t> Handle(uint64_t id) const;
  // The stream of an application's handle, or null (none, or of refused 0-RTT).
  const Stream* StreamOf(uint64_t handle) const;
  void SpawnTicketTask();
  bool IsLocalCID(const ConnectionID& id) const;
  // Handles the frames of path validation and connection IDs; false for others.
  bool PathFrame(const Frame& f);
  void Migrate(MonoTime now);
  void IssueConnectionIDs();
  // A datagram of one 1-RTT packet answering a PATH_CHALLENGE on another path.
  Bytes BuildProbeReply(const std::array<uint8_t, 8>& data, size_t limit);

  // ---- Receiving ----
  void ReceiveDatagram(ByteView d, MonoTime now);
  void ReceiveVersionNegotiation(ByteView pkt, const Header& h);
  bool TakeReset(ByteView pkt);
  void ReceiveRetry(ByteView pkt, const Header& h);
  void StartPhase(MonoTime now);
  Duration ThreePto();
  void InitiateKeyUpdate(MonoTime now);
  // 1: processed, 0: dropped, -1: stop parsing the datagram.
  int ReceivePacket(std::span<uint8_t> pkt, const Header& h, MonoTime now, bool fromBuffer);
  int ReceiveZeroRtt(std::span<uint8_t> pkt, const Header& h, MonoTime now, bool fromBuffer);
  Error HandleFrames(Space s, ByteView payload, MonoTime now, bool& ackEliciting);
  Error OnAck(Space s, const Frame& f, MonoTime now);
  Error OnStreamFrame(const Frame& f);
  Result<Stream*> GetStream(uint64_t id, bool peerSending);
  // True when the packets it declared lost show persistent congestion.
  bool DetectLosses(Space s, MonoTime now, std::vector<LostPacketInfo>& lost);
  MonoTime firstRttSample = 0;  // when the first RTT sample was taken
  static constexpr size_t kRecentlyLost = 64;
  // Persistent congestion: the controller drops to its minimum window (the same entry
  // as a retransmission timeout, which QUIC does not have otherwise).
  void CollapseWindow() {
    stats.PersistentCongestion++;
    cc->OnRetransmissionTimeout(true);
  }
  void RecordLost(PnSpace& sp, uint64_t pn, MonoTime now);
  void FindSpuriousLosses(PnSpace& sp, const Frame& f, MonoTime now);
  void OnLost(Space s, uint64_t pn, SentPacket& p);
  void OnAcked(Space s, SentPacket& p);
  void MaybeReap(uint64_t id);

  // ---- Datagrams ----
  // The largest datagram payload that fits the peer's limit and one packet now: at
  // least 0, or with `raw` -1 when not even an empty one fits.
  int64_t DatagramLimit(bool raw = false);
  Error OnDatagramFrame(const Frame& f, size_t frameSize);

  // ---- ECN ----
  void ValidateEcn(Space s, const Frame& f, const std::vector<std::pair<uint64_t, SentPacket>>& acked,
                   ByteCount prior);
  bool MarkEcn() const { return ecn == Ecn::kTesting || ecn == Ecn::kCapable; }

  // ---- Path-MTU discovery ----
  bool ShouldProbe();
  Bytes BuildProbe(MonoTime now);
  void OnProbeAcked(ByteCount size);
  void OnProbeLost(ByteCount size);

  // ---- Sending ----
  // Into `out` (its capacity reused; empty: nothing to send).
  Bytes BuildDatagram(MonoTime now, Bytes out = {});
  bool BuildPacket(Space s, Bytes& out, size_t room, MonoTime now, bool mayElicit, bool pad);
  // Appends the frames of one packet; whether any of them is ack-eliciting.
  bool FillFrames(Space s, Bytes& frames, size_t room, std::vector<Retx>& retx, bool mayElicit, MonoTime now);

  // ---- Timers and closing ----
  MonoTime IdleDeadline() const;
  MonoTime PtoTime(PnSpace& sp);
  MonoTime NextTimer();
  void Timeout(MonoTime now);
  void CloseLocal(uint64_t code, bool app, std::string reason);
  void Finish(CloseInfo info);
  void UpdateWindows(Stream& st, MonoTime now);
};

// The engine's view of the connection: CRYPTO bytes per level, secrets and alerts.
class TlsBridge final : public tls::engine::QuicTransport {
 public:
  explicit TlsBridge(std::weak_ptr<Connection> c) : c_(std::move(c)) {}
  runtime::awaitable<Result<Bytes>> ReadCrypto(tls::engine::QuicLevel level) override {
    auto c = c_.lock();
    if (!c) co_return Error::New("quic: connection closed");
    Connection::Impl& im = *c->impl_;
    int s = level == tls::engine::QuicLevel::kInitial ? kInit : level == tls::engine::QuicLevel::kHandshake ? kHs : kApp;
    for (;;) {
      {
        std::lock_guard g(im.mu);
        if (aborted_ || im.closed || im.closeInfo) co_return Error::New("quic: connection closed");
        RecvBuffer& rb = im.spaces[s].cryptoRecv;
        if (size_t n = rb.Readable()) {
          Bytes out(n);
          rb.Take(out);
          co_return out;
        }
      }
      {
        std::lock_guard g(im.mu);
        im.tlsWaiting = true;
        im.tlsWaitLevel = s;
      }
      co_await im.cond.Wait([&] {
        return aborted_ || im.closed || im.closeInfo || im.spaces[s].cryptoRecv.Readable() > 0;
      });
      std::lock_guard g(im.mu);
      im.tlsWaiting = false;
    }
  }
  Error WriteCrypto(tls::engine::QuicLevel level, ByteView data) override {
    auto c = c_.lock();
    if (!c) return Error::New("quic: connection closed");
    std::lock_guard g(c->mu_);
    int s = level == tls::engine::QuicLevel::kInitial ? kInit : level == tls::engine::QuicLevel::kHandshake ? kHs : kApp;
    Bytes& b = c->impl_->spaces[s].cryptoSend;
    b.insert(b.end(), data.begin(), data.end());
    if (c->impl_->wake) c->impl_->wake();
    return {};
  }
  void SetReadSecret(tls::engine::QuicLevel level, const tls::engine::Suite& suite, ByteView secret) override {
    if (auto c = c_.lock()) {
      std::lock_guard g(c->mu_);
      c->impl_->InstallKey(level, false, suite, secret);
    }
  }
  void SetWriteSecret(tls::engine::QuicLevel level, const tls::engine::Suite& suite, ByteView secret) override {
    if (auto c = c_.lock()) {
      std::lock_guard g(c->mu_);
      c->impl_->InstallKey(level, true, suite, secret);
      if (c->impl_->wake) c->impl_->wake();
    }
  }
  Error ResumeEarly(ByteView params) override {
    auto c = c_.lock();
    if (!c) return Error::New("quic: connection closed");
    std::lock_guard g(c->mu_);
    return c->impl_->ResumeEarly(params);
  }
  void EarlyDataResolved(bool accepted) override {
    if (auto c = c_.lock()) {
      std::lock_guard g(c->mu_);
      c->impl_->ResolveEarly(accepted);
      if (c->impl_->wake) c->impl_->wake();
    }
  }
  void SendAlert(uint8_t alert) override {
    if (auto c = c_.lock()) {
      std::lock_guard g(c->mu_);
      c->impl_->CloseLocal(0x100 + alert, false, "");
    }
  }
  Bytes LocalTransportParameters() override {
    auto c = c_.lock();
    if (!c) return {};
    std::lock_guard g(c->mu_);
    return c->impl_->LocalParameters();
  }
  Error PeerTransportParameters(ByteView params) override {
    auto c = c_.lock();
    if (!c) return Error::New("quic: connection closed");
    std::lock_guard g(c->mu_);
    return c->impl_->OnPeerParameters(params);
  }
  void Abort() override {
    auto c = c_.lock();
    if (!c) return;
    std::lock_guard g(c->mu_);
    aborted_ = true;
    c->impl_->cond.WakeAll();
  }

 private:
  std::weak_ptr<Connection> c_;
  bool aborted_ = false;
};

// ---------------------------------------------------------------------------
// Setup

void Connection::Impl::Init(MonoTime now) {
  uint8_t id[kCIDLen];
  RAND_bytes(id, sizeof id);
  scid = ConnectionID(ByteView(id, kCIDLen));
  created = lastActivity = lastNow = now;
  recvWindow = cfg().InitialConnectionReceiveWindow;
  recvMaxData = recvWindow;
  maxRemote[0] = cfg().MaxIncomingStreams < 0 ? 0 : static_cast<uint64_t>(cfg().MaxIncomingStreams);
  maxRemote[1] = cfg().MaxIncomingUniStreams < 0 ? 0 : static_cast<uint64_t>(cfg().MaxIncomingUniStreams);
  auto p = static_cast<ByteCount>(cfg().InitialPacketSize);
  maxPacketSize = p;
  pmtu.low = p;
  pmtu.high = pmtu.next = kMaxProbeSize;
  pmtu.done = cfg().DisablePathMTUDiscovery || p >= kMaxProbeSize;
  cc = cfg().Congestion == CongestionAlgorithm::kNewReno ? NewNewReno(p, 32 * p, 20000 * p)
                                                        : NewCubic(p, 32 * p, 20000 * p);
  cc->SetRTTStatsProvider(&rtt());
}

Bytes Connection::Impl::LocalParameters() {
  TransportParameters p;
  p.MaxIdleTimeoutMs = static_cast<uint64_t>(cfg().MaxIdleTimeout / kMillisecond);
  p.InitialMaxData = cfg().InitialConnectionReceiveWindow;
  p.InitialMaxStreamDataBidiLocal = cfg().InitialStreamReceiveWindow;
  p.InitialMaxStreamDataBidiRemote = cfg().InitialStreamReceiveWindow;
  p.InitialMaxStreamDataUni = cfg().InitialStreamReceiveWindow;
  p.InitialMaxStreamsBidi = maxRemote[0];
  p.InitialMaxStreamsUni = maxRemote[1];
  p.InitialSourceConnectionID = scid;
  p.MaxUDPPayloadSize = 1452;
  p.MaxDatagramFrameSize = cfg().MaxDatagramFrameSize;
  if (server) p.OriginalDestinationConnectionID = originalDcid;
  if (server && retrySCID) p.RetrySourceConnectionID = retrySCID;
  if (server && !cfg().StatelessResetKey.empty()) {
    p.StatelessResetToken = StatelessResetToken(cfg().StatelessResetKey, scid.View());
  }
  return EncodeTransportParameters(p);
}

Error Connection::Impl::OnPeerParameters(ByteView b) {
  auto p = ParseTransportParameters(b, !server);
  if (!p.ok()) return p.error();
  if (!server && *p->OriginalDestinationConnectionID != originalDcid) {
    return Error::New("quic: invalid transport parameter: original_destination_connection_id mismatch");
  }
  if (!server && p->RetrySourceConnectionID != retrySCID) {
    return Error::New("quic: invalid transport parameter: retry_source_connection_id mismatch");
  }
  if (dcidSet && *p->InitialSourceConnectionID != dcid) {
    return Error::New("quic: invalid transport parameter: initial_source_connection_id mismatch");
  }
  if (early == EarlyData::kAccepted && remembered) {
    // The 0-RTT data kept to the limits of the ticket's parameters: the server may not
    // have lowered any of them (RFC 9000 section 7.4.1).
    const TransportParameters& r = *remembered;
    if (p->InitialMaxData < r.InitialMaxData || p->InitialMaxStreamDataBidiLocal < r.InitialMaxStreamDataBidiLocal ||
        p->InitialMaxStreamDataBidiRemote < r.InitialMaxStreamDataBidiRemote ||
        p->InitialMaxStreamDataUni < r.InitialMaxStreamDataUni || p->InitialMaxStreamsBidi < r.InitialMaxStreamsBidi ||
        p->InitialMaxStreamsUni < r.InitialMaxStreamsUni || p->ActiveConnectionIDLimit < r.ActiveConnectionIDLimit ||
        p->MaxDatagramFrameSize < r.MaxDatagramFrameSize) {
      CloseLocal(static_cast<uint64_t>(TransportErrorCode::kProtocolViolation), false,
                 "the server lowered a limit its 0-RTT data relied on");
      return Error::New("quic: the server lowered a limit its 0-RTT data relied on");
    }
    for (auto& [id, st] : streams) {
      if (!IsLocal(id, server)) continue;
      st.maxSend = std::max(st.maxSend, IsBidi(id) ? p->InitialMaxStreamDataBidiRemote : p->InitialMaxStreamDataUni);
    }
  }
  peer = *p;
  sendMaxData = std::max(p->InitialMaxData, early == EarlyData::kAccepted ? sendMaxData : 0);
  peerMaxStreams[0] = p->InitialMaxStreamsBidi;
  peerMaxStreams[1] = p->InitialMaxStreamsUni;
  rtt().SetMaxAckDelay(static_cast<Duration>(p->MaxAckDelayMs) * kMillisecond);
  return {};
}

void Connection::Impl::InstallInitial(ByteView dcidForKeys) {
  InitialSecrets s = DeriveInitialSecrets(dcidForKeys);
  const auto& suite = InitialSuite();
  spaces[kInit].readKey = std::move(*PacketKey::FromSecret(suite, server ? s.Client : s.Server));
  spaces[kInit].writeKey = std::move(*PacketKey::FromSecret(suite, server ? s.Server : s.Client));
}

void Connection::Impl::InstallKey(tls::engine::QuicLevel level, bool write, const tls::engine::Suite& suite,
                                  ByteView secret) {
  Space s;
  if (level == tls::engine::QuicLevel::kHandshake) {
    s = kHs;
  } else if (level == tls::engine::QuicLevel::kApplication) {
    s = kApp;
    appSuite = &suite;
    (write ? appWriteSecret : appReadSecret).assign(secret.begin(), secret.end());
  } else if (level == tls::engine::QuicLevel::kEarlyData) {
    // A client's write key, a server's read key; a server opens the 0-RTT packets that
    // came before it.
    auto k = PacketKey::FromSecret(suite, secret);
    if (!k.ok() || write == server) return;
    earlyKey = std::move(*k);
    std::deque<Bytes> pending;
    pending.swap(earlyPending);
    for (Bytes& b : pending) {
      auto h = ParseHeader(b, kCIDLen);
      if (h.ok()) ReceivePacket(std::span<uint8_t>(b.data(), h->PacketLen), *h, lastNow, true);
    }
    return;
  } else {
    return;
  }
  auto k = PacketKey::FromSecret(suite, secret);
  if (!k.ok()) return;
  (write ? spaces[s].writeKey : spaces[s].readKey) = std::move(*k);
  // 1-RTT from here on: a client's 0-RTT key is done with.
  if (s == kApp && write && !server) earlyKey.reset();
  if (!write && !spaces[s].undecryptable.empty()) {
    // Packets that came before their keys; opened on the next Receive.
    std::deque<Bytes> pending;
    std::deque<uint8_t> pendingEcn;
    pending.swap(spaces[s].undecryptable);
    pendingEcn.swap(spaces[s].undecryptableEcn);
    uint8_t saved = rxEcn;
    for (size_t i = 0; i < pending.size(); ++i) {
      Bytes& b = pending[i];
      rxEcn = i < pendingEcn.size() ? pendingEcn[i] : 0;
      auto h = ParseHeader(b, kCIDLen);
      if (h.ok()) ReceivePacket(std::span<uint8_t>(b.data(), h->PacketLen), *h, lastNow, true);
    }
    rxEcn = saved;
  }
}

void Connection::Impl::OpenTrace(MonoTime now) {
  if (cfg().TraceDir.empty()) return;
  std::string name;
  static const char* hex = "0123456789abcdef";
  for (uint8_t b : (server ? originalDcid : scid).View()) {
    name.push_back(hex[b >> 4]);
    name.push_back(hex[b & 15]);
  }
  std::string path = cfg().TraceDir + "/" + name + (server ? "_server" : "_client") + ".qlog";
  trace = std::fopen(path.c_str(), "w");
  if (trace) Trace(now, "connectivity:connection_started", server ? "{\"vantage\":\"server\"}" : "{\"vantage\":\"client\"}");
}

void Connection::Impl::Trace(MonoTime now, const char* name, const char* data) {
  std::fprintf(trace, "{\"time\":%.3f,\"name\":\"%s\",\"data\":%s}\n",
               static_cast<double>(now - created) / 1e6, name, data);
}

void Connection::Impl::Discard(Space s) {
  PnSpace& sp = spaces[s];
  if (sp.discarded) return;
  sp.discarded = true;
  for (auto& [pn, p] : sp.sent) {
    if (p.ackEliciting || p.size > 0) {
      bytesInFlight -= p.ackEliciting ? p.size : 0;
    }
  }
  tracked -= sp.sent.size();
  sp.sent.clear();
  sp.readKey.reset();
  sp.writeKey.reset();
  sp.cryptoRetx = {};
  sp.lossTime = 0;
  sp.ackPending = false;
  sp.undecryptable.clear();
  sp.undecryptableEcn.clear();
  ptoCount = 0;
}

// A client about to offer 0-RTT: the server's parameters kept with the ticket set the
// limits its 0-RTT data keeps to (RFC 9000 section 7.4.1; the IDs and the reset token
// were the old connection's).
Error Connection::Impl::ResumeEarly(ByteView b) {
  if (server || !earlyWanted || early != EarlyData::kNone) return Error::New("quic: no 0-RTT for this dial");
  auto p = ParseTransportParameters(b, true);
  if (!p.ok()) return p.error();
  p->OriginalDestinationConnectionID.reset();
  p->InitialSourceConnectionID.reset();
  p->RetrySourceConnectionID.reset();
  p->StatelessResetToken.reset();
  remembered = *p;
  peer = *p;
  sendMaxData = p->InitialMaxData;
  peerMaxStreams[0] = p->InitialMaxStreamsBidi;
  peerMaxStreams[1] = p->InitialMaxStreamsUni;
  early = EarlyData::kPending;
  return {};
}

void Connection::Impl::ResolveEarly(bool accepted) {
  if (server) {
    early = accepted ? EarlyData::kAccepted : EarlyData::kRejected;
    if (!accepted) earlyPending.clear();
    return;
  }
  if (early != EarlyData::kPending) return;
  early = accepted ? EarlyData::kAccepted : EarlyData::kRejected;
  if (accepted) return;
  // Refused: the 0-RTT packets leave the flight without a loss signal, and the streams
  // opened for them (all there are: the server opens none before 1-RTT) fail with
  // EarlyDataRejectedError; streams and flow control start again under the server's
  // real parameters, which come next.
  earlyKey.reset();
  PnSpace& sp = spaces[kApp];
  for (auto& [pn, p] : sp.sent) {
    if (p.ackEliciting) bytesInFlight -= p.size;
  }
  tracked -= sp.sent.size();
  sp.sent.clear();
  sp.lossTime = 0;
  streams.clear();
  nextLocal[0] = nextLocal[1] = 0;
  sentData = 0;
  rrCursor = 0;
  peer.reset();
  remembered.reset();
}

Result<uint64_t> Connection::Impl::Handle(uint64_t id) const {
  if ((id & kEarlyStreamHandle) == 0) return id;
  if (early == EarlyData::kRejected) return Error(std::make_shared<EarlyDataRejectedError>());
  return id & ~kEarlyStreamHandle;
}

const Stream* Connection::Impl::StreamOf(uint64_t handle) const {
  auto id = Handle(handle);
  if (!id.ok()) return nullptr;
  auto it = streams.find(*id);
  return it == streams.end() ? nullptr : &it->second;
}

// Session tickets after a client's handshake go to the TLS connection from a task of
// their own; it ends when they are all taken (and starts again for the next).
void Connection::Impl::SpawnTicketTask() {
  tls::engine::ConnPtr t;
  {
    std::lock_guard g(mu);
    if (!ticketWork || ticketTask || !tls || closed) return;
    ticketWork = false;
    ticketTask = true;
    t = tls;
  }
  runtime::Spawn([w = weak, t]() -> runtime::awaitable<void> {
    for (;;) {
      Bytes b;
      {
        auto c = w.lock();
        if (!c) co_return;
        std::lock_guard g(c->mu_);
        Impl& im = *c->impl_;
        RecvBuffer& rb = im.spaces[kApp].cryptoRecv;
        b.resize(rb.Readable());
        rb.Take(b);
        if (b.empty() || im.closed) {
          im.ticketTask = false;
          co_return;
        }
      }
      Error err = co_await t->HandleQuicCrypto(b);
      if (err) {
        auto c = w.lock();
        if (!c) co_return;
        std::lock_guard g(c->mu_);
        c->impl_->ticketTask = false;
        c->impl_->CloseLocal(static_cast<uint64_t>(TransportErrorCode::kProtocolViolation), false,
                             std::string(err.Text()));
        if (c->impl_->wake) c->impl_->wake();
        co_return;
      }
    }
  });
}

void Connection::Impl::StartTls(std::shared_ptr<const ca::TLSConfig> c, std::shared_ptr<const ca::ServerTLSConfig> s) {
  bridge = std::make_shared<TlsBridge>(weak);
  auto w = weak;
  auto br = bridge;
  tls::engine::ClientOptions co;
  tls::engine::ServerOptions so;
  {
    std::lock_guard g(mu);
    co.Sessions = cfg().SessionCache;
    co.EarlyData = earlyWanted && cfg().SessionCache != nullptr;
    if (resumption) {
      so.Tickets = resumption->Tickets;
      if (cfg().Allow0RTT && resumption->Replay) {
        so.MaxEarlyData = 0xffffffff;
        so.TicketContext = EarlyTicketContext(LocalParameters());
        so.AdmitEarlyData = [replay = resumption->Replay](ByteView binder, int64_t skewMs) {
          return replay->Admit(binder, skewMs,
                               std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
        };
      }
    }
  }
  runtime::Spawn([w, br, c, s, co = std::move(co), so = std::move(so)]() mutable -> runtime::awaitable<void> {
    Result<tls::engine::ConnPtr> r = Error();
    if (c) {
      r = co_await tls::engine::QuicClient(Background(), c, br, std::move(co));
    } else {
      r = co_await tls::engine::QuicServer(Background(), s, br, std::move(so));
    }
    auto conn = w.lock();
    if (!conn) co_return;
    Impl& im = *conn->impl_;
    {
      std::lock_guard g(conn->mu_);
      im.tlsDone = true;
      if (!r.ok()) {
        if (!im.closeInfo) {
          im.CloseLocal(static_cast<uint64_t>(TransportErrorCode::kProtocolViolation), false, std::string(r.error().Text()));
        } else if (!im.closeInfo->Remote && im.closeInfo->Reason.empty() && im.closeInfo->Code >= 0x100 &&
                   im.closeInfo->Code <= 0x1ff) {
          // The alert went out without a reason; locally the engine's error tells more.
          im.localDetail = std::string(r.error().Text());
        }
        if (im.wake) im.wake();
        co_return;
      }
      im.tls = *r;
      im.handshakeComplete = true;
      if (im.server) {
        im.handshakeConfirmed = true;
        im.handshakeDonePending = true;
        im.Discard(kHs);
        im.earlyPending.clear();
        im.IssueConnectionIDs();
      } else if (im.spaces[kApp].cryptoRecv.Readable() > 0) {
        im.ticketWork = true;  // a ticket came before the end of the handshake was seen here
      }
      if (im.wake) im.wake();
    }
    im.SpawnTicketTask();
  });
}

// ---------------------------------------------------------------------------
// Receiving

void Connection::Impl::ReceiveDatagram(ByteView d, MonoTime now) {
  lastNow = now;
  if (closed) return;
  bytesRecv += d.size();
  stats.BytesReceived += d.size();
  if (pathValidating && !onNewPath) pathRecv += d.size();
  rxBuf.assign(d.begin(), d.end());
  std::span<uint8_t> rest(rxBuf);
  while (!rest.empty()) {
    auto h = ParseHeader(rest, kCIDLen);
    if (!h.ok()) {
      stats.PacketsDropped++;
      return;
    }
    if (h->Type == PacketType::kVersionNegotiation) {
      ReceiveVersionNegotiation(rest, *h);
      return;
    }
    if (h->Type == PacketType::kRetry) {
      ReceiveRetry(rest, *h);
      return;
    }
    if (server && h->Type == PacketType::kInitial && d.size() < kMinInitialDatagram) {
      stats.PacketsDropped++;
      return;
    }
    std::span<uint8_t> pkt = rest.first(h->PacketLen);
    if (ReceivePacket(pkt, *h, now, false) < 0) return;
    rest = rest.subspan(h->PacketLen);
  }
}

// A client's answer to Version Negotiation (RFC 9000 section 6.2): only before any
// other packet was processed, only for the IDs it sent, and never when the list names
// the version it used (so a forged list cannot talk it out of version 1).
void Connection::Impl::ReceiveVersionNegotiation(ByteView pkt, const Header& h) {
  if (server || stats.PacketsReceived > 0 || !(h.DCID == scid) || !(h.SCID == originalDcid)) {
    stats.PacketsDropped++;
    return;
  }
  auto offered = OfferedVersions(pkt, h);
  if (!offered.ok() || std::find(offered->begin(), offered->end(), kVersion1) != offered->end()) {
    stats.PacketsDropped++;
    return;
  }
  CloseInfo info;
  info.NoCompatibleVersion = true;
  info.Offered = std::move(*offered);
  Finish(std::move(info));
}

// A client's Retry (RFC 9000 section 17.2.5): at most one, before any other packet of
// the server, for the ID the client sent, with a token and a valid integrity tag.
// The Initials go again to the server's new ID, under keys from it, with the token;
// packet numbers go on.
void Connection::Impl::ReceiveRetry(ByteView pkt, const Header& h) {
  if (server || retrySCID || stats.PacketsReceived > 0 || !(h.DCID == scid) || h.Token.empty() ||
      h.SCID == originalDcid || pkt.size() < 16) {
    stats.PacketsDropped++;
    return;
  }
  auto tag = RetryIntegrityTag(originalDcid.View(), pkt.first(pkt.size() - 16));
  if (CRYPTO_memcmp(tag.data(), pkt.data() + pkt.size() - 16, 16) != 0) {
    stats.PacketsDropped++;
    return;
  }
  retrySCID = h.SCID;
  retryToken = h.Token;
  stats.Retries++;
  dcid = h.SCID;
  InstallInitial(dcid.View());
  PnSpace& sp = spaces[kInit];
  for (auto& [pn, p] : sp.sent) {
    if (p.ackEliciting) bytesInFlight -= p.size;
    OnLost(kInit, pn, p);
  }
  tracked -= sp.sent.size();
  sp.sent.clear();
  sp.lossTime = 0;
  ptoCount = 0;
  // 0-RTT packets went to the old ID: their data goes again (the early key stays).
  PnSpace& app = spaces[kApp];
  for (auto& [pn, p] : app.sent) {
    if (p.ackEliciting) bytesInFlight -= p.size;
    OnLost(kApp, pn, p);
  }
  tracked -= app.sent.size();
  app.sent.clear();
  TracePacket(lastNow, "transport:packet_received", kInit, 0, pkt.size());
}

// A short-header packet that could not be opened ends the client when it is the
// server's stateless reset: it ends in the token of the server's parameters
// (compared in constant time).
bool Connection::Impl::TakeReset(ByteView pkt) {
  if (server || !peer || !peer->StatelessResetToken || pkt.size() < 21) return false;
  if (CRYPTO_memcmp(pkt.data() + pkt.size() - 16, peer->StatelessResetToken->data(), 16) != 0) return false;
  CloseInfo info;
  info.StatelessReset = true;
  info.ResetToken = *peer->StatelessResetToken;
  Finish(std::move(info));
  return true;
}

Duration Connection::Impl::ThreePto() {
  Duration srtt = rtt().SmoothedRTT() > 0 ? rtt().SmoothedRTT() : 333 * kMillisecond;
  return 3 * (srtt + std::max<Duration>(4 * rtt().MeanDeviation(), kMillisecond) + rtt().MaxAckDelay());
}

// Either side's key update done: the phase flips; the old read key stays for 3 PTO.
void Connection::Impl::StartPhase(MonoTime now) {
  keyPhase = !keyPhase;
  phaseFirstPn = spaces[kApp].nextPn;
  phaseAcked = false;
  phasePackets = 0;
  prevReadUntil = now + ThreePto();
  stats.KeyUpdates++;
}

// Our key update (RFC 9001 section 6.1), before the packets under one key reach the
// AEAD limits: both directions move to the next generation.
void Connection::Impl::InitiateKeyUpdate(MonoTime now) {
  PnSpace& sp = spaces[kApp];
  Bytes nextRead = NextSecret(*appSuite, appReadSecret);
  Bytes nextWrite = NextSecret(*appSuite, appWriteSecret);
  auto r = sp.readKey->Updated(*appSuite, nextRead);
  auto w = sp.writeKey->Updated(*appSuite, nextWrite);
  if (!r.ok() || !w.ok()) return;
  appReadSecret = std::move(nextRead);
  appWriteSecret = std::move(nextWrite);
  prevReadKey = std::move(sp.readKey);
  sp.readKey = std::move(*r);
  sp.writeKey = std::move(*w);
  phaseFirstRecvPn = UINT64_MAX;
  StartPhase(now);
  // The old read key stays until 3 PTO after the peer's first packet of the new
  // phase: till then, all it sends is of the old one.
  prevReadUntil = std::numeric_limits<MonoTime>::max();
}

int Connection::Impl::ReceivePacket(std::span<uint8_t> pkt, const Header& h, MonoTime now, bool fromBuffer) {
  Space s = h.Type == PacketType::kInitial ? kInit : h.Type == PacketType::kHandshake ? kHs : kApp;
  if (h.Type == PacketType::kZeroRTT) return ReceiveZeroRtt(pkt, h, now, fromBuffer);
  PnSpace& sp = spaces[s];
  if (sp.discarded) return 0;
  if (h.Type != PacketType::kOneRTT && !(h.DCID == scid) && !(server && s == kInit && h.DCID == originalDcid)) {
    stats.PacketsDropped++;
    return 0;
  }
  if (h.Type == PacketType::kOneRTT && !IsLocalCID(h.DCID)) {
    if (TakeReset(pkt)) return -1;
    stats.PacketsDropped++;
    return 0;
  }
  if (!sp.readKey) {
    if (!fromBuffer && sp.undecryptable.size() < kMaxUndecryptable) {
      sp.undecryptable.emplace_back(pkt.begin(), pkt.end());
      sp.undecryptableEcn.push_back(rxEcn);
    } else if (!fromBuffer) {
      stats.PacketsDropped++;
    }
    return 0;
  }
  uint64_t largest = sp.largestRecv < 0 ? 0 : static_cast<uint64_t>(sp.largestRecv);
  // Never destroyed: connections may still be driven on the runtime's threads while the
  // process runs its static destructors at exit.
  static const Error& kUnopened = *new Error(Error::New("quic: packet not opened"));
  Result<Opened> o = kUnopened;
  if (s == kApp) {
    auto u = RemoveHeaderProtection(pkt, h, *sp.readKey);
    if (!u.ok()) {
      if (TakeReset(pkt)) return -1;
      stats.PacketsDropped++;
      return 0;
    }
    bool phase = (u->FirstByte & 0x04) != 0;
    if (prevReadKey && now >= prevReadUntil) prevReadKey.reset();
    if (phase == keyPhase) {
      o = OpenUnmasked(pkt, h, *u, largest, *sp.readKey);
      if (o.ok() && phaseFirstRecvPn == UINT64_MAX) {
        phaseFirstRecvPn = o->PacketNumber;
        prevReadUntil = now + ThreePto();
      }
    } else if (prevReadKey && DecodePacketNumber(largest, u->Truncated, 8 * u->PnLen) < phaseFirstRecvPn) {
      // Sent before the last update and delayed: the key before.
      o = OpenUnmasked(pkt, h, *u, largest, *prevReadKey);
    } else if (appSuite) {
      // The peer's key update: the next generation, then ours follows.
      Bytes nextRead = NextSecret(*appSuite, appReadSecret);
      auto k = sp.readKey->Updated(*appSuite, nextRead);
      if (k.ok()) o = OpenUnmasked(pkt, h, *u, largest, **k);
      if (o.ok()) {
        appReadSecret = std::move(nextRead);
        prevReadKey = std::move(sp.readKey);
        sp.readKey = std::move(*k);
        phaseFirstRecvPn = o->PacketNumber;
        appWriteSecret = NextSecret(*appSuite, appWriteSecret);
        if (auto w = sp.writeKey->Updated(*appSuite, appWriteSecret); w.ok()) sp.writeKey = std::move(*w);
        StartPhase(now);
      }
    }
  } else {
    o = Unprotect(pkt, h, largest, *sp.readKey);
  }
  if (!o.ok()) {
    if (h.Type == PacketType::kOneRTT && TakeReset(pkt)) return -1;
    stats.PacketsDropped++;
    return 0;  // not authentic: dropped silently
  }
  uint64_t pn = o->PacketNumber;
  if (sp.received.Contains(pn)) return 1;  // a duplicate
  stats.PacketsReceived++;
  // ECT(0) = 2, ECT(1) = 1, CE = 3 in the TOS byte's low bits.
  if (rxEcn == 2) sp.ecnReceived[0]++;
  if (rxEcn == 1) sp.ecnReceived[1]++;
  if (rxEcn == 3) sp.ecnReceived[2]++;
  TracePacket(now, "transport:packet_received", s, pn, pkt.size());
  lastActivity = now;
  if (!server && s == kInit && !dcidSet) {
    dcid = h.SCID;
    dcidSet = true;
  }
  if (server && s == kHs) {
    addressValidated = true;
    Discard(kInit);
  }
  bool eliciting = false;
  if (Error err = HandleFrames(s, o->Payload, now, eliciting)) {
    if (!closeInfo) CloseLocal(static_cast<uint64_t>(TransportErrorCode::kFrameEncodingError), false, std::string(err.Text()));
    return -1;
  }
  if (spaces[s].discarded) return 1;
  sp.received.Add(pn, pn + 1);
  while (sp.received.m.size() > kMaxAckRangesSent) sp.received.m.erase(sp.received.m.begin());
  if (static_cast<int64_t>(pn) > sp.largestRecv) {
    sp.largestRecv = static_cast<int64_t>(pn);
    sp.largestRecvTime = now;
  }
  if (eliciting) {
    sp.ackPending = true;
    sp.elicitingSinceAck++;
  }
  return 1;
}

// A server's 0-RTT packet (RFC 9001 section 4.6): opened with the early key once the
// TLS took the hello's early data, its frames handled in the application space; those
// that come before the TLS decided wait (16 at most).
int Connection::Impl::ReceiveZeroRtt(std::span<uint8_t> pkt, const Header& h, MonoTime now, bool fromBuffer) {
  PnSpace& sp = spaces[kApp];
  if (!server || !(h.DCID == scid || h.DCID == originalDcid)) {
    stats.PacketsDropped++;
    return 0;
  }
  if (!earlyKey) {
    if (!fromBuffer && early == EarlyData::kNone && !handshakeComplete && earlyPending.size() < kMaxUndecryptable) {
      earlyPending.emplace_back(pkt.begin(), pkt.end());
    } else {
      stats.PacketsDropped++;
    }
    return 0;
  }
  uint64_t largest = sp.largestRecv < 0 ? 0 : static_cast<uint64_t>(sp.largestRecv);
  auto o = Unprotect(pkt, h, largest, *earlyKey);
  if (!o.ok()) {
    stats.PacketsDropped++;
    return 0;
  }
  uint64_t pn = o->PacketNumber;
  if (sp.received.Contains(pn)) return 1;
  stats.PacketsReceived++;
  stats.EarlyPackets++;
  TracePacket(now, "transport:packet_received", kApp, pn, pkt.size());
  lastActivity = now;
  bool eliciting = false;
  inZeroRtt = true;
  Error err = HandleFrames(kApp, o->Payload, now, eliciting);
  inZeroRtt = false;
  if (err) {
    if (!closeInfo) CloseLocal(static_cast<uint64_t>(TransportErrorCode::kFrameEncodingError), false, std::string(err.Text()));
    return -1;
  }
  sp.received.Add(pn, pn + 1);
  while (sp.received.m.size() > kMaxAckRangesSent) sp.received.m.erase(sp.received.m.begin());
  if (static_cast<int64_t>(pn) > sp.largestRecv) {
    sp.largestRecv = static_cast<int64_t>(pn);
    sp.largestRecvTime = now;
  }
  if (eliciting) {
    sp.ackPending = true;
    sp.elicitingSinceAck++;
  }
  return 1;
}

Error Connection::Impl::HandleFrames(Space s, ByteView payload, MonoTime now, bool& ackEliciting) {
  size_t off = 0;
  if (payload.empty()) return Error::New("quic: packet without frames");
  // One frame for the packet's frames, with ACK-range storage lent by the connection
  // (a nested call finds none and grows its own).
  Frame frame;
  frame.Ranges.swap(spareRanges);
  struct GiveBack {
    std::vector<AckRange>& spare;
    Frame& f;
    ~GiveBack() {
      if (f.Ranges.capacity() > spare.capacity()) spare.swap(f.Ranges);
    }
  } giveBack{spareRanges, frame};
  while (off < payload.size()) {
    size_t frameStart = off;
    if (Error e = ParseFrame(payload, off, frame)) return e;
    Frame* f = &frame;
    if (AckEliciting(f->Type)) ackEliciting = true;
    bool handshakeOK = f->Type == FrameType::kPadding || f->Type == FrameType::kPing || f->Type == FrameType::kAck ||
                       f->Type == FrameType::kAckECN || f->Type == FrameType::kCrypto ||
                       f->Type == FrameType::kConnectionClose;
    if (s != kApp && !handshakeOK) {
      CloseLocal(static_cast<uint64_t>(TransportErrorCode::kProtocolViolation), false, "frame not allowed at this level");
      return {};
    }
    if (inZeroRtt && (f->Type == FrameType::kAck || f->Type == FrameType::kAckECN || f->Type == FrameType::kCrypto ||
                      f->Type == FrameType::kNewToken || f->Type == FrameType::kHandshakeDone ||
                      f->Type == FrameType::kPathResponse || f->Type == FrameType::kRetireConnectionID)) {
      CloseLocal(static_cast<uint64_t>(TransportErrorCode::kProtocolViolation), false, "frame not allowed in 0-RTT");
      return {};
    }
    if (s == kApp && f->Type != FrameType::kPathChallenge && f->Type != FrameType::kPathResponse &&
        f->Type != FrameType::kNewConnectionID && f->Type != FrameType::kPadding) {
      nonProbing = true;
    }
    if (s == kApp && PathFrame(*f)) {
      if (closed || closeInfo) return {};
      continue;
    }
    switch (f->Type) {
      case FrameType::kPadding:
      case FrameType::kPing: break;
      case FrameType::kAck:
      case FrameType::kAckECN:
        if (Error e = OnAck(s, *f, now)) return e;
        break;
      case FrameType::kCrypto: {
        RecvBuffer& rb = spaces[s].cryptoRecv;
        if (f->Offset + f->Data.size() > rb.readOff + kMaxCryptoBuffer) {
          CloseLocal(static_cast<uint64_t>(TransportErrorCode::kCryptoBufferExceeded), false, "too much CRYPTO data buffered");
          return {};
        }
        if (s == kApp && server) break;  // a client sends nothing after its Finished
        rb.Put(f->Offset, f->Data);
        if (s == kApp && handshakeComplete) {
          // Session tickets, for the ticket task.
          if (rb.Readable() > 0) ticketWork = true;
          break;
        }
        if (rb.Readable() > 0) cond.WakeAll();
        break;
      }
      case FrameType::kStream:
        if (Error e = OnStreamFrame(*f)) return e;
        break;
      case FrameType::kResetStream: {
        if (IsLocal(f->StreamID, server) && !IsBidi(f->StreamID)) {
          CloseLocal(static_cast<uint64_t>(TransportErrorCode::kStreamStateError), false, "RESET_STREAM for a send-only stream");
          return {};
        }
        auto st = GetStream(f->StreamID, true);
        if (!st.ok()) return {};
        if (!*st) break;
        Stream& x = **st;
        if ((x.finalSize && *x.finalSize != f->Value) || f->Value < x.recv.highest) {
          CloseLocal(static_cast<uint64_t>(TransportErrorCode::kFinalSizeError), false, "final size changed");
          return {};
        }
        if (f->Value > x.maxRecv) {
          CloseLocal(static_cast<uint64_t>(TransportErrorCode::kFlowControlError), false, "final size beyond the window");
          return {};
        }
        recvHighest += f->Value - x.recv.highest;
        x.recv.highest = f->Value;
        x.finalSize = f->Value;
        if (!x.resetRecv) {
          x.resetRecv = true;
          x.resetRecvCode = f->Code;
          recvConsumed += f->Value - x.recv.readOff;
        }
        MaybeReap(x.id);
        break;
      }
      case FrameType::kStopSending: {
        if (!IsLocal(f->StreamID, server) && !IsBidi(f->StreamID)) {
          CloseLocal(static_cast<uint64_t>(TransportErrorCode::kStreamStateError), false, "STOP_SENDING for a receive-only stream");
          return {};
        }
        auto st = GetStream(f->StreamID, false);
        if (!st.ok()) return {};
        if (!*st) break;
        Stream& x = **st;
        if (!x.SendDone() && !x.resetPending && !x.resetSent) {
          x.resetPending = true;
          x.resetByPeer = true;
          x.resetCode = f->Code;
        }
        break;
      }
      case FrameType::kNewToken:
        if (server) {
          CloseLocal(static_cast<uint64_t>(TransportErrorCode::kProtocolViolation), false, "NEW_TOKEN from a client");
          return {};
        }
        if (f->Data.empty()) {
          CloseLocal(static_cast<uint64_t>(TransportErrorCode::kFrameEncodingError), false, "empty NEW_TOKEN");
          return {};
        }
        if (cfg().Tokens && !tokenServer.empty()) cfg().Tokens->Put(tokenServer, Bytes(f->Data.begin(), f->Data.end()));
        break;
      case FrameType::kMaxData: sendMaxData = std::max(sendMaxData, f->Value); break;
      case FrameType::kMaxStreamData: {
        auto st = GetStream(f->StreamID, false);
        if (!st.ok()) return {};
        if (*st) (*st)->maxSend = std::max((*st)->maxSend, f->Value);
        break;
      }
      case FrameType::kMaxStreamsBidi: peerMaxStreams[0] = std::max(peerMaxStreams[0], f->Value); break;
      case FrameType::kMaxStreamsUni: peerMaxStreams[1] = std::max(peerMaxStreams[1], f->Value); break;
      case FrameType::kDataBlocked:
      case FrameType::kStreamDataBlocked:
      case FrameType::kStreamsBlockedBidi:
      case FrameType::kStreamsBlockedUni:
      case FrameType::kRetireConnectionID:
      case FrameType::kPathResponse: break;
      case FrameType::kDatagram:
      case FrameType::kDatagramLen:
        if (Error e = OnDatagramFrame(*f, off - frameStart)) return e;
        break;
      case FrameType::kNewConnectionID:
        // Kept as a count only: this endpoint does not migrate.
        if (++peerCIDs > kMaxPeerCIDs) {
          CloseLocal(static_cast<uint64_t>(TransportErrorCode::kConnectionIDLimitError), false, "too many connection IDs");
          return {};
        }
        break;
      case FrameType::kPathChallenge: pathResponse = f->PathData; break;
      case FrameType::kConnectionClose:
      case FrameType::kConnectionCloseApp: {
        CloseInfo info;
        info.Remote = true;
        info.Application = f->Type == FrameType::kConnectionCloseApp;
        info.Code = f->Code;
        info.Reason.assign(f->Data.begin(), f->Data.end());
        Finish(info);
        return {};
      }
      case FrameType::kHandshakeDone:
        if (server) {
          CloseLocal(static_cast<uint64_t>(TransportErrorCode::kProtocolViolation), false, "HANDSHAKE_DONE from a client");
          return {};
        }
        handshakeConfirmed = true;
        Discard(kHs);
        break;
      default: return Error::New("quic: unknown frame type");
    }
    if (closed || closeInfo) return {};
  }
  return {};
}

bool Connection::Impl::IsLocalCID(const ConnectionID& id) const {
  if (id == scid) return true;
  for (const auto& [seq, cid] : localCIDs) {
    if (cid == id) return true;
  }
  return false;
}

bool Connection::Impl::PathFrame(const Frame& f) {
  switch (f.Type) {
    case FrameType::kPathChallenge:
      // Answered on the path it came on.
      (onNewPath ? newPathChallenge : pathResponse) = f.PathData;
      return true;
    case FrameType::kPathResponse:
      if (pathValidating && f.PathData == challenge) {
        pathValidating = false;
        challengePending = false;
      }
      return true;
    case FrameType::kNewConnectionID:
      // Kept as a count only: this endpoint does not move to another ID.
      if (++peerCIDs > kMaxPeerCIDs) {
        CloseLocal(static_cast<uint64_t>(TransportErrorCode::kConnectionIDLimitError), false, "too many connection IDs");
      }
      return true;
    case FrameType::kRetireConnectionID:
      if (server) {
        if (f.Value >= nextCIDSeq) {
          CloseLocal(static_cast<uint64_t>(TransportErrorCode::kProtocolViolation), false,
                     "RETIRE_CONNECTION_ID of an ID never issued");
        }
        localCIDs.erase(f.Value);
      }
      return true;
    default: return false;
  }
}

// The client moved to another address (a non-probing packet with the largest number
// so far came from it): the path is validated with a PATH_CHALLENGE, and until the
// answer the server sends there at most three times what it received there. The
// congestion controller and the RTT are kept: a NAT's new port, or a client hopping
// between ports, is the same path through the network, and the controller is the
// application's choice.
void Connection::Impl::Migrate(MonoTime now) {
  pathValidating = true;
  challengePending = true;
  pathFailed = false;
  RAND_bytes(challenge.data(), challenge.size());
  pathDeadline = now + std::max<Duration>(3 * rtt().PTO(true), 3 * kInitialRTTForPaths);
  pathRecv = 0;
  pathSent = 0;
}

void Connection::Impl::IssueConnectionIDs() {
  if (!server || !peer || !localCIDs.empty()) return;
  uint64_t n = std::min<uint64_t>(peer->ActiveConnectionIDLimit, 4);
  for (; nextCIDSeq < n; ++nextCIDSeq) {
    uint8_t id[kCIDLen];
    RAND_bytes(id, sizeof id);
    localCIDs[nextCIDSeq] = ConnectionID(ByteView(id, kCIDLen));
    cidsToSend.push_back(nextCIDSeq);
  }
}

Bytes Connection::Impl::BuildProbeReply(const std::array<uint8_t, 8>& data, size_t limit) {
  PnSpace& sp = spaces[kApp];
  if (!sp.writeKey || closed) return {};
  Bytes frames;
  Frame f;
  f.Type = FrameType::kPathResponse;
  f.PathData = data;
  AppendFrame(frames, f);
  const int pnLen = std::max(PacketNumberLength(sp.nextPn, sp.largestAcked), 2);  // as every 1-RTT packet
  const size_t overhead = 1 + dcid.len + static_cast<size_t>(pnLen) + kAeadTagLen;
  // Expanded to 1200 bytes where the limit of the unvalidated path allows (section 8.2.2).
  size_t want = std::min<size_t>(kMinInitialDatagram, limit);
  if (want > overhead + frames.size()) frames.resize(want - overhead, 0);
  uint64_t pn = sp.nextPn++;
  Bytes header;
  ShortHeader(header, dcid, keyPhase, pnLen, pn);
  Bytes out;
  if (Protect(out, header, pnLen, pn, frames, *sp.writeKey)) return {};
  stats.PacketsSent++;
  stats.BytesSent += out.size();
  return out;
}

Result<Stream*> Connection::Impl::GetStream(uint64_t id, bool peerSending) {
  auto it = streams.find(id);
  if (it != streams.end()) return &it->second;
  int kind = IsBidi(id) ? 0 : 1;
  uint64_t index = id >> 2;
  if (IsLocal(id, server)) {
    if (index >= nextLocal[kind]) {
      CloseLocal(static_cast<uint64_t>(TransportErrorCode::kStreamStateError), false, "frame for a stream not yet opened");
      return Error::New("closed");
    }
    return static_cast<Stream*>(nullptr);  // done and gone
  }
  if (!peerSending && kind == 1) {
    CloseLocal(static_cast<uint64_t>(TransportErrorCode::kStreamStateError), false, "frame for a receive-only stream");
    return Error::New("closed");
  }
  if (index < nextRemote[kind]) return static_cast<Stream*>(nullptr);
  if (index >= maxRemote[kind]) {
    CloseLocal(static_cast<uint64_t>(TransportErrorCode::kStreamLimitError), false, "too many streams");
    return Error::New("closed");
  }
  // Opening a stream opens every lower one of its kind.
  for (uint64_t i = nextRemote[kind]; i <= index; ++i) {
    uint64_t sid = i << 2 | (server ? 0 : 1) | (kind ? 2 : 0);
    Stream& st = streams[sid];
    st.id = sid;
    st.canSend = kind == 0;
    st.window = cfg().InitialStreamReceiveWindow;
    st.maxRecv = st.window;
    st.maxSend = peer ? (kind == 0 ? peer->InitialMaxStreamDataBidiLocal : 0) : 0;
    acceptQueue[kind].push_back(sid);
  }
  nextRemote[kind] = index + 1;
  return &streams[id];
}

Error Connection::Impl::OnStreamFrame(const Frame& f) {
  if (IsLocal(f.StreamID, server) && !IsBidi(f.StreamID)) {
    CloseLocal(static_cast<uint64_t>(TransportErrorCode::kStreamStateError), false, "STREAM for a send-only stream");
    return {};
  }
  auto st = GetStream(f.StreamID, true);
  if (!st.ok() || !*st) return {};
  Stream& x = **st;
  if (inZeroRtt) x.receivedEarly = true;
  uint64_t end = f.Offset + f.Data.size();
  if (x.finalSize && (end > *x.finalSize || (f.Fin && end != *x.finalSize))) {
    CloseLocal(static_cast<uint64_t>(TransportErrorCode::kFinalSizeError), false, "data beyond the final size");
    return {};
  }
  if (f.Fin && end < x.recv.highest) {
    CloseLocal(static_cast<uint64_t>(TransportErrorCode::kFinalSizeError), false, "final size below data received");
    return {};
  }
  if (end > x.maxRecv) {
    CloseLocal(static_cast<uint64_t>(TransportErrorCode::kFlowControlError), false, "stream data beyond the window");
    return {};
  }
  if (end > x.recv.highest) {
    uint64_t more = end - x.recv.highest;
    if (recvHighest + more > recvMaxData) {
      CloseLocal(static_cast<uint64_t>(TransportErrorCode::kFlowControlError), false, "connection data beyond the window");
      return {};
    }
    recvHighest += more;
  }
  if (f.Fin) x.finalSize = end;
  if (x.resetRecv) return {};
  x.recv.Put(f.Offset, f.Data);
  return {};
}

void Connection::Impl::OnAcked(Space s, SentPacket& p) {
  for (const Retx& r : p.retx) {
    switch (r.kind) {
      case RetxKind::kNewToken: newTokensInFlight.erase(r.id); break;
      case RetxKind::kStream: {
        auto it = streams.find(r.id);
        if (it == streams.end()) break;
        Stream& x = it->second;
        if (r.fin) x.finAcked = true;
        uint64_t base;
        if (x.acked.Empty() && r.off <= x.sendBase) {
          base = std::max(x.sendBase, r.off + r.len);  // in order: the prefix just grows
        } else {
          x.acked.Add(r.off, r.off + r.len);
          base = x.acked.PrefixEnd(x.sendBase);
        }
        if (base > x.sendBase) {
          x.sendBase = base;
          x.DropAcked();
          while (!x.acked.m.empty() && x.acked.m.begin()->second <= base) x.acked.m.erase(x.acked.m.begin());
        }
        MaybeReap(r.id);
        break;
      }
      // A stream whose last open half was this side's reset or stop is done once it is in.
      case RetxKind::kReset:
      case RetxKind::kStop: MaybeReap(r.id); break;
      default: break;
    }
  }
  (void)s;
}

void Connection::Impl::OnLost(Space s, uint64_t pn, SentPacket& p) {
  (void)pn;
  for (const Retx& r : p.retx) {
    switch (r.kind) {
      case RetxKind::kCrypto: spaces[s].cryptoRetx.Add(r.off, r.off + r.len); break;
      case RetxKind::kStream: {
        auto it = streams.find(r.id);
        if (it == streams.end()) break;
        Stream& x = it->second;
        if (x.resetSent || x.resetPending) break;
        if (r.len) x.retx.Add(r.off, r.off + r.len);
        if (r.fin) x.finSent = false;
        break;
      }
      case RetxKind::kMaxData: maxDataPending = true; break;
      case RetxKind::kMaxStreamData:
        if (auto it = streams.find(r.id); it != streams.end()) it->second.maxDataPending = true;
        break;
      case RetxKind::kMaxStreams: maxStreamsPending[r.id] = true; break;
      case RetxKind::kHandshakeDone: handshakeDonePending = true; break;
      case RetxKind::kReset:
        if (auto it = streams.find(r.id); it != streams.end()) {
          it->second.resetPending = true;
          it->second.resetSent = false;
        }
        break;
      case RetxKind::kStop:
        if (auto it = streams.find(r.id); it != streams.end() && !it->second.RecvDone()) it->second.stopPending = true;
        break;
      case RetxKind::kNewConnectionID:
        if (localCIDs.count(r.id)) cidsToSend.push_back(r.id);
        break;
      case RetxKind::kNewToken:
        if (auto it = newTokensInFlight.find(r.id); it != newTokensInFlight.end()) {
          newTokens.push_back(std::move(it->second));
          newTokensInFlight.erase(it);
        }
        break;
    }
  }
}

bool Connection::Impl::DetectLosses(Space s, MonoTime now, std::vector<LostPacketInfo>& lost) {
  PnSpace& sp = spaces[s];
  sp.lossTime = 0;
  if (sp.largestAcked < 0) return false;
  Duration base = std::max(rtt().SmoothedRTT() > 0 ? rtt().SmoothedRTT() : 333 * kMillisecond, rtt().LatestRTT());
  Duration delay = std::max<Duration>(9 * base / 8, kMillisecond);
  // Persistent congestion: a run of consecutive packets declared lost here whose
  // ack-eliciting ones, all sent after the first RTT sample, span more than three probe
  // timeouts (without the back-off). A packet number missing from the run (acknowledged,
  // or lost before) ends it.
  const Duration persistent = 3 * rtt().PTO(true);
  int64_t runLast = -2;
  MonoTime runStart = 0;
  bool congested = false;
  for (auto it = sp.sent.begin(); it != sp.sent.end() && static_cast<int64_t>(it->first) < sp.largestAcked;) {
    SentPacket& p = it->second;
    bool byCount = sp.largestAcked - static_cast<int64_t>(it->first) >= 3;
    bool byTime = p.time <= now - delay;
    if (!byCount && !byTime) {
      MonoTime t = p.time + delay;
      if (sp.lossTime == 0 || t < sp.lossTime) sp.lossTime = t;
      ++it;
      continue;
    }
    if (static_cast<int64_t>(it->first) != runLast + 1) runStart = 0;
    runLast = static_cast<int64_t>(it->first);
    if (p.ackEliciting) {
      bytesInFlight -= p.size;
      if (!p.mtuProbe) lost.push_back({static_cast<PacketNumber>(it->first), p.size});
      if (runStart == 0 && firstRttSample != 0 && p.time > firstRttSample) runStart = p.time;
      if (runStart != 0 && p.time - runStart > persistent) congested = true;
    }
    if (p.mtuProbe) OnProbeLost(p.size);
    if (p.ect0 && ecn == Ecn::kUnknown && ++ecnTestLost >= kEcnTestPackets) ecn = Ecn::kFailed;  // all lost
    stats.PacketsLost++;
    stats.DatagramsLost += p.datagrams;
    TracePacket(now, "recovery:packet_lost", s, it->first, static_cast<size_t>(p.size));
    if (p.ackEliciting && !p.mtuProbe) RecordLost(sp, it->first, now);
    OnLost(s, it->first, p);
    RecycleRetx(p.retx);
    it = Untrack(sp, it);
    tracked--;
  }
  return congested;
}

void Connection::Impl::RecordLost(PnSpace& sp, uint64_t pn, MonoTime now) {
  auto& r = sp.recentlyLost;
  if (r.capacity() == 0) r.reserve(kRecentlyLost);
  if (r.size() == kRecentlyLost) r.erase(r.begin());
  auto at = r.empty() || r.back().pn < pn ? r.end()
                                          : std::lower_bound(r.begin(), r.end(), pn, [](const PnSpace::LostRecord& x, uint64_t v) { return x.pn < v; });
  r.insert(at, {pn, now});
}

// Lost packets that this ACK covers were only late: the controller hears of each.
// Records older than a few round trips are let go.
void Connection::Impl::FindSpuriousLosses(PnSpace& sp, const Frame& f, MonoTime now) {
  auto& r = sp.recentlyLost;
  MonoTime horizon = now - 3 * rtt().PTO(true);
  auto keep = r.begin();
  // Both in order: the records ascending, the ranges walked from the lowest.
  size_t j = f.Ranges.size();
  for (auto it = r.begin(); it != r.end(); ++it) {
    while (j > 0 && f.Ranges[j - 1].Largest < it->pn) j--;
    bool acked = j > 0 && it->pn >= f.Ranges[j - 1].Smallest;
    if (acked) {
      stats.SpuriousLosses++;
      cc->OnSpuriousLoss(static_cast<PacketNumber>(it->pn));
      continue;
    }
    if (it->at < horizon) continue;
    *keep++ = *it;
  }
  r.erase(keep, r.end());
}

Error Connection::Impl::OnAck(Space s, const Frame& f, MonoTime now) {
  PnSpace& sp = spaces[s];
  uint64_t largest = f.Ranges[0].Largest;
  if (largest >= sp.nextPn) {
    CloseLocal(static_cast<uint64_t>(TransportErrorCode::kProtocolViolation), false, "ACK of a packet never sent");
    return {};
  }
  ByteCount prior = bytesInFlight;
  auto& acked = ackedScratch;
  acked.clear();
  for (const AckRange& r : f.Ranges) {
    auto it = sp.sent.lower_bound(r.Smallest);
    while (it != sp.sent.end() && it->first <= r.Largest) {
      acked.emplace_back(it->first, std::move(it->second));
      it = Untrack(sp, it);
      tracked--;
    }
  }
  if (acked.empty()) return {};
  std::sort(acked.begin(), acked.end(), [](auto& a, auto& b) { return a.first < b.first; });
  ValidateEcn(s, f, acked, prior);
  sp.largestAcked = std::max<int64_t>(sp.largestAcked, static_cast<int64_t>(largest));
  if (s == kApp && sp.largestAcked >= static_cast<int64_t>(phaseFirstPn)) phaseAcked = true;
  const auto& top = acked.back();
  bool anyEliciting = false;
  for (auto& a : acked) anyEliciting = anyEliciting || a.second.ackEliciting;
  if (top.first == largest && anyEliciting) {
    Duration ackDelay = s == kApp ? static_cast<Duration>(f.AckDelay << (peer ? peer->AckDelayExponent : 3)) * 1000 : 0;
    if (handshakeConfirmed) ackDelay = std::min(ackDelay, rtt().MaxAckDelay());
    if (firstRttSample == 0) firstRttSample = now;
    rtt().UpdateRTT(now - top.second.time, ackDelay);
    cc->MaybeExitSlowStart();
  }
  for (auto& a : acked) {
    if (a.second.ackEliciting) bytesInFlight -= a.second.size;
  }
  if (!sp.recentlyLost.empty()) FindSpuriousLosses(sp, f, now);
  auto& lost = lostScratch;
  lost.clear();
  bool congested = DetectLosses(s, now, lost);
  for (const LostPacketInfo& l : lost) cc->OnCongestionEvent(l.PacketNumber, l.BytesLost, prior);
  if (congested) CollapseWindow();
  auto& ackedInfo = ackedInfoScratch;
  ackedInfo.clear();
  for (auto& a : acked) {
    if (a.second.ackEliciting) {
      cc->OnPacketAcked(static_cast<PacketNumber>(a.first), a.second.size, prior, now);
      ackedInfo.push_back({static_cast<PacketNumber>(a.first), a.second.size, 0});
    }
    if (a.second.mtuProbe) OnProbeAcked(a.second.size);
    OnAcked(s, a.second);
    RecycleRetx(a.second.retx);
  }
  if (cc->SupportsEx() && (!ackedInfo.empty() || !lost.empty())) {
    cc->OnCongestionEventEx(prior, now, ackedInfo, lost);
    stats.CongestionEvents++;
  }
  if (pmtu.raised) {
    pmtu.raised = false;
    cc->SetMaxDatagramSize(maxPacketSize);
  }
  // The peer is there: the probe back-off restarts.
  ptoCount = 0;
  TraceMetrics(now);
  return {};
}

void Connection::Impl::MaybeReap(uint64_t id) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  Stream& x = it->second;
  if (!x.SendDone() || !x.RecvDone() || x.resetPending || x.stopPending) return;
  bool remote = !IsLocal(id, server);
  int kind = IsBidi(id) ? 0 : 1;
  streams.erase(it);
  if (remote) {
    // The peer may open one more.
    maxRemote[kind]++;
    maxStreamsPending[kind] = true;
  }
}

// ---------------------------------------------------------------------------
// Sending

bool Connection::Impl::FillFrames(Space s, Bytes& out, size_t room, std::vector<Retx>& retx, bool mayElicit,
                                  MonoTime now) {
  PnSpace& sp = spaces[s];
  auto left = [&] { return room > out.size() ? room - out.size() : 0; };
  // Appends `f` when it fits in the room left.
  auto fits = [&](const Frame& f) {
    size_t before = out.size();
    AppendFrame(out, f);
    if (out.size() <= room) return true;
    out.resize(before);
    return false;
  };
  // ACK first; in the application space after two eliciting packets or the delay.
  // None in 0-RTT.
  bool ackDue = sp.ackPending && (s != kApp || sp.elicitingSinceAck >= 2 ||
                                  now >= sp.largestRecvTime + 25 * kMillisecond || !handshakeConfirmed);
  if ((ackDue || (sp.ackPending && mayElicit)) && !sp.received.Empty() && !sendingZeroRtt) {
    Frame f;
    f.Type = FrameType::kAck;
    if (sp.ecnReceived[0] + sp.ecnReceived[1] + sp.ecnReceived[2] > 0) {
      f.Type = FrameType::kAckECN;
      f.ECN = sp.ecnReceived;
    }
    for (auto it = sp.received.m.rbegin(); it != sp.received.m.rend() && f.Ranges.size() < kMaxAckRangesSent; ++it) {
      f.Ranges.push_back({it->first, it->second - 1});
    }
    if (s == kApp) f.AckDelay = static_cast<uint64_t>(std::max<Duration>(now - sp.largestRecvTime, 0) / 1000) >> 3;
    if (fits(f)) {
      sp.ackPending = false;
      sp.elicitingSinceAck = 0;
    }
  }
  if (closePending && closeInfo) {
    Frame f;
    bool app = closeInfo->Application && s == kApp;
    f.Type = app ? FrameType::kConnectionCloseApp : FrameType::kConnectionClose;
    // An application close before the handshake is confirmed goes out as a
    // transport APPLICATION_ERROR in the handshake spaces.
    f.Code = closeInfo->Application && !app ? static_cast<uint64_t>(TransportErrorCode::kApplicationError) : closeInfo->Code;
    std::string reason = app || !closeInfo->Application ? closeInfo->Reason : "";
    if (reason.size() > 256) reason.resize(256);
    f.Data = ByteView(reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    fits(f);
    return false;
  }
  if (!mayElicit) return false;
  // Every frame from here on but the PINGs and PATH_RESPONSE is to be retransmitted
  // when lost (a retx entry); all of them elicit an ACK.
  bool pinged = false;
  // CRYPTO: lost ranges first, then new bytes.
  auto crypto = [&](uint64_t off, uint64_t len) -> uint64_t {
    size_t l = left();
    if (l < 1 + 8 + 4 + 1) return 0;
    uint64_t n = std::min<uint64_t>(len, l - 1 - VarintLen(off) - 4);
    Frame f;
    f.Type = FrameType::kCrypto;
    f.Offset = off;
    f.Data = ByteView(sp.cryptoSend).subspan(off, n);
    AppendFrame(out, f);
    retx.push_back({RetxKind::kCrypto, 0, off, n, false});
    return n;
  };
  while (!sp.cryptoRetx.Empty() && left() > 16) {
    auto it = sp.cryptoRetx.m.begin();
    uint64_t off = it->first, end = it->second;
    sp.cryptoRetx.m.erase(it);
    uint64_t n = crypto(off, end - off);
    if (n < end - off) sp.cryptoRetx.Add(off + n, end);
    if (n == 0) break;
  }
  while (sp.cryptoSent < sp.cryptoSend.size() && left() > 16) {
    uint64_t n = crypto(sp.cryptoSent, sp.cryptoSend.size() - sp.cryptoSent);
    if (n == 0) break;
    sp.cryptoSent += n;
  }
  if (s != kApp) {
    bool eliciting = pinged || !retx.empty();
    if (sp.probes > 0 && !eliciting && left() > 1) {
      out.push_back(static_cast<uint8_t>(FrameType::kPing));
      eliciting = true;
    }
    // Each eliciting packet is one of the probes, whatever it carries: a probe that a
    // full packet of data stood in for is spent too, or the window is bypassed for good.
    if (eliciting && sp.probes > 0) sp.probes--;
    return eliciting;
  }
  auto control = [&](const Frame& f, Retx r) {
    if (!fits(f)) return false;
    retx.push_back(r);
    return true;
  };
  if (handshakeDonePending && server) {
    Frame f;
    f.Type = FrameType::kHandshakeDone;
    if (control(f, {RetxKind::kHandshakeDone})) handshakeDonePending = false;  // again only if lost
  }
  while (server && handshakeComplete && !newTokens.empty()) {
    Frame f;
    f.Type = FrameType::kNewToken;
    f.Data = newTokens.front();
    if (!control(f, {RetxKind::kNewToken, newTokenSeq})) break;
    newTokensInFlight[newTokenSeq++] = std::move(newTokens.front());
    newTokens.pop_front();
  }
  if (challengePending && !sendingZeroRtt) {
    Frame f;
    f.Type = FrameType::kPathChallenge;
    f.PathData = challenge;
    if (fits(f)) {
      challengePending = false;
      challengeSentAt = now;
      pinged = true;
      challengeInPacket = true;
    }
  }
  while (server && handshakeComplete && cidsRouted && !cidsToSend.empty()) {
    auto it = localCIDs.find(cidsToSend.front());
    if (it == localCIDs.end()) {
      cidsToSend.pop_front();
      continue;
    }
    Frame f;
    f.Type = FrameType::kNewConnectionID;
    f.Value = it->first;
    f.CID = it->second;
    f.ResetToken = StatelessResetToken(cfg().StatelessResetKey, it->second.View());
    if (!control(f, {RetxKind::kNewConnectionID, it->first})) break;
    cidsToSend.pop_front();
  }
  if (pathResponse && !sendingZeroRtt) {
    Frame f;
    f.Type = FrameType::kPathResponse;
    f.PathData = *pathResponse;
    if (fits(f)) {
      pathResponse.reset();
      pinged = true;
    }
  }
  if (maxDataPending) {
    Frame f;
    f.Type = FrameType::kMaxData;
    f.Value = recvMaxData;
    if (control(f, {RetxKind::kMaxData})) maxDataPending = false;
  }
  for (int k = 0; k < 2; ++k) {
    if (!maxStreamsPending[k]) continue;
    Frame f;
    f.Type = k == 0 ? FrameType::kMaxStreamsBidi : FrameType::kMaxStreamsUni;
    f.Value = maxRemote[k];
    if (control(f, {RetxKind::kMaxStreams, static_cast<uint64_t>(k)})) maxStreamsPending[k] = false;
  }
  for (auto& [id, x] : streams) {
    if (x.maxDataPending && !x.RecvDone()) {
      Frame f;
      f.Type = FrameType::kMaxStreamData;
      f.StreamID = id;
      f.Value = x.maxRecv;
      if (control(f, {RetxKind::kMaxStreamData, id})) x.maxDataPending = false;
    }
    if (x.resetPending) {
      Frame f;
      f.Type = FrameType::kResetStream;
      f.StreamID = id;
      f.Code = x.resetCode;
      f.Value = x.nextSend;
      if (control(f, {RetxKind::kReset, id})) {
        x.resetPending = false;
        x.resetSent = true;
        x.retx = {};
      }
    }
    if (x.stopPending) {
      Frame f;
      f.Type = FrameType::kStopSending;
      f.StreamID = id;
      f.Code = x.stopCode;
      if (control(f, {RetxKind::kStop, id})) {
        x.stopPending = false;
        x.stopSent = true;
      }
    }
  }
  // Datagrams go before stream data; one that does not fit waits for the next packet,
  // one that fits no packet any more (the path changed) is dropped.
  while (!dgramSend.empty()) {
    const Bytes& d = dgramSend.front();
    size_t need = 1 + VarintLen(d.size()) + d.size();
    if (need > room) {
      dgramSend.pop_front();
      stats.DatagramsLost++;
      continue;
    }
    if (need > left()) break;
    Frame f;
    f.Type = FrameType::kDatagramLen;
    f.Data = d;
    AppendFrame(out, f);
    dgramSend.pop_front();
    packetDatagrams++;
    stats.DatagramsSent++;
  }
  // Stream data, round robin from where the last packet stopped.
  if (!streams.empty()) {
    auto it = streams.lower_bound(rrCursor);
    for (size_t visited = 0; visited < streams.size() && left() > 24; ++visited, ++it) {
      if (it == streams.end()) it = streams.begin();
      Stream& x = it->second;
      if (!x.canSend || x.resetSent || x.resetPending) continue;
      auto emit = [&](uint64_t off, uint64_t len, bool fin) -> uint64_t {
        size_t l = left();
        size_t over = StreamFrameOverhead(x.id, off, std::min<uint64_t>(len, l));
        if (l <= over) return 0;
        // A frame ends where its chunk of the buffer does; the rest goes in the next one.
        ByteView data = len == 0 ? ByteView() : x.SendSpan(off, std::min<uint64_t>(len, l - over));
        uint64_t n = data.size();
        Frame f;
        f.Type = FrameType::kStream;
        f.StreamID = x.id;
        f.Offset = off;
        f.Data = data;
        f.Fin = fin && n == len;
        AppendFrame(out, f);
        retx.push_back({RetxKind::kStream, x.id, off, n, f.Fin});
        if (f.Fin) x.finSent = true;
        return n;
      };
      // Lost data, less what was acknowledged since.
      while (!x.retx.Empty() && left() > 24) {
        auto r = x.retx.m.begin();
        uint64_t off = std::max(r->first, x.sendBase), end = r->second;
        x.retx.m.erase(r);
        while (off < end && x.acked.Contains(off)) off = x.acked.PrefixEnd(off);
        if (off >= end) continue;
        uint64_t stop = end;
        auto nextAcked = x.acked.m.upper_bound(off);
        if (nextAcked != x.acked.m.end()) stop = std::min(stop, nextAcked->first);
        bool fin = x.fin && stop == x.written && !x.finSent;
        uint64_t n = emit(off, stop - off, fin);
        if (off + n < end) x.retx.Add(off + n, end);
        if (n == 0) break;
      }
      // New data within both credits (a second frame when the first ended at a chunk's end).
      for (int part = 0; part < 2; ++part) {
        uint64_t credit = std::min<uint64_t>(x.maxSend > x.nextSend ? x.maxSend - x.nextSend : 0,
                                             sendMaxData > sentData ? sendMaxData - sentData : 0);
        uint64_t avail = std::min<uint64_t>(x.written - x.nextSend, credit);
        bool finNow = x.fin && !x.finSent && x.nextSend + avail == x.written && x.retx.Empty();
        if (!(avail > 0 || finNow) || left() <= 24) break;
        uint64_t n = emit(x.nextSend, avail, finNow);
        x.nextSend += n;
        sentData += n;
        if (n == 0 || n == avail) break;
      }
      rrCursor = x.id + 1;
    }
  }
  bool eliciting = pinged || !retx.empty() || packetDatagrams > 0;
  if ((sp.probes > 0 || pingPending) && !eliciting && left() > 1) {
    out.push_back(static_cast<uint8_t>(FrameType::kPing));
    eliciting = true;
  }
  // As above: any eliciting packet is a probe spent and answers a pending PING.
  if (eliciting) {
    if (sp.probes > 0) sp.probes--;
    pingPending = false;
  }
  return eliciting;
}

bool Connection::Impl::BuildPacket(Space s, Bytes& out, size_t room, MonoTime now, bool mayElicit, bool pad) {
  PnSpace& sp = spaces[s];
  // A client without 1-RTT keys sends its application data in 0-RTT packets while it
  // may (same packet number space, a long header).
  const bool zeroRtt = s == kApp && !sp.writeKey && !server && earlyKey && early != EarlyData::kRejected;
  PacketKey* key = zeroRtt ? earlyKey.get() : sp.writeKey.get();
  if (key == nullptr || sp.discarded) return false;
  // 1-RTT packets take at least 2 bytes: a packet held back on the path behind more
  // than 128 later ones still decodes.
  int pnLen = PacketNumberLength(sp.nextPn, sp.largestAcked);
  if (s == kApp) pnLen = std::max(pnLen, 2);
  size_t overhead = (s == kApp && !zeroRtt ? 1 + dcid.len : 1 + 4 + 1 + dcid.len + 1 + scid.len + (s == kInit ? VarintLen(retryToken.size()) + retryToken.size() : 0) + 2) +
                    static_cast<size_t>(pnLen) + kAeadTagLen;
  if (room <= overhead + 4) return false;
  Bytes& frames = frameBuf;
  frames.clear();
  std::vector<Retx> retx;
  if (!retxPool.empty()) {
    retx = std::move(retxPool.back());
    retxPool.pop_back();
  }
  sendingZeroRtt = zeroRtt;
  challengeInPacket = false;
  packetDatagrams = 0;
  bool eliciting = FillFrames(s, frames, room - overhead, retx, mayElicit, now);
  sendingZeroRtt = false;
  if (challengeInPacket) {
    // RFC 9000 §8.2.1: a PATH_CHALLENGE's datagram is expanded to 1200 bytes where the room allows.
    size_t want = std::min(room, kMinInitialDatagram > out.size() ? kMinInitialDatagram - out.size() : size_t{0});
    if (want > overhead && frames.size() < want - overhead) frames.resize(want - overhead, 0);
  }
  if (frames.empty()) {
    RecycleRetx(retx);
    return false;
  }
  // Room for the header protection sample, and the padding of Initial datagrams.
  size_t minFrames = 4 - std::min<size_t>(4, static_cast<size_t>(pnLen));
  if (frames.size() < minFrames) frames.resize(minFrames, 0);
  if (pad && s == kInit && (eliciting || !server)) {
    size_t want = kMinInitialDatagram > out.size() + overhead ? kMinInitialDatagram - out.size() - overhead : 0;
    if (frames.size() < want) frames.resize(want, 0);
  }
  if (s == kApp && !zeroRtt) {
    uint64_t limit = cfg().KeyUpdateInterval > 0 ? cfg().KeyUpdateInterval : uint64_t{1} << 22;
    if (phasePackets >= limit && phaseAcked && handshakeConfirmed && appSuite && sp.readKey) InitiateKeyUpdate(now);
    phasePackets++;
  }
  uint64_t pn = sp.nextPn++;
  Bytes& header = headerBuf;
  header.clear();
  if (s == kApp && !zeroRtt) {
    ShortHeader(header, dcid, keyPhase, pnLen, pn);
  } else {
    LongHeader(header, zeroRtt ? PacketType::kZeroRTT : s == kInit ? PacketType::kInitial : PacketType::kHandshake,
               dcid, scid, s == kInit ? ByteView(retryToken) : ByteView(), pnLen, pn, frames.size());
  }
  if (out.empty()) out.reserve(room);  // the datagram's first packet: room for all of them
  size_t before = out.size();
  // Looked up again: a key update above replaced the write key.
  key = zeroRtt ? earlyKey.get() : sp.writeKey.get();
  if (Protect(out, header, pnLen, pn, frames, *key)) return false;
  auto size = static_cast<ByteCount>(out.size() - before);
  SentPacket p{now, size, eliciting, std::move(retx), packetDatagrams};
  p.ect0 = MarkEcn();
  if (p.ect0 && ecn == Ecn::kTesting && ++ecnTestSent >= kEcnTestPackets) ecn = Ecn::kUnknown;
  if (eliciting) {
    bytesInFlight += size;
    sp.lastAckElicitingSent = now;
    lastAckElicitingSent = now;
  }
  cc->OnPacketSent(now, bytesInFlight, static_cast<PacketNumber>(pn), size, eliciting);
  Track(sp, pn, std::move(p));
  tracked++;
  stats.PacketsSent++;
  if (zeroRtt) stats.EarlyPackets++;
  TracePacket(now, "transport:packet_sent", s, pn, static_cast<size_t>(size));
  // A client drops its Initial keys once it sends a Handshake packet.
  if (!server && s == kHs) Discard(kInit);
  return true;
}

Bytes Connection::Impl::BuildDatagram(MonoTime now, Bytes out) {
  lastNow = now;
  out.clear();
  if (closed) return out;
  auto room = static_cast<size_t>(maxPacketSize);
  if (peer) room = std::min<size_t>(room, peer->MaxUDPPayloadSize);
  if (server && !addressValidated) {
    uint64_t budget = 3 * bytesRecv;
    if (bytesSentUnvalidated >= budget) return out;
    room = std::min<size_t>(room, budget - bytesSentUnvalidated);
    if (room < kMinInitialDatagram && !spaces[kInit].discarded) return out;
  }
  if (pathValidating) {
    // The new path's 3x limit until its validation.
    if (pathSent >= 3 * pathRecv) return out;
    room = std::min<size_t>(room, 3 * pathRecv - pathSent);
  }
  bool mayElicit = !closePending;
  pacingAt = 0;
  if (mayElicit) {
    bool probing = spaces[kInit].probes > 0 || spaces[kHs].probes > 0 || spaces[kApp].probes > 0;
    // A probe goes out whatever the window says.
    if (!probing && !cc->CanSend(bytesInFlight)) mayElicit = false;
    if (mayElicit && !probing && tracked < kMaxTrackedForPacing && !cc->HasPacingBudget(now)) {
      mayElicit = false;
      // Woken by the pacer: the timer includes the time it names.
      pacingAt = std::max<MonoTime>(cc->TimeUntilSend(bytesInFlight), now + 1);
    }
  }
  if (mayElicit && ShouldProbe()) {
    Bytes probe = BuildProbe(now);
    if (!probe.empty()) return probe;
  }
  lastEcn = MarkEcn() ? 2 : 0;
  bool hasInitial = false;
  for (Space s : {kInit, kHs, kApp}) {
    if (out.size() + 64 > room) break;
    if (s == kApp && !spaces[kApp].writeKey && !(earlyKey && !server && early != EarlyData::kRejected)) continue;
    // An Initial is padded unless a later packet of the datagram pads it.
    bool pad = s == kInit;
    bool built = BuildPacket(s, out, room - out.size(), now, mayElicit, pad);
    if (built && s == kInit) hasInitial = true;
  }
  (void)hasInitial;
  if (out.empty()) return out;
  if (closePending) {
    closePending = false;
    closed = true;  // no draining period: nothing more is sent or processed
  }
  stats.BytesSent += out.size();
  if (server && !addressValidated) bytesSentUnvalidated += out.size();
  if (pathValidating) pathSent += out.size();
  return out;
}

// ---------------------------------------------------------------------------
// Timers and closing

MonoTime Connection::Impl::IdleDeadline() const {
  if (!handshakeComplete) return lastActivity + cfg().HandshakeIdleTimeout;
  Duration idle = cfg().MaxIdleTimeout;
  if (peer && peer->MaxIdleTimeoutMs > 0) {
    idle = std::min<Duration>(idle, static_cast<Duration>(peer->MaxIdleTimeoutMs) * kMillisecond);
  }
  return lastActivity + idle;
}

MonoTime Connection::Impl::PtoTime(PnSpace& sp) {
  bool inFlight = false;
  for (auto& [pn, p] : sp.sent) {
    if (p.ackEliciting) {
      inFlight = true;
      break;
    }
  }
  bool app = &sp == &spaces[kApp];
  if (!inFlight) {
    // A client keeps probing until the handshake is confirmed, so that a server
    // held by its amplification limit hears from it.
    if (server || handshakeConfirmed || app || !sp.writeKey) return 0;
    if (&sp == &spaces[kInit] && spaces[kHs].writeKey) return 0;
    MonoTime from = sp.lastAckElicitingSent != 0 ? sp.lastAckElicitingSent : lastActivity;
    return from + (rtt().PTO(false) << std::min(ptoCount, 16));
  }
  if (app && !handshakeConfirmed) return 0;
  Duration pto = rtt().PTO(app) << std::min(ptoCount, 16);
  return sp.lastAckElicitingSent + pto;
}

MonoTime Connection::Impl::NextTimer() {
  if (closed) return 0;
  MonoTime t = IdleDeadline();
  auto take = [&](MonoTime v) {
    if (v != 0 && v < t) t = v;
  };
  for (PnSpace& sp : spaces) {
    if (sp.discarded) continue;
    take(sp.lossTime);
    if (sp.lossTime == 0) take(PtoTime(sp));
  }
  if (spaces[kApp].ackPending) take(spaces[kApp].largestRecvTime + 25 * kMillisecond);
  take(pacingAt);
  if (pathValidating) {
    take(pathDeadline);
    if (!challengePending) take(challengeSentAt + rtt().PTO(true));
  }
  if (cfg().KeepAlivePeriod > 0 && handshakeComplete) {
    take(std::max(lastAckElicitingSent, lastActivity) + cfg().KeepAlivePeriod);
  }
  return t;
}

void Connection::Impl::Timeout(MonoTime now) {
  lastNow = now;
  if (closed) return;
  if (pathValidating && now >= pathDeadline) {
    // Not validated in time: back to the path before (section 9.3.2).
    pathValidating = false;
    challengePending = false;
    pathFailed = true;
  } else if (pathValidating && !challengePending && now >= challengeSentAt + rtt().PTO(true)) {
    challengePending = true;
  }
  if (now >= IdleDeadline()) {
    CloseInfo info;
    info.IdleTimeout = handshakeComplete;
    info.HandshakeTimeout = !handshakeComplete;
    Finish(info);
    return;
  }
  for (Space s : {kInit, kHs, kApp}) {
    PnSpace& sp = spaces[s];
    if (sp.discarded) continue;
    if (sp.lossTime != 0 && now >= sp.lossTime) {
      ByteCount prior = bytesInFlight;
      std::vector<LostPacketInfo> lost;
      bool congested = DetectLosses(s, now, lost);
      for (const LostPacketInfo& l : lost) cc->OnCongestionEvent(l.PacketNumber, l.BytesLost, prior);
      if (congested) CollapseWindow();
      if (cc->SupportsEx() && !lost.empty()) {
        cc->OnCongestionEventEx(prior, now, {}, lost);
        stats.CongestionEvents++;
      }
      return;
    }
  }
  for (Space s : {kInit, kHs, kApp}) {
    PnSpace& sp = spaces[s];
    if (sp.discarded) continue;
    MonoTime pto = PtoTime(sp);
    if (pto != 0 && now >= pto) {
      ptoCount++;
      // Probes: the data of the oldest packets in flight again, or a PING.
      int n = 0;
      for (auto& [pn, p] : sp.sent) {
        if (!p.ackEliciting) continue;
        OnLost(s, pn, p);
        if (++n == 2) break;
      }
      sp.probes = 2;
      return;
    }
  }
  if (cfg().KeepAlivePeriod > 0 && handshakeComplete &&
      now >= std::max(lastAckElicitingSent, lastActivity) + cfg().KeepAlivePeriod) {
    pingPending = true;
    lastAckElicitingSent = now;
  }
}

void Connection::Impl::Finish(CloseInfo info) {
  if (closed) return;
  if (!closeInfo) closeInfo = std::move(info);
  if (trace) {
    std::string text = closeInfo->Text();
    std::string quoted;
    for (char c : text) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      if (static_cast<unsigned char>(c) >= 0x20) quoted.push_back(c);
    }
    Trace(lastNow, "connectivity:connection_closed", Sprintf("{\"reason\":\"%s\"}", quoted).c_str());
    std::fflush(trace);
  }
  closed = true;
  closePending = false;
  cond.WakeAll();
}

void Connection::Impl::CloseLocal(uint64_t code, bool app, std::string reason) {
  if (closed || closeInfo) return;
  CloseInfo info;
  info.Application = app;
  info.Code = code;
  info.Reason = std::move(reason);
  closeInfo = info;
  if (trace) {
    Trace(lastNow, "connectivity:connection_closed", Sprintf("{\"code\":%d,\"application\":%t}", code, app).c_str());
    std::fflush(trace);
  }
  closePending = true;
  cond.WakeAll();
}

void Connection::Impl::UpdateWindows(Stream& x, MonoTime now) {
  // A window that is half used gets a new limit; one used up within two round trips
  // doubles, up to the maximum.
  Duration srtt = rtt().SmoothedRTT() > 0 ? rtt().SmoothedRTT() : 100 * kMillisecond;
  if (x.canRecv && !x.finalSize && x.maxRecv - x.recv.readOff < x.window / 2) {
    if (x.lastWindowUpdate != 0 && now - x.lastWindowUpdate < 2 * srtt) {
      x.window = std::min<uint64_t>(x.window * 2, cfg().MaxStreamReceiveWindow);
    }
    x.lastWindowUpdate = now;
    x.maxRecv = x.recv.readOff + x.window;
    x.maxDataPending = true;
  }
  if (recvMaxData - recvConsumed < recvWindow / 2) {
    if (lastConnWindowUpdate != 0 && now - lastConnWindowUpdate < 2 * srtt) {
      recvWindow = std::min<uint64_t>(recvWindow * 2, cfg().MaxConnectionReceiveWindow);
    }
    lastConnWindowUpdate = now;
    recvMaxData = recvConsumed + recvWindow;
    maxDataPending = true;
  }
}

// ---------------------------------------------------------------------------
// The public face

Connection::Connection(Config config, bool server) : config_(config), impl_(std::make_unique<Impl>(this, server)) {
  Normalize(config_);
}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::Client(Config config, std::shared_ptr<const ca::TLSConfig> tls, MonoTime now,
                                               bool early) {
  std::shared_ptr<Connection> c(new Connection(config, false));
  Impl& im = *c->impl_;
  im.weak = c;
  {
    std::lock_guard g(c->mu_);
    im.Init(now);
    im.earlyWanted = early;
    // A token of this server from an earlier connection rides on the Initials.
    if (c->config_.Tokens && tls && !tls->ServerName.empty()) {
      im.tokenServer = tls->ServerName;
      if (auto t = c->config_.Tokens->Pop(im.tokenServer)) im.retryToken = std::move(*t);
    }
    uint8_t id[kCIDLen];
    RAND_bytes(id, sizeof id);
    im.dcid = im.originalDcid = ConnectionID(ByteView(id, kCIDLen));
    im.InstallInitial(im.dcid.View());
    im.OpenTrace(now);
  }
  im.StartTls(std::move(tls), nullptr);
  return c;
}

Result<std::shared_ptr<Connection>> Connection::Server(Config config, std::shared_ptr<const ca::ServerTLSConfig> tls,
                                                       ByteView first, MonoTime now,
                                                       std::shared_ptr<const ServerResumption> resumption) {
  return ServerAfterRetry(std::move(config), std::move(tls), first, ConnectionID(), now, std::move(resumption));
}

Result<std::shared_ptr<Connection>> Connection::ServerAfterRetry(Config config,
                                                                 std::shared_ptr<const ca::ServerTLSConfig> tls,
                                                                 ByteView first, const ConnectionID& retriedDcid,
                                                                 MonoTime now,
                                                                 std::shared_ptr<const ServerResumption> resumption) {
  auto h = ParseHeader(first, kCIDLen);
  if (!h.ok()) return h.error();
  if (h->Type != PacketType::kInitial) return Error::New("quic: not an Initial packet");
  if (first.size() < kMinInitialDatagram) return Error::New("quic: Initial datagram under 1200 bytes");
  if (h->DCID.len < 8) return Error::New("quic: destination connection ID too short");
  std::shared_ptr<Connection> c(new Connection(config, true));
  Impl& im = *c->impl_;
  im.weak = c;
  {
    std::lock_guard g(c->mu_);
    im.Init(now);
    im.originalDcid = h->DCID;
    im.dcid = h->SCID;
    im.dcidSet = true;
    im.InstallInitial(h->DCID.View());
    im.resumption = std::move(resumption);
    if (retriedDcid.len > 0) {
      // Validated by the Retry: the client's first ID came back in the token.
      // The Retry's ID stays this server's own, so the client's Initials match it.
      im.retrySCID = h->DCID;
      im.scid = h->DCID;
      im.originalDcid = retriedDcid;
      im.addressValidated = true;
    }
    im.OpenTrace(now);
  }
  im.StartTls(nullptr, std::move(tls));
  return c;
}

std::shared_ptr<Connection> Connection::Established(Config config, bool server, const TransportParameters& peer,
                                                    MonoTime now) {
  std::shared_ptr<Connection> c(new Connection(config, server));
  Impl& im = *c->impl_;
  im.weak = c;
  std::lock_guard g(c->mu_);
  im.Init(now);
  im.dcid = ConnectionID(Bytes(8, 0x11));
  im.dcidSet = true;
  im.peer = peer;
  im.sendMaxData = peer.InitialMaxData;
  im.peerMaxStreams[0] = peer.InitialMaxStreamsBidi;
  im.peerMaxStreams[1] = peer.InitialMaxStreamsUni;
  const auto& suite = InitialSuite();
  Bytes secret(32, 0x42);
  im.spaces[kApp].readKey = std::move(*PacketKey::FromSecret(suite, secret));
  im.spaces[kApp].writeKey = std::move(*PacketKey::FromSecret(suite, secret));
  im.appSuite = &suite;
  im.appReadSecret = im.appWriteSecret = secret;
  im.handshakeComplete = im.handshakeConfirmed = true;
  im.tlsDone = true;
  im.addressValidated = true;
  if (!server) im.tokenServer = "peer";  // NEW_TOKEN tokens go to config.Tokens under this name
  im.Discard(kInit);
  im.Discard(kHs);
  return c;
}

void Connection::ReceiveFrames(ByteView payload, MonoTime now) {
  std::lock_guard g(mu_);
  Impl& im = *impl_;
  im.lastNow = now;
  if (im.closed) return;
  bool eliciting = false;
  if (Error err = im.HandleFrames(kApp, payload, now, eliciting)) {
    if (!im.closeInfo) im.CloseLocal(static_cast<uint64_t>(TransportErrorCode::kFrameEncodingError), false, err.String());
    return;
  }
  PnSpace& sp = im.spaces[kApp];
  uint64_t pn = static_cast<uint64_t>(sp.largestRecv + 1);
  sp.received.Add(pn, pn + 1);
  sp.largestRecv = static_cast<int64_t>(pn);
  sp.largestRecvTime = now;
  if (eliciting) sp.ackPending = true;
}

void Connection::Receive(ByteView datagram, MonoTime now, uint8_t ecn) {
  bool tickets;
  {
    std::lock_guard g(mu_);
    impl_->rxEcn = ecn & 3;
    impl_->ReceiveDatagram(datagram, now);
    impl_->rxEcn = 0;
    tickets = impl_->ticketWork;
  }
  if (tickets) impl_->SpawnTicketTask();
}

Bytes Connection::Send(MonoTime now) {
  std::lock_guard g(mu_);
  return impl_->BuildDatagram(now);
}

Bytes Connection::Send(MonoTime now, uint8_t& ecn) {
  std::lock_guard g(mu_);
  Bytes d = impl_->BuildDatagram(now);
  ecn = d.empty() ? 0 : impl_->lastEcn;
  return d;
}

bool Connection::SendInto(MonoTime now, uint8_t& ecn, Bytes& out) {
  std::lock_guard g(mu_);
  out = impl_->BuildDatagram(now, std::move(out));
  ecn = out.empty() ? 0 : impl_->lastEcn;
  return !out.empty();
}

void Connection::EnableECN() {
  std::lock_guard g(mu_);
  if (impl_->ecn == Impl::Ecn::kOff) impl_->ecn = Impl::Ecn::kTesting;
}

bool Connection::ECNValidated() {
  std::lock_guard g(mu_);
  return impl_->ecn == Impl::Ecn::kCapable;
}

bool Connection::ECNFailed() {
  std::lock_guard g(mu_);
  return impl_->ecn == Impl::Ecn::kFailed;
}

MonoTime Connection::NextTimeout() {
  std::lock_guard g(mu_);
  return impl_->NextTimer();
}

void Connection::OnTimeout(MonoTime now) {
  std::lock_guard g(mu_);
  impl_->Timeout(now);
}

bool Connection::HandshakeComplete() {
  std::lock_guard g(mu_);
  return impl_->handshakeComplete;
}

bool Connection::HandshakeConfirmed() {
  std::lock_guard g(mu_);
  return impl_->handshakeConfirmed;
}

bool Connection::HandshakeBusy() {
  std::lock_guard g(mu_);
  const Impl& im = *impl_;
  if (im.tlsDone) return false;
  return !im.tlsWaiting || im.spaces[im.tlsWaitLevel].cryptoRecv.Readable() > 0;
}

EarlyData Connection::EarlyDataState() {
  std::lock_guard g(mu_);
  return impl_->early;
}

bool Connection::EarlyReady() {
  std::lock_guard g(mu_);
  const Impl& im = *impl_;
  if (im.server) return im.early == EarlyData::kAccepted;
  return im.early == EarlyData::kPending && im.earlyKey != nullptr;
}

void Connection::SetWakeup(std::function<void()> wake) {
  std::lock_guard g(mu_);
  impl_->wake = std::move(wake);
}

Connection::PathResult Connection::ReceiveFromNewPath(ByteView datagram, MonoTime now) {
  std::lock_guard g(mu_);
  Impl& im = *impl_;
  PathResult r;
  if (!im.server) {
    im.ReceiveDatagram(datagram, now);
    return r;
  }
  const int64_t before = im.spaces[kApp].largestRecv;
  im.onNewPath = true;
  im.nonProbing = false;
  im.newPathChallenge.reset();
  im.ReceiveDatagram(datagram, now);
  im.onNewPath = false;
  if (im.handshakeConfirmed && !im.closed && im.nonProbing && im.spaces[kApp].largestRecv > before) {
    im.Migrate(now);
    im.pathRecv = datagram.size();
    im.stats.Migrations++;
    if (im.newPathChallenge) im.pathResponse = im.newPathChallenge;
    r.migrated = true;
  } else if (im.newPathChallenge && !im.closed) {
    r.reply = im.BuildProbeReply(*im.newPathChallenge, 3 * datagram.size());
  }
  im.newPathChallenge.reset();
  return r;
}

bool Connection::TakePathFailed() {
  std::lock_guard g(mu_);
  bool failed = impl_->pathFailed;
  impl_->pathFailed = false;
  return failed;
}

bool Connection::PathValidating() {
  std::lock_guard g(mu_);
  return impl_->pathValidating;
}

std::vector<ConnectionID> Connection::LocalConnectionIDs() {
  std::lock_guard g(mu_);
  std::vector<ConnectionID> out = {impl_->scid};
  for (const auto& [seq, cid] : impl_->localCIDs) out.push_back(cid);
  impl_->cidsRouted = true;
  return out;
}

void Connection::SendNewToken(Bytes token) {
  std::lock_guard g(mu_);
  if (!impl_->server || token.empty() || impl_->newTokens.size() >= 4) return;
  impl_->newTokens.push_back(std::move(token));
}

void Connection::MarkAddressValidated() {
  std::lock_guard g(mu_);
  impl_->addressValidated = true;
}

bool Connection::Closed() {
  std::lock_guard g(mu_);
  return impl_->closed;
}

std::optional<CloseInfo> Connection::CloseReason() {
  std::lock_guard g(mu_);
  auto info = impl_->closeInfo;
  if (info && !info->Remote && info->Reason.empty() && !impl_->localDetail.empty()) info->Reason = impl_->localDetail;
  return info;
}

void Connection::CloseWithError(uint64_t code, const std::string& reason, MonoTime now) {
  std::lock_guard g(mu_);
  impl_->lastNow = now;
  impl_->CloseLocal(code & kMaxVarint, true, reason);
}

Result<uint64_t> Connection::OpenStream(bool bidi) {
  std::lock_guard g(mu_);
  Impl& im = *impl_;
  if (im.closeInfo) return im.closeInfo->ToError();
  int kind = bidi ? 0 : 1;
  if (!im.peer || im.nextLocal[kind] >= im.peerMaxStreams[kind]) return Error::New("too many open streams");
  uint64_t id = im.nextLocal[kind]++ << 2 | (im.server ? 1 : 0) | (bidi ? 0 : 2);
  Stream& st = im.streams[id];
  st.id = id;
  st.canRecv = bidi;
  st.window = config_.InitialStreamReceiveWindow;
  st.maxRecv = st.window;
  st.maxSend = bidi ? im.peer->InitialMaxStreamDataBidiRemote : im.peer->InitialMaxStreamDataUni;
  // Its data goes in 0-RTT and fails with the 0-RTT if the server refuses it.
  if (!im.server && im.early == EarlyData::kPending) return id | kEarlyStreamHandle;
  return id;
}

std::optional<uint64_t> Connection::AcceptStream(bool bidi) {
  std::lock_guard g(mu_);
  auto& q = impl_->acceptQueue[bidi ? 0 : 1];
  if (q.empty()) return std::nullopt;
  uint64_t id = q.front();
  q.pop_front();
  return id;
}

Result<size_t> Connection::Write(uint64_t handle, ByteView data) {
  std::lock_guard g(mu_);
  Impl& im = *impl_;
  if (im.closeInfo) return im.closeInfo->ToError();
  auto resolved = im.Handle(handle);
  if (!resolved.ok()) return resolved.error();
  const uint64_t id = *resolved;
  auto it = im.streams.find(id);
  if (it == im.streams.end() || !it->second.canSend) return Error::New("quic: no such stream to write");
  Stream& x = it->second;
  if (x.resetSent || x.resetPending) return Error(std::make_shared<StreamError>(id, x.resetCode, x.resetByPeer));
  if (x.fin) return Error::New("quic: write on a closed stream");
  size_t buffered = x.written - x.sendBase;
  size_t n = std::min(data.size(), buffered >= kStreamSendBuffer ? 0 : kStreamSendBuffer - buffered);
  if (n > 0) x.Append(data.first(n));
  x.written += n;
  return n;
}

Error Connection::CloseWrite(uint64_t handle) {
  std::lock_guard g(mu_);
  auto id = impl_->Handle(handle);
  if (!id.ok()) return id.error();
  auto it = impl_->streams.find(*id);
  if (it == impl_->streams.end() || !it->second.canSend) return Error::New("quic: no such stream to close");
  it->second.fin = true;
  return {};
}

Result<Connection::ReadResult> Connection::Read(uint64_t handle, std::span<uint8_t> out) {
  std::lock_guard g(mu_);
  Impl& im = *impl_;
  auto resolved = im.Handle(handle);
  if (!resolved.ok()) return resolved.error();
  const uint64_t id = *resolved;
  auto it = im.streams.find(id);
  if (it == im.streams.end() || !it->second.canRecv) {
    if (im.closeInfo) return im.closeInfo->ToError();
    return Error::New("quic: no such stream to read");
  }
  Stream& x = it->second;
  if (x.resetRecv) {
    Error e(std::make_shared<StreamError>(id, x.resetRecvCode, true));
    if (!x.resetRead) {
      x.resetRead = true;
      im.MaybeReap(id);
    }
    return e;
  }
  if (x.stopSent || x.stopPending) return Error(std::make_shared<StreamError>(id, x.stopCode, false));
  ReadResult r;
  r.n = x.recv.Take(out);
  im.recvConsumed += r.n;
  if (x.finalSize && x.recv.readOff == *x.finalSize) {
    r.fin = true;
    x.finRead = true;
  }
  if (r.n > 0) im.UpdateWindows(x, im.lastNow);
  if (r.fin) im.MaybeReap(id);
  if (r.n == 0 && !r.fin && im.closeInfo) return im.closeInfo->ToError();
  return r;
}

Error Connection::CancelWrite(uint64_t handle, uint64_t code) {
  std::lock_guard g(mu_);
  auto id = impl_->Handle(handle);
  if (!id.ok()) return id.error();
  auto it = impl_->streams.find(*id);
  if (it == impl_->streams.end() || !it->second.canSend) return Error::New("quic: no such stream");
  Stream& x = it->second;
  if (!x.SendDone() && !x.resetSent) {
    x.resetPending = true;
    x.resetCode = code & kMaxVarint;
  }
  return {};
}

Error Connection::CancelRead(uint64_t handle, uint64_t code) {
  std::lock_guard g(mu_);
  auto id = impl_->Handle(handle);
  if (!id.ok()) return id.error();
  auto it = impl_->streams.find(*id);
  if (it == impl_->streams.end() || !it->second.canRecv) return Error::New("quic: no such stream");
  Stream& x = it->second;
  if (x.resetRecv) {
    // Already reset by the peer: nothing to stop, and nothing left to read.
    if (!x.resetRead) {
      x.resetRead = true;
      impl_->MaybeReap(*id);
    }
    return {};
  }
  if (!x.RecvDone() && !x.stopSent) {
    x.stopPending = true;
    x.stopCode = code & kMaxVarint;
  }
  return {};
}

size_t Connection::Unacknowledged(uint64_t handle) {
  std::lock_guard g(mu_);
  const Stream* s = impl_->StreamOf(handle);
  if (!s) return 0;
  const Stream& x = *s;
  return static_cast<size_t>(x.written - x.sendBase) + (x.fin && !x.finAcked ? 1 : 0);
}

size_t Connection::SendRoom(uint64_t handle) {
  std::lock_guard g(mu_);
  const Stream* s = impl_->StreamOf(handle);
  if (!s) return 0;
  const Stream& x = *s;
  if (!x.canSend || x.fin || x.resetSent || x.resetPending) return 0;
  const size_t buffered = static_cast<size_t>(x.written - x.sendBase);
  return buffered >= kStreamSendBuffer ? 0 : kStreamSendBuffer - buffered;
}

bool Connection::ReceivedEarly(uint64_t handle) {
  std::lock_guard g(mu_);
  const Stream* s = impl_->StreamOf(handle);
  return s && s->receivedEarly;
}

void Connection::SetCongestionController(CongestionControlPtr cc) {
  if (!cc) return;
  std::lock_guard g(mu_);
  cc->SetRTTStatsProvider(&rtt_);
  impl_->cc = std::move(cc);
}

int64_t Connection::MaxDatagramPayload() {
  std::lock_guard g(mu_);
  return impl_->DatagramLimit();
}

Error Connection::SendDatagram(ByteView payload) {
  std::lock_guard g(mu_);
  Impl& im = *impl_;
  if (im.closed || im.closeInfo) {
    if (im.closeInfo) return im.closeInfo->ToError();
    return Error::New("quic: connection closed");
  }
  if (!config_.EnableDatagrams) return Error::New("quic: datagrams are not enabled");
  if (!im.peer) return Error::New("quic: datagrams before the handshake");
  if (im.peer->MaxDatagramFrameSize == 0) return Error::New("quic: the peer does not take datagrams");
  // Negative when not even an empty payload fits; the error says 0 then.
  int64_t limit = im.DatagramLimit(true);
  if (static_cast<int64_t>(payload.size()) > limit) {
    return Error(std::make_shared<DatagramTooLargeError>(std::max<int64_t>(limit, 0)));
  }
  if (im.dgramSend.size() >= kDatagramSendQueue) return Error(std::make_shared<DatagramQueueFullError>());
  im.dgramSend.emplace_back(payload.begin(), payload.end());
  im.stats.DatagramsQueued++;
  return {};
}

std::optional<Bytes> Connection::ReceiveDatagram() {
  std::lock_guard g(mu_);
  Impl& im = *impl_;
  if (im.dgramRecv.empty()) return std::nullopt;
  Bytes d = std::move(im.dgramRecv.front());
  im.dgramRecv.pop_front();
  return d;
}

bool Connection::DatagramReady() {
  std::lock_guard g(mu_);
  return !impl_->dgramRecv.empty();
}

void Connection::Impl::ValidateEcn(Space s, const Frame& f, const std::vector<std::pair<uint64_t, SentPacket>>& acked,
                                   ByteCount prior) {
  PnSpace& sp = spaces[s];
  uint64_t newlyEct0 = 0;
  for (const auto& a : acked) newlyEct0 += a.second.ect0 ? 1 : 0;
  if (ecn == Ecn::kOff || ecn == Ecn::kFailed) return;
  if (f.Type != FrameType::kAckECN) {
    // Marked packets acknowledged without counts: the path or the peer bleaches them.
    if (newlyEct0 > 0) ecn = Ecn::kFailed;
    return;
  }
  const auto& c = f.ECN;
  bool decreased = c[0] < sp.ecnAcked[0] || c[1] < sp.ecnAcked[1] || c[2] < sp.ecnAcked[2];
  uint64_t grew = (c[0] - std::min(c[0], sp.ecnAcked[0])) + (c[2] - std::min(c[2], sp.ecnAcked[2]));
  // Every newly acknowledged ECT(0) packet shows as ECT(0) or CE; ECT(1) was never sent.
  if (decreased || grew < newlyEct0 || c[1] > 0 || c[0] + c[2] > sp.nextPn) {
    ecn = Ecn::kFailed;
    return;
  }
  bool ce = c[2] > sp.ecnAcked[2];
  sp.ecnAcked = c;
  if (newlyEct0 > 0 && ecn == Ecn::kUnknown) ecn = Ecn::kCapable;
  if (newlyEct0 > 0 && ecn == Ecn::kTesting) ecn = Ecn::kCapable;
  if (ce) {
    // Congestion the path signalled without a loss.
    stats.ECNCongestion++;
    cc->OnCongestionEvent(static_cast<PacketNumber>(f.Ranges[0].Largest), 0, prior);
  }
}

bool Connection::Impl::ShouldProbe() {
  if (pmtu.done || pmtu.outstanding || !handshakeConfirmed || !peer || closePending || closeInfo) return false;
  return spaces[kApp].writeKey != nullptr;
}

// One PING padded to the size probed for, alone in its datagram.
Bytes Connection::Impl::BuildProbe(MonoTime now) {
  PnSpace& sp = spaces[kApp];
  ByteCount size = std::min<ByteCount>(pmtu.next, static_cast<ByteCount>(std::min<uint64_t>(peer->MaxUDPPayloadSize, 65527)));
  if (size <= maxPacketSize) {
    pmtu.done = true;
    return {};
  }
  int pnLen = std::max(PacketNumberLength(sp.nextPn, sp.largestAcked), 2);
  size_t overhead = 1 + dcid.len + static_cast<size_t>(pnLen) + kAeadTagLen;
  Bytes& frames = frameBuf;
  frames.assign(static_cast<size_t>(size) - overhead, 0);
  frames[0] = static_cast<uint8_t>(FrameType::kPing);
  uint64_t pn = sp.nextPn++;
  phasePackets++;
  Bytes& header = headerBuf;
  header.clear();
  ShortHeader(header, dcid, keyPhase, pnLen, pn);
  Bytes out;
  out.reserve(static_cast<size_t>(size));
  if (Protect(out, header, pnLen, pn, frames, *sp.writeKey)) return {};
  auto sent = static_cast<ByteCount>(out.size());
  SentPacket p{now, sent, true, {}, 0, true};
  p.ect0 = MarkEcn();
  lastEcn = p.ect0 ? 2 : 0;
  bytesInFlight += sent;
  sp.lastAckElicitingSent = lastAckElicitingSent = now;
  cc->OnPacketSent(now, bytesInFlight, static_cast<PacketNumber>(pn), sent, true);
  Track(sp, pn, std::move(p));
  tracked++;
  stats.PacketsSent++;
  stats.BytesSent += out.size();
  pmtu.outstanding = true;
  TracePacket(now, "transport:packet_sent", kApp, pn, out.size());
  return out;
}

void Connection::Impl::OnProbeAcked(ByteCount size) {
  pmtu.outstanding = false;
  pmtu.losses = 0;
  if (size > maxPacketSize) {
    maxPacketSize = size;
    pmtu.raised = true;
  }
  pmtu.low = std::max(pmtu.low, size);
  if (pmtu.high - pmtu.low <= kProbeSearchDone) {
    pmtu.done = true;
    return;
  }
  pmtu.next = (pmtu.low + pmtu.high + 1) / 2;
}

void Connection::Impl::OnProbeLost(ByteCount size) {
  pmtu.outstanding = false;
  // A probe lost to the link's own loss is tried again; only kMaxProbes losses in a
  // row say the size does not pass.
  if (++pmtu.losses < kMaxProbes) return;
  pmtu.losses = 0;
  pmtu.high = std::min(pmtu.high, size - 1);
  if (pmtu.high - pmtu.low <= kProbeSearchDone) {
    pmtu.done = true;
    return;
  }
  pmtu.next = (pmtu.low + pmtu.high + 1) / 2;
}

int64_t Connection::Impl::DatagramLimit(bool raw) {
  if (!cfg().EnableDatagrams || !peer || peer->MaxDatagramFrameSize == 0) return 0;
  // A 1-RTT packet: the first byte, the peer's connection ID, a packet number of up to
  // 4 bytes and the AEAD tag.
  int64_t packet = std::min<int64_t>(maxPacketSize, static_cast<int64_t>(std::min<uint64_t>(peer->MaxUDPPayloadSize, 65527)));
  int64_t frameRoom = packet - 1 - static_cast<int64_t>(dcid.len) - 4 - static_cast<int64_t>(kAeadTagLen);
  frameRoom = std::min<int64_t>(frameRoom, static_cast<int64_t>(std::min<uint64_t>(peer->MaxDatagramFrameSize, 65535)));
  // The frame: its type, the payload's length and the payload.
  int64_t n = frameRoom - 1 - static_cast<int64_t>(VarintLen(static_cast<uint64_t>(std::max<int64_t>(frameRoom, 0))));
  if (n < -1) n = -1;
  while (1 + static_cast<int64_t>(VarintLen(static_cast<uint64_t>(n + 1))) + n + 1 <= frameRoom) n++;
  return raw ? n : std::max<int64_t>(n, 0);
}

Error Connection::Impl::OnDatagramFrame(const Frame& f, size_t frameSize) {
  if (!cfg().EnableDatagrams) {
    CloseLocal(static_cast<uint64_t>(TransportErrorCode::kProtocolViolation), false, "DATAGRAM frame without datagram support");
    return {};
  }
  if (frameSize > cfg().MaxDatagramFrameSize) {
    CloseLocal(static_cast<uint64_t>(TransportErrorCode::kProtocolViolation), false, "DATAGRAM frame too large");
    return {};
  }
  stats.DatagramsReceived++;
  if (dgramRecv.size() >= cfg().DatagramReceiveQueue) {
    stats.DatagramsDropped++;
    return {};
  }
  dgramRecv.emplace_back(f.Data.begin(), f.Data.end());
  return {};
}

ConnectionStats Connection::Stats() {
  std::lock_guard g(mu_);
  impl_->stats.MaxPacketSize = impl_->maxPacketSize;
  return impl_->stats;
}

ConnectionID Connection::LocalConnectionID() {
  std::lock_guard g(mu_);
  return impl_->scid;
}

ConnectionID Connection::OriginalDestinationID() {
  std::lock_guard g(mu_);
  return impl_->originalDcid;
}

std::string Connection::NegotiatedProtocol() {
  std::lock_guard g(mu_);
  return impl_->tls ? impl_->tls->NegotiatedProtocol() : "";
}

Result<Bytes> Connection::ExportKeyingMaterial(const std::string& label, ByteView context, size_t length) {
  std::lock_guard g(mu_);
  if (!impl_->tls) return Error::New("quic: the handshake is not complete");
  return impl_->tls->ExportKeyingMaterial(label, context, length);
}

}  // namespace core::quic
