#include "core/component/fakeip/fakeip.h"

#include <algorithm>

#include "core/component/wildcard/fold.h"
#include "core/constant/metadata.h"
#include "core/log/log.h"

namespace core::fakeip {

const std::string kOffsetKey = std::string("\0key-offset-fake-ip", 19);
const std::string kCycleKey = std::string("\0key-cycle-fake-ip", 18);
const std::string kLegacyOffsetKey = "key-offset-fake-ip";
const std::string kLegacyCycleKey = "key-cycle-fake-ip";

namespace {

std::mutex openerMu;
CacheFileOpener& Opener() {
  static CacheFileOpener opener;
  return opener;
}

// The prefix's last address: every host bit set.
netip::Addr LastOf(const netip::Prefix& p) {
  const netip::Addr base = p.Masked().GetAddr();
  if (base.Is4()) {
    auto b = base.As4();
    for (int i = p.Bits(); i < 32; ++i) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return netip::Addr::From4(b);
  }
  auto b = base.As16();
  for (int i = p.Bits(); i < 128; ++i) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return netip::Addr::From16(b);
}

netip::Addr Add(netip::Addr a, int n) {
  for (int i = 0; i < n && a.IsValid(); ++i) a = a.Next();
  return a;
}

}  // namespace

void SetCacheFileOpener(CacheFileOpener opener) {
  std::lock_guard lock(openerMu);
  Opener() = std::move(opener);
}

memoryStore::AddrKey memoryStore::Key(const netip::Addr& ip) {
  AddrKey k;
  const auto bytes = ip.AsSlice();
  k.len = std::min(bytes.size(), k.bytes.size());
  std::copy_n(bytes.begin(), k.len, k.bytes.begin());
  return k;
}

void memoryStore::Settle() {
  const uint32_t n = std::min(queuedCount_.load(std::memory_order_acquire), kQueued);
  if (n == 0) return;
  for (uint32_t i = 0; i < n; ++i) {
    const NameEntry* e = queued_[i].exchange(nullptr, std::memory_order_acq_rel);
    if (e != nullptr) Touch(e->key);
  }
  queuedCount_.store(0, std::memory_order_release);
}

void memoryStore::Touch(std::string_view host) {
  const netip::Addr* ip = cacheIP.Get(host);
  if (ip != nullptr) (void)cacheHost.Get(Key(*ip).view());  // both entries count as used
}

void memoryStore::CloneTo(store& other) {
  auto* m = dynamic_cast<memoryStore*>(&other);
  if (m == nullptr) return;
  Settle();
  m->Settle();
  cacheIP.CloneTo(m->cacheIP);
  cacheHost.CloneTo(m->cacheHost);
}

void memoryStore::DelByIP(const netip::Addr& ip) {
  Settle();
  const AddrKey key = Key(ip);
  if (const std::string* host = cacheHost.Get(key.view())) cacheIP.Delete(*host);
  cacheHost.Delete(key.view());
}

bool memoryStore::Exist(const netip::Addr& ip) {
  Settle();
  return cacheHost.Exist(Key(ip).view());
}

Error memoryStore::FlushFakeIP() {
  Settle();
  cacheIP.Clear();
  cacheHost.Clear();
  return {};
}

void memoryStore::PutByHost(const std::string& host, const netip::Addr& ip) {
  Settle();
  cacheIP.Set(host, ip);
}

void memoryStore::PutByIP(const netip::Addr& ip, const std::string& host) {
  Settle();
  cacheHost.Set(Key(ip).view(), host);
}

std::pair<netip::Addr, bool> memoryStore::GetByHostView(std::string_view host) {
  Settle();
  const netip::Addr* ip = cacheIP.Get(host);
  if (ip == nullptr) return {netip::Addr(), false};
  (void)cacheHost.Get(Key(*ip).view());  // both entries count as used
  return {*ip, true};
}

std::optional<netip::Addr> memoryStore::ReadShared(std::string_view host) {
  const NameEntry* e = cacheIP.Find(host);
  if (e == nullptr) return std::nullopt;  // a new name: the exclusive path allocates
  const uint32_t n = queuedCount_.load(std::memory_order_acquire);
  if (n == 0) {
    // Nothing queued: a read of the most recently used pair changes nothing.
    if (cacheIP.NewestEntry() == e) {
      const AddrKey key = Key(e->value);
      if (cacheHost.Newest(key.view()) || !cacheHost.Exist(key.view())) return e->value;
    }
  } else if (n <= kQueued && queued_[n - 1].load(std::memory_order_acquire) == e) {
    return e->value;  // the last queued touch is this name's: touching again changes nothing
  }
  const uint32_t slot = queuedCount_.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= kQueued) return std::nullopt;  // the queue is full: the exclusive path settles it
  queued_[slot].store(e, std::memory_order_release);
  return e->value;
}

