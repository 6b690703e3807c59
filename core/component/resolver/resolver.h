// The front through which the core resolves names without knowing how DNS is set up:
// the process-wide resolvers, enhancer and DNS service, the static hosts, the IPv6
// and IP4P switches, address lookups that fall back to the system fallback resolver,
// the relay of raw DNS packets to the DNS service, and the system DNS blacklist.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/atomic/atomic.h"
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"

namespace core::resolver {

using AddrList = std::vector<netip::Addr>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void ClearCache() = 0;
  virtual runtime::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context ctx, dnsmsg::Msg m) = 0;
  // True when the resolver has upstream clients, that is when it is usable.
  virtual bool Invalid() const = 0;
  virtual runtime::awaitable<Result<AddrList>> LookupIP(Context ctx, std::string host) = 0;
  virtual runtime::awaitable<Result<AddrList>> LookupIPv4(Context ctx, std::string host) = 0;
  virtual runtime::awaitable<Result<AddrList>> LookupIPv6(Context ctx, std::string host) = 0;
  virtual void ResetConnection() = 0;
  virtual runtime::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host) = 0;
};

class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  virtual std::optional<std::string> FindHostByIP(const netip::Addr& ip) const = 0;
  virtual Error FlushFakeIP() = 0;
  virtual void InsertHostByIP(const netip::Addr& ip, const std::string& host) = 0;
  virtual bool IsExistFakeIP(const netip::Addr& ip) const = 0;
  virtual bool IsFakeBroadcastIP(const netip::Addr& ip) const = 0;
  virtual bool IsFakeIP(const netip::Addr& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual void StoreFakePoolState() = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual runtime::awaitable<Result<dnsmsg::Msg>> ServeMsg(Context ctx, dnsmsg::Msg m) = 0;
};

// Fixed errors, compared by identity.
extern const Error ErrIPNotFound;    // "couldn't find ip"
extern const Error ErrIPVersion;     // "ip version error"
extern const Error ErrIPv6Disabled;  // "ipv6 disabled"

// Time limit of one parallel exchange, of the tunnel's lazy DNS step and of a
// background cache refresh.
inline constexpr clock::Duration DNSTimeout = std::chrono::seconds(5);

// ---- static hosts -------------------------------------------------------------

// One static hosts entry: an address list, or an alias of another name.
struct HostValue {
  bool IsDomain = false;
  AddrList IPs;        // non-empty when IsDomain is false
  std::string Domain;  // the alias target without leading or trailing dots

  // One of the addresses, picked uniformly at random; "value type is error" for an alias.
  Result<netip::Addr> RandIP() const;
  friend bool operator==(const HostValue&, const HostValue&) = default;
};

Result<HostValue> NewHostValue(const std::vector<std::string>& texts);
Result<HostValue> NewHostValueByDomain(std::string_view domain);
Result<HostValue> NewHostValueByIPs(AddrList ips);

// The name table behind the static hosts: the domain trie of the rule engine fills it
// (wildcards and deeper names); ExactHostsTable below answers exact names only.
class HostsTable {
 public:
  virtual ~HostsTable() = default;
  virtual std::optional<HostValue> Search(std::string_view name) const = 0;
};

// Names are matched as written, without letter-case folding; a name with a final
// dot never matches.
class ExactHostsTable final : public HostsTable {
 public:
  void Insert(std::string name, HostValue value) { entries_[std::move(name)] = std::move(value); }
  std::optional<HostValue> Search(std::string_view name) const override;

 private:
  std::unordered_map<std::string, HostValue> entries_;
};

class Hosts {
 public:
  Hosts() = default;
  explicit Hosts(std::shared_ptr<const HostsTable> table) : table_(std::move(table)) {}

  // With alias off: the address list that the name leads to, following aliases
  // through the table (a chain that leaves the table gives its last alias, not
  // found; a chain that comes back to a name already seen gives nothing, not found);
  // the system hosts file when the table has no entry and it may answer.
  // With alias on: the name's alias entry, found; an address list is not found.
  std::pair<std::optional<HostValue>, bool> Search(std::string_view host, bool alias) const;

 private:
  std::shared_ptr<const HostsTable> table_;
};

