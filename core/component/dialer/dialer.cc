/*
 * Turns a network name and a "host:port" text into a connected socket, and opens unconnected UDP
 * sockets with the same kind of settings. A dial folds its options into one record, resolves the
 * host, checks the port, then picks a strategy: addresses one after another, all at once, or one
 * attempt per address family. The strategies end in dialContext, which prepares and connects a
 * single address. Racing attempts share a Race, which closes connections that come too late to be
 * used. An interface or mark the options leave unset falls back to the process-wide atomics during
 * the dial.
 */
#include "core/component/dialer/dialer.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "core/common/atomic/atomic.h"
#include "core/common/runtime/channel.h"
#include "core/component/dialer/internal.h"
#include "core/component/keepalive/keepalive.h"
#include "core/log/log.h"

namespace core::dialer {
namespace asio = boost::asio;

const Error ErrNoIPAddress = Error::New("no ip address");
const Error ErrInvalidNetworkStack = Error::New("invalided network stack");
std::atomic<uint64_t> raceDeliveries{0};

namespace {

// Process-wide settings.
// Process-wide settings read on every dial and replaced rarely.
atomic::TypedValue<std::shared_ptr<const std::string>> gDefaultInterface{std::make_shared<const std::string>()};
atomic::TypedValue<InterfaceFinderPtr> gInterfaceFinder;
std::atomic<int32_t> gRoutingMark{0};
std::atomic<bool> gTcpConcurrent{false};
std::once_flag gMarkWarnOnce;

// Starts from a default record and runs the options in list order, so the last one to set a field
// wins. Empty functions are skipped, since calling one would throw.
option ApplyOptions(const std::vector<Option>& options) {
  option opt;
  for (const Option& o : options) {
    if (o) o(opt);
  }
  return opt;
}

// The outcome of one racing attempt.
struct dialResult {  // NOLINT: the system's name
  netip::Addr ip;
  network::ConnPtr conn;
  Error err;
  bool isPrimary = false;
};

// Results of the attempts of one race. Once the race has returned, an attempt
// that completes closes its connection instead of delivering it.
class Race {
 public:
  explicit Race(size_t attempts) : ch_(attempts) {}
  // The flag check and the send share one lock with Finish. A result is therefore either in the
  // channel before the drain starts, or sees finished_ and closes its own connection; without the
  // lock a connection could slip in after the drain and stay open.
  void Deliver(dialResult r) {
    std::unique_lock<std::mutex> g(mu_);
    if (finished_) {
      g.unlock();
      if (r.conn) (void)r.conn->Close();
      return;
    }
    ch_.TrySend(std::move(r));  // never full: one slot per attempt
    raceDeliveries.fetch_add(1, std::memory_order_release);
  }
  // Marks the race over and closes every connection delivered but not taken.
  void Finish() {
    {
      std::lock_guard<std::mutex> g(mu_);
      finished_ = true;
    }
    // Needs no lock: once finished_ is set, Deliver sends nothing more. A winner already received
    // is out of the channel and stays open.
    while (auto r = ch_.TryReceive()) {
      if (r->conn) (void)r->conn->Close();
    }
  }
  runtime::Channel<dialResult>& Results() { return ch_; }

