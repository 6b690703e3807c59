#include "core/adapter/outbound/dns.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/common/net/deadline/pipe.h"
#include "core/common/runtime/channel.h"
#include "core/common/runtime/runtime.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"

namespace core::outbound {
namespace {

namespace rt = core::runtime;

// One answer waiting to be read, with the address its query was written to.
struct dnsPacket {  // NOLINT: the system's name
  std::vector<uint8_t> data;
  network::AddrPtr addr;
};

// What the flow and its query tasks share: the flow's life and the queue of one answer.
struct dnsFlow {  // NOLINT: the system's name
  dnsFlow() : response(1) { std::tie(ctx, cancel) = WithCancel(Background()); }
  Context ctx;
  CancelFunc cancel;
  rt::Channel<dnsPacket> response;
};

// Answers one query and queues the answer; gives up when the flow closes.
rt::awaitable<void> AnswerQuery(std::shared_ptr<dnsFlow> flow, std::vector<uint8_t> query, network::AddrPtr addr) {
  auto [ctx, cancel] = WithTimeout(flow->ctx, resolver::DNSTimeout);
  Result<std::vector<uint8_t>> answer = co_await resolver::RelayDnsPacket(ctx, std::move(query), kDnsPacketSize);
  cancel();
  // An undecodable query or an answer that cannot be packed is not answered.
  if (!answer || answer->size() > kDnsPacketSize) co_return;
  dnsPacket packet{std::move(*answer), std::move(addr)};
  Context flowCtx = flow->ctx;
  Error sent = co_await flow->response.Send(flowCtx, std::move(packet));
  (void)sent;  // a closed flow drops the answer
}

class dnsPacketConn final : public network::PacketConn {  // NOLINT: the system's name
 public:
  dnsPacketConn() : flow_(std::make_shared<dnsFlow>()) {}
  ~dnsPacketConn() override { flow_->cancel(); }

  awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
    Result<dnsPacket> got = co_await flow_->response.Receive(flow_->ctx);
    network::ReadFromResult out;
    if (!got) {
      out.err = ErrNetClosing;
      co_return out;
    }
    out.n = std::min(p.size(), got->data.size());
    if (out.n > 0) std::memcpy(p.data(), got->data.data(), out.n);
    out.addr = std::move(got->addr);
    co_return out;
  }

  awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override {
    network::IOResult out;
    if (flow_->ctx.IsDone()) {
      out.err = ErrNetClosing;
      co_return out;
    }
    out.n = p.size();
    // Longer queries are dropped: reported written, never answered.
    if (p.size() > kDnsPacketSize) co_return out;
    // The query is copied: the caller may reuse its buffer once this returns.
    rt::Spawn(AnswerQuery(flow_, std::vector<uint8_t>(p.begin(), p.end()), std::move(addr)));
    co_return out;
  }

  Error Close() override {
    flow_->cancel();
    return Error();
  }
  network::AddrPtr LocalAddr() const override {
    static const network::AddrPtr local = netip::NewUDPAddr(netip::Addr::From4({127, 0, 0, 1}), 53);
    return local;
  }
  Error SetDeadline(network::Time) override { return Error(); }
  Error SetReadDeadline(network::Time) override { return Error(); }
  Error SetWriteDeadline(network::Time) override { return Error(); }

 private:
  std::shared_ptr<dnsFlow> flow_;
};

}  // namespace

awaitable<Error> Dns::ResolveUDP(Context, constant::MetadataPtr m) {
  if (!m->DstIP.IsValid()) m->DstIP = netip::Addr::From4({127, 0, 0, 2});
  co_return Error();
}

awaitable<Result<constant::ConnPtr>> Dns::DialContext(Context, constant::MetadataPtr) {
  auto [served, returned] = deadline::Pipe();
  // Served under a context of its own: the dial's may end long before the stream does.
  rt::Spawn(resolver::RelayDnsConn(Background(), served, clock::Duration::zero()));
  co_return NewConn(returned, *this);
}

awaitable<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(Context ctx, constant::MetadataPtr m) {
  constant::Metadata source;
  source.SrcIP = m->SrcIP.Unmap();
  source.SrcPort = m->SrcPort;
  log::Debugln("[DNS] hijack udp:%s from %s", m->RemoteAddress(), source.SourceAddress());
  co_await ResolveUDP(ctx, m);
  co_return newPacketConn(std::make_shared<dnsPacketConn>(), *this, &Dns::ResolveUDP);
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option) {
  BaseOption o;
  o.Name = option.Name;
  o.Type = constant::Dns;
  o.ProviderName = option.Basic.ProviderName;
  o.UDP = true;
  o.TFO = option.Basic.TFO;
  o.MPTCP = option.Basic.MPTCP;
  o.Interface = option.Basic.Interface;
  o.RoutingMark = option.Basic.RoutingMark;
  (void)o.Prefer.UnmarshalText(option.Basic.IPVersion);
  return std::make_shared<Dns>(std::move(o));
}

}  // namespace core::outbound
