/*
 * Carries UDP datagrams from inbounds to outbounds and their replies back. HandleUDPPacket hashes
 * a datagram's key to a queue, whose worker passes it to HandleUDPConn, which finds or creates the
 * flow's sender in natTable_. A new flow runs udpFlow: udpSetup chooses the proxy and opens the
 * connection, then Process sends what the sender has queued while handleUDPToLocal writes replies
 * back. Both loops share the sender, its address mappings and the connection. When the reply loop
 * ends it closes them and deletes the key, so a later datagram starts a new flow.
 */
#include "core/tunnel/udp.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/common/runtime/runtime.h"
#include "core/common/runtime/spread.h"
#include "core/common/utils/hash.h"
#include "core/component/nat/nat.h"
#include "core/log/log.h"
#include "core/tunnel/statistic/tracker.h"
#include "core/tunnel/tunnel.h"
#include "core/tunnel/udp_stock.h"

namespace core::tunnel {
namespace {

using constant::Metadata;
using constant::MetadataPtr;
using constant::PacketAdapterPtr;
using constant::PacketConnPtr;
using constant::PacketSenderPtr;

// How a source address object is named in the warning about a misbehaving
// outbound.
std::string AddrTypeName(const network::Addr& a) {
  std::string net = a.Network();
  if (net == "tcp") return "*net.TCPAddr";
  if (net == "udp") return "*net.UDPAddr";
  if (net == "ip") return "*net.IPAddr";
  if (net == "unix" || net == "unixgram") return "*net.UnixAddr";
  return "net.Addr(" + net + ")";
}

// The reply source of a datagram the outbound handed us; fallback (with a
// warning) when the outbound gave none or one that is not a UDP address.
netip::AddrPort ReplySource(const network::AddrPtr& from, const netip::AddrPort& fallback) {
  if (!from) {
    log::Warnln(
        "server return a nil *net.UDPAddr, force replace to (%s), this may be caused by a wrongly implemented server",
        fallback.String());
    return fallback;
  }
  if (from->Network() == "udp") {
    // An address that calls itself UDP but yields no address and port falls through to the warning
    // and the fallback.
    if (std::optional<netip::AddrPort> ap = from->GetAddrPort()) return *ap;
  }
  log::Warnln(
      "server return a [%s](%s) which isn't a *net.UDPAddr, force replace to (%s), this may be caused by a wrongly "
      "implemented server",
      AddrTypeName(*from), from->String(), fallback.String());
  return fallback;
}

// Packet adapters are made for every datagram: their memory is recycled.
struct AdapterStockTag {};

// constant::NewPacketAdapter, with the adapter's memory from the stock.
PacketAdapterPtr NewRecycledPacketAdapter(constant::UDPPacketPtr packet, MetadataPtr metadata) {
  network::AddrPtr local = packet->LocalAddr();
  // The key is read here because the packet is moved into the adapter below. It selects both the
  // worker queue and the NAT table entry.
  std::string key = local ? local->String() : std::string();
  using Allocator = StockAllocator<constant::packetAdapter, AdapterStockTag>;
  return std::allocate_shared<constant::packetAdapter>(Allocator(), std::move(packet), std::move(metadata),
                                                       std::move(key));
}

// Closes the per-destination local sockets an inbound kept for the flow.
void closeAllLocalCoon(const std::shared_ptr<nat::Table>& table, const std::string& key) {
  table->RangeForLocalConn(key, [&](const std::string& remote, const network::PacketConnPtr& conn) {
    log::Debugln("Closing TProxy local conn... lAddr=%s rAddr=%s", key, remote);
    if (conn) conn->Close();
    return true;
  });
}

// Ends a flow UDPTimeout after its last send or reply. One timer per flow on
// the process clock, moved only when it fires: a datagram just records its
// time, so no read or send re-arms a deadline. Closing the flow's connection
// ends its pending read, and with it the reply loop.
class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
 public:
  IdleWatch(PacketConnPtr conn, std::shared_ptr<packetSender::SendTime> lastSend)
      : conn_(std::move(conn)), lastSend_(std::move(lastSend)) {}
  void Start() {
    // lastReply_ starts at zero, so it needs a real time before the first Fire measures idleness
    // from it.
    Touch();
    Arm(clock::Mono() + UDPTimeout);
  }
  void Touch() { lastReply_.store(clock::Mono().time_since_epoch().count(), std::memory_order_relaxed); }
  void Stop() {
    // Setting stopped_ under the lock also covers a Fire already running: its Arm then sees the
    // flag and schedules nothing.
    std::lock_guard lock(mu_);
    stopped_ = true;
    timer_.Stop();
  }

