/*
 * Wraps an outbound stream or packet flow so that its traffic is counted while the calls pass
 * through to the wrapped connection. Track builds the record, gives it to the tracker, accounts
 * for bytes moved earlier and then joins the manager. From then on reads and writes feed the
 * shared counters, which update the record and, if asked, the manager's totals. Close takes the
 * tracker out of the manager before closing the connection.
 */
#include "core/tunnel/statistic/tracker.h"

#include "core/common/utils/id.h"

namespace core::statistic {
namespace {

// An empty chain counts as proxy traffic. This must stay the same test as TrackerCounts::SetChain,
// or the initial bytes and the later ones would be classed differently.
bool IsProxyChain(const constant::Chain& chain) { return chain.empty() || chain.front() != "DIRECT"; }

template <class T>
TrackerInfoPtr BuildInfo(const T& conn, const constant::MetadataPtr& metadata, const constant::RulePtr& rule,
                         int64_t up, int64_t down) {
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = utils::NewIDV4();
  info->Start = clock::Now();
  info->Metadata = metadata;
  info->Chain = conn->Chains();
  info->ProviderChain = conn->ProviderChains();
  // The totals start at the bytes moved before tracking: with up = 517, a first write of 100
  // brings UploadTotal to 617.
  info->UploadTotal.store(up);
  info->DownloadTotal.store(down);
  // Without a rule, both rule fields keep their defaults.
  if (rule) {
    info->Rule = std::string(rule->RuleType().String());
    info->RulePayload = rule->Payload();
  }
  return info;
}

}  // namespace

// Needs SetInfo to have run, since info_ is dereferenced for each positive count. Zero and
// negative counts change nothing, so callers pass on results unchecked.
void TrackerCounts::Uploaded(int64_t n) {
  if (n <= 0) return;
  if (pushToManager_) manager_->PushUploadedBy(proxy_.load(std::memory_order_relaxed), n);
  info_->UploadTotal.fetch_add(n, std::memory_order_relaxed);
}

void TrackerCounts::Downloaded(int64_t n) {
  if (n <= 0) return;
  if (pushToManager_) manager_->PushDownloadedBy(proxy_.load(std::memory_order_relaxed), n);
  info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
}

tcpTracker::tcpTracker(constant::ConnPtr conn, Manager* manager, bool pushToManager)
    : TrackerCounts(manager, pushToManager), conn_(std::move(conn)) {}

void tcpTracker::AppendToChains(const constant::ProxyAdapter& adapter) {
  conn_->AppendToChains(adapter);
  // The first name may have changed, so the proxy flag is worked out again for the bytes that
  // follow.
  SetChain(conn_->Chains());
}

network::awaitable<network::IOResult> tcpTracker::Read(std::span<uint8_t> p) {
  network::IOResult r = co_await conn_->Read(p);
  // Counted whether or not r carries an error, so a partial transfer is included.
  Downloaded(static_cast<int64_t>(r.n));
  co_return r;
}

network::awaitable<network::IOResult> tcpTracker::Write(std::span<const uint8_t> p) {
  network::IOResult r = co_await conn_->Write(p);
  Uploaded(static_cast<int64_t>(r.n));
  co_return r;
}

network::awaitable<Error> tcpTracker::ReadBuffer(buf::Buffer& b) {
  // The buffer may already hold data, so only its growth counts: 100 bytes before and 1500 after
  // give 1400.
  size_t before = b.Len();
  Error e = co_await conn_->ReadBuffer(b);
  Downloaded(static_cast<int64_t>(b.Len() - before));
  co_return e;
}

network::awaitable<Error> tcpTracker::WriteBuffer(buf::Buffer b) {
  // Taken before the move below gives the buffer away; the write returns only an Error, with no
  // count to use instead.
  int64_t n = static_cast<int64_t>(b.Len());
  Uploaded(n);
  co_return co_await conn_->WriteBuffer(std::move(b));
}

Error tcpTracker::Close() {
  // Held to the end: the registry's reference may be the last one.
  TrackerPtr keep = LeaveOnce(*this);
  // Runs on repeated calls too; only leaving the manager is limited to the first.
  return conn_->Close();
}

udpTracker::udpTracker(constant::PacketConnPtr conn, Manager* manager, bool pushToManager)
    : TrackerCounts(manager, pushToManager), conn_(std::move(conn)) {}

void udpTracker::AppendToChains(const constant::ProxyAdapter& adapter) {
  conn_->AppendToChains(adapter);
  SetChain(conn_->Chains());
}

network::awaitable<network::ReadFromResult> udpTracker::ReadFrom(std::span<uint8_t> p) {
  network::ReadFromResult r = co_await conn_->ReadFrom(p);
  Downloaded(static_cast<int64_t>(r.n));
  co_return r;
}

network::awaitable<constant::WaitReadFromResult> udpTracker::WaitReadFrom() {
  constant::WaitReadFromResult r = co_await conn_->WaitReadFrom();
  // A result without data adds nothing.
  if (r.data) Downloaded(static_cast<int64_t>(r.data.Len()));
  co_return r;
}

network::awaitable<network::IOResult> udpTracker::WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) {
  network::IOResult r = co_await conn_->WriteTo(p, std::move(addr));
  Uploaded(static_cast<int64_t>(r.n));
  co_return r;
}

network::awaitable<Error> udpTracker::ResolveUDP(Context ctx, constant::MetadataPtr metadata) {
  co_return co_await conn_->ResolveUDP(std::move(ctx), std::move(metadata));
}

Error udpTracker::Close() {
  // Held to the end: the registry's reference may be the last one.
  TrackerPtr keep = LeaveOnce(*this);
  return conn_->Close();
}

namespace {

template <class T, class C>
std::shared_ptr<T> Track(C conn, Manager* manager, const constant::MetadataPtr& metadata,
                         const constant::RulePtr& rule, int64_t up, int64_t down, bool push) {
  metadata->RemoteDst = conn->RemoteDestination();
  // conn is copied, not moved, because BuildInfo still reads from it.
  auto t = std::make_shared<T>(conn, manager, push);
  // The chain is read from the connection once: the record keeps it, and the
  // counters take from it whether the bytes are proxy traffic.
  TrackerInfoPtr info = BuildInfo(conn, metadata, rule, up, down);
  t->SetChain(info->Chain);
  t->SetInfo(info);
  // Adds the initial bytes to the manager only. Sending them through Uploaded or Downloaded would
  // count them twice in the record, which already starts with them.
  if (push) {
    bool proxy = IsProxyChain(info->Chain);
    if (up > 0) manager->PushUploadedBy(proxy, up);
    if (down > 0) manager->PushDownloadedBy(proxy, down);
  }
  // Comes last because ID and Key dereference info_, so a registered tracker must have its record.
  manager->Join(t);
  return t;
}

}  // namespace

std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager* manager, constant::MetadataPtr metadata,
                                          constant::RulePtr rule, int64_t uploadTotal, int64_t downloadTotal,
                                          bool pushToManager) {
  return Track<tcpTracker>(std::move(conn), manager, metadata, rule, uploadTotal, downloadTotal, pushToManager);
}

std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager* manager,
                                          constant::MetadataPtr metadata, constant::RulePtr rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) {
  return Track<udpTracker>(std::move(conn), manager, metadata, rule, uploadTotal, downloadTotal, pushToManager);
}

}  // namespace core::statistic
