// The CPU of one outbound handshake (CONNECT over http, CONNECT over socks5 with
// and without credentials) against a stream that answers a scripted reply at once.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <string>

#include "core/adapter/outbound/http.h"
#include "core/adapter/outbound/socks5.h"
#include "core/common/netip/net_addr.h"
#include "bench/lib/null_conn.h"

namespace {

// Plays the peer of a handshake: a write is accepted in full and thrown away, and a read hands out
// the next part of the fixed reply whatever was sent. Nothing rewinds off_, so one object serves
// one handshake.
class Scripted final : public benchlib::NullConn {
 public:
  // Keeps a reference, not a copy: the string must outlive the connection.
  explicit Scripted(const std::string& reply) : reply_(reply) {}
  core::network::awaitable<core::network::IOResult> Read(std::span<uint8_t> p) override {
    // Once the reply is used up, a further read gets EOF instead of waiting for bytes that will
    // not come.
    if (off_ >= reply_.size()) co_return core::network::IOResult{0, core::ErrEOF};
    // A small buffer gets a partial read: a 4-byte buffer takes a 12-byte reply in three reads.
    const size_t n = std::min(p.size(), reply_.size() - off_);
    std::memcpy(p.data(), reply_.data() + off_, n);
    off_ += n;
    co_return core::network::IOResult{n, core::Error()};
  }
  core::network::awaitable<core::network::IOResult> Write(std::span<const uint8_t> p) override {
    co_return core::network::IOResult{p.size(), core::Error()};
  }

 private:
  const std::string& reply_;
  size_t off_ = 0;
};

template <class Outbound>
void Run(benchmark::State& state, const std::shared_ptr<Outbound>& out, const std::string& reply) {
  core::constant::Metadata m;
  m.Host = "example.test";
  m.DstPort = 443;
  boost::asio::io_context io;
  for (auto _ : state) {
    // A fresh connection for each pass, so that reading starts again at offset 0.
    auto conn = std::make_shared<Scripted>(reply);
    bool ok = false;
    boost::asio::co_spawn(
        io,
        [&]() -> core::network::awaitable<void> {
          ok = static_cast<bool>(co_await out->StreamConnContext(core::Background(), conn, m));
        },
        boost::asio::detached);
    io.run();
    // run() leaves the context stopped when it is out of work; without restart() the next run()
    // would return at once and the handshake would not execute.
    io.restart();
    if (!ok) state.SkipWithError("handshake failed");
  }
}

void BM_HttpConnect(benchmark::State& state) {
  core::outbound::HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = 8080;
  o.UserName = "user";
  o.Password = "pass";
  Run(state, *core::outbound::NewHttp(o), "HTTP/1.1 200 Connection established\r\n\r\n");
}
BENCHMARK(BM_HttpConnect);

void BM_Socks5Connect(benchmark::State& state) {
  core::outbound::Socks5Option o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = 1080;
  std::string reply("\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 12);
  if (state.range(0) != 0) {
    o.UserName = "user";
    o.Password = "pass";
    // With credentials the server selects method 2 and then accepts the login (01 00). substr(2)
    // drops the old method choice and keeps the ten-byte connect reply, 14 bytes in all.
    reply = std::string("\x05\x02\x01\x00", 4) + reply.substr(2);
  }
  Run(state, *core::outbound::NewSocks5(o), reply);
}
BENCHMARK(BM_Socks5Connect)->Arg(0)->Arg(1);

}  // namespace