 private:
  void Arm(clock::MonoTime at) {
    // The watch owns the timer, so a strong pointer in the callback would form a cycle and keep
    // the watch and its connection alive.
    std::weak_ptr<IdleWatch> weak = weak_from_this();
    std::lock_guard lock(mu_);
    if (stopped_) return;
    timer_ = clock::Default().Schedule(at, [weak] {
      if (auto self = weak.lock()) self->Fire();
    });
  }
  // Takes the later of last send and last reply. With a timeout T, a start at 0 and a last reply
  // at 0.4T, the timer fires at T, finds the end at 1.4T and re-arms for then; if nothing more
  // happens, that second firing closes the connection.
  void Fire() {
    int64_t last = lastReply_.load(std::memory_order_relaxed);
    if (lastSend_) last = std::max(last, lastSend_->load(std::memory_order_relaxed));
    clock::MonoTime end = clock::MonoTime(clock::Duration(last)) + UDPTimeout;
    if (clock::Mono() < end) {
      Arm(end);
      return;
    }
    conn_->Close();
  }

  PacketConnPtr conn_;
  std::shared_ptr<packetSender::SendTime> lastSend_;
  std::atomic<int64_t> lastReply_{0};
  std::mutex mu_;
  bool stopped_ = false;
  clock::Timer timer_;
};

// Replies of one flow, written back to the client with the source it addressed.
awaitable<void> handleUDPToLocal(constant::WriteBackProxyPtr writeBack, PacketConnPtr conn, PacketSenderPtr sender,
                                 std::string key, netip::AddrPort fallback, std::shared_ptr<nat::Table> table,
                                 std::shared_ptr<packetSender::SendTime> lastSend) {
  auto idle = std::make_shared<IdleWatch>(conn, std::move(lastSend));
  idle->Start();
  netip::AddrPort lastBack;
  network::AddrPtr lastBackAddr;
  for (;;) {
    constant::WaitReadFromResult r = co_await conn->WaitReadFrom();
    if (r.err) break;
    idle->Touch();
    // A datagram without payload is a datagram too: it goes back like any other.
    netip::AddrPort from = ReplySource(r.addr, fallback);
    netip::Addr addr = sender->RestoreReadFrom(from.GetAddr().Unmap()).Unmap();
    netip::AddrPort back(addr, from.Port());
    // The address object is rebuilt only when the source changes, so a run of replies from one
    // peer reuses it.
    if (!lastBackAddr || back != lastBack) {
      lastBackAddr = netip::NewUDPAddr(addr, from.Port());
      lastBack = back;
    }
    network::IOResult w = co_await writeBack->WriteBack(r.data.Bytes(), lastBackAddr);
    r.data = buf::Buffer();
    if (w.err) break;
  }
  // Reached on a read error, a failed write back or the idle close. Closing the sender ends
  // Process, and the key goes last: until then, new datagrams for it reach the closed sender and
  // are dropped.
  idle->Stop();
  sender->Close();
  conn->Close();
  closeAllLocalCoon(table, key);
  table->Delete(key);
}

}  // namespace

// At least four queues, more on larger machines: 2 processors give 4, 16 give 16.
size_t UDPQueueCount(size_t processors) { return std::max<size_t>(4, processors); }

// ---- packetSender

