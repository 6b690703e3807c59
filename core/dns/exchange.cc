/*
 * Carries one DNS query and its reply over a connection that is already open, and holds the
 * helpers that join and split server addresses. exchangeConn replaces the query id and calls
 * exchangeOnce, which packs the message, sends it and reads the answer either as datagrams or with
 * a length prefix. On a stream, ReadFull gathers the prefix and then the body from however many
 * reads they take.
 */
#include "core/dns/exchange.h"

#include "core/common/netip/netip.h"

namespace core::dns {

using dnsmsg::Msg;

namespace {

runtime::awaitable<Error> ReadFull(network::ConnPtr conn, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto r = co_await conn->Read(p.subspan(got));
    // Bytes are counted before the error is looked at, so a read that brings the last bytes
    // together with an end of file still succeeds. An end of file before the first byte stays
    // ErrEOF; after some bytes it becomes ErrUnexpectedEOF. A read of nothing without an error
    // also ends the loop, which would otherwise spin.
    got += r.n;
    if (got == p.size()) break;
    if (r.err) co_return Is(r.err, ErrEOF) && got > 0 ? ErrUnexpectedEOF : r.err;
    if (r.n == 0) co_return ErrUnexpectedEOF;
  }
  co_return Error();
}

// One exchange with the query as it is sent.
runtime::awaitable<Result<Msg>> exchangeOnce(network::ConnPtr conn, bool packet, const Msg& query) {
  // Computed once, so datagrams skipped further down do not extend the time allowed.
  auto deadline = clock::Now() + kExchangeTimeout;
  conn->SetWriteDeadline(deadline);
  conn->SetReadDeadline(deadline);
  auto wire = query.Pack();
  if (!wire.ok()) co_return wire.error();
  if (packet) {
    auto w = co_await conn->Write(*wire);
    if (w.err) co_return w.err;
    size_t size = 4096;
    // An advertised size of 1232 gives a 1232-byte buffer; 511 or less leaves it at 4096.
    if (const auto* opt = query.IsEdns0(); opt != nullptr && dnsmsg::OptUDPSize(*opt) > 511) {
      size = dnsmsg::OptUDPSize(*opt);
    }
    std::vector<uint8_t> buf(size);
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (r.err) co_return r.err;
      auto reply = Msg::Unpack(std::span(buf.data(), r.n));
      if (!reply.ok()) co_return reply.error();
      // A late reply to an earlier query: keep reading.
      if (reply->id == query.id) co_return reply;
    }
  }
  if (wire->size() > dnsmsg::MaxMsgSize) co_return Error::New("dns: message too large");
  std::vector<uint8_t> framed;
  framed.reserve(wire->size() + 2);
  // High byte first: 300 bytes are announced as 0x01 0x2c. Prefix and message go out in a single
  // write.
  framed.push_back(static_cast<uint8_t>(wire->size() >> 8));
  framed.push_back(static_cast<uint8_t>(wire->size()));
  framed.insert(framed.end(), wire->begin(), wire->end());
  auto w = co_await conn->Write(framed);
  if (w.err) co_return w.err;
  uint8_t len[2];
  if (Error e = co_await ReadFull(conn, len)) co_return e;
  size_t n = (static_cast<size_t>(len[0]) << 8) | len[1];
  // A DNS header alone takes 12 bytes.
  if (n < 12) co_return dnsmsg::ErrShortBuffer;
  std::vector<uint8_t> body(n);
  if (Error e = co_await ReadFull(conn, body)) co_return e;
  auto reply = Msg::Unpack(body);
  if (!reply.ok()) co_return reply.error();
  if (reply->id != query.id) co_return dnsmsg::ErrIdMismatch;
  co_return reply;
}

}  // namespace

// The query is a copy, so the caller's message keeps its id and a repeated call draws a new one.
runtime::awaitable<Result<Msg>> exchangeConn(network::ConnPtr conn, bool packet, Msg query) {
  // The upstream sees an id of its own, never the one our client chose: the reply
  // must carry it, and gets the client's id back.
  const uint16_t clientId = query.id;
  query.id = dnsmsg::RandomId();
  Result<Msg> reply = co_await exchangeOnce(std::move(conn), packet, query);
  if (reply.ok()) reply->id = clientId;
  co_return reply;
}

std::string hostPort(const std::string& host, const std::string& port) { return netip::JoinHostPort(host, port); }

std::pair<std::string, std::string> splitServer(std::string_view addr) {
  if (size_t at = addr.rfind('@'); at != std::string_view::npos) addr = addr.substr(at + 1);
  auto hp = netip::SplitHostPort(addr);
  if (!hp.ok()) return {};
  return {hp->host, hp->port};
}

}  // namespace core::dns
