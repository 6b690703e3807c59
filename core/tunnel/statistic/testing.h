// Test helper: an outbound stream that reports a fixed chain, over any stream.
#pragma once

#include <string>

#include "core/constant/adapters.h"

namespace core::statistic::testing {

class ChainConn final : public constant::Conn {
 public:
  ChainConn(network::ConnPtr inner, constant::Chain chain, std::string remote = "")
      : inner_(std::move(inner)), chain_(std::move(chain)), remote_(std::move(remote)) {}
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return constant::Chain(chain_.size(), ""); }
  std::string RemoteDestination() const override { return remote_; }
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override { return inner_->Read(p); }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
  Error Close() override { return inner_->Close(); }
  network::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetReadDeadline(network::Time t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return inner_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  network::ConnPtr inner_;
  constant::Chain chain_;
  std::string remote_;
};

}  // namespace core::statistic::testing

#include <gtest/gtest.h>

#include "core/common/runtime/runtime.h"

namespace core::statistic::testing {

// Joins the runtime's threads when the tests end, so that what they hold per
// thread (the random source's state among it) is released before the leak check.
class JoinRuntimeAtEnd final : public ::testing::Environment {
 public:
  void TearDown() override { runtime::Shutdown(); }
};
inline ::testing::Environment* const kJoinRuntimeAtEnd = ::testing::AddGlobalTestEnvironment(new JoinRuntimeAtEnd);

}  // namespace core::statistic::testing