packetSender::packetSender() : ch_(std::make_shared<runtime::Channel<PacketAdapterPtr>>(UDPSenderQueueSize)) {
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

packetSender::~packetSender() { Close(); }

std::shared_ptr<packetSender> newPacketSender() { return std::make_shared<packetSender>(); }

// Takes over the packet in every case: on false it has already been dropped, so the caller must
// not drop it again.
bool packetSender::TrySend(PacketAdapterPtr packet) {
  if (ctx_.Err()) {
    packet->Drop();
    return false;
  }
  // The channel takes the value only when it accepts it.
  if (!ch_->TrySend(std::move(packet))) {
    packet->Drop();  // NOLINT(bugprone-use-after-move): not moved from on failure
    return false;
  }
  return true;
}

// Does not wait for room: when the flow's queue is full the datagram is lost, and the worker
// calling this goes on to other flows.
awaitable<void> packetSender::Send(PacketAdapterPtr packet) {
  TrySend(std::move(packet));
  co_return;
}

void packetSender::Close() {
  // Cancelling comes first, so that packets Process still receives from the closing channel are
  // dropped instead of sent. Close runs again from the destructor, so it has to tolerate repeated
  // calls.
  cancel_();
  ch_->Close();
  dropAll();
}

void packetSender::dropAll() {
  while (std::optional<PacketAdapterPtr> p = ch_->TryReceive()) (*p)->Drop();
}

// The plain sender has nothing to sniff and reports success, which lets udpSetup carry on.
awaitable<Error> packetSender::DoSniff(MetadataPtr metadata) {
  (void)metadata;
  co_return Error();
}

awaitable<void> packetSender::Process(PacketConnPtr packetConn, constant::WriteBackProxyPtr writeBack) {
  for (;;) {
    std::optional<PacketAdapterPtr> next = co_await ch_->Receive();
    if (!next) co_return;  // closed and drained
    PacketAdapterPtr packet = std::move(*next);
    if (ctx_.Err()) {
      packet->Drop();
      continue;
    }
    // Has to precede processPacket, which takes the packet over and drops it on return.
    if (writeBack) writeBack->UpdateWriteBack(packet);
    // Awaited one by one, so the flow's datagrams leave in the order they were queued.
    co_await processPacket(packetConn, std::move(packet));
  }
}

awaitable<void> packetSender::processPacket(PacketConnPtr conn, PacketAdapterPtr packet) {
  // Keeps its own reference, so the packet is dropped on every way out, early returns included.
  struct DropOnExit {
    PacketAdapterPtr p;
    ~DropOnExit() { p->Drop(); }
  } drop{packet};
  MetadataPtr metadata = packet->Metadata();
  std::string origin = metadata->String();
  netip::AddrPort target;
  bool found = false;
  {
    // The lock covers the lookup only and is released before the awaits below. The map holds
    // addresses without ports, so the port comes from each datagram.
    std::shared_lock lock(mappingMutex_);
    if (auto it = originToTarget_.find(origin); it != originToTarget_.end()) {
      target = netip::AddrPort(it->second, metadata->DstPort);
      found = true;
    }
  }
  if (!found) {
    MetadataPtr copy = metadata->Clone();
    (void)Tunnel::PreHandleMetadata(*copy);
    copy = constant::Pure(copy);
    if (!copy->Host.empty()) {
      // A failed resolve loses this datagram but records no mapping, so the next one to that
      // destination tries again. Passing ctx_ ties the lookup to the sender's Close.
      Error err = co_await conn->ResolveUDP(ctx_, copy);
      if (err) {
        log::Warnln("[UDP] Resolve Ip error: %s", err);
        co_return;
      }
    }
    if (!copy->DstIP.IsValid()) {
      log::Warnln("[UDP] Destination ip not valid: %#v", *copy);
      co_return;
    }
    AddMapping(*metadata, *copy);
    target = copy->AddrPort();
  }
  (void)co_await handleUDPToRemote(conn, packet, target);
}

// Its error is discarded by processPacket: a failed write costs one datagram and the flow
// continues.
awaitable<Error> packetSender::handleUDPToRemote(PacketConnPtr conn, PacketAdapterPtr packet,
                                                 netip::AddrPort target) {
  if (!target.IsValid()) co_return Error::New("udp addr invalid");
  // The cached address needs no lock, because Process handles one datagram at a time.
  if (!lastTargetAddr_ || target != lastTarget_) {
    lastTargetAddr_ = netip::NewUDPAddr(target.GetAddr(), target.Port());
    lastTarget_ = target;
  }
  network::IOResult w = co_await conn->WriteTo(packet->Data(), lastTargetAddr_);
  if (w.err) co_return w.err;
  // Only a successful write counts as activity, so failing sends do not put off the idle close.
  lastSend_->store(clock::Mono().time_since_epoch().count(), std::memory_order_relaxed);
  co_return Error();
}

void packetSender::AddMapping(const Metadata& originMetadata, const Metadata& metadata) {
  // Only real addresses are recorded: an empty one would make every later
  // datagram of the destination undeliverable, or give replies no source.
  if (!metadata.DstIP.IsValid()) return;
  netip::Addr target = metadata.DstIP.Unmap();
  std::unique_lock lock(mappingMutex_);
  // The first address recorded for a destination stays, so its later datagrams keep going to the
  // same target.
  netip::Addr& to = originToTarget_[originMetadata.String()];
  if (!to.IsValid()) to = target;
  if (originMetadata.DstIP.IsValid()) {
    netip::Addr& from = targetToOrigin_[target];
    if (!from.IsValid()) from = originMetadata.DstIP.Unmap();
  }
}

netip::Addr packetSender::RestoreReadFrom(const netip::Addr& addr) const {
  std::shared_lock lock(mappingMutex_);
  if (auto it = targetToOrigin_.find(addr); it != targetToOrigin_.end() && it->second.IsValid()) return it->second;
  return addr;
}

// ---- the tunnel's UDP side

struct Tunnel::UDPSetup {
  // A null conn tells udpFlow that setup failed.
  PacketConnPtr conn;
  constant::WriteBackProxyPtr writeBack;
};

Tunnel::~Tunnel() {
  // Closing the queues lets the workers return once they have drained them; they hold the queues
  // but not the tunnel.
  for (const auto& q : udpQueues_) q->Close();
}

// Runs once, under udpOnce_. The vector is not changed afterwards, so HandleUDPPacket can index it
// without a lock.
void Tunnel::startUDPWorkers() {
  size_t n = UDPQueueCount(runtime::ProcessorCount());
  udpQueues_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto q = std::make_shared<UDPQueue>(UDPWorkerQueueSize);
    udpQueues_.push_back(q);
    // One worker per queue, spread over the pool's threads.
    runtime::Spawn(runtime::NextExecutor(), udpWorker(weak_from_this(), q));
  }
}

