// Rule providers: named sets of domain patterns, address prefixes or classical rule
// lines, read from a local file, a download or the configuration itself, parsed into
// a strategy that one RULE-SET rule tests as a whole. Every load fills a fresh
// strategy, installed as one unit while connections match the one before.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/atomic/atomic.h"
#include "core/common/structure/value.h"
#include "core/component/cidr/cidr.h"
#include "core/component/resource/fetcher.h"
#include "core/component/trie/domain_set.h"
#include "core/constant/provider/provider.h"
#include "core/rules/common/base.h"
#include "core/rules/common/ruleset.h"

namespace core::rules::provider {

namespace cp = core::provider;
using common::ParseRuleFunc;

// A strategy is filled once (Reset, Insert..., FinishInsert) and read-only after.
class ruleStrategy : public common::RuleStrategy {  // NOLINT: the system's name
 public:
  virtual cp::RuleBehavior Behavior() const = 0;
  virtual void FinishInsert() = 0;
  virtual void Insert(std::string_view entry) = 0;
  virtual void Reset() = 0;
};
using StrategyPtr = std::shared_ptr<ruleStrategy>;

// The domain and IP-CIDR strategies also read (and write the body of) the binary
// KVX form; classical rule sets have none.
class kvxRuleStrategy {  // NOLINT: the system's name
 public:
  virtual ~kvxRuleStrategy() = default;
  // Lists the entries as rule-set text lines until fn answers false.
  virtual void DumpKvx(const std::function<bool(const std::string&)>& fn) const = 0;
  // Reads the set body from the stream; the strategy then reports count entries.
  virtual Error FromKvx(std::istream& in, int64_t count) = 0;
  // Writes the set body alone (no envelope, no compression).
  virtual Error WriteKvx(std::ostream& out) const = 0;
};

// Decompressed KVX content is capped at this many bytes ("size limit exceeded").
inline constexpr size_t kMaxKvxBytes = size_t{256} << 20;

class domainStrategy final : public ruleStrategy, public kvxRuleStrategy {  // NOLINT: the system's name
 public:
  void DumpKvx(const std::function<bool(const std::string&)>& fn) const override;
  Error FromKvx(std::istream& in, int64_t count) override;
  Error WriteKvx(std::ostream& out) const override;
  cp::RuleBehavior Behavior() const override { return cp::Domain; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(std::string_view entry) override;
  void Reset() override;
  boost::asio::awaitable<bool> Match(std::shared_ptr<constant::Metadata> m,
                                     const constant::RuleMatchHelper& helper) const override;
  bool MatchMetadata(const constant::Metadata& m) const override;
  bool RecordOnly() const override { return true; }
  const std::shared_ptr<const trie::DomainSet>& Set() const { return domainSet_; }

 private:
  int64_t count_ = 0;
  std::unique_ptr<trie::DomainTrie<trie::Empty>> domainTrie_ = std::make_unique<trie::DomainTrie<trie::Empty>>();
  std::shared_ptr<const trie::DomainSet> domainSet_;
};

class ipcidrStrategy final : public ruleStrategy, public kvxRuleStrategy {  // NOLINT: the system's name
 public:
  void DumpKvx(const std::function<bool(const std::string&)>& fn) const override;
  Error FromKvx(std::istream& in, int64_t count) override;
  Error WriteKvx(std::ostream& out) const override;
  cp::RuleBehavior Behavior() const override { return cp::IPCIDR; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override { (void)cidrSet_.Merge(); }
  void Insert(std::string_view entry) override;
  void Reset() override;
  boost::asio::awaitable<bool> Match(std::shared_ptr<constant::Metadata> m,
                                     const constant::RuleMatchHelper& helper) const override;
  bool MatchMetadata(const constant::Metadata& m) const override;
  bool RecordOnly() const override { return true; }
  bool ResolvesFirst() const override { return true; }
  // The merged ranges, for the routes of an inbound; empty before a set exists.
  std::span<const cidr::IpRange> ToIpCidr() const { return cidrSet_.ToIPSet(); }

 private:
  int64_t count_ = 0;
  cidr::IpCidrSet cidrSet_;
};

class classicalStrategy final : public ruleStrategy {  // NOLINT: the system's name
 public:
  explicit classicalStrategy(ParseRuleFunc parse) : parse_(std::move(parse)) {}
  cp::RuleBehavior Behavior() const override { return cp::Classical; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override {}
  void Insert(std::string_view entry) override;
  void Reset() override;
  boost::asio::awaitable<bool> Match(std::shared_ptr<constant::Metadata> m,
                                     const constant::RuleMatchHelper& helper) const override;
  bool MatchMetadata(const constant::Metadata& m) const override;

 private:
  std::vector<constant::RulePtr> rules_;
  int64_t count_ = 0;
  ParseRuleFunc parse_;
};

// A fresh, empty strategy of the behaviour.
StrategyPtr NewStrategy(cp::RuleBehavior behavior, const ParseRuleFunc& parse);

// Fills a fresh strategy from a whole content of the format; the errors are
// "file must have a `payload` field" and "invalid format".
Result<StrategyPtr> ParseRuleContent(std::span<const uint8_t> content, cp::RuleBehavior behavior,
                                     cp::RuleFormat format, const ParseRuleFunc& parse);

// Fills the (reset) strategy from a zstd-compressed KVX content: the envelope
// (magic and version, behaviour byte, count, extra) and the set body.
Error rulesKvxParse(std::span<const uint8_t> content, ruleStrategy& strategy);

// Unicode white space trimmed at both ends of a UTF-8 line.
std::string_view TrimUnicodeSpace(std::string_view s);

class baseProvider : public cp::RuleProvider {  // NOLINT: the system's name
 public:
  baseProvider(cp::RuleBehavior behavior, StrategyPtr first) : behavior_(behavior), strategy_(std::move(first)) {}
  cp::ProviderType Type() const override { return cp::Rule; }
  cp::RuleBehavior Behavior() const override { return behavior_; }
  int64_t Count() const override;
  boost::asio::awaitable<bool> Match(constant::MetadataPtr metadata, constant::RuleMatchHelper helper) override;
  std::shared_ptr<void> Strategy() const override { return strategy_.Load(); }
  StrategyPtr CurrentStrategy() const { return strategy_.Load(); }
  virtual Result<std::string> MarshalJSON() const = 0;

