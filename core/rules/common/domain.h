// Rules on the host name: DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-REGEX
// (on the sniffed name when there is one, else Host) and DOMAIN-WILDCARD (on
// Host alone). Names are compared byte for byte; the parser lower-cases the
// payloads of the first four kinds (and the wildcard's) before they get here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/rules/common/base.h"
#include "core/rules/common/regex.h"

namespace core::rules::common {

// Needs the full name, byte for byte: "b.c" takes neither "B.C" nor "a.b.c".
class Domain final : public SyncRule {
 public:
  Domain(std::string domain, std::string adapter) : domain_(std::move(domain)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return domain_; }
  constant::RuleType RuleType() const override { return constant::Domain; }
  bool MatchMetadata(const Metadata& m) const override { return m.RuleHost() == domain_; }
  // A reference into the rule, valid only as long as the rule lives; Payload() returns a copy
  // instead.
  const std::string& Text() const { return domain_; }

 private:
  std::string domain_;
  std::string adapter_;
};

class DomainSuffix final : public SyncRule {
 public:
  DomainSuffix(std::string suffix, std::string adapter) : suffix_(std::move(suffix)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::DomainSuffix; }
  bool MatchMetadata(const Metadata& m) const override { return MatchHost(m.RuleHost()); }
  // The host itself or any name below it.
  bool MatchHost(std::string_view host) const { return MatchSuffix(host, suffix_); }
  // With equal lengths only full equality counts. A longer host must end with the suffix and have
  // a dot right before it: for suffix "b.c" and host "a.b.c" the index is 5 - 3 - 1 = 1, a dot,
  // while "ab.c" has 'a' at index 0 and fails. The size test must stay first, because the unsigned
  // subtraction would wrap for a shorter host. A suffix with its own leading dot, such as ".b.c",
  // needs a second dot before it and so misses "a.b.c".
  static bool MatchSuffix(std::string_view host, std::string_view suffix) {
    if (host.size() == suffix.size()) return host == suffix;
    return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
  }
  const std::string& Text() const { return suffix_; }

 private:
  std::string suffix_;
  std::string adapter_;
};

class DomainKeyword final : public SyncRule {
 public:
  DomainKeyword(std::string keyword, std::string adapter)
      : keyword_(std::move(keyword)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return constant::DomainKeyword; }
  bool MatchMetadata(const Metadata& m) const override { return MatchHost(m.RuleHost()); }
  bool MatchHost(std::string_view host) const { return host.find(keyword_) != std::string_view::npos; }
  const std::string& Text() const { return keyword_; }

 private:
  std::string keyword_;
  std::string adapter_;
};

// The expression is used without a null check, so the pointer passed in must not be null;
// NewDomainRegex creates the rule only after a successful compile.
class DomainRegex final : public SyncRule {
 public:
  DomainRegex(std::shared_ptr<const Regexp> regex, std::string adapter)
      : regex_(std::move(regex)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return regex_->String(); }
  constant::RuleType RuleType() const override { return constant::DomainRegex; }
  bool MatchMetadata(const Metadata& m) const override { return regex_->MatchString(m.RuleHost()); }

 private:
  std::shared_ptr<const Regexp> regex_;
  std::string adapter_;
};

// Compiles the expression ignoring letter case; its compile error is returned as is.
Result<RulePtr> NewDomainRegex(std::string_view regex, std::string_view adapter);

// Keeps the pattern as text and interprets it at each match, so building the rule has no way to
// report an error.
class DomainWildcard final : public SyncRule {
 public:
  DomainWildcard(std::string pattern, std::string adapter)
      : pattern_(std::move(pattern)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return constant::DomainWildcard; }
  bool MatchMetadata(const Metadata& m) const override;

 private:
  std::string pattern_;
  std::string adapter_;
};

}  // namespace core::rules::common
