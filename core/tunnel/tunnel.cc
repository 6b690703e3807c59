#include "core/tunnel/tunnel.h"

#include <boost/asio/this_coro.hpp>

#include <cctype>

#include "core/common/net/relay.h"
#include "core/common/runtime/runtime.h"
#include "core/component/loopback/loopback.h"
#include "core/component/resolver/resolver.h"
#include "core/component/wildcard/fold.h"
#include "core/context/conn.h"
#include "core/log/log.h"
#include "core/rules/walk/walk.h"
#include "core/tunnel/statistic/tracker.h"

namespace core::tunnel {

struct Tunnel::CompiledRules {
  rules::walk::Walk main;
  std::map<std::string, rules::walk::Walk, std::less<>> subs;
};
namespace {

using constant::Metadata;
using constant::MetadataPtr;
using constant::ProxyPtr;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Whether p, or a member it leads to through Unwrap (without touching), is of kind t.
bool LeadsTo(ProxyPtr p, constant::AdapterType t, const Metadata& m) {
  for (int depth = 0; p && depth < 64; ++depth) {
    if (p->Type() == t) return true;
    p = p->Unwrap(m, false);
  }
  return false;
}

ProxyPtr Lookup(const std::shared_ptr<const ProxyMap>& table, const std::string& name) {
  auto it = table->find(name);
  return it == table->end() ? nullptr : it->second;
}

// The client's first bytes are looked for by one task while the road matches
// and dials; `done` is set when that look has ended (at once when no look was
// needed), and the road waits for it before it hands the bytes on or relays.
struct PeekState {
  runtime::Event done;
};

awaitable<void> PeekFirst(std::shared_ptr<net::BufferedConn> conn, std::shared_ptr<PeekState> peek) {
  conn->SetReadDeadline(clock::Now() + PeekTimeout);
  (void)co_await conn->Peek(1);
  conn->SetReadDeadline(network::kNoDeadline);
  peek->done.Set();
}

// Host names compare without regard to case (the rules hold theirs in lower
// case): the connection's name is folded once, where it is set, not per rule.
void FoldHost(std::string& host) {
  for (char c : host) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) {
      host = wildcard::ToLower(host);
      return;
    }
  }
}

struct RLockGuard {
  runtime::RWMutex* mu;
  ~RLockGuard() { mu->RUnlock(); }
};

}  // namespace

bool ShouldStopRetry(const Error& err) {
  return Is(err, resolver::ErrIPNotFound) || Is(err, resolver::ErrIPVersion) || Is(err, resolver::ErrIPv6Disabled) || Is(err, loopback::ErrReject);
}

Tunnel::Tunnel()
    : proxies_(std::make_shared<const ProxyMap>()),
      providers_(std::make_shared<const ProviderMap>()),
      rules_(std::make_shared<const RuleList>()),
      subRules_(std::make_shared<const SubRuleMap>()),
      walks_(std::make_shared<const CompiledRules>()),
      ruleProviders_(std::make_shared<const RuleProviderMap>()),
      manager_(&statistic::GlobalManager()) {}

const TunnelPtr& Default() {
  static const TunnelPtr t = std::make_shared<Tunnel>();
  return t;
}

ProxyMap Tunnel::AllProxies() const {
  ProxyMap out = *proxies_.Load();
  for (const auto& [name, pd] : *providers_.Load()) {
    (void)name;
    for (const auto& p : pd->Proxies()) out[p->Name()] = p;
  }
  return out;
}

awaitable<void> Tunnel::UpdateRules(RuleList rules, SubRuleMap subRules, RuleProviderMap ruleProviders) {
  co_await configMu_.Lock();
  auto walks = std::make_shared<CompiledRules>();
  walks->main = rules::walk::Walk(rules);
  for (const auto& [name, list] : subRules) walks->subs.emplace(name, rules::walk::Walk(list));
  rules_.Store(std::make_shared<const RuleList>(std::move(rules)));
  subRules_.Store(std::make_shared<const SubRuleMap>(std::move(subRules)));
  walks_.Store(std::move(walks));
  ruleProviders_.Store(std::make_shared<const RuleProviderMap>(std::move(ruleProviders)));
  configMu_.Unlock();
}

awaitable<void> Tunnel::UpdateProxies(ProxyMap proxies, ProviderMap providers) {
  co_await configMu_.Lock();
  proxies_.Store(std::make_shared<const ProxyMap>(std::move(proxies)));
  providers_.Store(std::make_shared<const ProviderMap>(std::move(providers)));
  configMu_.Unlock();
}

