/*
 * Sends one DNS query on a freshly dialed connection and repeats it over TCP when a UDP reply is
 * truncated. ExchangeContext dials, hands the connection and the query to a spawned task, then
 * waits on a channel for either the task's result or the end of the caller's context. newClient
 * splits the server address and settles the schema that picks the first transport.
 */
#include "core/dns/plain.h"

#include "core/common/runtime/channel.h"
#include "core/dns/exchange.h"
#include "core/log/log.h"

namespace core::dns {

using dnsmsg::Msg;

namespace {

struct CloseOnExit {
  network::ConnPtr conn;
  ~CloseOnExit() {
    if (conn) conn->Close();
  }
};

}  // namespace

runtime::awaitable<Result<Msg>> client::ExchangeContext(Context ctx, Msg m) {
  std::string network = schema_ == "udp" ? "udp" : "tcp";
  std::string address = hostPort(host_, port_);
  auto conn = co_await dialer_->DialContext(ctx, network, address);
  if (!conn.ok()) co_return conn.error();
  // Closes the connection on each way out, including when the caller stops waiting while the task
  // is still reading from it.
  CloseOnExit closer{*conn};
  // One slot is enough for the single send, so the task can leave its result and finish even when
  // nobody receives it any more.
  auto results = std::make_shared<runtime::Channel<Result<Msg>>>(1);
  auto query = std::make_shared<const Msg>(std::move(m));
  runtime::Spawn([results, query, ctx, network, address, dialer = dialer_, conn = *conn, host = host_,
                  port = port_]() -> runtime::awaitable<void> {
    auto reply = co_await exchangeConn(conn, network == "udp", *query);
    if (reply.ok() && reply->truncated && network == "udp") {
      log::Debugln("[DNS] Truncated reply from %s:%s for %s over UDP, retrying over TCP", host, port,
                   query->question.empty() ? std::string() : query->question.front().String());
      auto tcp = co_await dialer->DialContext(ctx, "tcp", address);
      if (!tcp.ok()) {
        reply = tcp.error();
      } else {
        CloseOnExit second{*tcp};
        reply = co_await exchangeConn(*tcp, false, *query);
      }
    }
    results->TrySend(std::move(reply));
  });
  auto got = co_await results->Receive(ctx);
  if (!got.ok()) co_return got.error();  // the caller's context ended first
  co_return std::move(*got);
}

std::shared_ptr<client> newClient(std::string_view addr, resolver::ResolverPtr r, std::string_view net,
                                  const Params& /*params*/, constant::ProxyAdapterPtr proxyAdapter,
                                  std::string proxyName) {
  auto [host, port] = splitServer(addr);
  std::string schema = net.rfind("tcp", 0) == 0 ? "tcp" : "udp";
  return std::make_shared<client>(std::move(host), std::move(port), NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName)),
                                  std::move(schema));
}

}  // namespace core::dns