 protected:
  void setStrategy(StrategyPtr s) { strategy_.Store(std::move(s)); }

 private:
  cp::RuleBehavior behavior_;
  atomic::TypedValue<StrategyPtr> strategy_;
};

class RuleSetProvider final : public baseProvider, public std::enable_shared_from_this<RuleSetProvider> {
 public:
  RuleSetProvider(cp::RuleBehavior behavior, cp::RuleFormat format, StrategyPtr first)
      : baseProvider(behavior, std::move(first)), format_(format) {}
  ~RuleSetProvider() override { (void)Close(); }
  boost::asio::awaitable<Error> Initial() override;
  std::string Name() const override { return fetcher_->Name(); }
  boost::asio::awaitable<Error> Update() override;
  cp::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  Result<std::string> MarshalJSON() const override;
  Error Close() { return fetcher_ ? fetcher_->Close() : Error(); }
  clock::WallTime UpdatedAt() const { return fetcher_->UpdatedAt(); }
  cp::VehiclePtr Vehicle() const { return fetcher_->Vehicle(); }
  boost::asio::awaitable<Error> SideUpdate(std::vector<uint8_t> bytes);
  cp::RuleFormat Format() const { return format_; }

 private:
  friend Result<cp::RuleProviderPtr> NewRuleSetProvider(std::string, cp::RuleBehavior, cp::RuleFormat, clock::Duration,
                                                        cp::VehiclePtr, resource::BundleFile, ParseRuleFunc,
                                                        const std::vector<std::string>&);
  cp::RuleFormat format_;
  std::shared_ptr<resource::Fetcher<StrategyPtr>> fetcher_;
};

class InlineProvider final : public baseProvider {
 public:
  InlineProvider(std::string name, cp::RuleBehavior behavior, StrategyPtr filled, std::vector<std::string> payload);
  boost::asio::awaitable<Error> Initial() override { co_return Error(); }
  std::string Name() const override { return name_; }
  boost::asio::awaitable<Error> Update() override;
  cp::VehicleType VehicleType() const override { return cp::Inline; }
  Result<std::string> MarshalJSON() const override;

 private:
  std::string name_;
  atomic::Int64 updateAt_;
  std::vector<std::string> payload_;
};

Result<cp::RuleProviderPtr> NewRuleSetProvider(std::string name, cp::RuleBehavior behavior, cp::RuleFormat format,
                                               clock::Duration interval, cp::VehiclePtr vehicle,
                                               resource::BundleFile bundle, ParseRuleFunc parse,
                                               const std::vector<std::string>& payload);
cp::RuleProviderPtr NewInlineProvider(std::string name, cp::RuleBehavior behavior,
                                      const std::vector<std::string>& payload, ParseRuleFunc parse);

// Makes a bundle opener of a "path-in-bundle" text, or none.
using BundleOpenerFactory = std::function<resource::BundleFile(const std::string& pathInBundle)>;

// One "rule-providers" entry.
Result<cp::RuleProviderPtr> ParseRuleProvider(std::string name, const structure::Value& mapping, ParseRuleFunc parse,
                                              BundleOpenerFactory bundles);

}  // namespace core::rules::provider
