// Test fakes for the UDP side: a datagram that holds its bytes and a packet
// sender that records what it is given.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/constant/adapters.h"

namespace core::sniffer::testing {

class FakeDatagram final : public constant::UDPPacket {
 public:
  explicit FakeDatagram(std::vector<uint8_t> data) : data_(std::move(data)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override { ++drops; }
  network::AddrPtr LocalAddr() const override { return nullptr; }
  // Reports the full length as written and throws the bytes away, so a test cannot see replies
  // through this fake.
  network::awaitable<network::IOResult> WriteBack(std::span<const uint8_t> b, network::AddrPtr) override {
    co_return network::IOResult{b.size(), {}};
  }
  int drops = 0;

 private:
  std::vector<uint8_t> data_;
};

// The default argument is evaluated at each call, so packets made without metadata do not share
// one Metadata object.
inline constant::PacketAdapterPtr Datagram(std::vector<uint8_t> data,
                                           constant::MetadataPtr md = std::make_shared<constant::Metadata>()) {
  return std::make_shared<constant::packetAdapter>(std::make_shared<FakeDatagram>(std::move(data)), std::move(md),
                                                   "127.0.0.1:5000");
}

class FakeSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override { ++closeCalls; }
  // Returns the nil error and leaves the metadata alone; the counter is what shows that the call
  // was made.
  network::awaitable<Error> DoSniff(constant::MetadataPtr) override {
    ++doSniffCalls;
    co_return Error{};
  }
  network::awaitable<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  netip::Addr RestoreReadFrom(const netip::Addr& addr) const override { return addr; }
  // Copies the bytes because Data() is a view into the packet, which may be gone by the time a
  // test reads sent. The lock is not held across a suspension, as the body has no co_await.
  network::awaitable<void> Send(constant::PacketAdapterPtr packet) override {
    std::lock_guard lk(mu);
    auto d = packet->Data();
    sent.emplace_back(d.begin(), d.end());
    co_return;
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> sent;
  int closeCalls = 0;
  int doSniffCalls = 0;
};

}  // namespace core::sniffer::testing