std::pair<std::string, bool> memoryStore::GetByIP(const netip::Addr& ip) {
  Settle();
  const std::string* host = cacheHost.Get(Key(ip).view());
  if (host == nullptr) return {std::string(), false};
  (void)cacheIP.Get(*host);
  return {*host, true};
}

Result<std::shared_ptr<Pool>> Pool::NewWithStore(const netip::Prefix& ipnet, std::unique_ptr<store> s) {
  const Error invalid = Error::New("ipnet don't have valid ip");
  if (!ipnet.IsValid()) return invalid;
  const netip::Addr network = ipnet.Masked().GetAddr();
  auto pool = std::shared_ptr<Pool>(new Pool());
  pool->gateway_ = Add(network, 1);
  pool->first_ = Add(network, 4);
  pool->last_ = LastOf(ipnet);
  if (!pool->first_.IsValid() || pool->first_.Compare(pool->last_) >= 0) return invalid;
  pool->offset_ = pool->first_.Prev();
  pool->ipnet_ = ipnet;
  pool->persistent_ = dynamic_cast<cachefileStore*>(s.get()) != nullptr;
  pool->store_ = std::move(s);
  pool->restoreState();
  return pool;
}

Result<std::shared_ptr<Pool>> Pool::New(const netip::Prefix& ipnet, int64_t size, bool persistent) {
  if (persistent) {
    CacheFileOpener opener;
    {
      std::lock_guard lock(openerMu);
      opener = Opener();
    }
    Result<std::shared_ptr<FakeIpStore>> cache = Error::New("cache file is not available");
    if (opener) cache = opener(ipnet.IsValid() && ipnet.GetAddr().Is6());
    if (cache) return NewWithStore(ipnet, std::make_unique<cachefileStore>(*cache));
    // Handing out addresses that the next start forgets would be worse than saying so.
    log::Warnln("[FakeIP] persistent store unavailable (%v), keeping fake-ip mappings in memory", cache.error());
  }
  return NewWithStore(ipnet, std::make_unique<memoryStore>(size));
}

void Pool::restoreState() {
  if (!persistent_) return;
  auto read = [&](const std::string& key, const std::string& legacy) {
    auto v = store_->GetByHost(key);
    return v.second ? v : store_->GetByHost(legacy);
  };
  if (read(kCycleKey, kLegacyCycleKey).second) cycle_ = true;
  auto offset = read(kOffsetKey, kLegacyOffsetKey);
  if (offset.second) {
    if (ipnet_.Contains(offset.first)) {
      offset_ = offset.first;
      if (!cycle_) {
        // Addresses given after the position was last recorded.
        for (netip::Addr next = offset_.Next(); next.IsValid() && next.Compare(last_) < 0 && store_->Exist(next);
             next = next.Next()) {
          offset_ = next;
        }
      }
    } else {
      (void)flushLocked();  // the configured range changed
    }
    return;
  }
  if (store_->Exist(first_)) (void)flushLocked();  // mappings without a saved position
}