 private:
  std::mutex mu_;
  bool finished_ = false;
  runtime::Channel<dialResult> ch_;
};

using FamilyDial = awaitable<Result<network::ConnPtr>> (*)(Context, std::string, AddrList, uint16_t, option);

void SplitFamilies(const AddrList& ips, AddrList& v4, AddrList& v6) {
  for (const netip::Addr& ip : ips) {
    if (ip.Is4() || ip.Is4In6()) {
      v4.push_back(ip);
    } else {
      v6.push_back(ip);
    }
  }
}

}  // namespace

void printMarkWarn() {
  std::call_once(gMarkWarnOnce, [] { log::Warnln("Routing mark on socket is not supported on current platform"); });
}

Option WithInterface(std::string name) {
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithFallbackBind(bool fallback) {
  return [fallback](option& o) { o.fallbackBind = fallback; };
}
Option WithAddrReuse(bool reuse) {
  return [reuse](option& o) { o.addrReuse = reuse; };
}
Option WithRoutingMark(int mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithOnlySingleStack(bool isIPv4) {
  return [isIPv4](option& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](option& o) { o.prefer = 6; };
}
Option WithTFO(bool tfo) {
  return [tfo](option& o) { o.tfo = tfo; };
}
Option WithMPTCP(bool mpTcp) {
  return [mpTcp](option& o) { o.mpTcp = mpTcp; };
}
Option WithResolver(ResolverPtr resolver) {
  return [resolver = std::move(resolver)](option& o) { o.resolver = resolver; };
}
Option WithNetDialer(NetDialerPtr netDialer) {
  return [netDialer = std::move(netDialer)](option& o) { o.netDialer = netDialer; };
}
Option WithOption(option opt) {
  // Wipes what earlier options in the list set; later ones still apply on top.
  return [opt = std::move(opt)](option& o) { o = opt; };
}
Option WithOptions(std::vector<Option> options) {
  return [options = std::move(options)](option& o) {
    for (const Option& f : options) {
      if (f) f(o);
    }
  };
}

void SetDefaultInterface(std::string name) {
  gDefaultInterface.Store(std::make_shared<const std::string>(std::move(name)));
}
std::string GetDefaultInterface() { return *gDefaultInterface.Load(); }
void SetDefaultInterfaceFinder(InterfaceFinderPtr finder) { gInterfaceFinder.Store(std::move(finder)); }
InterfaceFinderPtr GetDefaultInterfaceFinder() { return gInterfaceFinder.Load(); }
bool CompareAndSwapDefaultInterfaceFinder(const InterfaceFinderPtr& expected, InterfaceFinderPtr finder) {
  return gInterfaceFinder.CompareAndSwap(expected, std::move(finder));
}
void SetDefaultRoutingMark(int32_t mark) { gRoutingMark.store(mark); }
int32_t GetDefaultRoutingMark() { return gRoutingMark.load(); }
void SetTcpConcurrent(bool concurrent) { gTcpConcurrent.store(concurrent); }
bool GetTcpConcurrent() { return gTcpConcurrent.load(); }

// Order of choice: the call's own name, the process-wide default, then the finder's answer for
// this destination. With WithInterface("eth0") and a default of "eth1" the result is "eth0" and
// the finder is not asked. An empty result means no binding.
std::string outgoingInterface(const option& opt, const netip::Addr& destination) {
  if (!opt.interfaceName.empty()) return opt.interfaceName;
  const std::shared_ptr<const std::string> name = gDefaultInterface.Load();
  if (!name->empty()) return *name;
  if (const InterfaceFinderPtr finder = gInterfaceFinder.Load()) return finder->FindInterfaceName(destination);
  return std::string();
}

// Connects to one address by building up a private sysnet::Dialer. The net dialer's settings must
// be copied in first, because that assignment replaces the whole record; the later steps then
// change the copy and leave the shared settings alone.
awaitable<Result<network::ConnPtr>> dialContext(Context ctx, std::string network, netip::Addr ip, uint16_t port,
                                                option opt) {
  auto [ip4p, port4p] = GetResolverFront()->LookupIP4P(ip, port);
  const netip::AddrPort target(ip4p, port4p);
  sysnet::Dialer d;
  if (opt.netDialer) {
    auto* sys = dynamic_cast<SystemNetDialer*>(opt.netDialer.get());
    // Any other net dialer takes over the connect completely: the keep-alive, interface, mark,
    // MPTCP and TFO steps below are skipped.
    if (sys == nullptr) co_return co_await opt.netDialer->DialContext(ctx, network, sysnet::AddressText(target));
    d = sys->Settings;
  }
  keepalive::SetNetDialer(d);
  d.MultipathTCP = opt.mpTcp;
  std::string iface = outgoingInterface(opt, ip4p);
  if (!iface.empty()) {
    Error err = opt.fallbackBind ? fallbackBindIfaceToDialer(iface, d, network, ip4p)
                                 : bindIfaceToDialer(iface, d, network, ip4p);
    if (err) co_return err;
  }
  // Zero means unset, so a call cannot switch off a non-zero default mark.
  int32_t mark = opt.routingMark != 0 ? opt.routingMark : GetDefaultRoutingMark();
  if (mark != 0) bindMarkToDialer(mark, d, network, ip4p);
  if (opt.tfo && TfoAvailable()) co_return dialTFO(ctx, network, sysnet::AddressText(target), d);
  // The socket layer takes the address as it is: no text made only to be parsed back.
  co_return co_await d.DialAddrPort(ctx, network, target);
}

// Applies no mark: the parameters are ignored, the warning is the only effect, and the dial goes
// on unmarked.
void bindMarkToDialer(int32_t mark, sysnet::Dialer& d, const std::string& network, const netip::Addr& destination) {
  (void)mark;
  (void)d;
  (void)network;
  (void)destination;
  printMarkWarn();
}

// Starts the next address only after the previous one failed. The first success drops the errors
// so far; if none connects, the joined errors keep the list order.
awaitable<Result<network::ConnPtr>> serialDialContext(Context ctx, std::string network, AddrList ips, uint16_t port,
                                                      option opt) {
  if (ips.empty()) co_return ErrNoIPAddress;
  std::vector<Error> errs;
  for (const netip::Addr& ip : ips) {
    auto r = co_await dialContext(ctx, network, ip, port, opt);
    if (r) co_return r;
    errs.push_back(r.error());
  }
  co_return Join(std::move(errs));
}

// Starts one attempt per address at once and returns the first connection delivered. Errors are
// gathered in order of completion, not list order, and reported only when no attempt connects.
awaitable<Result<network::ConnPtr>> parallelDialContext(Context ctx, std::string network, AddrList ips, uint16_t port,
                                                        option opt) {
  if (ips.empty()) co_return ErrNoIPAddress;
  if (ips.size() == 1) co_return co_await dialContext(std::move(ctx), std::move(network), ips[0], port, std::move(opt));
  auto race = std::make_shared<Race>(ips.size());
  auto ex = co_await asio::this_coro::executor;
  for (const netip::Addr& ip : ips) {
    // The task holds copies of the inputs and a share of the race, because it can outlive this
    // coroutine once another address has won.
    runtime::Spawn(ex, [race, ctx, network, ip, port, opt]() -> awaitable<void> {
      auto r = co_await dialContext(ctx, network, ip, port, opt);
      race->Deliver(dialResult{ip, r ? *r : nullptr, r ? Error() : r.error(), false});
    });
  }
  std::vector<Error> errs;
  for (size_t i = 0; i < ips.size(); i++) {
    auto r = co_await race->Results().Receive();
    if (!r) break;
    if (r->conn) {
      race->Finish();
      co_return r->conn;
    }
    errs.push_back(r->err);
  }
  race->Finish();
  co_return Join(std::move(errs));
}

// Starts both families at the same time; preference decides only whose connection may be used at
// once. A connection of the other family is held until the next head-start tick. With IPv6
// preferred and ticks of 300 ms, IPv4 connecting at 40 ms is held: if IPv6 connects at 200 ms it
// wins and IPv4 is closed, but with no IPv6 by 300 ms IPv4 is returned. IPv4 connecting at 350 ms
// is held until 600 ms.
awaitable<Result<network::ConnPtr>> dualStackDialContext(Context ctx, FamilyDial dialFn, std::string network,
                                                         AddrList ips, uint16_t port, option opt) {
  if (ips.empty()) co_return ErrNoIPAddress;
  // Addresses of one family (an IP literal, most often) go on as they are, uncopied.
  const bool first4 = ips.front().Is4() || ips.front().Is4In6();
  if (std::all_of(ips.begin(), ips.end(), [&](const netip::Addr& ip) { return (ip.Is4() || ip.Is4In6()) == first4; })) {
    co_return co_await dialFn(std::move(ctx), std::move(network), std::move(ips), port, std::move(opt));
  }
  AddrList v4, v6;
  SplitFamilies(ips, v4, v6);
  if (v4.empty()) co_return co_await dialFn(std::move(ctx), std::move(network), std::move(v6), port, std::move(opt));
  if (v6.empty()) co_return co_await dialFn(std::move(ctx), std::move(network), std::move(v4), port, std::move(opt));

  auto race = std::make_shared<Race>(2);
  auto ex = co_await asio::this_coro::executor;
  const clock::MonoTime start = clock::Mono();
  auto attempt = [&](AddrList list, bool primary) {
    runtime::Spawn(ex, [race, dialFn, ctx, network, list = std::move(list), port, opt,
                        primary]() -> awaitable<void> {
      auto r = co_await dialFn(ctx, network, list, port, opt);
      race->Deliver(dialResult{list.front(), r ? *r : nullptr, r ? Error() : r.error(), primary});
    });
  };
  // Without a preference both families are primary, so the first connection wins. Preferring 4 or
  // 6 leaves only that family primary.
  attempt(std::move(v4), opt.prefer != 6);
  attempt(std::move(v6), opt.prefer != 4);

  std::vector<Error> errs;
  network::ConnPtr held;
  int done = 0;
  int64_t tick = 1;
  for (;;) {
    // Deadlines count from the start of the race, so an early result does not push the next tick
    // back. The context comes from Background, not ctx: cancelling ctx ends the wait only through
    // the attempts, which carry it.
    auto [tickCtx, stopTick] = WithDeadline(Background(), start + tick * kDualStackHeadStart);
    auto r = co_await race->Results().Receive(tickCtx);
    stopTick();
    if (!r) {  // the tick
      tick++;
      if (held) break;
      continue;
    }
    done++;
    if (r->err) {
      Error e = Errorf("connect failed: %w", r->err);
      // The preferred family's error is listed first, whichever failed first. With no preference
      // both are primary, and the later failure comes first.
      if (r->isPrimary) {
        errs.insert(errs.begin(), e);
      } else {
        errs.push_back(e);
      }
    } else if (r->isPrimary) {
      // The held connection was taken from the channel earlier, so Finish does not reach it and it
      // needs its own close.
      race->Finish();
      if (held) (void)held->Close();
      co_return r->conn;
    } else {
      held = r->conn;
    }
    if (done == 2) break;
  }
  race->Finish();
  if (held) co_return held;
  co_return Join(std::move(errs));
}

// The network name chooses the lookup: "tcp4" and "udp4" ask for IPv4, "tcp6" and "udp6" for IPv6,
// other names use the general one. The port stays text; ParsePort checks it later.
awaitable<Result<ParsedAddr>> parseAddr(Context ctx, std::string network, std::string address, ResolverPtr r) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return hp.error();
  auto front = GetResolverFront();
  if (!r) r = front->ProxyServerHostResolver();
  // Starts as a value, not as an error: a Result made from a nil Error builds
  // an error of its own, which every dial would pay for.
  Result<AddrList> ips = AddrList{};
  if (network == "tcp4" || network == "udp4") {
    ips = co_await front->LookupIPv4WithResolver(ctx, hp->host, r);
  } else if (network == "tcp6" || network == "udp6") {
    ips = co_await front->LookupIPv6WithResolver(ctx, hp->host, r);
  } else {
    ips = co_await front->LookupIPWithResolver(ctx, hp->host, r);
  }
  if (!ips) co_return Errorf("dns resolve failed: %w", ips.error());
  ParsedAddr out;
  out.ips = std::move(*ips);
  for (netip::Addr& ip : out.ips) {
    if (ip.Is4In6()) ip = ip.Unmap();
  }
  out.port = hp->port;
  co_return out;
}

namespace {

// Picks the strategy. For plain "tcp" or "udp" without concurrency, the families race and each
// walks its addresses serially; with concurrency and a preference, each family races its own
// addresses; with concurrency alone, all addresses join one race. Single-family names skip the
// race between families.
awaitable<Result<network::ConnPtr>> dialWithOption(Context ctx, std::string network, std::string address, option opt) {
  // Done before the lookup so that the wanted family is the one resolved. With 4, "tcp6" becomes
  // "tcp4"; a name without "tcp" in it becomes udp.
  if (opt.network == 4 || opt.network == 6) {
    network = std::string(network.find("tcp") != std::string::npos ? "tcp" : "udp") + std::to_string(opt.network);
  }
  auto parsed = co_await parseAddr(ctx, network, address, opt.resolver);
  if (!parsed) co_return parsed.error();
  auto port = ParsePort(parsed->port);
  if (!port) co_return port.error();
  bool concurrent = GetTcpConcurrent();
  if (network == "tcp" || network == "udp") {
    if (!concurrent) {
      co_return co_await dualStackDialContext(std::move(ctx), &serialDialContext, std::move(network),
                                              std::move(parsed->ips), *port, std::move(opt));
    }
    if (opt.prefer == 4 || opt.prefer == 6) {
      co_return co_await dualStackDialContext(std::move(ctx), &parallelDialContext, std::move(network),
                                              std::move(parsed->ips), *port, std::move(opt));
    }
    co_return co_await parallelDialContext(std::move(ctx), std::move(network), std::move(parsed->ips), *port,
                                           std::move(opt));
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    // Each branch is the last use of the dial's values: they move on, not copied.
    if (concurrent) {
      co_return co_await parallelDialContext(std::move(ctx), std::move(network), std::move(parsed->ips), *port,
                                             std::move(opt));
    }
    co_return co_await serialDialContext(std::move(ctx), std::move(network), std::move(parsed->ips), *port,
                                         std::move(opt));
  }
  // Reached only after the lookup and the port check, so their errors are reported before a bad
  // network name.
  co_return ErrInvalidNetworkStack;
}

}  // namespace

awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address,
                                                std::vector<Option> options) {
  return dialWithOption(std::move(ctx), std::move(network), std::move(address), ApplyOptions(options));
}

// Accepts decimal digits only, 0 to 65535; leading zeros pass, so "0080" is 80. Testing the limit
// after each digit keeps v at 65535 or less before the next step, so it peaks at 655359 and cannot
// overflow on a long text. "70000" fails on its fifth digit.
Result<uint16_t> ParsePort(const std::string& port) {
  if (port.empty()) return Errorf("invalid port %q", port);
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Errorf("invalid port %q", port);
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return Errorf("invalid port %q", port);
  }
  return static_cast<uint16_t>(v);
}

