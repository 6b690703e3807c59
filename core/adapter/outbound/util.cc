/*
 * Turns a "host:port" string into a UDP address, looking the host up through the resolver kept for
 * proxy servers and returning each failure as an error.
 */
#include "core/adapter/outbound/util.h"

#include <charconv>

#include "core/adapter/outbound/base.h"
#include "core/common/structure/numbers.h"
#include "core/component/resolver/resolver.h"

namespace core::outbound {

network::awaitable<Result<std::shared_ptr<netip::IPPortAddr>>> resolveUDPAddr(Context ctx, std::string,
                                                                            std::string address,
                                                                            constant::DNSPrefer prefer) {
  Result<netip::HostPort> hp = netip::SplitHostPort(address);
  if (!hp) co_return hp.error();
  Result<netip::Addr> ip =
      co_await resolveIPWithResolver(std::move(ctx), hp->host, prefer, resolver::ProxyServerResolver.Load());
  if (!ip) co_return ip.error();
  // The lookup may replace the port as well as the address, so the port is parsed from its result
  // and not from the input.
  auto [addr, port] = resolver::LookupIP4P(*ip, hp->port);
  uint16_t n = 0;
  const char* end = port.data() + port.size();
  auto [ptr, ec] = std::from_chars(port.data(), end, n);
  // Requires the whole string to be a 16-bit number: "65536" gives ErrRange, while "53x" or an
  // empty port gives ErrSyntax.
  if (port.empty() || ec != std::errc() || ptr != end) {
    co_return Errorf("strconv.ParseUint: parsing %q: %w", port,
                     ec == std::errc::result_out_of_range ? structure::ErrRange : structure::ErrSyntax);
  }
  co_return netip::NewUDPAddr(addr, n);
}

}  // namespace core::outbound
