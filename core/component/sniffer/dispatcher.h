// The sniffing dispatcher: decides per connection or UDP flow whether to sniff,
// runs the sniffers that serve the destination port, remembers destinations
// where sniffing keeps failing, and writes the sniffed name into the record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/lru/lru.h"
#include "core/common/net/bufio.h"
#include "core/constant/rule.h"
#include "core/component/sniffer/sniffer.h"

namespace core::sniffer {

using network::awaitable;

struct SnifferConfig {
  bool OverrideDest = false;
  utils::IntRanges<uint16_t> Ports;
};

using DomainMatchers = std::vector<std::shared_ptr<const constant::DomainMatcher>>;
using IpMatchers = std::vector<std::shared_ptr<const constant::IpMatcher>>;

// What the configuration hands over.
struct Config {
  bool Enable = false;
  std::map<Type, SnifferConfig> Sniffers;
  DomainMatchers ForceDomain;
  DomainMatchers SkipDomain;
  IpMatchers SkipSrcAddress;
  IpMatchers SkipDstAddress;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

// The sniffer of a kind with its ports (TLS and QUIC default to 443, HTTP to
// 80); "unsupported sniffer" for an unknown kind.
Result<SnifferPtr> NewSniffer(Type kind, bool overrideDest, Ports ports);

// May a sniffed name replace the destination: a syntactically valid domain
// name that no skip matcher names.
bool IsDomainName(std::string_view s);

class Dispatcher final : public SniffDispatcher {
 public:
  Dispatcher();
  explicit Dispatcher(const Config& config);

  bool Enable() const override { return enable_; }
  // Sniffs a TCP connection before rules are matched; Replaced when the record
  // was changed. Waits at most 1 s per peek; a client that stays silent that
  // long (or whose socket fails) is closed, and Closed says so.
  awaitable<SniffResult> TCPSniff(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr metadata) override;
  // For the first datagram of a new flow: the sender the flow uses from now on
  // (the same one or a sniffing wrapper). Never waits.
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet,
                                     constant::PacketSenderPtr sender) override;

  // Failures counted for a destination (0 when none): for tests and logs.
  uint8_t FailureCount(const netip::AddrPort& key);

 private:
  friend std::pair<std::shared_ptr<Dispatcher>, Error> NewDispatcher(const Config& config);
  struct Entry {
    SnifferPtr sniffer;
    SnifferConfig config;
  };
  bool ShouldOverride(const constant::Metadata& m) const;
  bool Forced(const std::string& host) const;
  bool DomainCanReplace(const std::string& host) const;
  void ReplaceDomain(const constant::MetadataPtr& m, const std::string& host, bool overrideDest) const;
  void CacheSniffFailed(const netip::AddrPort& key);
  struct Sniffed {
    Result<std::string> host;
    bool closed = false;  // the connection was closed here
  };
  awaitable<Sniffed> SniffDomain(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr m);

  bool enable_ = false;
  std::vector<Entry> sniffers_;
  DomainMatchers forceDomain_;
  DomainMatchers skipDomain_;
  IpMatchers skipSrcAddress_;
  IpMatchers skipDstAddress_;
  bool forceDnsMapping_ = false;
  bool parsePureIp_ = false;
  std::shared_ptr<lru::LruCache<netip::AddrPort, uint8_t>> skipList_;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

// Builds the dispatcher. On an unknown kind: logs "Sniffer name[%s] is error"
// and gives an empty dispatcher (not enabled, no sniffers) with the error.
std::pair<DispatcherPtr, Error> NewDispatcher(const Config& config);

}  // namespace core::sniffer
