/*
 * Exchanges DNS messages over TLS connections that are kept for reuse. Each query runs in a task
 * of its own, which takes a pooled connection or dials one, performs the exchange and passes the
 * result to the waiting caller through a channel. The pool is a deque guarded by access_ with the
 * newest connection at the back, so queries take from the back and eviction from the front. Pooled
 * connections are taken out under the lock and closed after it is released.
 */
#include "core/dns/dot.h"

#include "core/common/runtime/channel.h"
#include "core/component/ca/ca.h"
#include "core/component/tls/tls.h"

namespace core::dns {

using dnsmsg::Msg;

namespace {

void CloseInTask(network::ConnPtr conn) {
  runtime::Spawn([conn = std::move(conn)]() -> runtime::awaitable<void> {
    conn->Close();
    co_return;
  });
}

}  // namespace

runtime::awaitable<Result<Msg>> dnsOverTLS::ExchangeContext(Context ctx, Msg m) {
  // The single slot lets the task leave its result without a receiver waiting, and shared
  // ownership keeps the channel alive if the caller's wait ends first.
  auto results = std::make_shared<runtime::Channel<Result<Msg>>>(1);
  auto query = std::make_shared<const Msg>(std::move(m));
  // Holding self keeps the client alive until the exchange ends, so the destructor cannot run
  // under it. This needs the client to be owned by a shared_ptr.
  runtime::Spawn([self = shared_from_this(), results, query, ctx]() -> runtime::awaitable<void> {
    auto reply = co_await self->exchange(ctx, query);
    results->TrySend(std::move(reply));
  });
  auto got = co_await results->Receive(ctx);
  if (!got.ok()) co_return got.error();
  co_return std::move(*got);
}

runtime::awaitable<Result<Msg>> dnsOverTLS::exchange(Context ctx, std::shared_ptr<const Msg> m) {
  // A further pass happens only after a pooled connection failed. Once the pool is empty the pass
  // dials, and its outcome is final.
  for (;;) {
    if (Error e = ctx.Err()) co_return e;
    network::ConnPtr conn;
    if (!disableReuse_) {
      std::lock_guard lk(access_);
      if (connections_.Len() > 0) conn = connections_.PopBack();
    }
    const bool pooled = conn != nullptr;
    if (!pooled) {
      auto dialed = co_await dialContext(ctx);
      if (!dialed.ok()) co_return dialed.error();
      conn = *dialed;
    }
    // The context is not passed on, so a cancellation during the exchange is noticed only at the
    // top of the next pass.
    auto reply = co_await exchangeConn(conn, false, *m);
    if (reply.ok()) {
      if (disableReuse_) {
        conn->Close();
      } else {
        Push(std::move(conn));
      }
      co_return reply;
    }
    conn->Close();
    if (!pooled) co_return reply;
    // A stale pooled connection: try the next one, or a new one.
  }
}

void dnsOverTLS::Push(network::ConnPtr conn) {
  network::ConnPtr oldest;
  {
    std::lock_guard lk(access_);
    // With 8 idle connections the front one leaves before the new one enters, so the count stays
    // at 8.
    if (connections_.Len() >= kMaxIdle) oldest = connections_.PopFront();
    connections_.PushBack(std::move(conn));
  }
  if (oldest) CloseInTask(std::move(oldest));
}

runtime::awaitable<Result<network::ConnPtr>> dnsOverTLS::dialContext(Context ctx) {
  auto tcp = co_await dialer_->DialContext(ctx, "tcp", hostPort(host_, port_));
  if (!tcp.ok()) co_return tcp.error();
  auto config = std::make_shared<ca::TLSConfig>();
  config->ServerName = host_;
  config->InsecureSkipVerify = skipCertVerify_;
  ca::Option opt;
  opt.TLSConfig = config;
  auto completed = ca::GetTLSConfig(opt);
  if (!completed.ok()) {
    (*tcp)->Close();
    co_return completed.error();
  }
  auto conn = co_await tls::Client(ctx, *tcp, *completed);
  if (!conn.ok()) {
    (*tcp)->Close();
    co_return conn.error();
  }
  co_return network::ConnPtr(*conn);
}

// Connections in use are not in the deque, so they are untouched here and may still be pushed back
// later.
void dnsOverTLS::ResetConnection() {
  if (disableReuse_) return;
  std::vector<network::ConnPtr> idle;
  {
    std::lock_guard lk(access_);
    while (connections_.Len() > 0) idle.push_back(connections_.PopFront());
  }
  for (auto& c : idle) CloseInTask(std::move(c));
}

Error dnsOverTLS::Close() {
  // Runs from the destructor too: close here, no task may hold a dying object.
  std::vector<network::ConnPtr> idle;
  {
    std::lock_guard lk(access_);
    while (connections_.Len() > 0) idle.push_back(connections_.PopFront());
  }
  for (auto& c : idle) c->Close();
  return {};
}

ptrdiff_t dnsOverTLS::IdleConnections() {
  std::lock_guard lk(access_);
  return connections_.Len();
}

std::shared_ptr<dnsOverTLS> newDoTClient(std::string_view addr, resolver::ResolverPtr r, const Params& params,
                                         constant::ProxyAdapterPtr proxyAdapter, std::string proxyName,
                                         DialerPtr dialer) {
  auto [host, port] = splitServer(addr);
  if (!dialer) dialer = NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName));
  auto flag = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->second == "true";
  };
  return std::make_shared<dnsOverTLS>(std::move(host), std::move(port), std::move(dialer), flag("skip-cert-verify"), flag("disable-reuse"));
}

}  // namespace core::dns
