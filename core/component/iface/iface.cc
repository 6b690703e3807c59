/*
 * Finds the network interface that has a given name or address, and picks a local address on it to
 * bind to, from a cached snapshot of the system. A source lists raw interfaces: the one set with
 * SetSource, or else getifaddrs. Build turns that list into a read-only Cache indexed by name,
 * address and prefix. Lookups reach it through GetCache and return copies, so callers hold no
 * pointer into a snapshot that may be replaced.
 */
#include "core/component/iface/iface.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "core/common/atomic/atomic.h"
#include "core/common/singledo/singledo.h"

namespace core::iface {

const Error ErrIfaceNotFound = Error::New("interface not found");
const Error ErrAddrNotFound = Error::New("addr not found");

namespace {

class SystemSource final : public Source {
 public:
  // getifaddrs yields one entry per interface and address, so entries with the same name are
  // merged into one RawInterface. The MTU is not part of that list and is read afterwards with an
  // ioctl.
  Result<std::vector<RawInterface>> List() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Errorf("route ip+net: %s", ErrnoText(errno));
    std::vector<RawInterface> out;
    std::unordered_map<std::string, size_t> byName;
    // The returned reference points into a vector that may grow on the next call, so it must not
    // be kept beyond one loop pass.
    auto entry = [&](const char* name) -> RawInterface& {
      auto it = byName.find(name);
      if (it != byName.end()) return out[it->second];
      RawInterface ri;
      ri.name = name;
      ri.index = static_cast<int>(::if_nametoindex(name));
      byName.emplace(name, out.size());
      out.push_back(std::move(ri));
      return out.back();
    };
    for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
      if (p->ifa_name == nullptr) continue;
      RawInterface& ri = entry(p->ifa_name);
      ri.flags = (p->ifa_flags & IFF_UP) != 0 ? FlagUp : 0;
      if (p->ifa_flags & IFF_LOOPBACK) ri.flags |= 1u << 2;
      // An interface can be listed without an address; its name, index and flags are kept all the
      // same.
      if (p->ifa_addr == nullptr) continue;
      int fam = p->ifa_addr->sa_family;
      if (fam == AF_PACKET) {
        auto* ll = reinterpret_cast<sockaddr_ll*>(p->ifa_addr);
        // sll_addr holds 8 bytes, while sll_halen may report a longer hardware address, so the
        // copy is capped.
        ri.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, 8));
        continue;
      }
      RawAddress a;
      if (fam == AF_INET) {
        auto* s = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&s->sin_addr);
        a.ip.assign(b, b + 4);
        if (p->ifa_netmask != nullptr) {
          const auto* m = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr);
          a.mask = std::vector<uint8_t>(m, m + 4);
        }
      } else if (fam == AF_INET6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(p->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&s->sin6_addr);
        a.ip.assign(b, b + 16);
        if (p->ifa_netmask != nullptr) {
          const auto* m =
              reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(p->ifa_netmask)->sin6_addr);
          a.mask = std::vector<uint8_t>(m, m + 16);
        }
      } else {
        continue;
      }
      if (ri.addresses) ri.addresses->push_back(std::move(a));
    }
    ::freeifaddrs(list);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (RawInterface& ri : out) {
      ifreq req{};
      // req starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
      std::strncpy(req.ifr_name, ri.name.c_str(), IFNAMSIZ - 1);
      // A failed socket or ioctl is not an error for the list; the MTU just keeps its default.
      if (fd >= 0 && ::ioctl(fd, SIOCGIFMTU, &req) == 0) ri.mtu = req.ifr_mtu;
    }
    if (fd >= 0) ::close(fd);
    std::sort(out.begin(), out.end(), [](const RawInterface& a, const RawInterface& b) { return a.index < b.index; });
    return out;
  }
};