awaitable<void> Tunnel::UpdateSniffer(SniffDispatcherPtr dispatcher) {
  co_await configMu_.Lock();
  sniffing_.store(dispatcher && dispatcher->Enable());
  sniffer_.Store(std::move(dispatcher));
  configMu_.Unlock();
}

awaitable<void> Tunnel::SetSniffing(bool on) {
  co_await configMu_.Lock();
  // Checked under the lock, so a dispatcher installed meanwhile decides.
  SniffDispatcherPtr d = sniffer_.Load();
  if (d && d->Enable()) sniffing_.store(on);
  configMu_.Unlock();
}

bool Tunnel::IsHandle(constant::Type inboundType) const {
  int32_t s = status_.load();
  return s == Running.Value() || (s == Inner.Value() && inboundType == constant::INNER);
}

void Tunnel::FixMetadata(Metadata& metadata) {
  if (metadata.DstIP.Is4In6()) metadata.DstIP = metadata.DstIP.Unmap();
  if (!metadata.Host.empty()) {
    auto ip = netip::ParseAddr(metadata.Host);
    if (ip) {
      metadata.DstIP = ip->Unmap();
      metadata.Host.clear();
      return;
    }
    FoldHost(metadata.Host);
  }
}

Error Tunnel::PreHandleMetadata(Metadata& metadata) {
  ResolverFrontPtr front = GetResolverFront();
  if (!front) return Error();
  bool needLookupIP = front->MappingEnabled() && metadata.Host.empty() && metadata.DstIP.IsValid();
  if (needLookupIP) {
    std::optional<std::string> host = front->FindHostByIP(metadata.DstIP);
    if (host) {
      metadata.Host = *host;
      metadata.DNSMode = constant::DNSMapping;
      if (front->IsFakeIP(metadata.DstIP)) {
        metadata.DstIP = netip::Addr();
        metadata.DNSMode = constant::DNSFakeIP;
      } else if (auto hv = front->LookupHosts(metadata.Host)) {
        if (hv->IsDomain) {
          metadata.Host = hv->Domain;
        } else if (!hv->IPs.empty()) {
          metadata.DstIP = *hv->RandIP();
        }
      }
    } else if (front->IsFakeIP(metadata.DstIP)) {
      return Errorf("fake DNS record %s missing", metadata.DstIP.String());
    }
  } else if (!metadata.Host.empty()) {
    if (auto hv = front->LookupHosts(metadata.Host); hv && hv->IsDomain) metadata.Host = hv->Domain;
  }
  // A recorded or aliased name is the rules' name as well.
  FoldHost(metadata.Host);
  return Error();
}

