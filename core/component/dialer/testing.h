// Test helpers of the dialer: a resolver front that answers from a table and
// a connection that only records its Close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/netip/net_addr.h"
#include "core/component/dialer/resolver_front.h"
#include "core/component/resolver/resolver.h"
#include "core/common/network/conn.h"

namespace core::dialer::testing {

// The text must be a valid literal: the parse result is dereferenced without a check.
inline netip::Addr IP(const char* s) { return *netip::ParseAddr(s); }

// Answers literals and the names of `hosts`; records what it was asked.
class FakeFront final : public DialerResolver {
 public:
  // Fill this before the dials start. Lookups read it under mu_, which a test cannot take.
  std::map<std::string, AddrList> hosts;
  // Lookups that fail are recorded too, since the entry is added before the name is searched.
  std::vector<std::string> asked;  // "<ip|ip4|ip6> <host>"
  ResolverPtr lastResolver;
  ResolverPtr proxyServer;
  // IP4P: addresses mapped to another address and port.
  std::map<netip::Addr, std::pair<netip::Addr, uint16_t>> ip4p;

  boost::asio::awaitable<Result<AddrList>> LookupIPWithResolver(Context, std::string host, ResolverPtr r) override {
    // Family 0 turns the filter in Answer off, so both families are returned.
    co_return Answer("ip", host, r, 0);
  }
  boost::asio::awaitable<Result<AddrList>> LookupIPv4WithResolver(Context, std::string host, ResolverPtr r) override {
    co_return Answer("ip4", host, r, 4);
  }
  boost::asio::awaitable<Result<AddrList>> LookupIPv6WithResolver(Context, std::string host, ResolverPtr r) override {
    co_return Answer("ip6", host, r, 6);
  }
  ResolverPtr ProxyServerHostResolver() override { return proxyServer; }
  std::pair<netip::Addr, uint16_t> LookupIP4P(netip::Addr ip, uint16_t port) override {
    // Only an exact match is mapped, and then the table's port replaces the caller's; other
    // addresses come back unchanged.
    auto it = ip4p.find(ip);
    if (it != ip4p.end()) return it->second;
    return {ip, port};
  }

 private:
  // An unknown name fails with ErrIPNotFound, but a known one without addresses of the wanted
  // family succeeds with an empty list. A host with only 2001:db8::1, asked as ip4, gives such a
  // list.
  Result<AddrList> Answer(const char* fam, const std::string& host, ResolverPtr r, int family) {
    std::lock_guard<std::mutex> g(mu_);
    asked.push_back(std::string(fam) + " " + host);
    lastResolver = std::move(r);
    AddrList all;
    if (auto ip = netip::ParseAddr(host)) {
      all = {*ip};
    } else {
      auto it = hosts.find(host);
      if (it == hosts.end()) return resolver::ErrIPNotFound;
      all = it->second;
    }
    AddrList out;
    for (const auto& a : all) {
      // A mapped address counts as IPv4 and is returned still in its mapped form.
      bool v4 = a.Is4() || a.Is4In6();
      if (family == 0 || (family == 4 && v4) || (family == 6 && !v4)) out.push_back(a);
    }
    return out;
  }
  std::mutex mu_;
};

// A connection that does nothing but remember that it was closed.
class FakeConn final : public network::Conn {
 public:
  explicit FakeConn(std::string name) : name_(std::move(name)) {}
  static std::shared_ptr<FakeConn> New(std::string name) { return std::make_shared<FakeConn>(std::move(name)); }
  // Reads end at once with ErrEOF, and writes report every byte as taken, so neither suspends a
  // caller.
  boost::asio::awaitable<network::IOResult> Read(std::span<uint8_t>) override { co_return network::IOResult{0, ErrEOF}; }
  boost::asio::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    co_return network::IOResult{p.size(), Error()};
  }
  Error Close() override {
    std::lock_guard<std::mutex> g(mu_);
    // Counted under the same mutex that WaitClosed checks with, so a close cannot slip in unseen
    // between its check and its wait.
    closes_++;
    cv_.notify_all();
    return Error();
  }
  network::AddrPtr LocalAddr() const override { return local; }
  // There is no peer, so this is null, as LocalAddr is until a test sets local.
  network::AddrPtr RemoteAddr() const override { return nullptr; }
  Error SetReadDeadline(network::Time) override { return Error(); }
  Error SetWriteDeadline(network::Time) override { return Error(); }
  bool Closed() {
    std::lock_guard<std::mutex> g(mu_);
    return closes_ > 0;
  }
  // The count tells a single close from a repeated one, which Closed cannot.
  int Closes() {
    std::lock_guard<std::mutex> g(mu_);
    return closes_;
  }
  // Waits (real time, bounded) for the close another task makes.
  bool WaitClosed() {
    std::unique_lock<std::mutex> g(mu_);
    // False means that no close came within the 10 s.
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return closes_ > 0; });
  }
  network::AddrPtr local;

 private:
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  int closes_ = 0;
};

}  // namespace core::dialer::testing