namespace {

// A name in lower case, in a buffer on the stack when it is ASCII and short enough
// (every name a DNS query carries); otherwise in a string of its own.
class LowerName {
 public:
  explicit LowerName(std::string_view host) {
    if (host.size() <= sizeof buf_) {
      size_t i = 0;
      for (; i < host.size(); ++i) {
        const char c = host[i];
        if (static_cast<unsigned char>(c) >= 0x80) break;
        buf_[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
      }
      if (i == host.size()) {
        view_ = std::string_view(buf_, host.size());
        return;
      }
    }
    owned_ = wildcard::ToLower(host);
    view_ = owned_;
  }
  LowerName(const LowerName&) = delete;
  LowerName& operator=(const LowerName&) = delete;
  std::string_view view() const { return view_; }

 private:
  char buf_[256];
  std::string owned_;
  std::string_view view_;
};

}  // namespace

netip::Addr Pool::Lookup(std::string_view host) {
  const LowerName name(host);
  {
    // Names already mapped are answered by readers side by side.
    std::shared_lock lock(mux_);
    if (auto ip = store_->ReadShared(name.view())) return *ip;
  }
  std::lock_guard lock(mux_);
  if (auto [ip, ok] = store_->GetByHostView(name.view()); ok) return ip;
  const std::string owned(name.view());
  const netip::Addr ip = get(owned);
  store_->PutByHost(owned, ip);
  // A persistent pool records its position now and then (every kSaveEvery new names),
  // so that a process that ends without its shutdown still continues after the last
  // address it gave: the start moves on past the addresses given since.
  if (persistent_ && ++sinceSaved_ >= kSaveEvery) storeStateLocked();
  return ip;
}

netip::Addr Pool::get(const std::string& host) {
  offset_ = offset_.Next();
  if (!offset_.IsValid() || offset_.Compare(last_) >= 0) {
    cycle_ = true;
    offset_ = first_;
  }
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

std::pair<std::string, bool> Pool::LookBack(const netip::Addr& ip) {
  std::lock_guard lock(mux_);
  return store_->GetByIP(ip);
}

bool Pool::Exist(const netip::Addr& ip) {
  std::lock_guard lock(mux_);
  return store_->Exist(ip);
}

void Pool::CloneFrom(Pool& other) {
  if (&other == this) return;
  std::scoped_lock lock(mux_, other.mux_);
  other.store_->CloneTo(*store_);
  // Allocation goes on after the last address the old pool gave: starting over at the
  // first address would hand a name's address, which clients still hold, to the next
  // new name.
  if (other.offset_.Compare(first_.Prev()) >= 0 && other.offset_.Compare(last_) < 0) {
    offset_ = other.offset_;
    cycle_ = other.cycle_;
  }
}

Error Pool::flushLocked() {
  if (Error e = store_->FlushFakeIP()) return e;
  cycle_ = false;
  offset_ = first_.Prev();
  return {};
}

Error Pool::FlushFakeIP() {
  std::lock_guard lock(mux_);
  return flushLocked();
}

void Pool::StoreState() {
  std::lock_guard lock(mux_);
  if (!persistent_) return;
  storeStateLocked();
}

void Pool::storeStateLocked() {
  sinceSaved_ = 0;
  store_->PutByHost(kOffsetKey, offset_);
  if (cycle_) store_->PutByHost(kCycleKey, offset_);
}

network::awaitable<bool> Skipper::ShouldSkipped(std::string host) const {
  if (!Rules.empty()) {
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->Host = host;
    const constant::RuleMatchHelper noHelper;
    for (const auto& rule : Rules) {
      const constant::RuleMatch m = co_await rule->Match(metadata, noHelper);
      if (m.matched) co_return m.adapter == "real-ip";
    }
    co_return false;
  }
  const bool listed = std::any_of(Host.begin(), Host.end(), [&](const auto& m) { return m->MatchDomain(host); });
  co_return Mode == FilterMode::Whitelist ? !listed : listed;
}

}  // namespace core::fakeip
