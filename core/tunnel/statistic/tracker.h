// Trackers: the outbound connection or flow of one proxied connection, counted
// (every byte read is download, every byte written upload) and registered in
// a Manager from creation until Close.
#pragma once

#include <memory>

#include "core/constant/adapters.h"
#include "core/constant/rule.h"
#include "core/tunnel/statistic/manager.h"

namespace core::statistic {

// What both tracker kinds keep: the record, the manager and whether bytes
// count in its totals, and whether the chain makes them proxy traffic.
class TrackerCounts {
 public:
  TrackerCounts(Manager* manager, bool pushToManager) : manager_(manager), pushToManager_(pushToManager) {}
  void Uploaded(int64_t n);
  void Downloaded(int64_t n);
  void SetInfo(TrackerInfoPtr info) { info_ = std::move(info); }
  void SetChain(const constant::Chain& chain) { proxy_.store(chain.empty() || chain.front() != "DIRECT"); }
  // Leaves the manager on the first call only; returns the manager's
  // reference, which the caller drops when it is done with the tracker.
  TrackerPtr LeaveOnce(const Tracker& t) {
    if (closed_.exchange(true)) return nullptr;
    return manager_->Leave(t);
  }

 protected:
  TrackerInfoPtr info_;

 private:
  Manager* manager_;
  bool pushToManager_;
  std::atomic<bool> proxy_{true};
  std::atomic<bool> closed_{false};
};

// A counted stream. The relay may bypass it (ReaderReplaceable and
// WriterReplaceable) and still count every byte through the counters it
// offers to the copy.
class tcpTracker final : public constant::Conn,
                         public Tracker,
                         public TrackerCounts,
                         public std::enable_shared_from_this<tcpTracker> {
 public:
  tcpTracker(constant::ConnPtr conn, Manager* manager, bool pushToManager);

  // Tracker
  void AppendToChains(const constant::ProxyAdapter& adapter) override;
  constant::Chain Chains() const override { return conn_->Chains(); }
  Error Close() override;
  std::string ID() const override { return info_->UUID.String(); }
  utils::UUID Key() const override { return info_->UUID; }
  TrackerInfoPtr Info() const override { return info_; }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  // network::Conn
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  network::awaitable<Error> ReadBuffer(buf::Buffer& b) override;
  network::awaitable<Error> WriteBuffer(buf::Buffer b) override;
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(network::Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return conn_->SetWriteDeadline(t); }

  network::ObjectPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  bool CountsBytes() const override { return true; }
  void CountRead(int64_t n) override { Downloaded(n); }
  void CountWrite(int64_t n) override { Uploaded(n); }

  const constant::ConnPtr& Conn() const { return conn_; }

 private:
  constant::ConnPtr conn_;
};

// A counted packet flow.
class udpTracker final : public constant::PacketConn,
                         public Tracker,
                         public TrackerCounts {
 public:
  udpTracker(constant::PacketConnPtr conn, Manager* manager, bool pushToManager);

  void AppendToChains(const constant::ProxyAdapter& adapter) override;
  constant::Chain Chains() const override { return conn_->Chains(); }
  Error Close() override;
  std::string ID() const override { return info_->UUID.String(); }
  utils::UUID Key() const override { return info_->UUID; }
  TrackerInfoPtr Info() const override { return info_; }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override;
  network::awaitable<constant::WaitReadFromResult> WaitReadFrom() override;
  network::awaitable<Error> ResolveUDP(Context ctx, constant::MetadataPtr metadata) override;
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(network::Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return conn_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return conn_; }


 private:
  constant::PacketConnPtr conn_;
};

// Wraps an outbound stream: fills metadata->RemoteDst, counts the initial
// bytes (the client's first data the tunnel already sent) and joins the
// manager. The rule may be null.
std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager* manager, constant::MetadataPtr metadata,
                                          constant::RulePtr rule, int64_t uploadTotal, int64_t downloadTotal,
                                          bool pushToManager);
std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager* manager,
                                          constant::MetadataPtr metadata, constant::RulePtr rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager);

}  // namespace core::statistic