awaitable<Result<network::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                       netip::AddrPort rAddrPort, std::vector<Option> options) {
  option opt = ApplyOptions(options);
  sysnet::ListenConfig lc;
  if (opt.addrReuse) {
    sysnet::AddControl(lc.Control, [](const std::string&, const std::string&, sockopt::RawConn& c) {
      return sockopt::RawConnReuseaddr(c);
    });
  }
  netip::Addr remote = rAddrPort.GetAddr().Unmap();
  std::string iface = outgoingInterface(opt, remote);
  // Loopback traffic does not leave through an outgoing interface, so the name is dropped even
  // when the caller gave one.
  if (remote.IsValid() && remote.IsLoopback()) iface.clear();
  // Any address and any free port. Filled in before the bind helpers, which take the address and
  // give back the one to listen on.
  if (address.empty()) address = ":0";
  if (!iface.empty()) {
    if (opt.fallbackBind) {
      auto a = fallbackBindIfaceToListenConfig(iface, lc, network, address, rAddrPort);
      if (!a) co_return a.error();
      address = *a;
    } else {
      auto a = bindIfaceToListenConfig(iface, lc, network, address, rAddrPort);
      if (!a) co_return a.error();
      address = *a;
    }
  }
  int32_t mark = opt.routingMark != 0 ? opt.routingMark : GetDefaultRoutingMark();
  if (mark != 0) printMarkWarn();
  co_return lc.ListenPacket(ctx, network, address);
}

