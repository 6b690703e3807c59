/*
 * Connects the socket dialer to this layer's lookups through a stateless object that forwards to
 * the free functions. One shared instance exists, and installing it takes effect once however
 * often it is asked for.
 */
#include "core/component/resolver/dialer_front.h"

#include <mutex>

#include "core/component/dialer/resolver_front.h"
#include "core/component/resolver/resolver.h"

namespace core::resolver {
namespace {

class Front final : public constant::DialerResolver {
 public:
  runtime::awaitable<Result<AddrList>> LookupIPWithResolver(Context ctx, std::string host, ResolverPtr r) override {
    // The qualified name is needed: unqualified, the call would find this member and recurse.
    return resolver::LookupIPWithResolver(std::move(ctx), std::move(host), std::move(r));
  }
  runtime::awaitable<Result<AddrList>> LookupIPv4WithResolver(Context ctx, std::string host, ResolverPtr r) override {
    return resolver::LookupIPv4WithResolver(std::move(ctx), std::move(host), std::move(r));
  }
  runtime::awaitable<Result<AddrList>> LookupIPv6WithResolver(Context ctx, std::string host, ResolverPtr r) override {
    return resolver::LookupIPv6WithResolver(std::move(ctx), std::move(host), std::move(r));
  }
  // Loaded at each call, so a resolver replaced later is picked up.
  ResolverPtr ProxyServerHostResolver() override { return ProxyServerResolver.Load(); }
  std::pair<netip::Addr, uint16_t> LookupIP4P(netip::Addr ip, uint16_t port) override {
    // The port text is either the given port or a number made of two bytes, so stoul cannot fail
    // and the value fits 16 bits.
    auto [a, p] = resolver::LookupIP4P(ip, std::to_string(port));
    return {a, static_cast<uint16_t>(std::stoul(p))};
  }
};

}  // namespace

const std::shared_ptr<constant::DialerResolver>& DialerFront() {
  static const std::shared_ptr<constant::DialerResolver> front = std::make_shared<Front>();
  return front;
}

void InstallDialerFront() {
  static std::once_flag once;
  std::call_once(once, [] { dialer::SetResolverFront(DialerFront()); });
}

}  // namespace core::resolver
