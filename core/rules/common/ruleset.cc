#include "core/rules/common/ruleset.h"

#include "core/constant/provider/provider.h"

namespace core::rules::common {

namespace {

provider::RuleProviderPtr Find(const std::string& name) {
  auto table = provider::Tunnel();
  return table ? table->RuleProvider(name) : nullptr;
}

// Swaps the record's source and destination views and back again on every way out.
class SwapGuard {
 public:
  explicit SwapGuard(Metadata& m) : m_(m) { m_.SwapSrcDst(); }
  ~SwapGuard() { m_.SwapSrcDst(); }
  SwapGuard(const SwapGuard&) = delete;
  SwapGuard& operator=(const SwapGuard&) = delete;

 private:
  Metadata& m_;
};

bool MatchAlone(const std::string& name, const Metadata& m) {
  auto p = Find(name);
  if (!p) return false;
  auto s = std::static_pointer_cast<const RuleStrategy>(p->Strategy());
  return s && s->MatchMetadata(m);
}

}  // namespace

boost::asio::awaitable<RuleMatch> RuleSet::Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper& helper) {
  auto p = Find(ruleProviderName_);
  if (!p) co_return RuleMatch{false, ""};
  if (!isSrc_) {
    // The common case without a frame per level: a strategy that decides on the
    // record, after the lookup when the rule allows one.
    if (auto s = std::static_pointer_cast<const RuleStrategy>(p->Strategy()); s && s->RecordOnly()) {
      if (s->ResolvesFirst() && !noResolveIP_ && helper.ResolveIP) co_await helper.ResolveIP();
      co_return RuleMatch{s->MatchMetadata(*metadata), adapter_};
    }
  }
  RuleMatchHelper inner = helper;
  if (noResolveIP_) inner.ResolveIP = nullptr;
  if (!isSrc_) {
    const bool matched = co_await p->Match(metadata, std::move(inner));
    co_return RuleMatch{matched, adapter_};
  }
  // The process lookup reads the record's own source: it runs on the record as it
  // was, never on the swapped one.
  if (helper.FindProcess) {
    inner.FindProcess = [metadata, find = helper.FindProcess]() -> boost::asio::awaitable<void> {
      metadata->SwapSrcDst();
      struct Back {
        Metadata& m;
        ~Back() { m.SwapSrcDst(); }
      } back{*metadata};
      co_await find();
    };
  }
  SwapGuard guard(*metadata);
  const bool matched = co_await p->Match(metadata, std::move(inner));
  co_return RuleMatch{matched, adapter_};
}

bool RuleSet::MatchDomain(std::string_view domain) const {
  Metadata m;
  m.Host = std::string(domain);
  return MatchAlone(ruleProviderName_, m);
}

bool RuleSet::MatchIp(const netip::Addr& ip) const {
  Metadata m;
  m.DstIP = ip;
  return MatchAlone(ruleProviderName_, m);
}

}  // namespace core::rules::common
