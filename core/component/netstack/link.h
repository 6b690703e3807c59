// The link under a stack: where its IP packets go. Packets that arrive are
// handed to the stack (Stack::Deliver) by whoever reads the link. Besides the
// TUN device (its adapter lives with the device) there are an in-memory pair
// and a fault link that loses, reorders, duplicates and delays packets.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"

namespace core::netstack {

class Link {
 public:
  virtual ~Link() = default;
  // Sends one IP packet; it may be dropped, as on any link.
  virtual Error WritePacket(std::span<const uint8_t> packet) = 0;
  virtual uint32_t MTU() const = 0;
  // Segmentation offload: the longest IP packet carrying one TCP segment that
  // the link takes and splits itself into segments of a given size (0: none,
  // every packet fits the MTU).
  virtual uint32_t MaxSegmentPacket() const { return 0; }
  // One such packet (complete checksums, as every packet here), to leave the
  // link as segments of `segmentSize` payload bytes.
  virtual Error WriteSegments(std::span<const uint8_t> packet, uint16_t segmentSize) {
    (void)segmentSize;
    return WritePacket(packet);
  }
};
using LinkPtr = std::shared_ptr<Link>;

using Receiver = std::function<void(std::span<const uint8_t>)>;

// One end of an in-memory pair. Packets written queue for the other end;
// Pump hands them over (tests on a fake clock pump by hand), or, with
// `autoPump`, each write posts its delivery to the runtime.
class MemoryLink final : public Link {
 public:
  static std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>> Pair(uint32_t mtu, bool autoPump);
  Error WritePacket(std::span<const uint8_t> packet) override;
  uint32_t MTU() const override { return mtu_; }
  // Where packets that reach this end go.
  void SetReceiver(Receiver r);
  // Delivers the packets queued for this end; how many.
  size_t Pump();
  size_t Queued();

 private:
  void Enqueue(std::vector<uint8_t> p);
  // A copy of `packet` in a buffer this end has delivered before, when it has one.
  std::vector<uint8_t> Copy(std::span<const uint8_t> packet);
  static constexpr size_t kSpares = 16;
  uint32_t mtu_ = 1500;
  bool auto_ = false;
  std::weak_ptr<MemoryLink> peer_;
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<std::vector<uint8_t>> spares_;
  Receiver receiver_;
};

struct FaultOptions {
  double loss = 0;       // chance a packet is dropped
  double duplicate = 0;  // chance it goes twice
  double reorder = 0;    // chance it is held back behind the next ones
  clock::Duration delay{};  // added to every packet
  uint64_t seed = 1;
};

// Wraps a link with faults. Held-back and delayed packets leave on Flush (at
// or after their time on the process clock); tests call it as they step time.
class FaultLink final : public Link {
 public:
  FaultLink(LinkPtr inner, FaultOptions o) : inner_(std::move(inner)), o_(o), rng_(o.seed) {}
  Error WritePacket(std::span<const uint8_t> packet) override;
  uint32_t MTU() const override { return inner_->MTU(); }
  // Sends what is due; how many are still held.
  size_t Flush();
  size_t Dropped() const { return dropped_; }

 private:
  struct Held {
    clock::MonoTime due;
    std::vector<uint8_t> packet;
  };
  LinkPtr inner_;
  FaultOptions o_;
  std::mutex mu_;
  std::mt19937_64 rng_;
  std::deque<Held> held_;
  size_t dropped_ = 0;
};

}  // namespace core::netstack
