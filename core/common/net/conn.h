// Wrappers around a stream connection: earlyConn (the first read waits for
// the peer's answer to data already sent) and refConn (keeps the object that
// made the connection alive).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/common/network/conn.h"
#include "core/common/runtime/sync.h"

namespace core::net {

// Reads and checks the peer's answer to what was written first, from the wrapped
// connection (a read through the earlyConn itself would wait for itself); nil
// on success.
using ResponseFunc = std::function<network::awaitable<Error>()>;

// A connection whose handshake answer arrives with the first read. Writes go
// out at once (early data); the first read runs the response function, and
// its failure is the error of that read and of every later one.
class earlyConn final : public network::ConnWrapper {
 public:
  earlyConn(network::ConnPtr conn, ResponseFunc resFunc)
      : ConnWrapper(std::move(conn)), resFunc_(std::move(resFunc)) {}

  // Runs the response function once over the wrapper's life; callers that
  // arrive while it runs wait for it. Returns its stored result.
  network::awaitable<Error> Response();
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<Error> ReadBuffer(buf::Buffer& b) override;

  // The response function has finished and reported no error.
  bool Success() const;
  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }
  bool WriterReplaceable() const override { return true; }
  // The answer comes from the wrapped connection, and nothing is held here.
  bool CanWaitReadable() const override { return true; }
  network::awaitable<Error> WaitReadable() override { return network::WaitReadableThrough(conn_); }

 private:
  ResponseFunc resFunc_;
  runtime::Mutex resOnce_;
  std::atomic<bool> resDone_{false};
  Error resErr_;  // written before resDone_ is set
};

network::ConnPtr NewEarlyConn(network::ConnPtr conn, ResponseFunc resFunc);

// A connection that holds a strong reference to its owner: the owner lives
// at least as long as the wrapper and through every operation on it, and is
// let go only after the connection.
class refConn final : public network::ConnWrapper {
 public:
  refConn(network::ConnPtr conn, std::shared_ptr<void> ref) : ConnWrapper(std::move(conn)), ref_(std::move(ref)) {}
  ~refConn() override { conn_.reset(); }

  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  network::awaitable<Error> ReadBuffer(buf::Buffer& b) override;
  network::awaitable<Error> WriteBuffer(buf::Buffer b) override;
  const std::shared_ptr<void>& Ref() const { return ref_; }

 private:
  std::shared_ptr<void> ref_;
};

network::ConnPtr NewRefConn(network::ConnPtr conn, std::shared_ptr<void> ref);

}  // namespace core::net