awaitable<void> Tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, MetadataPtr metadata) {
  std::call_once(udpOnce_, [this] { startUDPWorkers(); });
  PacketAdapterPtr adapter = NewRecycledPacketAdapter(std::move(packet), std::move(metadata));
  // Equal keys land on the same queue and thus the same worker, which keeps a client's datagrams
  // in order. With 4 queues, hash 10 goes to queue 2.
  uint64_t h = utils::MapHash(adapter->Key());
  const std::shared_ptr<UDPQueue>& q = udpQueues_[h % udpQueues_.size()];
  // The queue takes the value only when it accepts it.
  if (!q->TrySend(std::move(adapter))) adapter->Drop();  // NOLINT(bugprone-use-after-move)
  co_return;
}

awaitable<void> Tunnel::udpWorker(std::weak_ptr<Tunnel> weak, std::shared_ptr<UDPQueue> queue) {
  for (;;) {
    std::optional<PacketAdapterPtr> next = co_await queue->Receive();
    if (!next) co_return;
    PacketAdapterPtr packet = std::move(*next);
    // Locked anew for each packet, so a worker waiting on its queue does not keep the tunnel
    // alive. Once the tunnel is gone, the loop goes on only to drop what is left.
    std::shared_ptr<Tunnel> t = weak.lock();
    if (!t) {
      packet->Drop();
      continue;
    }
    // The hook pointer stays in scope across the await, since a coroutine lambda reads its
    // captures from the function object, which could otherwise be replaced meanwhile.
    if (std::shared_ptr<const UDPWorkerHook> hook = t->udpWorkerHook_.Load(); hook && *hook) {
      awaitable<void> wait = (*hook)();
      co_await std::move(wait);
    }
    co_await t->HandleUDPConn(std::move(packet));
  }
}

awaitable<void> Tunnel::HandleUDPConn(PacketAdapterPtr packet) {
  MetadataPtr metadata = packet->Metadata();
  if (!IsHandle(metadata->Type)) {
    packet->Drop();
    co_return;
  }
  if (!metadata->Valid()) {
    log::Warnln("[Metadata] not valid: %#v", *metadata);
    packet->Drop();
    co_return;
  }
  FixMetadata(*metadata);
  // The pre-check works on a copy; only a lookup by address can fail it, so
  // the copy is made only then.
  if (ResolverFrontPtr front = GetResolverFront();
      front && front->MappingEnabled() && metadata->Host.empty() && metadata->DstIP.IsValid()) {
    // The packet's own metadata must stay as the client sent it: its text is the mapping key, and
    // its address is what replies are restored to.
    Metadata copy = *metadata;
    if (Error err = PreHandleMetadata(copy)) {
      log::Debugln("[Metadata PreHandle] error: %s", err);
      packet->Drop();
      co_return;
    }
  }

  std::string key = packet->Key();
  // Points at locals of this coroutine, so the maker may run only inside GetOrCreate, before
  // packet is moved. If the flow already exists the maker's result is not needed and made stays
  // null.
  struct MakerArgs {
    Tunnel* t;
    const PacketAdapterPtr* packet;
    std::shared_ptr<packetSender> made;
  } args{this, &packet, nullptr};
  std::function<PacketSenderPtr()> maker = [a = &args]() -> PacketSenderPtr {
    a->made = newPacketSender();
    SniffDispatcherPtr dispatcher = a->t->sniffer_.Load();
    if (a->t->sniffing_.load() && dispatcher && dispatcher->Enable()) {
      // The sniffing sender is built around the plain one. The plain sender stays in made because
      // its LastSend time is what the idle watch reads.
      PacketSenderPtr sniffing = dispatcher->UDPSniff(*a->packet, a->made);
      if (sniffing) return sniffing;
    }
    return a->made;
  };
  auto [sender, loaded] = natTable_->GetOrCreate(key, maker);
  // The flow gets its own reference to the first packet for setup, while the same packet is queued
  // below. Datagrams arriving during setup wait in the sender.
  if (!loaded) runtime::Spawn(udpFlow(shared_from_this(), packet, sender, key, args.made ? args.made->LastSend() : nullptr));
  co_await sender->Send(std::move(packet));
}

