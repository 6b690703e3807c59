#include <chrono>

#include "core/adapter/outbound/builtin.h"
#include "core/common/runtime/runtime.h"

namespace core::outbound {
namespace {

// Ends at once: reads give end of stream, writes fail with it.
class nopConn : public network::Conn {  // NOLINT: the system's name
 public:
  awaitable<network::IOResult> Read(std::span<uint8_t>) override { co_return network::IOResult{0, ErrEOF}; }
  awaitable<network::IOResult> Write(std::span<const uint8_t>) override { co_return network::IOResult{0, ErrEOF}; }
  awaitable<Error> ReadBuffer(buf::Buffer&) override { co_return ErrEOF; }
  awaitable<Error> WriteBuffer(buf::Buffer) override { co_return ErrEOF; }
  Error Close() override { return Error(); }
  network::AddrPtr LocalAddr() const override { return nullptr; }
  network::AddrPtr RemoteAddr() const override { return nullptr; }
  Error SetDeadline(network::Time) override { return Error(); }
  Error SetReadDeadline(network::Time) override { return Error(); }
  Error SetWriteDeadline(network::Time) override { return Error(); }
};

// As nopConn, but a whole-buffer read (the relay's) holds the client for 60 s first.
class dropConn final : public nopConn {  // NOLINT: the system's name
 public:
  awaitable<Error> ReadBuffer(buf::Buffer&) override {
    co_await runtime::Sleep(std::chrono::seconds(60));
    co_return ErrEOF;
  }
};

// Discards what is written (reporting it written) and ends reads at once.
class nopPacketConn final : public network::PacketConn {  // NOLINT: the system's name
 public:
  awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t>) override {
    co_return network::ReadFromResult{0, nullptr, ErrEOF};
  }
  awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr) override {
    co_return network::IOResult{p.size(), Error()};
  }
  Error Close() override { return Error(); }
  network::AddrPtr LocalAddr() const override {
    static const network::AddrPtr any = netip::NewUDPAddr(netip::Addr::IPv4Unspecified(), 0);
    return any;
  }
  Error SetDeadline(network::Time) override { return Error(); }
  Error SetReadDeadline(network::Time) override { return Error(); }
  Error SetWriteDeadline(network::Time) override { return Error(); }
};

awaitable<Error> FillUnspecified(Context, constant::MetadataPtr m) {
  if (!m->DstIP.IsValid()) m->DstIP = netip::Addr::IPv4Unspecified();
  co_return Error();
}

}  // namespace

awaitable<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(Context ctx, constant::MetadataPtr m) {
  co_await FillUnspecified(ctx, m);
  static const network::PacketConnPtr nop = std::make_shared<nopPacketConn>();
  co_return newPacketConn(nop, *this, &FillUnspecified);
}

awaitable<Result<constant::ConnPtr>> Reject::DialContext(Context, constant::MetadataPtr) {
  static const network::ConnPtr nop = std::make_shared<nopConn>();
  static const network::ConnPtr drop = std::make_shared<dropConn>();
  co_return NewConn(drop_ ? drop : nop, *this);
}

}  // namespace core::outbound
