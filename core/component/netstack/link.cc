/*
 * Carries packets over an in-memory pair of links and through a wrapper that injects faults. A
 * write on one MemoryLink end copies the packet into the other end's queue, and that end's Pump,
 * called by hand or posted to the runtime, passes it to the receiver. FaultLink draws each
 * packet's fate from its seeded generator, then forwards it or holds it by due time until a later
 * write or Flush. Both release their mutex before calling out.
 */
#include "core/component/netstack/link.h"

#include <algorithm>

#include "core/common/runtime/runtime.h"

namespace core::netstack {

std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>> MemoryLink::Pair(uint32_t mtu, bool autoPump) {
  auto a = std::make_shared<MemoryLink>(), b = std::make_shared<MemoryLink>();
  a->mtu_ = b->mtu_ = mtu;
  a->auto_ = b->auto_ = autoPump;
  a->peer_ = b;
  b->peer_ = a;
  return {a, b};
}

Error MemoryLink::WritePacket(std::span<const uint8_t> packet) {
  if (packet.size() > mtu_) return Error::New("packet larger than the link's MTU");
  auto peer = peer_.lock();
  if (!peer) return Error::New("link closed");
  peer->Enqueue(peer->Copy(packet));
  return {};
}

// Runs on the receiving end, whose Pump refills spares_; assign then reuses the old buffer's
// capacity.
std::vector<uint8_t> MemoryLink::Copy(std::span<const uint8_t> packet) {
  std::vector<uint8_t> p;
  {
    std::lock_guard l(mu_);
    if (!spares_.empty()) {
      p = std::move(spares_.back());
      spares_.pop_back();
    }
  }
  p.assign(packet.begin(), packet.end());
  return p;
}

void MemoryLink::Enqueue(std::vector<uint8_t> p) {
  {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(p));
  }
  if (auto_) {
    // The writer is this end's peer and points back here, which yields a weak pointer to this end;
    // a posted Pump thus does not keep it alive.
    std::weak_ptr<MemoryLink> self = std::static_pointer_cast<MemoryLink>(peer_.lock()->peer_.lock());
    runtime::asio::post(runtime::GetExecutor(), [self] {
      if (auto s = self.lock()) s->Pump();
    });
  }
}

void MemoryLink::SetReceiver(Receiver r) {
  std::lock_guard l(mu_);
  receiver_ = std::move(r);
}

size_t MemoryLink::Queued() {
  std::lock_guard l(mu_);
  return queue_.size();
}

size_t MemoryLink::Pump() {
  size_t n = 0;
  for (;;) {
    std::vector<uint8_t> p;
    Receiver r;
    {
      std::lock_guard l(mu_);
      if (queue_.empty()) return n;
      p = std::move(queue_.front());
      queue_.pop_front();
      r = receiver_;
    }
    // Called unlocked, so the receiver may write or replace itself. With no receiver the packet is
    // dropped but still counted.
    if (r) r(p);
    ++n;
    std::lock_guard l(mu_);
    if (spares_.size() < kSpares) spares_.push_back(std::move(p));
  }
}

Error FaultLink::WritePacket(std::span<const uint8_t> packet) {
  std::vector<std::vector<uint8_t>> now;
  {
    std::lock_guard l(mu_);
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < o_.loss) {
      ++dropped_;
      return {};
    }
    int copies = u(rng_) < o_.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      auto due = clock::Mono() + o_.delay;
      // With a 10 ms delay, a reordered packet is due after 21 ms, so ordinary ones written within
      // the next 11 ms overtake it.
      if (u(rng_) < o_.reorder) due += std::chrono::milliseconds(1) + o_.delay;  // behind what follows
      // Sent at once only when nothing is held, so it cannot pass packets already waiting.
      if (o_.delay.count() == 0 && due <= clock::Mono() && held_.empty()) {
        now.emplace_back(packet.begin(), packet.end());
        continue;
      }
      // Kept in order of time due (ties in the order written), so that Flush only takes
      // from the front: a sort there on every packet cost O(n log n) per packet with a
      // window's worth of packets held.
      auto at = std::upper_bound(held_.begin(), held_.end(), due,
                                 [](clock::MonoTime d, const Held& h) { return d < h.due; });
      held_.insert(at, Held{due, std::vector<uint8_t>(packet.begin(), packet.end())});
    }
  }
  for (auto& p : now) (void)inner_->WritePacket(p);
  Flush();
  return {};
}

size_t FaultLink::Flush() {
  std::vector<std::vector<uint8_t>> out;
  size_t left = 0;
  {
    std::lock_guard l(mu_);
    auto now = clock::Mono();
    while (!held_.empty() && held_.front().due <= now) {
      out.push_back(std::move(held_.front().packet));
      held_.pop_front();
    }
    left = held_.size();
  }
  for (auto& p : out) (void)inner_->WritePacket(p);
  return left;
}

}  // namespace core::netstack