awaitable<Choice> Tunnel::ResolveMetadata(MetadataPtr metadata) {
  auto proxies = proxies_.Load();
  if (!metadata->SpecialProxy.empty()) {
    ProxyPtr p = Lookup(proxies, metadata->SpecialProxy);
    if (!p) co_return Choice{nullptr, nullptr, Errorf("proxy %s not found", metadata->SpecialProxy)};
    co_return Choice{p, nullptr, Error()};
  }

  // What the helper's callbacks share for this one match. The helper lives
  // no longer than this call (the match is awaited here, and rules only borrow
  // it), so each callback holds just a pointer to this frame's record, which
  // std::function keeps in place: no allocation per callback.
  struct MatchState {
    MetadataPtr metadata;
    ResolverFrontPtr front;
    std::shared_ptr<const ProxyMap> proxies;
    bool resolved = false;
    bool processPending = false;
  };
  MatchState state{metadata, GetResolverFront(), proxies};
  state.processPending = metadata->Type != constant::INNER;
  if (state.front && !metadata->Host.empty()) {
    if (auto hv = state.front->LookupHosts(metadata->Host); hv && !hv->IsDomain && !hv->IPs.empty()) {
      metadata->DstIP = *hv->RandIP();
      state.resolved = true;
    }
  }

  MatchState* st = &state;
  constant::RuleMatchHelper helper;
  helper.ResolveIP = [st]() -> awaitable<void> {
    const MetadataPtr& metadata = st->metadata;
    if (st->resolved || metadata->Host.empty() || metadata->DstIP.IsValid()) co_return;
    st->resolved = true;
    if (!st->front) {
      log::Debugln("[DNS] resolve %s error: %s", metadata->Host, resolver::ErrIPNotFound);
      co_return;
    }
    auto [ctx, cancel] = WithTimeout(Background(), DNSTimeout);
    Result<netip::Addr> ip = co_await st->front->ResolveIP(ctx, metadata->Host);
    cancel();
    if (!ip) {
      log::Debugln("[DNS] resolve %s error: %s", metadata->Host, ip.error());
    } else {
      log::Debugln("[DNS] %s --> %s", metadata->Host, ip->String());
      metadata->DstIP = *ip;
    }
  };
  helper.FindProcess = [st]() -> awaitable<void> {
    if (!st->processPending) co_return;
    st->processPending = false;
    const MetadataPtr& metadata = st->metadata;
    ProcessFinderPtr finder = GetProcessFinder();
    Result<ProcessInfo> info = ErrNoProcessFinder;
    if (finder) {
      info = co_await finder->FindProcessNameTo(std::string(metadata->NetWork.String()), metadata->SrcIP,
                                                metadata->SrcPort, netip::AddrPort(metadata->InIP, metadata->InPort));
    }
    if (!info) {
      log::Debugln("[Process] find process error for %s: %v", metadata->String(), info.error());
      co_return;
    }
    metadata->ProcessPath = info->Path;
    auto slash = info->Path.find_last_of("/\\");
    metadata->Process = slash == std::string::npos ? info->Path : info->Path.substr(slash + 1);
    metadata->Uid = info->Uid;
    if (Result<std::string> pkg = finder->FindPackageName(*metadata)) metadata->Process = *pkg;
  };
  helper.CheckPassRule = [st](const std::string& name) {
    ProxyPtr p = Lookup(st->proxies, name);
    return p && LeadsTo(p, constant::PassRule, *st->metadata);
  };

  int32_t fpm = findProcessMode_.load();
  if (fpm == FindProcessAlways) {
    co_await helper.FindProcess();
    helper.FindProcess = nullptr;
  } else if (fpm == FindProcessOff) {
    helper.FindProcess = nullptr;
  }

  int32_t mode = mode_.load();
  if (mode == Global.Value()) co_return Choice{Lookup(proxies, "GLOBAL"), nullptr, Error()};
  if (mode == Direct.Value()) co_return Choice{Lookup(proxies, "DIRECT"), nullptr, Error()};
  co_return co_await Match(metadata, std::move(helper));
}

awaitable<Choice> Tunnel::Match(MetadataPtr metadata, constant::RuleMatchHelper helper) {
  co_await configMu_.RLock();
  RLockGuard unlock{&configMu_};
  auto proxies = proxies_.Load();
  std::shared_ptr<const CompiledRules> walks = walks_.Load();
  const rules::walk::Walk* walk = &walks->main;
  if (!metadata->SpecialRules.empty()) {
    if (auto it = walks->subs.find(metadata->SpecialRules); it != walks->subs.end()) {
      log::Debugln("[Rule] use %s rules", metadata->SpecialRules);
      walk = &it->second;
    } else {
      log::Debugln("[Rule] use default rules");
    }
  } else {
    log::Debugln("[Rule] use default rules");
  }
  // The first rule that matches, in list order; a match that is skipped goes on
  // with the rule after it.
  for (size_t from = 0;;) {
    rules::walk::Walk::Step step = co_await walk->Next(from, metadata, helper);
    if (step.index == rules::walk::Walk::npos) break;
    from = step.index + 1;
    const constant::RulePtr& rule = step.rule;
    const constant::RuleMatch& m = step.match;
    ProxyPtr p = Lookup(proxies, m.adapter);
    if (!p) continue;
    if (LeadsTo(p, constant::Pass, *metadata)) {
      log::Debugln("%s match Pass rule", p->Name());
      continue;
    }
    if (metadata->NetWork == constant::UDP && !p->SupportUDP()) {
      log::Debugln("%s UDP is not supported", p->Name());
      continue;
    }
    co_return Choice{p, rule, Error()};
  }
  co_return Choice{Lookup(proxies, "DIRECT"), nullptr, Error()};
}

void Tunnel::LogMetadata(const Metadata& m, const constant::RulePtr& rule, const constant::Connection& remote) const {
  // The line's texts are built only when someone will see it.
  if (!log::Enabled(log::LogLevel::Info)) return;
  std::string net = Upper(m.NetWork.String());
  std::string src = m.SourceDetail();
  std::string dst = m.RemoteAddress();
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[%s] %s --> %s using %s", net, src, dst, remote.Chains().String());
  } else if (rule) {
    std::string what = rule->Payload().empty()
                           ? std::string(rule->RuleType().String())
                           : Sprintf("%s(%s)", std::string(rule->RuleType().String()), rule->Payload());
    log::Infoln("[%s] %s --> %s match %s using %s", net, src, dst, what, remote.Chains().String());
  } else if (mode_.load() == Global.Value()) {
    log::Infoln("[%s] %s --> %s using GLOBAL", net, src, dst);
  } else if (mode_.load() == Direct.Value()) {
    log::Infoln("[%s] %s --> %s using DIRECT", net, src, dst);
  } else {
    log::Infoln("[%s] %s --> %s doesn't match any rule using %s", net, src, dst, remote.Chains().String());
  }
}

