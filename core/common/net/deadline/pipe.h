// An in-memory full-duplex stream pair with real deadlines. A write offers its
// bytes and waits until readers of the other end have taken all of them;
// chunks of two writes never interleave.
#pragma once

#include <memory>
#include <utility>

#include "core/common/network/conn.h"

namespace core::deadline {

struct PipeCore;

class PipeEnd final : public network::Conn, public network::ReadWaiter {
 public:
  PipeEnd(std::shared_ptr<PipeCore> core, int side);
  ~PipeEnd() override;

  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  Error Close() override;
  network::AddrPtr LocalAddr() const override;
  network::AddrPtr RemoteAddr() const override;
  Error SetDeadline(network::Time t) override;
  Error SetReadDeadline(network::Time t) override;
  Error SetWriteDeadline(network::Time t) override;
  bool InitializeReadWaiter(const network::ReadWaitOptions& options) override;
  network::awaitable<Result<buf::Buffer>> WaitReadBuffer() override;
  network::ReadWaiter* AsReadWaiter() override { return this; }

 private:
  network::awaitable<Result<buf::Buffer>> ReadInto(std::span<uint8_t> p, bool pooled, size_t& n);
  std::shared_ptr<PipeCore> core_;
  int side_;
  network::ReadWaitOptions options_;
};

// Two ends, each the other's peer.
std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> Pipe();

}  // namespace core::deadline
