// Test double for the listeners: a tunnel that records what it is handed. A
// stream gets "ok" written and is closed; datagrams are kept (and answered
// with their own payload when `echo` is set) until the test ends.
#pragma once

#include <condition_variable>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/constant/listener.h"
#include "core/constant/metadata.h"

namespace core::listener::testing {

class FakeTunnel final : public constant::InboundHandler {
 public:
  bool echo = false;

  network::awaitable<void> HandleTCPConn(network::ConnPtr conn, constant::MetadataPtr metadata) override {
    {
      std::lock_guard lock(mu_);
      streams_.push_back(metadata);
    }
    cv_.notify_all();
    static const uint8_t ok[] = {'o', 'k'};
    co_await conn->Write(ok);
    conn->Close();
  }
  network::awaitable<void> HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override {
    if (echo) {
      std::vector<uint8_t> data(packet->Data().begin(), packet->Data().end());
      co_await packet->WriteBack(data, metadata->UDPAddr());
    }
    {
      std::lock_guard lock(mu_);
      packets_.push_back({packet, metadata});
    }
    cv_.notify_all();
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }

  // Waits (bounded) until n streams have arrived; the records so far.
  std::vector<constant::MetadataPtr> Streams(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return streams_.size() >= n; });
    return streams_;
  }
  struct Datagram {
    constant::UDPPacketPtr packet;
    constant::MetadataPtr metadata;
  };
  std::vector<Datagram> Packets(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return packets_.size() >= n; });
    return packets_;
  }
  size_t StreamCount() {
    std::lock_guard lock(mu_);
    return streams_.size();
  }
  size_t PacketCount() {
    std::lock_guard lock(mu_);
    return packets_.size();
  }
  ~FakeTunnel() override {
    for (auto& p : packets_) p.packet->Drop();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<constant::MetadataPtr> streams_;
  std::vector<Datagram> packets_;
};

}  // namespace core::listener::testing
