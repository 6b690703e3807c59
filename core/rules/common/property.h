// Rules on properties of a connection other than its names and addresses:
// SRC-PORT, DST-PORT and IN-PORT, NETWORK, IN-NAME, IN-TYPE, IN-USER, DSCP, the
// PROCESS-NAME and PROCESS-PATH families (plain, -REGEX, -WILDCARD), the refused
// UID and the catch-all MATCH.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/utils/ranges.h"
#include "core/rules/common/base.h"
#include "core/rules/common/regex.h"

namespace core::rules::common {

class Port final : public SyncRule {
 public:
  Port(std::string adapter, std::string port, constant::RuleType type, utils::IntRanges<uint16_t> ranges)
      : adapter_(std::move(adapter)), port_(std::move(port)), ruleType_(type), portRanges_(std::move(ranges)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return ruleType_; }
  bool MatchMetadata(const Metadata& m) const override;
  const utils::IntRanges<uint16_t>& Ranges() const { return portRanges_; }

 private:
  std::string adapter_;
  std::string port_;
  constant::RuleType ruleType_;
  utils::IntRanges<uint16_t> portRanges_;
};
// Ranges separated by "/" or ","; none at all fails with ErrPayloadRule, a bad
// range with "payloadRule error, <reason>" (wrapping both).
Result<RulePtr> NewPort(std::string_view port, std::string_view adapter, constant::RuleType type);

class NetworkType final : public SyncRule {
 public:
  NetworkType(constant::NetWork network, std::string adapter) : network_(network), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return std::string(network_.String()); }
  constant::RuleType RuleType() const override { return constant::Network; }
  bool MatchMetadata(const Metadata& m) const override { return m.NetWork == network_; }
  constant::NetWork Network() const { return network_; }

 private:
  constant::NetWork network_;
  std::string adapter_;
};
// "tcp" or "udp" in any case; else "unsupported network type, only TCP/UDP".
Result<RulePtr> NewNetworkType(std::string_view network, std::string_view adapter);

// IN-NAME and IN-USER: one of the names separated by "/", compared exactly.
class InName final : public SyncRule {
 public:
  InName(std::vector<std::string> names, std::string adapter, std::string payload)
      : names_(std::move(names)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::InName; }
  bool MatchMetadata(const Metadata& m) const override;
  const std::vector<std::string>& Names() const { return names_; }

 private:
  std::vector<std::string> names_;
  std::string adapter_;
  std::string payload_;
};
Result<RulePtr> NewInName(std::string_view names, std::string_view adapter);

class InUser final : public SyncRule {
 public:
  InUser(std::vector<std::string> users, std::string adapter, std::string payload)
      : users_(std::move(users)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::InUser; }
  bool MatchMetadata(const Metadata& m) const override;
  const std::vector<std::string>& Users() const { return users_; }

 private:
  std::vector<std::string> users_;
  std::string adapter_;
  std::string payload_;
};
Result<RulePtr> NewInUser(std::string_view users, std::string_view adapter);

class InType final : public SyncRule {
 public:
  InType(std::vector<constant::Type> types, std::string adapter, std::string payload)
      : types_(std::move(types)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::InType; }
  bool MatchMetadata(const Metadata& m) const override;
  const std::vector<constant::Type>& Types() const { return types_; }

 private:
  std::vector<constant::Type> types_;
  std::string adapter_;
  std::string payload_;
};
// Inbound kinds separated by "/", any case; "SOCKS" stands for SOCKS4 and SOCKS5.
Result<RulePtr> NewInType(std::string_view types, std::string_view adapter);

class DSCP final : public SyncRule {
 public:
  DSCP(utils::IntRanges<uint8_t> ranges, std::string payload, std::string adapter)
      : ranges_(std::move(ranges)), payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::DSCP; }
  bool MatchMetadata(const Metadata& m) const override { return ranges_.Check(m.DSCP); }

 private:
  utils::IntRanges<uint8_t> ranges_;
  std::string payload_;
  std::string adapter_;
};
// Value ranges 0 to 63 ("*": every value).
Result<RulePtr> NewDSCP(std::string_view dscp, std::string_view adapter);

// The process rules: they ask FindProcess first (when the helper has it), then
// test Process (the NAME forms) or ProcessPath (the PATH forms).
class Process final : public Base {
 public:
  Process(std::string pattern, std::string adapter, constant::RuleType type, std::shared_ptr<const Regexp> regexp);
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return ruleType_; }
  boost::asio::awaitable<RuleMatch> Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper& helper) override;
  // The test on a record whose process fields are already filled.
  bool MatchProcess(const Metadata& m) const;

 private:
  std::string pattern_;
  std::string adapter_;
  constant::RuleType ruleType_;
  std::shared_ptr<const Regexp> regexp_;
  std::string lowerPattern_;  // the wildcard forms compare in lower case
};
Result<RulePtr> NewProcess(std::string_view process, std::string_view adapter, constant::RuleType type);

// Always fails: "uid rule not support this platform".
Result<RulePtr> NewUid(std::string_view uid, std::string_view adapter);

class Match final : public SyncRule {
 public:
  explicit Match(std::string adapter) : adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return ""; }
  constant::RuleType RuleType() const override { return constant::MATCH; }
  bool MatchMetadata(const Metadata&) const override { return true; }

 private:
  std::string adapter_;
};

}  // namespace core::rules::common