// One immutable snapshot. byName also holds interfaces that are down, while byAddr and table cover
// those that are up. Their pointers lead to the objects owned by up, which stay in place when that
// vector grows.
struct Cache {
  std::map<std::string, Interface> byName;
  std::unordered_map<netip::Addr, const Interface*> byAddr;
  std::vector<std::pair<netip::Prefix, const Interface*>> table;  // most specific first
  std::vector<std::unique_ptr<Interface>> up;                      // owners of the entries above
};
using CachePtr = std::shared_ptr<const Cache>;

atomic::TypedValue<std::shared_ptr<Source>> gSource;

// Allocated once and never deleted, so it is still usable while other static objects are destroyed
// at exit.
singledo::Single<CachePtr>& CacheSingle() {
  static auto* s = new singledo::Single<CachePtr>(std::chrono::seconds(20));
  return *s;
}

int MaskBits(const std::vector<uint8_t>& mask) {
  int bits = 0;
  bool zero = false;
  for (uint8_t b : mask) {
    for (int i = 7; i >= 0; i--) {
      bool one = (b >> i) & 1;
      if (one && zero) return 0;  // not one run of ones
      if (one) {
        bits++;
      } else {
        zero = true;
      }
    }
  }
  return bits;
}

// Fills byName first and derives the address indexes from it, so a name listed twice counts once,
// with its last entry. A source error is passed on and no cache is made.
std::pair<CachePtr, Error> Build() {
  std::shared_ptr<Source> src = gSource.Load();
  if (!src) src = std::make_shared<SystemSource>();
  auto list = src->List();
  if (!list) return {nullptr, list.error()};
  auto c = std::make_shared<Cache>();
  for (RawInterface& ri : *list) {
    if (!ri.addresses) continue;
    Interface it;
    it.Index = ri.index;
    it.MTU = ri.mtu;
    it.Name = ri.name;
    it.HardwareAddr = ri.hardwareAddr;
    it.Flags = ri.flags;
    for (const RawAddress& a : *ri.addresses) {
      if (auto p = PrefixOf(a)) it.Addresses.push_back(*p);
    }
    c->byName[it.Name] = it;
  }
  for (const auto& [name, it] : c->byName) {
    if ((it.Flags & FlagUp) == 0) continue;
    c->up.push_back(std::make_unique<Interface>(it));
    const Interface* ptr = c->up.back().get();
    for (const netip::Prefix& p : ptr->Addresses) {
      // If two interfaces share an address, the one later in name order wins.
      c->byAddr[p.GetAddr()] = ptr;
      c->table.emplace_back(p.Masked(), ptr);
    }
  }
  // Longest prefix first, so the first match in a scan is the most specific: a /24 is found before
  // a /8 that also covers the address. Equal lengths stay in name order.
  std::stable_sort(c->table.begin(), c->table.end(),
                   [](const auto& a, const auto& b) { return a.first.Bits() > b.first.Bits(); });
  return {c, Error()};
}

Result<CachePtr> GetCache() {
  auto [c, err, shared] = CacheSingle().Do([] { return Build(); });
  (void)shared;
  if (err) return err;
  return c;
}

Result<netip::Prefix> Pick(const Interface& it, const netip::Addr& destination, bool want4) {
  std::optional<netip::Prefix> fallback;
  for (const netip::Prefix& p : it.Addresses) {
    const netip::Addr& a = p.GetAddr();
    bool is4 = a.Is4();
    if (is4 != want4) continue;
    if (!fallback && !a.IsLinkLocalUnicast()) {
      fallback = p;
      // Without a destination nothing later can be a better match.
      if (!destination.IsValid()) break;
    }
    if (destination.IsValid() && p.Contains(destination)) return p;
  }
  if (fallback) return *fallback;
  return ErrAddrNotFound;
}

}  // namespace

