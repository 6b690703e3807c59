/*
 * Keeps UDP flows in a concurrent map from key to shared Entry, where each entry holds two further
 * maps keyed by remoteKey. The calls for local sockets and locks go through Find first, so without
 * a flow made by GetOrCreate they do nothing or return null or false. Find returns a shared
 * reference, so an entry deleted meanwhile lives on until the call using it ends. The write-back
 * proxy is independent of the table and guards one replaceable target with a mutex.
 */
#include "core/component/nat/nat.h"

namespace core::nat {

std::shared_ptr<Table> New() { return std::make_shared<Table>(); }

std::shared_ptr<Entry> Table::Find(const std::string& key) const {
  auto [entry, ok] = mapping_.Load(key);
  return ok ? entry : nullptr;
}

std::pair<PacketSenderPtr, bool> Table::GetOrCreate(const std::string& key,
                                                    const std::function<PacketSenderPtr()>& maker) {
  auto [entry, loaded] = mapping_.LoadOrStoreFn(key, [&] {
    auto e = std::make_shared<Entry>();
    // The sender is set before the map gets the entry, so no other caller sees an entry still
    // waiting for it.
    e->PacketSender = maker();
    return e;
  });
  return {entry->PacketSender, loaded};
}

void Table::Delete(const std::string& key) { mapping_.Delete(key); }

network::PacketConnPtr Table::GetForLocalConn(const std::string& key, const std::string& remoteKey) const {
  auto entry = Find(key);
  if (!entry) return nullptr;
  auto [conn, ok] = entry->LocalUDPConnMap.Load(remoteKey);
  return ok ? conn : nullptr;
}

bool Table::AddForLocalConn(const std::string& key, const std::string& remoteKey, network::PacketConnPtr socket) {
  auto entry = Find(key);
  if (!entry) return false;
  entry->LocalUDPConnMap.Store(remoteKey, std::move(socket));
  return true;
}

void Table::RangeForLocalConn(const std::string& key,
                              const std::function<bool(const std::string&, const network::PacketConnPtr&)>& visit) {
  auto entry = Find(key);
  if (!entry) return;
  entry->LocalUDPConnMap.Range([&](const std::string& remote, const network::PacketConnPtr& conn) {
    return visit(remote, conn);
  });
}

std::pair<NatTable::LocalConnLock, bool> Table::GetOrCreateLockForLocalConn(const std::string& key,
                                                                          const std::string& remoteKey) {
  auto entry = Find(key);
  if (!entry) return {nullptr, false};
  // The Event is made only when remoteKey has none yet; later callers get the same one with true.
  return entry->LocalLockMap.LoadOrStoreFn(remoteKey, [] { return std::make_shared<runtime::Event>(); });
}

void Table::DeleteForLocalConn(const std::string& key, const std::string& remoteKey) {
  if (auto entry = Find(key)) entry->LocalUDPConnMap.Delete(remoteKey);
}

void Table::DeleteLockForLocalConn(const std::string& key, const std::string& remoteKey) {
  if (auto entry = Find(key)) entry->LocalLockMap.Delete(remoteKey);
}

void writeBackProxy::UpdateWriteBack(constant::WriteBackPtr wb) {
  {
    std::lock_guard<std::mutex> g(mu_);
    wb_.swap(wb);
  }
  // The one replaced is released outside the lock.
}

constant::WriteBackPtr writeBackProxy::Load() const {
  std::lock_guard<std::mutex> g(mu_);
  return wb_;
}

network::awaitable<network::IOResult> writeBackProxy::WriteBack(std::span<const uint8_t> b, network::AddrPtr addr) {
  // The local copy keeps this target alive across the suspension even if UpdateWriteBack replaces
  // it meanwhile, and no lock is held while waiting. A write already started still goes to the old
  // target.
  constant::WriteBackPtr wb = Load();
  network::IOResult r = co_await wb->WriteBack(b, std::move(addr));
  co_return r;
}

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb) {
  return std::make_shared<writeBackProxy>(std::move(wb));
}

}  // namespace core::nat
