// Pieces the resolver and the DNS server share: the answer cache and its TTL rules,
// the wrapping clients (disabled query types, EDNS0 client subnet), the fixed-answer
// client, the parallel exchange over a client list, and readers of addresses and log
// texts out of messages.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/netip/netip.h"
#include "core/dns/client.h"
#include "core/dns/fastpath.h"

namespace core::dns {

// The answer cache: question text -> message, with an expiry to the second. Both
// kinds return expired entries with their expiry and never drop an entry for age.
// An entry: the message and its reply form for the server's fast path. Shared and
// never changed once stored (a hit copies the message, not the entry).
struct CachedMsg {
  dnsmsg::Msg msg;
  CachedWire wire;
};
using CachedMsgPtr = std::shared_ptr<const CachedMsg>;

class dnsCache {
 public:
  virtual ~dnsCache() = default;
  virtual std::tuple<CachedMsgPtr, clock::WallTime, bool> GetWithExpire(const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, CachedMsgPtr m, clock::WallTime expire) = 0;
  virtual void Clear() = 0;
};

constexpr int64_t kDefaultCacheSize = 4096;
// Capacity cacheMaxSize (kDefaultCacheSize when 0 or negative); "arc" gives an adaptive
// replacement cache, anything else a least-recently-used cache in stale mode.
std::shared_ptr<dnsCache> newCache(int64_t cacheMaxSize, std::string_view cacheAlgorithm);

struct CacheHit {
  std::optional<dnsmsg::Msg> msg;  // a copy
  clock::WallTime expire{};
  bool found = false;
};
CacheHit getMsgFromCache(dnsCache& cache, const dnsmsg::Question& q);
// The entry itself (no copy), for the server's fast path; null when absent.
struct CacheEntryHit {
  CachedMsgPtr entry;
  clock::WallTime expire{};
};
CacheEntryHit getEntryFromCache(dnsCache& cache, const std::string& key);
void putMsgToCache(dnsCache& cache, const dnsmsg::Question& q, const dnsmsg::Msg& reply);

void setMsgTTL(dnsmsg::Msg& m, uint32_t ttl);
void updateMsgTTL(dnsmsg::Msg& m, uint32_t ttl);
uint32_t minimalTTL(const std::vector<dnsmsg::RR>& records);
bool isIPRequest(const dnsmsg::Question& q);

// The reply to the query with NOERROR, no answer, AA and RA set.
dnsmsg::Msg handleMsgWithEmptyAnswer(const dnsmsg::Msg& query);
std::vector<netip::Addr> msgToIP(const dnsmsg::Msg& m);
std::string msgToHTTPSRRInfo(const dnsmsg::Msg& m);
std::string msgToLogString(const dnsmsg::Msg& m);
// Adds (or, with override, rewrites) the client-subnet option; false when the
// message already had one and override is off.
bool setEdns0Subnet(dnsmsg::Msg& m, const netip::Prefix& prefix, bool override);

// Wrappers; each returns the client itself when its parameters ask for nothing.
ClientPtr warpClientWithDisableTypes(ClientPtr c, const Params& params);
ClientPtr warpClientWithEdns0Subnet(ClientPtr c, const Params& params);

// A client that answers every query with a fixed answer code, without traffic.
class rcodeClient final : public dnsClient {
 public:
  rcodeClient(uint16_t rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  runtime::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context ctx, dnsmsg::Msg m) override;
  void ResetConnection() override {}
  uint16_t RCode() const { return rcode_; }

 private:
  uint16_t rcode_;
  std::string addr_;
};
// "success", "format_error", "server_failure", "name_error", "not_implemented",
// "refused"; another name is an error "unsupported RCode type: %s".
Result<ClientPtr> newRCodeClient(std::string_view name);

struct BatchResult {
  Result<dnsmsg::Msg> msg;
  bool cache = true;  // may be cached
};
// Asks every client at once; the first good reply wins and the others are cancelled.
// A fixed-answer client in the list answers at once and is not cacheable.
runtime::awaitable<BatchResult> batchExchange(Context ctx, std::vector<ClientPtr> clients, dnsmsg::Msg m);

extern const Error ErrAllFailed;  // "all DNS requests failed"

}  // namespace core::dns
