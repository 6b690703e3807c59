// The fake-IP pool: in fake-IP mode names are answered with addresses from a reserved
// range, and a later connection to such an address is mapped back to its name. The
// Skipper decides which names get their real addresses instead.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/common/netip/netip.h"
#include "core/common/network/conn.h"
#include "core/component/fakeip/store.h"
#include "core/constant/rule.h"

namespace core::fakeip {

// Opens the cache file's fake-IP view for one family (ipv6: the "fakeip6" bucket).
using CacheFileOpener = std::function<Result<std::shared_ptr<FakeIpStore>>(bool ipv6)>;
// Installed by the cache file once it exists; without one a persistent pool keeps its
// mapping in memory (with a warning).
void SetCacheFileOpener(CacheFileOpener opener);

// The keys of the pool's own state in a persistent store. They start with a NUL byte,
// which no name in text form contains, so no DNS name can overwrite them.
extern const std::string kOffsetKey;
extern const std::string kCycleKey;
// The keys earlier stores were written with; still read when the new ones are absent.
extern const std::string kLegacyOffsetKey;
extern const std::string kLegacyCycleKey;

class Pool {
 public:
  // "ipnet don't have valid ip" when the range holds fewer than 8 addresses.
  static Result<std::shared_ptr<Pool>> New(const netip::Prefix& ipnet, int64_t size, bool persistent);
  // With the given store (tests, and the cache file once opened).
  static Result<std::shared_ptr<Pool>> NewWithStore(const netip::Prefix& ipnet, std::unique_ptr<store> s);

  // The name's fake address, allocating one when it has none.
  netip::Addr Lookup(std::string_view host);
  std::pair<std::string, bool> LookBack(const netip::Addr& ip);
  bool Exist(const netip::Addr& ip);
  netip::Addr Gateway() const { return gateway_; }
  netip::Addr Broadcast() const { return last_; }
  netip::Prefix IPNet() const { return ipnet_; }
  // Keeps the answers of the pool this one replaces (memory stores only).
  void CloneFrom(Pool& other);
  Error FlushFakeIP();
  // Records the allocation position in a persistent store (at shutdown).
  void StoreState();
  bool Persistent() const { return persistent_; }

 private:
  Pool() = default;
  netip::Addr get(const std::string& host);
  void restoreState();
  Error flushLocked();
  void storeStateLocked();

  netip::Addr gateway_;
  netip::Addr first_;
  netip::Addr last_;
  netip::Addr offset_;
  bool cycle_ = false;
  std::shared_mutex mux_;
  netip::Prefix ipnet_;
  std::unique_ptr<store> store_;
  bool persistent_ = false;
  // New names since the position was last recorded; the first new name records it.
  static constexpr int kSaveEvery = 64;
  int sinceSaved_ = kSaveEvery - 1;
};

enum class FilterMode { Blacklist = 0, Whitelist = 1, Rule = 2 };

struct Skipper {
  std::vector<constant::RulePtr> Rules;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> Host;
  FilterMode Mode = FilterMode::Blacklist;

  // Whether the name must get its real addresses.
  network::awaitable<bool> ShouldSkipped(std::string host) const;
};

}  // namespace core::fakeip
