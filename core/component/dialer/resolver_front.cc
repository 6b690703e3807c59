/*
 * Holds the process-wide resolver front and supplies a built-in one while none is installed. The
 * built-in front's three lookups differ only in the address family they pass to one shared
 * routine, which answers IP literals itself and sends other names to getaddrinfo on the blocking
 * pool, so that a slow lookup does not hold up a runtime thread. The resolver handed to these
 * lookups is ignored.
 */
#include "core/component/dialer/resolver_front.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>

#include "core/common/atomic/atomic.h"
#include "core/common/runtime/runtime.h"
#include "core/component/dialer/internal.h"
#include "core/component/resolver/resolver.h"

namespace core::dialer {

namespace {

// Until the DNS layer installs its front: IP literals, then the system's lookup.
class SystemFront final : public DialerResolver {
 public:
  boost::asio::awaitable<Result<AddrList>> LookupIPWithResolver(Context ctx, std::string host, ResolverPtr) override {
    return Lookup(std::move(ctx), std::move(host), AF_UNSPEC);
  }
  boost::asio::awaitable<Result<AddrList>> LookupIPv4WithResolver(Context ctx, std::string host,
                                                                   ResolverPtr) override {
    return Lookup(std::move(ctx), std::move(host), AF_INET);
  }
  boost::asio::awaitable<Result<AddrList>> LookupIPv6WithResolver(Context ctx, std::string host,
                                                                   ResolverPtr) override {
    return Lookup(std::move(ctx), std::move(host), AF_INET6);
  }
  ResolverPtr ProxyServerHostResolver() override { return nullptr; }
  // There is no mapping here: the address and port come back as given.
  std::pair<netip::Addr, uint16_t> LookupIP4P(netip::Addr ip, uint16_t port) override { return {ip, port}; }

 private:
  static boost::asio::awaitable<Result<AddrList>> Lookup(Context ctx, std::string host, int family) {
    if (auto ip = netip::ParseAddr(host)) {
      netip::Addr a = ip->Unmap();
      if (family == AF_INET && !a.Is4()) co_return resolver::ErrIPVersion;
      if (family == AF_INET6 && a.Is4()) co_return resolver::ErrIPVersion;
      co_return AddrList{family == AF_INET6 ? *ip : a};
    }
    // Checked after the literals, so an IP literal is answered even when the context has already
    // ended.
    if (Error e = ctx.Err()) co_return e;
    // Named before the co_await: a capturing lambda as a temporary inside it is
    // destroyed twice by g++ 12.
    auto lookup = [host, family]() -> Result<AddrList> {
      addrinfo hints{};
      hints.ai_family = family;
      // Without a socket type getaddrinfo lists an address once for each type it supports.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
      if (rc != 0) return Errorf("lookup %s: %s", host, ::gai_strerror(rc));
      AddrList out;
      for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        netip::Addr a;
        if (p->ai_family == AF_INET) {
          auto* s = reinterpret_cast<sockaddr_in*>(p->ai_addr);
          a = netip::Addr::FromSlice({reinterpret_cast<const uint8_t*>(&s->sin_addr), 4});
        } else if (p->ai_family == AF_INET6) {
          auto* s = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
          a = netip::Addr::FromSlice({reinterpret_cast<const uint8_t*>(&s->sin6_addr), 16});
        }
        // An entry of another family leaves the address unset and is skipped. Repeats are dropped
        // while the system's order is kept: A, B, A becomes A, B.
        if (a.IsValid()) {
          bool seen = false;
          for (const auto& b : out) seen = seen || b == a;
          if (!seen) out.push_back(a);
        }
      }
      ::freeaddrinfo(res);
      // The list can be freed before this point because out holds its own copies of the addresses.
      if (out.empty()) return Errorf("lookup %s: no such host", host);
      return out;
    };
    // The context is not passed on, so it has no say once the lookup has begun.
    Result<AddrList> r = co_await runtime::Blocking(std::move(lookup));
    co_return r;
  }
};

atomic::TypedValue<DialerResolverPtr> gFront;

}  // namespace

void SetResolverFront(DialerResolverPtr front) { gFront.Store(std::move(front)); }

DialerResolverPtr GetResolverFront() {
  // The caller gets shared ownership, so a front replaced during a dial lives until that dial lets
  // go of it.
  if (DialerResolverPtr f = gFront.Load()) return f;
  // Built on the first call that finds no front, then shared by later ones; the language makes
  // this initialization thread-safe.
  static const DialerResolverPtr builtIn = std::make_shared<SystemFront>();
  return builtIn;
}

}  // namespace core::dialer
