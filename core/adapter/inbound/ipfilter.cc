/*
 * Decides from three process-wide prefix lists whether a client is admitted and whether it may
 * skip authentication. Each setter replaces a whole list with a new immutable one, and a check
 * loads a pointer to it, so a list cannot change while it is being walked.
 */
#include "core/adapter/inbound/inbound.h"
#include "core/common/atomic/atomic.h"

namespace core::inbound {
namespace {

using PrefixList = std::shared_ptr<const std::vector<netip::Prefix>>;

struct Lists {
  // The lists start empty and not null, and the setters store a new vector each time, so the
  // getters at the end can dereference without a check.
  atomic::TypedValue<PrefixList> skipAuth{std::make_shared<const std::vector<netip::Prefix>>()};
  atomic::TypedValue<PrefixList> allowed{std::make_shared<const std::vector<netip::Prefix>>()};
  atomic::TypedValue<PrefixList> disallowed{std::make_shared<const std::vector<netip::Prefix>>()};
};
Lists& L() {
  static Lists l;
  return l;
}

bool PrefixesContains(const PrefixList& list, netip::Addr ip) {
  if (!list || list->empty() || !ip.IsValid()) return false;
  ip = ip.Unmap().WithZone("");
  for (const auto& p : *list) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

std::optional<netip::Addr> RemoteIP(const network::AddrPtr& addr) {
  netip::Addr ip;
  uint16_t port = 0;
  ParseIPPort(addr, ip, port);
  ip = ip.Unmap();
  // ParseIPPort leaves ip untouched on failure, so an unreadable address is still invalid here.
  if (!ip.IsValid()) return std::nullopt;
  return ip;
}

}  // namespace

bool IsRemoteAddrDisAllowed(const network::AddrPtr& addr) {
  // An empty allowed list admits nobody: no address to read then.
  PrefixList allowed = L().allowed.Load();
  if (!allowed || allowed->empty()) return false;
  auto ip = RemoteIP(addr);
  if (!ip) return false;
  if (!PrefixesContains(allowed, *ip)) return false;
  return !PrefixesContains(L().disallowed.Load(), *ip);
}

bool SkipAuthRemoteAddr(const network::AddrPtr& addr) {
  PrefixList skip = L().skipAuth.Load();
  if (!skip || skip->empty()) return false;
  auto ip = RemoteIP(addr);
  return ip && PrefixesContains(skip, *ip);
}

void SetSkipAuthPrefixes(std::vector<netip::Prefix> p) {
  L().skipAuth.Store(std::make_shared<const std::vector<netip::Prefix>>(std::move(p)));
}
void SetAllowedIPs(std::vector<netip::Prefix> p) {
  L().allowed.Store(std::make_shared<const std::vector<netip::Prefix>>(std::move(p)));
}
void SetDisAllowedIPs(std::vector<netip::Prefix> p) {
  L().disallowed.Store(std::make_shared<const std::vector<netip::Prefix>>(std::move(p)));
}
std::vector<netip::Prefix> SkipAuthPrefixes() { return *L().skipAuth.Load(); }
std::vector<netip::Prefix> AllowedIPs() { return *L().allowed.Load(); }
std::vector<netip::Prefix> DisAllowedIPs() { return *L().disallowed.Load(); }

}  // namespace core::inbound
