// The listener front shared by the HTTP, SOCKS and mixed inbounds.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <list>
#include <mutex>
#include <unordered_map>

#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/listen_group.h"
#include "core/common/runtime/runtime.h"
#include "core/common/spinmutex/spinmutex.h"
#include "core/component/ca/keypair.h"
#include "core/component/ca/tls_openssl.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/engine/conn.h"
#include "core/listener/reality/reality.h"
#include "core/component/tls/tls.h"
#include "core/listener/http/http.h"
#include "core/ntp/ntp.h"

namespace core::listener::http {


namespace {

// The connections of one front that have not finished their handshake, oldest
// first. Each is closed when its handshake deadline passes; beyond the cap the
// oldest is closed to make room, so a crowd of silent or slow clients can
// neither hold the port's descriptors nor keep a real client out.
struct HandshakeGate {
  std::list<std::weak_ptr<network::Conn>> pending;  // under gateMu
};
struct HandshakeTicket {
  std::shared_ptr<HandshakeGate> gate;
  std::list<std::weak_ptr<network::Conn>>::iterator at;
};
// Every front's pending handshakes, by the accepted connection. One lock for
// all: each connection takes it three times, briefly. Every thread's
// connections meet at it, so what is allocated or freed for it (the list entry,
// the ticket) is made before it is taken and freed after it is released, and a
// connection's chain is walked outside it: it is held for pointers only.
spinmutex::Mutex gateMu;
using TicketMap = std::unordered_map<const network::Object*, HandshakeTicket>;
TicketMap& Tickets() {
  static auto* t = new TicketMap();
  return *t;
}



// Connections of one front still in their handshake, at most: a quarter of the
// descriptor limit (read once, after the core raised it), at least 1024.
size_t MaxPendingHandshakes() {
  static const size_t n = [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return size_t{1024};
    return std::max<size_t>(1024, static_cast<size_t>(rl.rlim_cur / 4));
  }();
  return n;
}

// Arms conn's handshake deadline and counts it against the front's gate.
void EnterHandshake(const std::shared_ptr<HandshakeGate>& gate, const network::ConnPtr& conn) {
  (void)conn->SetReadDeadline(clock::Now() + HandshakeTimeout());
  // The entry moves into the gate's list (its iterator stays valid there).
  std::list<std::weak_ptr<network::Conn>> entry{conn};
  // The ticket's node, made in a map of this thread's that is always left empty
  // (it keeps its buckets, so making a node allocates the node alone).
  thread_local TicketMap maker;
  TicketMap::node_type ticket = maker.extract(maker.emplace(conn.get(), HandshakeTicket{gate, entry.begin()}).first);
  std::list<std::weak_ptr<network::Conn>> evictedEntry;
  TicketMap::node_type evictedTicket;
  network::ConnPtr evicted;
  {
    std::lock_guard g(gateMu);
    if (gate->pending.size() >= MaxPendingHandshakes()) {
      evicted = gate->pending.front().lock();
      evictedEntry.splice(evictedEntry.end(), gate->pending, gate->pending.begin());
      if (evicted) evictedTicket = Tickets().extract(evicted.get());
    }
    gate->pending.splice(gate->pending.end(), entry);
    auto placed = Tickets().insert(std::move(ticket));
    if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
  }
  if (evicted) evicted->Close();
}

// Takes the connection (the accepted one, or a link of its chain) off its gate;
// whether it was there.
bool LeaveHandshake(const network::ConnPtr& conn) {
  // The links of the chain, held while the lock is: a chain longer than this
  // (none is, in practice) is walked on under the lock.
  constexpr size_t kLinks = 8;
  std::array<network::ObjectPtr, kLinks> links;
  size_t n = 0;
  for (network::ObjectPtr o = conn; o != nullptr && n < kLinks; o = o->Upstream()) links[n++] = o;
  std::list<std::weak_ptr<network::Conn>> entry;
  TicketMap::node_type ticket;
  std::lock_guard g(gateMu);
  auto& tickets = Tickets();
  if (tickets.empty()) return false;
  auto take = [&](TicketMap::iterator it) {
    HandshakeGate& gate = *it->second.gate;
    entry.splice(entry.end(), gate.pending, it->second.at);
    ticket = tickets.extract(it);
    return true;
  };
  for (size_t i = 0; i < n; ++i) {
    if (auto it = tickets.find(links[i].get()); it != tickets.end()) return take(it);
  }
  if (n < kLinks) return false;
  for (network::ObjectPtr o = links[kLinks - 1]->Upstream(); o != nullptr; o = o->Upstream()) {
    if (auto it = tickets.find(o.get()); it != tickets.end()) return take(it);
  }
  return false;
}

}  // namespace

clock::Duration HandshakeTimeout() {
  static const clock::Duration d = [] {
    const char* ms = std::getenv("CORE_TEST_HANDSHAKE_TIMEOUT_MS");
    if (ms != nullptr) {
      char* end = nullptr;
      long v = std::strtol(ms, &end, 10);
      if (end != ms && *end == '\0' && v > 0) return clock::Duration(std::chrono::milliseconds(v));
    }
    return clock::Duration(std::chrono::seconds(5));
  }();
  return d;
}

void HandshakeDone(const network::ConnPtr& conn) {
  if (!conn) return;
  (void)conn->SetReadDeadline(network::kNoDeadline);
  (void)LeaveHandshake(conn);
}

struct Listener::Front {
  ca::SslCtxPtr tls;  // null: plain (or the engine's)
  // A port with ECH keys: the engine's server opens the encrypted hellos.
  std::shared_ptr<const ca::ServerTLSConfig> engineTls;
  // A REALITY port: authenticated clients get the handler, the others the site.
  std::shared_ptr<reality::Builder> reality;
  auth::AuthStorePtr store;
  bool defaultListener = false;
  ConnHandler handler;
  std::shared_ptr<HandshakeGate> gate = std::make_shared<HandshakeGate>();
};

Listener::~Listener() = default;

std::string Listener::Address() const {
  auto a = sockets_.empty() ? nullptr : sockets_.front()->Addr();
  return a ? a->String() : std::string();
}

Error Listener::Close() {
  closed_.store(true);
  Error first;
  for (const auto& s : sockets_) {
    Error e = s->Close();
    if (e && !first) first = e;
  }
  return first;
}

namespace {

std::optional<ca::ClientAuthType> ClientAuthPolicy(const std::string& text) {
  if (text == "request") return ca::ClientAuthType::RequestClientCert;
  if (text == "require-any") return ca::ClientAuthType::RequireAnyClientCert;
  if (text == "verify-if-given") return ca::ClientAuthType::VerifyClientCertIfGiven;
  if (text == "require-and-verify") return ca::ClientAuthType::RequireAndVerifyClientCert;
  return std::nullopt;
}

// How a front's port is secured: an OpenSSL context, the engine's server (a port
// with ECH keys), or neither for a plain port.
struct FrontTLS {
  ca::SslCtxPtr ctx;
  std::shared_ptr<const ca::ServerTLSConfig> engine;
  std::shared_ptr<reality::Builder> reality;
};

Result<FrontTLS> BuildTLS(const auth::AuthServer& config) {
  auto tlsConfig = std::make_shared<ca::ServerTLSConfig>();
  tlsConfig->Time = [] { return ntp::Now(); };
  bool haveCert = false;
  // Half a key pair would leave the port in the clear without a word.
  if (config.Certificate.empty() != config.PrivateKey.empty()) {
    return Error::New("certificate and private-key go together");
  }
  if (!config.Certificate.empty()) {
    auto loader = ca::NewTLSKeyPairLoader(config.Certificate, config.PrivateKey);
    if (!loader) return loader.error();
    tlsConfig->GetCertificate = *loader;
    haveCert = true;
    if (!config.EchKey.empty()) {
      if (Error e = ech::LoadECHKey(config.EchKey, *tlsConfig)) return e;
    }
  }
  auto policy = ClientAuthPolicy(config.ClientAuthType);
  if (!config.ClientAuthCert.empty() && !policy) policy = ca::ClientAuthType::RequireAndVerifyClientCert;
  if (!config.RealityConfig.PrivateKey.empty()) {
    if (haveCert) return Error::New("certificate is unavailable in reality");
    if (policy) return Error::New("client-auth is unavailable in reality");
    // The fallback goes through the tunnel, by the proxy named or by the rules.
    auto b = reality::Build(config.RealityConfig);
    if (!b) return b.error();
    return FrontTLS{nullptr, nullptr, *b};
  }
  if (!haveCert) {
    // Serving such a port in the clear would silently drop what the settings ask for.
    if (policy) return Error::New("client-auth-type or client-auth-cert needs a certificate and a private key");
    if (!config.EchKey.empty()) return Error::New("ech-key needs a certificate and a private key");
    return FrontTLS{};
  }
  if (policy) {
    tlsConfig->ClientAuth = *policy;
    if (*policy == ca::ClientAuthType::VerifyClientCertIfGiven ||
        *policy == ca::ClientAuthType::RequireAndVerifyClientCert) {
      auto pool = ca::LoadCertificates(config.ClientAuthCert);
      if (!pool) return pool.error();
      tlsConfig->ClientCAs = *pool;
    }
  }
  if (tlsConfig->GetEncryptedClientHelloKeys) return FrontTLS{nullptr, tlsConfig};
  auto ctx = ca::NewServerContext(tlsConfig);
  if (!ctx) return ctx.error();
  return FrontTLS{std::move(*ctx), nullptr};
}

// One accepted connection, from its handshake deadline on. The handler ends
// the handshake (HandshakeDone) once the client has been served or trusted; a
// handler that ends first takes the connection off the gate here.
runtime::awaitable<void> ServeOne(std::shared_ptr<Listener::Front> front, network::ConnPtr conn, auth::AuthStorePtr store) {
  network::ConnPtr accepted = conn;
  EnterHandshake(front->gate, accepted);
  if (front->tls) {
    Context ctx = Background();  // named: a temporary in a co_await is destroyed twice by g++ 12
    auto tc = co_await tls::Server(ctx, conn, front->tls.get());
    if (!tc) {
      conn->Close();
      (void)LeaveHandshake(accepted);
      co_return;
    }
    conn = *tc;
  } else if (front->reality) {
    auto tc = co_await front->reality->Handshake(conn);
    if (!tc || !*tc) {
      conn->Close();
      (void)LeaveHandshake(accepted);
      co_return;
    }
    conn = *tc;
  } else if (front->engineTls) {
    Context ctx = Background();
    auto tc = co_await tls::engine::Server(ctx, conn, front->engineTls);
    if (!tc) {
      conn->Close();
      (void)LeaveHandshake(accepted);
      co_return;
    }
    conn = *tc;
  }
  co_await front->handler(std::move(conn), std::move(store));
  // A connection the handler passed on without a word keeps no deadline.
  if (LeaveHandshake(accepted)) (void)accepted->SetReadDeadline(network::kNoDeadline);
}

runtime::awaitable<void> AcceptLoop(std::shared_ptr<Listener> l, network::ListenerPtr socket) {
  auto front = l->front_;
  for (;;) {
    auto c = co_await socket->Accept();
    if (!c) {
      if (l->Closed()) co_return;
      continue;
    }
    network::ConnPtr conn = *c;
    auth::AuthStorePtr store = front->store;
    if (front->defaultListener || store == auth::GlobalAuthStore()) {
      auto remote = conn->RemoteAddr();
      if (!inbound::IsRemoteAddrDisAllowed(remote)) {
        conn->Close();
        continue;
      }
      if (inbound::SkipAuthRemoteAddr(remote)) store = auth::NoAuthStore();
    }
    // The connection's tasks run on the context its socket was accepted on
    // (this loop's own).
    runtime::Executor ex = inbound::AcceptedExecutor(conn);
    runtime::Spawn(ex, ServeOne(front, std::move(conn), std::move(store)));
  }
}

}  // namespace

Result<ListenerPtr> ListenFront(const auth::AuthServer& config, std::string defaultName,
                                std::vector<inbound::Addition>& additions,
                                const std::function<ConnHandler(std::vector<inbound::Addition>)>& makeHandler) {
  const bool defaultListener = additions.empty();
  if (defaultListener) {
    additions.push_back(inbound::WithInName(std::move(defaultName)));
    additions.push_back(inbound::WithSpecialRules(""));
  }
  // One socket per runtime thread: the kernel spreads the clients over them and
  // each thread accepts and serves its own.
  auto members = inbound::ListenGroupContext(Background(), "tcp", config.Listen, inbound::FirstWord::kClient);
  if (!members) return members.error();
  std::vector<network::ListenerPtr> sockets;
  for (const auto& m : *members) sockets.push_back(m.listener);
  auto tlsCtx = BuildTLS(config);
  if (!tlsCtx) {
    for (const auto& s : sockets) s->Close();
    return tlsCtx.error();
  }
  auto front = std::make_shared<Listener::Front>();
  front->tls = std::move(tlsCtx->ctx);
  front->engineTls = std::move(tlsCtx->engine);
  front->reality = std::move(tlsCtx->reality);
  // No store: nobody is asked for credentials, and only the classic port is screened.
  front->store = config.AuthStore ? config.AuthStore : auth::NoAuthStore();
  front->defaultListener = defaultListener;
  front->handler = makeHandler(additions);
  auto l = std::make_shared<Listener>(std::move(sockets), config.Listen);
  l->front_ = front;
  for (const auto& m : *members) runtime::Spawn(m.executor, AcceptLoop(l, m.listener));
  return l;
}

Result<ListenerPtr> NewWithConfig(const auth::AuthServer& config, constant::InboundHandlerPtr tunnel,
                                  std::vector<inbound::Addition> additions) {
  auto make = [tunnel](std::vector<inbound::Addition> adds) -> ConnHandler {
    return [tunnel, adds](network::ConnPtr conn, auth::AuthStorePtr store) -> network::awaitable<void> {
      return HandleConn(std::move(conn), tunnel, std::move(store), adds);
    };
  };
  return ListenFront(config, "DEFAULT-HTTP", additions, make);
}

Result<ListenerPtr> New(std::string addr, constant::InboundHandlerPtr tunnel, std::vector<inbound::Addition> additions) {
  auth::AuthServer config;
  config.Enable = true;
  config.Listen = std::move(addr);
  config.AuthStore = auth::GlobalAuthStore();
  return NewWithConfig(config, std::move(tunnel), std::move(additions));
}

}  // namespace core::listener::http
