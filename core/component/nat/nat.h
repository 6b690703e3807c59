// The NAT table of UDP flows: one entry per flow key (the client address
// text) with the flow's packet sender, the per-destination local sockets of
// inbounds that answer from such sockets, and their creation locks. Also the
// write-back proxy, the replaceable reply path of a flow.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/common/atomic/atomic.h"
#include "core/common/xsync/map.h"
#include "core/constant/adapters.h"

namespace core::nat {

using constant::NatTable;
using constant::PacketSenderPtr;

struct Entry {
  PacketSenderPtr PacketSender;
  xsync::Map<std::string, network::PacketConnPtr> LocalUDPConnMap;
  xsync::Map<std::string, NatTable::LocalConnLock> LocalLockMap;
};

// Usable as constructed; safe for many tasks at once. The maker of
// GetOrCreate runs inside the map's per-key atomic section, so at most one
// maker runs per key; it must not call back into the table.
class Table final : public NatTable {
 public:
  bool AddForLocalConn(const std::string& key, const std::string& remoteKey,
                       network::PacketConnPtr socket) override;
  void Delete(const std::string& key) override;
  void DeleteForLocalConn(const std::string& key, const std::string& remoteKey) override;
  void DeleteLockForLocalConn(const std::string& key, const std::string& remoteKey) override;
  network::PacketConnPtr GetForLocalConn(const std::string& key, const std::string& remoteKey) const override;
  std::pair<PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                               const std::function<PacketSenderPtr()>& maker) override;
  std::pair<LocalConnLock, bool> GetOrCreateLockForLocalConn(const std::string& key,
                                                             const std::string& remoteKey) override;
  void RangeForLocalConn(const std::string& key,
                         const std::function<bool(const std::string&, const network::PacketConnPtr&)>& visit) override;

 private:
  std::shared_ptr<Entry> Find(const std::string& key) const;
  mutable xsync::Map<std::string, std::shared_ptr<Entry>> mapping_;
};

std::shared_ptr<Table> New();

// A write-back whose target can be replaced atomically; never empty.
class writeBackProxy final : public constant::WriteBackProxy {  // NOLINT: the system's name
 public:
  explicit writeBackProxy(constant::WriteBackPtr wb) : wb_(std::move(wb)) {}
  network::awaitable<network::IOResult> WriteBack(std::span<const uint8_t> b, network::AddrPtr addr) override;
  // Called for every datagram of the flow: swaps the reference under a short
  // lock instead of publishing a new cell, so it allocates nothing.
  void UpdateWriteBack(constant::WriteBackPtr wb) override;

 private:
  constant::WriteBackPtr Load() const;

  mutable std::mutex mu_;
  constant::WriteBackPtr wb_;
};

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb);

}  // namespace core::nat
