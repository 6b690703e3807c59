// The plug-in carriers' own cost, without sockets: simple-obfs TLS records
// written (into a prepared buffer's headroom, and from a plain span) and read
// back, and WebSocket frames written from prepared buffers, with the heap
// allocations per frame.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <vector>

#include "bench/lib/alloc_count.h"
#include "core/common/netip/net_addr.h"
#include "core/transport/simple-obfs/obfs.h"
#include "core/transport/vmess/websocket.h"
#include "bench/lib/null_conn.h"

namespace {

using core::network::awaitable;
using core::network::IOResult;

constexpr size_t kChunk = 16384;

// Swallows writes; reads replay one prepared byte stream endlessly.
class Loop final : public benchlib::NullConn {
 public:
  explicit Loop(std::vector<uint8_t> replay = {}) : replay_(std::move(replay)) {}
  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    size_t n = 0;
    while (n < p.size()) {
      const size_t k = std::min(p.size() - n, replay_.size() - off_);
      std::memcpy(p.data() + n, replay_.data() + off_, k);
      n += k;
      off_ = (off_ + k) % replay_.size();
    }
    co_return IOResult{n, {}};
  }
  awaitable<IOResult> Write(std::span<const uint8_t> p) override { co_return IOResult{p.size(), {}}; }
  awaitable<core::Error> WriteBuffer(core::buf::Buffer b) override {
    b.Release();
    co_return core::Error();
  }

 private:
  std::vector<uint8_t> replay_;
  size_t off_ = 0;
};

template <class F>
void Run(F body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run();
}

void BM_SimpleObfsRecordWriteBuffer(benchmark::State& state) {
  auto c = core::simpleobfs::NewTLSObfs(std::make_shared<Loop>(), "bing.com");
  Run([&]() -> awaitable<void> {
    static const uint8_t first[1] = {0};
    co_await c->Write(first);  // the hello
    for (auto _ : state) {
      core::buf::Buffer b = core::buf::Buffer::NewSize(5 + kChunk);
      b.Resize(5, kChunk);
      benchmark::DoNotOptimize(co_await c->WriteBuffer(std::move(b)));
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_SimpleObfsRecordWriteBuffer);

void BM_SimpleObfsRecordWrite(benchmark::State& state) {
  auto c = core::simpleobfs::NewTLSObfs(std::make_shared<Loop>(), "bing.com");
  std::vector<uint8_t> data(kChunk * 4, 1);
  Run([&]() -> awaitable<void> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await c->Write(data));
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SimpleObfsRecordWrite);

void BM_SimpleObfsRecordRead(benchmark::State& state) {
  // The server reads records after the hello: 17 03 03, length, data.
  std::vector<uint8_t> record = {0x17, 0x03, 0x03, static_cast<uint8_t>(kChunk >> 8), static_cast<uint8_t>(kChunk)};
  record.resize(5 + kChunk, 2);
  auto hello = core::simpleobfs::ClientHello(std::vector<uint8_t>(1, 1), "bing.com", 0);
  std::vector<uint8_t> stream(hello.begin(), hello.end());
  stream.insert(stream.end(), record.begin(), record.end());
  auto c = core::simpleobfs::NewTLSObfsServer(std::make_shared<Loop>(stream));
  std::vector<uint8_t> buf(kChunk);
  Run([&]() -> awaitable<void> {
    co_await c->Read(buf);  // the ticket's byte
    co_await c->Read(buf);  // the first record, after the hello's rest
    for (auto _ : state) benchmark::DoNotOptimize(co_await c->Read(buf));
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_SimpleObfsRecordRead);

// One frame per prepared buffer: the header in the headroom, the payload
// masked in place; "allocs/frame" counts heap allocations.
void BM_WebsocketFrameWriteBuffer(benchmark::State& state) {
  auto c = core::vmess::NewWebsocketConn(std::make_shared<Loop>(), true);
  const size_t n = static_cast<size_t>(state.range(0));
  uint64_t allocs = 0;
  Run([&]() -> awaitable<void> {
    for (auto _ : state) {
      core::buf::Buffer b = core::buf::Buffer::NewSize(core::vmess::kWebsocketHeadroom + n);
      b.Resize(core::vmess::kWebsocketHeadroom, n);
      const uint64_t before = benchlib::gAllocs.load();
      benchmark::DoNotOptimize(co_await c->WriteBuffer(std::move(b)));
      allocs += benchlib::gAllocs.load() - before;
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["allocs/frame"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WebsocketFrameWriteBuffer)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