awaitable<Result<network::ConnPtr>> Dialer::DialContext(Context ctx, std::string network, std::string address) {
  return dialWithOption(std::move(ctx), std::move(network), std::move(address), Opt);
}

// Passes the stored record as a single option. The namespace qualifier is needed because this
// member hides the free function of the same name.
awaitable<Result<network::PacketConnPtr>> Dialer::ListenPacket(Context ctx, std::string network, std::string address,
                                                               netip::AddrPort rAddrPort) {
  return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort, {WithOption(Opt)});
}

Dialer NewDialer(std::vector<Option> options) {
  Dialer d;
  d.Opt = ApplyOptions(options);
  return d;
}

// Chooses the interface when the hook is made, so a later change of the default does not alter it.
// A failed binding cannot be reported from here; the hook keeps the error and returns it whenever
// it runs.
sysnet::ControlFunc ICMPControl(netip::Addr destination) {
  std::string iface = GetDefaultInterface();
  if (iface.empty()) {
    if (auto finder = GetDefaultInterfaceFinder()) iface = finder->FindInterfaceName(destination);
  }
  sysnet::Dialer d;
  Error bindErr;
  if (!iface.empty()) bindErr = bindIfaceToDialer(iface, d, "ip", destination);
  if (GetDefaultRoutingMark() != 0) printMarkWarn();
  return [bindErr, control = d.Control](const std::string& network, const std::string& address,
                                        sockopt::RawConn& c) -> Error {
    if (bindErr) return bindErr;
    if (control) return control(network, address, c);
    return Error();
  };
}

}  // namespace core::dialer