awaitable<void> Tunnel::udpFlow(std::shared_ptr<Tunnel> self, PacketAdapterPtr packet, PacketSenderPtr sender,
                                std::string key, std::shared_ptr<std::atomic<int64_t>> lastSend) {
  UDPSetup setup = co_await udpSetup(self, packet, sender, key, std::move(lastSend));
  packet.reset();
  if (!setup.conn) {
    // Drops the datagrams queued during setup; deleting the key then lets the next datagram try
    // afresh.
    sender->Close();
    self->natTable_->Delete(key);
    co_return;
  }
  co_await sender->Process(setup.conn, setup.writeBack);
}

awaitable<Tunnel::UDPSetup> Tunnel::udpSetup(std::shared_ptr<Tunnel> self, PacketAdapterPtr packet,
                                             PacketSenderPtr sender, std::string key,
                                             std::shared_ptr<std::atomic<int64_t>> lastSend) {
  MetadataPtr origin = packet->Metadata();
  // Sniffing and rule matching work on the clone, leaving origin intact for AddMapping below.
  MetadataPtr metadata = origin->Clone();
  Error sniffErr = co_await sender->DoSniff(metadata);
  if (sniffErr) {
    log::Warnln("[UDP] DoSniff error: %s", sniffErr);
    co_return UDPSetup{};
  }
  (void)PreHandleMetadata(*metadata);
  Choice choice = co_await self->ResolveMetadata(metadata);
  // A missing proxy without an error becomes an error here, so the code below can use the proxy
  // unchecked.
  if (!choice.err && !choice.proxy) choice.err = Errorf("proxy %s not found", "DIRECT");
  if (choice.err) {
    log::Warnln("[UDP] Parse metadata failed: %s", choice.err);
    co_return UDPSetup{};
  }
  MetadataPtr dialMetadata = constant::Pure(metadata);

  // One deadline is handed to Retry for the dial as a whole, rather than a fresh one per attempt.
  auto [ctx, cancel] = WithTimeout(Background(), UDPDialTimeout);
  constant::ProxyPtr proxy = choice.proxy;
  constant::RulePtr rule = choice.rule;
  std::function<awaitable<Result<PacketConnPtr>>(Context)> attempt =
      [proxy, dialMetadata](Context actx) -> awaitable<Result<PacketConnPtr>> {
    Result<PacketConnPtr> pc = co_await proxy->ListenPacketContext(std::move(actx), dialMetadata);
    co_return pc;
  };
  std::function<void(const Error&)> onError = [metadata, rule, proxy](const Error& err) {
    LogMetadataErr(*metadata, rule, proxy, err);
  };
  Result<PacketConnPtr> pc = co_await Retry<PacketConnPtr>(ctx, std::move(attempt), std::move(onError));
  cancel();
  if (!pc) co_return UDPSetup{};

  self->LogMetadata(*metadata, rule, **pc);
  PacketConnPtr tracker = statistic::NewUDPTracker(*pc, self->manager_, metadata, rule, 0, 0, true);
  // Recorded before either loop starts, so the first reply can already be restored and the first
  // datagram finds its target without a second resolve. If the dial metadata has no address,
  // nothing is recorded and processPacket resolves it.
  sender->AddMapping(*origin, *dialMetadata);
  constant::WriteBackProxyPtr writeBack = nat::NewWriteBackProxy(packet);
  // Stands in when the outbound names no usable source. It passes through RestoreReadFrom too, so
  // the client still sees the address it used.
  netip::AddrPort fallback(dialMetadata->DstIP.Unmap(), dialMetadata->DstPort);
  runtime::Spawn(handleUDPToLocal(writeBack, tracker, sender, key, fallback, self->natTable_, std::move(lastSend)));
  co_return UDPSetup{tracker, writeBack};
}

}  // namespace core::tunnel