void Tunnel::LogMetadataErr(const Metadata& m, const constant::RulePtr& rule, const ProxyPtr& proxy,
                            const Error& err) {
  LogMetadataErr(m, rule, proxy ? proxy->Name() : std::string(), err);
}

void Tunnel::LogMetadataErr(const Metadata& m, const constant::RulePtr& rule, const std::string& name,
                            const Error& err) {
  std::string net = Upper(m.NetWork.String());
  if (rule) {
    log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", net, name, std::string(rule->RuleType().String()),
                rule->Payload(), m.SourceDetail(), m.RemoteAddress(), err);
  } else {
    log::Warnln("[%s] dial %s %s --> %s error: %s", net, name, m.SourceDetail(), m.RemoteAddress(), err);
  }
}

awaitable<void> Tunnel::HandleTCPConn(network::ConnPtr conn, MetadataPtr metadata) {
  // The connection's task may be the only owner of the tunnel's caller: it
  // keeps the tunnel (when shared) until it ends.
  return handleTCPConn(context::NewConnContext(std::move(conn), std::move(metadata)), weak_from_this().lock());
}

// What a dialled connection keeps while it relays. Leaving, it ends the dial's
// context (if still running) and then closes the inbound, on every path.
struct Tunnel::TCPSession {
  struct CloseInbound {
    std::shared_ptr<net::BufferedConn> c;
    ~CloseInbound() {
      if (c) c->Close();
    }
  } closeInbound;
  std::shared_ptr<PeekState> peek;
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() {
      if (f) f();
    }
  } cancelOnExit;
  std::shared_ptr<statistic::tcpTracker> tracker;
};

// The relay is the long wait of a connection: it keeps only the session, and
// the larger frame of the steps up to the dial is gone by then.
awaitable<void> Tunnel::handleTCPConn(constant::ConnContextPtr connCtx, std::shared_ptr<Tunnel> keep) {
  (void)keep;
  std::unique_ptr<TCPSession> s = co_await dialTCPConn(std::move(connCtx));
  if (!s) co_return;
  std::shared_ptr<net::BufferedConn> conn = s->closeInbound.c;
  // A look at the first bytes that has ended already (most often: the client spoke
  // while the dial went on) left no deadline behind and no read to cut short.
  if (!s->peek->done.IsSet()) {
    conn->SetReadDeadline(clock::Now());
    co_await s->peek->done.Wait();
    conn->SetReadDeadline(network::kNoDeadline);
  }
  // The first-byte peek and the dial are done: an idle tunnel does not keep
  // their state.
  s->peek.reset();
  co_await net::Relay(conn, s->tracker);
  s->tracker->Close();
}

