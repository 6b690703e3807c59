// Device packets into the system stack. The input is a list of packets, each
// behind a two-byte length. Every packet goes in as the device would give it; a
// TCP one goes in a second time as the kernel listener's answer to the last
// stream the stack rewrote, so both directions of the NAT run. Whatever the
// stack writes back must parse, with valid lengths; echo replies and rewrites
// are also checked on the packet functions directly. Each packet also goes into
// a second stack over an offloading device, behind a virtio-net header.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "core/component/tun/packet.h"
#include "core/component/tun/stack.h"
#include "core/log/log.h"

namespace tun = core::tun;
namespace netip = core::netip;

namespace {

// Gives nothing (the fuzzer hands packets to the stack itself) and checks
// every packet the stack writes back.
class Device final : public tun::Device {
 public:
  explicit Device(bool vnet) : vnet_(vnet) {}
  core::network::awaitable<core::Result<size_t>> Read(std::span<uint8_t>) override {
    co_return core::Error::New("no packets from here");
  }
  core::Error Write(std::span<const uint8_t> p) override {
    if (vnet_) {
      if (p.size() < tun::kVnetHeaderSize) std::abort();  // the header goes with every packet
      p = p.subspan(tun::kVnetHeaderSize);
    }
    auto pk = tun::Parse(p);
    if (!pk || pk->length != p.size()) std::abort();  // the stack writes whole, valid packets
    std::lock_guard l(mu_);
    if (pk->protocol == tun::kProtoTCP && pk->dst.String() == "127.0.0.1") {
      listener = pk->Destination();
      peer = pk->Source();
    }
    return {};
  }
  core::Error Close() override { return {}; }
  std::string Name() const override { return "fuzz"; }
  int Index() const override { return 1; }
  bool VnetHeader() const override { return vnet_; }
  const bool vnet_;
  std::mutex mu_;
  netip::AddrPort listener, peer;
};

class Handler final : public tun::Handler {
 public:
  void NewConnection(core::network::ConnPtr conn, netip::AddrPort, netip::AddrPort) override { conn->Close(); }
  void NewPacket(netip::AddrPort source, netip::AddrPort destination, std::vector<uint8_t> payload,
                 tun::PacketWriterPtr writer) override {
    // Answer as the destination, as a relay would.
    if (source.GetAddr().Is4() == destination.GetAddr().Is4()) (void)writer->WritePacket(payload, destination);
  }
  tun::ICMPAction PrepareICMP(const netip::Addr&, const netip::Addr& destination, tun::ICMPControl&) override {
    return destination.Is4() ? tun::ICMPAction::kLocal : tun::ICMPAction::kDrop;
  }
};

void CheckPacketFunctions(const std::vector<uint8_t>& in) {
  auto p = tun::Parse(in);
  if (!p) return;
  if (p->length > in.size() || p->payloadOffset > p->length || p->l4Offset > p->payloadOffset) std::abort();
  std::vector<uint8_t> copy = in;
  if (p->IsEchoRequest()) {
    if (!tun::MakeEchoReply(copy, *p)) std::abort();
    auto r = tun::Parse(copy);
    if (!r || r->src != p->dst || r->dst != p->src) std::abort();
  }
  copy = in;
  netip::AddrPort a(p->dst, 1), b(p->src, 2);
  if (tun::Rewrite(copy, *p, a, b)) {
    auto r = tun::Parse(copy);
    if (!r || r->protocol != p->protocol || r->length != p->length) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core::log::SetLevel(core::log::LogLevel::Silent);  // each run ends its read loop with an error line
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto device = std::make_shared<Device>(false);
  static auto offloading = std::make_shared<Device>(true);
  auto make = [](std::shared_ptr<Device> d) {
    tun::StackOptions o;
    o.Device = std::move(d);
    o.Handler = std::make_shared<Handler>();
    o.Inet4Address = {*netip::ParsePrefix("127.0.0.1/8")};
    o.Inet6Address = {*netip::ParsePrefix("::1/128")};
    auto s = tun::NewStack("system", o);
    if (!s || (*s)->Start()) std::abort();
    return *s;
  };
  static tun::StackPtr stack = make(device), offloaded = make(offloading);
  int count = 0;
  while (size >= 2 && count++ < 16) {
    size_t n = std::min<size_t>((static_cast<size_t>(data[0]) << 8) | data[1], size - 2);
    std::vector<uint8_t> packet(data + 2, data + 2 + n);
    data += 2 + n;
    size -= 2 + n;
    CheckPacketFunctions(packet);
    std::vector<uint8_t> copy = packet;
    stack->HandlePacket(copy);
    // The same behind a header, its checksum flag taken from the packet's length.
    std::vector<uint8_t> headed(tun::kVnetHeaderSize, 0);
    headed[0] = static_cast<uint8_t>(packet.size() & tun::kVnetNeedsChecksum);
    headed.insert(headed.end(), packet.begin(), packet.end());
    offloaded->HandlePacket(headed);
    // A TCP packet comes back as the kernel listener's answer to the latest stream.
    auto pk = tun::Parse(packet);
    netip::AddrPort listener, peer;
    {
      std::lock_guard l(device->mu_);
      listener = device->listener;
      peer = device->peer;
    }
    if (pk && pk->protocol == tun::kProtoTCP && pk->version == 4 && listener.IsValid() &&
        tun::Rewrite(packet, *pk, listener, peer))
      stack->HandlePacket(packet);
  }
  return 0;
}