std::optional<netip::Prefix> PrefixOf(const RawAddress& a) {
  if (a.kind != RawAddress::kIP) return std::nullopt;
  netip::Addr ip;
  if (a.ip.size() == 4 || a.ip.size() == 16) {
    ip = netip::Addr::FromSlice(a.ip);
  } else {
    return std::nullopt;
  }
  if (!a.mask) {
    ip = ip.Unmap();
    return netip::Prefix::From(ip, ip.BitLen());
  }
  // A 4-byte mask counts IPv4 bits, so the mapped address has to be reduced to IPv4 before the two
  // are combined.
  if (a.ip.size() == 16 && a.mask->size() == 4 && ip.Is4In6()) ip = ip.Unmap();
  int bits = MaskBits(*a.mask);
  // A 16-byte mask of 64 ones does not fit a 4-byte address, for example.
  if (bits > ip.BitLen()) return std::nullopt;
  return netip::Prefix::From(ip, bits);
}

Result<netip::Prefix> Interface::PickIPv4Addr(const netip::Addr& destination) const {
  return Pick(*this, destination, true);
}
Result<netip::Prefix> Interface::PickIPv6Addr(const netip::Addr& destination) const {
  return Pick(*this, destination, false);
}

// Also finds interfaces that are down, unlike the lookup by address.
Result<Interface> ResolveInterface(const std::string& name) {
  auto c = GetCache();
  if (!c) return c.error();
  auto it = (*c)->byName.find(name);
  if (it == (*c)->byName.end()) return ErrIfaceNotFound;
  return it->second;
}

Result<Interface> ResolveInterfaceByAddr(const netip::Addr& addr) {
  auto c = GetCache();
  if (!c) return c.error();
  // The zone is removed because the lookup compares plain addresses; fe80::1%eth0 is looked up as
  // fe80::1.
  netip::Addr a = addr.WithZone("");
  auto it = (*c)->byAddr.find(a);
  if (it != (*c)->byAddr.end()) return *it->second;
  // No interface has this exact address, so the one whose network contains it is taken.
  for (const auto& [p, ptr] : (*c)->table) {
    if (p.Contains(a)) return *ptr;
  }
  return ErrIfaceNotFound;
}

// True for an exact address of an interface that is up; another host in the same subnet does not
// count.
Result<bool> IsLocalIp(const netip::Addr& addr) {
  auto c = GetCache();
  if (!c) return c.error();
  return (*c)->byAddr.count(addr.WithZone("")) > 0;
}

Result<std::map<std::string, Interface>> Interfaces() {
  auto c = GetCache();
  if (!c) return c.error();
  return (*c)->byName;
}

void FlushCache() { CacheSingle().Reset(); }

void SetSource(std::shared_ptr<Source> source) {
  // Stored before the flush: the other way round, a lookup in between could cache the old source's
  // list again. A null source brings back the system one.
  gSource.Store(std::move(source));
  FlushCache();
}

Result<netip::NetAddrPtr> LookupLocalAddrFromIfaceName(const std::string& name, const std::string& network,
                                                       const netip::Addr& destination, uint16_t port) {
  auto it = ResolveInterface(name);
  if (!it) return it.error();
  netip::Addr dst = destination.Unmap();
  Result<netip::Prefix> p = ErrAddrNotFound;
  if (network == "tcp4" || network == "udp4") {
    p = it->PickIPv4Addr(dst);
  } else if (network == "tcp6" || network == "udp6") {
    p = it->PickIPv6Addr(dst);
  } else if (dst.IsValid() && dst.Is6()) {
    p = it->PickIPv6Addr(dst);
  } else {
    p = it->PickIPv4Addr(dst);
  }
  if (!p) return p.error();
  if (network.rfind("tcp", 0) == 0) return netip::NetAddrPtr(netip::NewTCPAddr(p->GetAddr(), port));
  if (network.rfind("udp", 0) == 0) return netip::NetAddrPtr(netip::NewUDPAddr(p->GetAddr(), port));
  // Reached for a network that is neither tcp nor udp, even though an address was found.
  return ErrAddrNotFound;
}

}  // namespace core::iface