awaitable<std::unique_ptr<Tunnel::TCPSession>> Tunnel::dialTCPConn(constant::ConnContextPtr connCtx) {
  MetadataPtr metadata = connCtx->Metadata();
  std::shared_ptr<net::BufferedConn> conn = connCtx->Conn();
  if (!IsHandle(metadata->Type)) {
    conn->Close();
    co_return nullptr;
  }
  auto session = std::make_unique<TCPSession>();
  session->closeInbound.c = conn;

  if (!metadata->Valid()) {
    log::Warnln("[Metadata] not valid: %#v", *metadata);
    co_return nullptr;
  }
  FixMetadata(*metadata);
  Error preErr = PreHandleMetadata(*metadata);
  if (preErr) log::Debugln("[Metadata PreHandle] error: %s", preErr);

  conn->ResetPeeked();
  SniffDispatcherPtr dispatcher = sniffer_.Load();
  if (sniffing_.load() && dispatcher && dispatcher->Enable()) {
    SniffResult sniffed = co_await dispatcher->TCPSniff(conn, metadata);
    // A client the dispatcher gave up on is gone: nothing to dial or log.
    if (sniffed.Closed) co_return nullptr;
    // Only a name that replaced the destination (override) stands for a fake
    // address without record; one kept for the rules alone leaves nothing to dial.
    if (sniffed.Replaced && preErr && !metadata->Host.empty()) {
      // Dial the name only.
      preErr = Error();
      if (ResolverFrontPtr front = GetResolverFront(); front && front->IsFakeIP(metadata->DstIP)) {
        metadata->DstIP = netip::Addr();
      }
    }
  }
  if (preErr) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up",
                 metadata->SourceDetail(), metadata->RemoteAddress());
    co_return nullptr;
  }

  auto peek = std::make_shared<PeekState>();
  if (!conn->Peeked() && conn->Buffered() == 0) {
    runtime::Spawn(co_await boost::asio::this_coro::executor, PeekFirst(conn, peek));
  } else {
    peek->done.Set();
  }

  Choice choice = co_await ResolveMetadata(metadata);
  if (choice.err) {
    log::Warnln("[Metadata] parse failed: %s", choice.err);
    co_return nullptr;
  }
  if (!choice.proxy) {
    log::Warnln("[Metadata] parse failed: %s", Errorf("proxy %s not found", "DIRECT"));
    co_return nullptr;
  }

  MetadataPtr dialMetadata = metadata;
  if (!metadata->Host.empty()) {
    ResolverFrontPtr front = GetResolverFront();
    if (front) {
      if (auto hv = front->LookupHosts(metadata->Host); hv && !hv->IsDomain && !hv->IPs.empty()) {
        netip::Addr ip = *hv->RandIP();
        if (!front->IsFakeIP(ip)) {
          metadata->DstIP = ip;
          metadata->DNSMode = constant::DNSHosts;
          if (ip.IsValid()) {
            dialMetadata = metadata->Clone();
            dialMetadata->Host.clear();
          }
        }
      }
    }
  }

  auto [ctx, cancel] = WithTimeout(Background(), TCPDialTimeout);
  // Ended once the dial is done, or by the session on a failed dial (moved there: a
  // copy of the function would be an allocation of its own).
  session->cancelOnExit.f = std::move(cancel);

  // What the attempts share. Retry is awaited here and runs its attempts one
  // after another, so the callbacks hold a pointer to this frame's record,
  // which std::function keeps in place (no allocation per dial).
  struct DialState {
    ProxyPtr proxy;
    MetadataPtr dialMetadata;
    std::shared_ptr<net::BufferedConn> conn;
    std::shared_ptr<PeekState> peek;
    MetadataPtr metadata;
    constant::RulePtr rule;
    int64_t sent = 0;  // the client's first bytes written by the handshake
  };
  DialState dial{choice.proxy, dialMetadata, conn, peek, metadata, choice.rule};
  DialState* d = &dial;
  std::function<awaitable<Result<constant::ConnPtr>>(Context)> attempt =
      [d](Context actx) -> awaitable<Result<constant::ConnPtr>> {
    Result<constant::ConnPtr> dialed = co_await d->proxy->DialContext(actx, d->dialMetadata);
    if (!dialed) co_return dialed.error();
    constant::ConnPtr remote = *dialed;
    if (net::NeedHandshake(remote)) {
      const std::shared_ptr<PeekState>& peek = d->peek;
      const std::shared_ptr<net::BufferedConn>& conn = d->conn;
      co_await peek->done.Wait();
      std::vector<uint8_t> first;
      size_t n = conn->Buffered();
      if (n > 0) {
        Result<std::span<const uint8_t>> held = co_await conn->Peek(n);
        if (held) first.assign(held->begin(), held->end());
      }
      network::IOResult w = co_await remote->Write(first);
      if (w.err) {
        remote->Close();
        for (const auto& name : remote->Chains()) {
          if (name == "REJECT") co_return remote;
        }
        co_return w.err;
      }
      d->sent = static_cast<int64_t>(first.size());
      co_await conn->Discard(first.size());
    }
    co_return remote;
  };
  std::function<void(const Error&)> onError = [d](const Error& err) {
    LogMetadataErr(*d->metadata, d->rule, d->proxy, err);
  };
  Result<constant::ConnPtr> remote = co_await Retry<constant::ConnPtr>(ctx, std::move(attempt), std::move(onError));
  if (!remote) co_return nullptr;

  const constant::RulePtr& rule = dial.rule;
  LogMetadata(*metadata, rule, **remote);
  // Nothing reads the dial's context after the dial (and it would end by its
  // timeout anyway): an idle tunnel does not keep it and its timer.
  CancelFunc endDial = std::move(session->cancelOnExit.f);
  session->cancelOnExit.f = nullptr;
  if (endDial) endDial();
  session->peek = peek;
  session->tracker = statistic::NewTCPTracker(*remote, manager_, metadata, rule, dial.sent, 0, true);
  co_return session;
}

}  // namespace core::tunnel
