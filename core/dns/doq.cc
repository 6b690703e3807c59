/*
 * Carries DNS queries over a shared QUIC connection and turns each answer back into a message.
 * ExchangeContext is the way in: it runs exchangeQUIC, which frames the query, takes a connection
 * from getConnection and a stream from openStream, then reads the framed answer. openConnection
 * does the dialing. Concurrent queries share conn_: connMu_ covers each short look or swap, while
 * openMu_ is held for a whole dial and is taken before connMu_. Errors travel back up to
 * ExchangeContext, which decides whether the exchange runs again.
 */
#include "core/dns/doq.h"

#include "core/common/network/addr.h"
#include "core/common/netip/netip.h"
#include "core/component/ca/ca.h"
#include "core/dns/exchange.h"
#include "core/dns/transform.h"
#include "core/log/log.h"

namespace core::dns {

using dnsmsg::Msg;

namespace {

constexpr uint64_t kDoQNoError = 0;
constexpr uint64_t kDoQInternalError = 1;
// The largest value the 2-byte length prefix can hold; the length of a longer message would be cut
// to its low 16 bits.
constexpr size_t kMaxMessage = 65535;

// Reads exactly p.size() bytes.
runtime::awaitable<Error> ReadFull(quic::StreamPtr s, std::span<uint8_t> p) {
  size_t got = 0;
  // Bytes are counted before the error is looked at, so a read that brings the last bytes together
  // with EOF still succeeds. EOF before the first byte is passed on unchanged; after a partial
  // read, such as 1 of the 2 length bytes, it becomes ErrUnexpectedEOF.
  while (got < p.size()) {
    auto r = co_await s->Read(p.subspan(got));
    got += r.n;
    if (got == p.size()) break;
    if (r.err) co_return Is(r.err, ErrEOF) && got > 0 ? ErrUnexpectedEOF : r.err;
  }
  co_return Error{};
}

}  // namespace

bool isQUICRetryError(const Error& err) {
  if (const auto* a = As<quic::ApplicationError>(err); a != nullptr && a->Code == 0) return true;
  if (const auto* t = As<quic::TransportError>(err); t != nullptr && t->Code == 0) return true;
  return As<quic::IdleTimeoutError>(err) != nullptr || As<quic::StatelessResetError>(err) != nullptr ||
         As<quic::EarlyDataRejectedError>(err) != nullptr;
}

std::shared_ptr<quic::TokenStore> newQUICTokenStore() { return quic::NewTokenStore(1, 10); }

dnsOverQUIC::dnsOverQUIC(std::string addr, std::shared_ptr<DNSDialer> dialer, bool skipCertVerify)
    : addr_(std::move(addr)), dialer_(std::move(dialer)), skipCertVerify_(skipCertVerify) {
  quicConfig_.KeepAlivePeriod = 20'000 * quic::kMillisecond;
  quicConfig_.Tokens = newQUICTokenStore();
}

// Returns a copy made under the lock, so a dial in progress keeps its settings while
// resetQUICConfig swaps the token store.
quic::Config dnsOverQUIC::getQUICConfig() {
  std::lock_guard lk(quicConfigGuard_);
  return quicConfig_;
}

void dnsOverQUIC::resetQUICConfig() {
  std::lock_guard lk(quicConfigGuard_);
  quicConfig_.Tokens = newQUICTokenStore();
}

runtime::awaitable<Result<Msg>> dnsOverQUIC::ExchangeContext(Context ctx, Msg m) {
  // m is this coroutine's own copy, so zeroing the id leaves the caller's message alone.
  const uint16_t id = m.id;
  m.id = 0;
  bool hadConnection;
  {
    // Sampled before the exchange, because a retry is meant for a connection that went stale
    // between queries. With none open at this point, the first failure is final.
    std::lock_guard lk(connMu_);
    hadConnection = conn_ != nullptr;
  }
  auto reply = co_await exchangeQUIC(ctx, m);
  for (int retries = 0; !reply.ok() && hadConnection && retries < 2 && isQUICRetryError(reply.error()) && !ctx.IsDone();
       retries++) {
    log::Debugln("re-creating the QUIC connection and retrying due to %v", reply.error());
    // The failed connection must be dropped first, or getConnection would hand out the same one
    // again.
    closeConnWithError(reply.error());
    reply = co_await exchangeQUIC(ctx, m);
  }
  if (!reply.ok()) {
    closeConnWithError(reply.error());
    co_return reply.error();
  }
  reply->id = id;
  co_return reply;
}

runtime::awaitable<Result<Msg>> dnsOverQUIC::exchangeQUIC(Context ctx, const Msg& m) {
  auto packed = m.Pack();
  if (!packed.ok()) co_return Errorf("failed to pack DNS message for DoQ: %w", packed.error());
  if (packed->size() > kMaxMessage) co_return Errorf("DNS message is too large: %d > %d", packed->size(), kMaxMessage);
  std::vector<uint8_t> wire(2 + packed->size());
  // High byte first: a 300-byte message gives 1 and 44 (1 * 256 + 44), and wire is 302 bytes long.
  wire[0] = static_cast<uint8_t>(packed->size() >> 8);
  wire[1] = static_cast<uint8_t>(packed->size());
  std::copy(packed->begin(), packed->end(), wire.begin() + 2);

  auto conn = co_await getConnection(ctx, true);
  if (!conn.ok()) co_return conn.error();
  auto stream = co_await openStream(ctx, *conn);
  if (!stream.ok()) co_return stream.error();
  quic::StreamPtr s = *stream;
  // The caller's end fails the stream's pending read or write at once.
  auto stop = AfterFunc(ctx, [s] {
    s->SetReadDeadline(clock::Now());
    s->SetWriteDeadline(clock::Now());
  });
  // Runs on every way out of the coroutine, so a context that ends after the exchange no longer
  // touches this stream's deadlines.
  struct Unhook {
    std::function<bool()> stop;
    ~Unhook() { stop(); }
  } unhook{stop};

  auto written = co_await s->Write(wire);
  if (written.err) co_return Errorf("failed to write to a QUIC stream: %w", written.err);
  // Ends only the sending side, which tells the server the query is complete; the answer still
  // arrives on the same stream.
  s->CloseWrite();
  uint8_t len[2];
  if (Error e = co_await ReadFull(s, len)) co_return Errorf("reading response length from %s: %w", addr_, e);
  const size_t n = (size_t{len[0]} << 8) | len[1];
  if (n == 0) co_return Errorf("received empty response from %s", addr_);
  std::vector<uint8_t> body(n);
  if (Error e = co_await ReadFull(s, body)) co_return Errorf("reading response from %s: %w", addr_, e);
  s->Close();
  auto reply = Msg::Unpack(body);
  if (!reply.ok()) co_return Errorf("unpacking response from %s: %w", addr_, reply.error());
  co_return std::move(*reply);
}

runtime::awaitable<Result<quic::QuicConnPtr>> dnsOverQUIC::getConnection(Context ctx, bool useCached) {
  {
    std::lock_guard lk(connMu_);
    if (conn_ && useCached) co_return conn_;
  }
  // Held across the dial, so other queries that need a connection wait here instead of dialing
  // too.
  co_await openMu_.Lock();
  runtime::MutexGuard held(&openMu_);
  quic::QuicConnPtr old;
  {
    // Checked again: a query that waited here finds the connection another one opened.
    std::lock_guard lk(connMu_);
    if (conn_ && useCached) co_return conn_;
    old = conn_;
  }
  auto fresh = co_await openConnection(ctx);
  if (!fresh.ok()) co_return fresh.error();
  {
    std::lock_guard lk(connMu_);
    // The new connection is in place before the old one is closed, so a query arriving in between
    // already gets the new one.
    old = std::exchange(conn_, *fresh);
  }
  // A replaced connection is closed, never left open.
  if (old) old->CloseWithError(kDoQNoError, "");
  co_return *fresh;
}

runtime::awaitable<Result<quic::StreamPtr>> dnsOverQUIC::openStream(Context ctx, quic::QuicConnPtr conn) {
  auto [child, cancel] = WithCancel(ctx);
  auto s = co_await conn->OpenStreamSync(child);
  if (s.ok()) {
    cancel();
    co_return s;
  }
  // The cached connection may have died unnoticed, so one failure to open a stream leads to a
  // fresh connection; a second failure goes to the caller.
  auto fresh = co_await getConnection(child, false);
  if (!fresh.ok()) {
    cancel();
    co_return fresh.error();
  }
  auto again = co_await (*fresh)->OpenStreamSync(child);
  cancel();
  co_return again;
}

runtime::awaitable<Result<quic::QuicConnPtr>> dnsOverQUIC::openConnection(Context ctx) {
  // This socket only serves to learn the numeric address and port behind addr_; the QUIC traffic
  // uses the packet socket opened below.
  auto probe = co_await dialer_->DialContext(ctx, "udp", addr_);
  if (!probe.ok()) co_return Errorf("failed to open a QUIC connection: %w", probe.error());
  const std::string remote = (*probe)->RemoteAddr()->String();
  (*probe)->Close();
  auto ap = netip::ParseAddrPort(remote);
  if (!ap.ok()) co_return ap.error();
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", remote);
  if (!pc.ok()) co_return pc.error();
  auto [host, port] = splitServer(addr_);
  auto config = std::make_shared<ca::TLSConfig>();
  // The name comes from addr_, not from the resolved address, so the certificate is checked
  // against the configured host.
  config->ServerName = host;
  config->NextProtos = {"doq"};
  config->InsecureSkipVerify = skipCertVerify_;
  ca::Option opt;
  opt.TLSConfig = config;
  auto completed = ca::GetTLSConfig(opt);
  if (!completed.ok()) {
    (*pc)->Close();
    co_return completed.error();
  }
  auto dest = network::MakeUDPAddr(netip::ToEndpoint<boost::asio::ip::udp>(*ap));
  const quic::Config qc = getQUICConfig();
  // Counted before the handshake, so an attempt that fails adds one as well.
  dials_++;
  auto c = co_await quic::Dial(ctx, *pc, dest, *completed, qc);
  if (!c.ok()) co_return Errorf("opening quic connection to %s: %w", addr_, c.error());
  co_return *c;
}

void dnsOverQUIC::closeConnWithError(const Error& err) {
  quic::QuicConnPtr conn;
  {
    std::lock_guard lk(connMu_);
    // Taken out under the lock and closed outside it: when several failed queries arrive together,
    // one gets the connection and the others return at the null check.
    conn = std::exchange(conn_, nullptr);
  }
  if (!conn) return;
  if (As<quic::EarlyDataRejectedError>(err)) resetQUICConfig();
  if (Error e = conn->CloseWithError(err ? kDoQInternalError : kDoQNoError, "")) {
    log::Errorln("failed to close the conn: %v", e);
  }
}

Error dnsOverQUIC::Close() {
  std::lock_guard lk(connMu_);
  if (conn_) return conn_->CloseWithError(kDoQNoError, "");
  return {};
}

std::shared_ptr<dnsOverQUIC> newDoQ(std::string_view addr, resolver::ResolverPtr r, const Params& params,
                                    constant::ProxyAdapterPtr proxyAdapter, std::string proxyName) {
  auto it = params.find("skip-cert-verify");
  // A missing key, "True" or "1" all leave certificate checking on.
  const bool skip = it != params.end() && it->second == "true";
  auto dialer = std::make_shared<DNSDialer>(std::move(r), std::move(proxyAdapter), std::move(proxyName));
  return std::make_shared<dnsOverQUIC>(std::string(addr), std::move(dialer), skip);
}

void InitDoQDNS() {
  RegisterClientMaker("quic", [](const NameServer& ns, resolver::ResolverPtr r) -> ClientPtr {
    return newDoQ(ns.Addr, std::move(r), ns.Params, ns.ProxyAdapter, ns.ProxyName);
  });
}

}  // namespace core::dns
