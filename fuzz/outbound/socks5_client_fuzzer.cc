// The socks5 outbound against what a server may answer: the first byte picks
// the CONNECT handshake (with or without credentials), the UDP ASSOCIATE
// handshake and its bound address, or relay datagrams read through
// socksPacketConn. A result or an error, never a crash.
#include <deque>
#include <string>
#include <vector>

#include "core/adapter/outbound/socks5.h"
#include "fuzz/socks/fuzz_conn.h"

namespace {

// Hands out the input as datagrams, each a length byte and that many bytes.
class InputPackets final : public core::network::PacketConn {
 public:
  InputPackets(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size;) {
      // The clamp lets the last record run short: the bytes 5, a, b give the one datagram "ab".
      // Since i is below size here, size - i - 1 cannot wrap. A zero length byte queues an empty
      // datagram, and i still moves on by one.
      const size_t n = std::min<size_t>(data[i], size - i - 1);
      packets_.emplace_back(reinterpret_cast<const char*>(data + i + 1), n);
      i += n + 1;
    }
  }
  core::network::awaitable<core::network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
    // Once the queue is empty each further read gives ErrEOF, the error the relay loop below waits
    // for to stop.
    if (packets_.empty()) co_return core::network::ReadFromResult{0, nullptr, core::ErrEOF};
    std::string d = std::move(packets_.front());
    packets_.pop_front();
    // A datagram longer than p is cut to fit and its tail is lost, because it has already left the
    // queue.
    const size_t n = std::min(p.size(), d.size());
    std::copy_n(d.data(), n, p.data());
    co_return core::network::ReadFromResult{n, Local(), core::Error()};
  }
  core::network::awaitable<core::network::IOResult> WriteTo(std::span<const uint8_t> p,
                                                            core::network::AddrPtr) override {
    co_return core::network::IOResult{p.size(), core::Error()};
  }
  core::Error Close() override { return {}; }
  core::network::AddrPtr LocalAddr() const override { return Local(); }
  core::Error SetReadDeadline(core::network::Time) override { return {}; }
  core::Error SetWriteDeadline(core::network::Time) override { return {}; }

 private:
  static core::network::AddrPtr Local() { return core::netip::NewUDPAddr(*core::netip::ParseAddr("127.0.0.1"), 1); }
  std::deque<std::string> packets_;
};

std::shared_ptr<core::outbound::Socks5> Outbound(bool credentials) {
  core::outbound::Socks5Option o;
  o.Name = "fuzz";
  o.Server = "127.0.0.1";
  o.Port = 1080;
  if (credentials) {
    o.UserName = "u";
    o.Password = "p";
  }
  return *core::outbound::NewSocks5(o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Both outbounds are built on the first input that gets here and shared by the later ones; only
  // the connection is new each time.
  static const auto plain = Outbound(false);
  static const auto withUser = Outbound(true);
  const uint8_t mode = data[0] % 3;
  data++;
  size--;
  if (mode == 0) {
    auto conn = std::make_shared<fuzzing::InputConn>(data, size);
    core::constant::Metadata m;
    m.Host = "example.test";
    m.DstPort = 443;
    fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
      // The parity of what is left after the mode byte picks the credentials: a 4-byte input
      // leaves 3, which is odd, so withUser runs.
      auto r = co_await ((size & 1) ? withUser : plain)->StreamConnContext(core::Background(), conn, m);
      (void)r;
    });
  } else if (mode == 1) {
    auto conn = std::make_shared<fuzzing::InputConn>(data, size);
    fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
      std::vector<uint8_t> any(7, 0);
      any[0] = core::socks5::AtypIPv4;
      auto r = co_await core::socks5::ClientHandshake(conn, core::socks5::Addr(std::move(any)),
                                                      core::socks5::CmdUDPAssociate, std::nullopt);
      if (r.err) co_return;
      auto relay = core::outbound::socksBoundRelay(r.bound);
      if (relay) (void)relay->String();
    });
  } else {
    auto packets = std::make_shared<InputPackets>(data, size);
    // The control stream gets zero bytes of input, as all of it goes to the datagrams.
    auto control = std::make_shared<fuzzing::InputConn>(data, 0);
    core::outbound::socksPacketConn pc(packets, core::netip::AddrPort(*core::netip::ParseAddr("127.0.0.1"), 2), control);
    fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
      std::vector<uint8_t> buf(300);
      // Only ErrEOF ends the loop. Any other error leads to the next read, so one bad datagram
      // does not hide those queued behind it. This relies on ReadFrom passing the queue's ErrEOF
      // through.
      for (;;) {
        auto r = co_await pc.ReadFrom(buf);
        if (r.err && core::Is(r.err, core::ErrEOF)) break;
        if (!r.err && (r.n > buf.size() || !r.addr)) std::abort();
      }
    });
  }
  return 0;
}
