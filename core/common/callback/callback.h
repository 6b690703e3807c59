// Outbound connections that run a function after their first write or when
// they close: proxy groups learn from the first write whether a member works,
// the loopback detector forgets a connection when it closes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/constant/adapters.h"

namespace core::callback {

using constant::awaitable;
using network::AddrPtr;
using network::IOResult;
using network::Time;

// Forwards every operation of an outbound stream to the one it wraps.
class ConnForwarder : public constant::Conn {
 public:
  explicit ConnForwarder(constant::ConnPtr conn) : conn_(std::move(conn)) {}
  void AppendToChains(const constant::ProxyAdapter& adapter) override { conn_->AppendToChains(adapter); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  Error Close() override { return conn_->Close(); }
  AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  awaitable<IOResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
  awaitable<Error> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  Error SetDeadline(Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return conn_->SetWriteDeadline(t); }
  awaitable<IOResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
  awaitable<Error> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  network::ObjectPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  constant::ConnPtr conn_;
};

// Calls `callback` once, with the outcome of the first write (nil on success).
// Written by one task at a time, like any connection.
class firstWriteCallBackConn final : public ConnForwarder {  // NOLINT: the system's name
 public:
  firstWriteCallBackConn(constant::ConnPtr conn, std::function<void(Error)> callback)
      : ConnForwarder(std::move(conn)), callback_(std::move(callback)) {}
  awaitable<IOResult> Write(std::span<const uint8_t> p) override;
  awaitable<Error> WriteBuffer(buf::Buffer b) override;
  // A copier may bypass the wrapper for writing only once the callback ran.
  bool WriterReplaceable() const override { return written_; }

 private:
  void Written(const Error& err);
  std::function<void(Error)> callback_;
  bool written_ = false;
};

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(Error)> callback);

// Runs a function once, before the first close of the wrapped connection;
// concurrent closers wait until it has run.
class CloseOnce {
 public:
  explicit CloseOnce(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() {
    std::call_once(once_, [this] {
      if (fn_) fn_();
    });
  }

 private:
  std::function<void()> fn_;
  std::once_flag once_;
};

class closeCallbackConn final : public ConnForwarder {  // NOLINT: the system's name
 public:
  closeCallbackConn(constant::ConnPtr conn, std::function<void()> closeFunc)
      : ConnForwarder(std::move(conn)), closeOnce_(std::move(closeFunc)) {}
  // The first call runs the close function; every call closes the wrapped
  // connection and returns its result.
  Error Close() override {
    closeOnce_.Run();
    return conn_->Close();
  }

 private:
  CloseOnce closeOnce_;
};

constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> closeFunc);

class closeCallbackPacketConn final : public constant::PacketConn {  // NOLINT: the system's name
 public:
  closeCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> closeFunc)
      : conn_(std::move(conn)), closeOnce_(std::move(closeFunc)) {}
  void AppendToChains(const constant::ProxyAdapter& adapter) override { conn_->AppendToChains(adapter); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  Error Close() override {
    closeOnce_.Run();
    return conn_->Close();
  }
  AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return conn_->ReadFrom(p); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  awaitable<Error> ResolveUDP(Context ctx, constant::MetadataPtr metadata) override {
    return conn_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  Error SetDeadline(Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return conn_->SetWriteDeadline(t); }
  awaitable<constant::WaitReadFromResult> WaitReadFrom() override { return conn_->WaitReadFrom(); }
  awaitable<IOResult> WriteTo(std::span<const uint8_t> p, AddrPtr addr) override {
    return conn_->WriteTo(p, std::move(addr));
  }
  network::ObjectPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  constant::PacketConnPtr conn_;
  CloseOnce closeOnce_;
};

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> closeFunc);

}  // namespace core::callback