// ---- process-wide values -------------------------------------------------------------

using ResolverPtr = std::shared_ptr<Resolver>;

extern atomic::TypedValue<ResolverPtr> CoreResolver;
extern atomic::TypedValue<ResolverPtr> ProxyServerResolver;
extern atomic::TypedValue<ResolverPtr> DirectOutboundResolver;
extern atomic::TypedValue<ResolverPtr> SystemFallbackResolver;
extern atomic::TypedValue<std::shared_ptr<Enhancer>> CoreEnhancer;
extern atomic::TypedValue<std::shared_ptr<Service>> CoreDNSService;
extern atomic::TypedValue<std::shared_ptr<const Hosts>> StaticHosts;

void SetIPv6Disabled(bool disabled);
bool IPv6Disabled();
// "use-system-hosts": whether the system hosts file may answer (off at start).
void SetUseSystemHosts(bool use);
bool UseSystemHosts();
// DISABLE_SYSTEM_HOSTS, read once from the environment.
bool SystemHostsDisabledByEnv();
void SetIP4PEnable(bool enable);

// Whether the resolver is present and usable.
inline bool Usable(const ResolverPtr& r) { return r != nullptr && r->Invalid(); }

// ---- lookups ------------------------------------------------------------------

runtime::awaitable<Result<AddrList>> LookupIPv4WithResolver(Context ctx, std::string host, ResolverPtr r);
runtime::awaitable<Result<AddrList>> LookupIPv6WithResolver(Context ctx, std::string host, ResolverPtr r);
runtime::awaitable<Result<AddrList>> LookupIPWithResolver(Context ctx, std::string host, ResolverPtr r);
runtime::awaitable<Result<netip::Addr>> ResolveIPv4WithResolver(Context ctx, std::string host, ResolverPtr r);
runtime::awaitable<Result<netip::Addr>> ResolveIPv6WithResolver(Context ctx, std::string host, ResolverPtr r);
runtime::awaitable<Result<netip::Addr>> ResolveIPWithResolver(Context ctx, std::string host, ResolverPtr r);
runtime::awaitable<Result<netip::Addr>> ResolveIPPrefer6WithResolver(Context ctx, std::string host, ResolverPtr r);
runtime::awaitable<Result<netip::Addr>> ResolveIP(Context ctx, std::string host);
runtime::awaitable<Result<std::vector<uint8_t>>> ResolveECHWithResolver(Context ctx, std::string host, ResolverPtr r);

// The list split into IPv4 (IPv4-mapped included) and the rest.
std::pair<AddrList, AddrList> SortationAddr(const AddrList& ips);

// ---- enhancer front ---------------------------------------------------------------

std::optional<std::string> FindHostByIP(const netip::Addr& ip);
bool IsFakeIP(const netip::Addr& ip);
bool IsFakeBroadcastIP(const netip::Addr& ip);
bool MappingEnabled();
Error FlushFakeIP();
void StoreFakePoolState();

// Clear the caches / drop the connections of the core and system fallback resolvers,
// each in a task of its own; they do not wait.
void ClearCache();
void ResetConnection();

// ---- the DNS service front -------------------------------------------------------------

// The service's answer; "couldn't find ip" without a service.
runtime::awaitable<Result<dnsmsg::Msg>> ServeMsg(Context ctx, dnsmsg::Msg m);
// Answers a raw query through the service: its reply made a reply to the query,
// truncated to maxSize (when above 0) and compressed; SERVFAIL when the service fails.
runtime::awaitable<Result<std::vector<uint8_t>>> RelayDnsPacket(Context ctx, std::vector<uint8_t> payload,
                                                           size_t maxSize = 2048);

// Serves DNS over a stream (two-byte length before every message) until the peer
// stops: a failed read, or a length above 16384, ends it without an error; each
// query is answered within 5 s and written in one write. Closes the connection.
runtime::awaitable<Error> RelayDnsConn(Context ctx, network::ConnPtr conn, clock::Duration readTimeout);

// ---- IP4P and the system DNS blacklist ------------------------------------------------

// 2001:0::/32 addresses carry an IPv4 address (bytes 12..15) and a port (10..11).
std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& addr, std::string port);

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

}  // namespace core::resolver
