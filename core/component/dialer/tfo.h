// A TCP Fast Open connection: handed out before it exists, it connects on its
// first write and carries the written bytes in the connection request.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"

namespace core::dialer {

class tfoConn final : public network::Conn {  // NOLINT: the system's name
 public:
  using DialFn = std::function<boost::asio::awaitable<Result<network::ConnPtr>>(Context, std::vector<uint8_t>)>;
  // The connect and any read that waits for it are bounded by `timeout`
  // from now; Close ends them too.
  tfoConn(DialFn dialFn, clock::Duration timeout);
  ~tfoConn() override;

  boost::asio::awaitable<Error> Dial(std::vector<uint8_t> first);
  boost::asio::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  boost::asio::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  Error Close() override;
  network::AddrPtr LocalAddr() const override;
  network::AddrPtr RemoteAddr() const override;
  Error SetReadDeadline(network::Time t) override;
  Error SetWriteDeadline(network::Time t) override;
  network::ObjectPtr Upstream() const override;
  bool NeedHandshake() const override { return !Connected(); }
  bool NeedAdditionalReadDeadline() const override { return !Connected(); }
  bool ReaderReplaceable() const override { return Connected(); }
  bool WriterReplaceable() const override { return Connected(); }

 private:
  bool Connected() const;
  network::ConnPtr Current() const;

  mutable std::mutex mu_;
  network::ConnPtr conn_;
  bool closed_ = false;
  runtime::Event dialed_;
  Context ctx_;
  CancelFunc cancel_;
  DialFn dialFn_;
};

}  // namespace core::dialer
