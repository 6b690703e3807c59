/*
 * Builds rules from their text and tests them against fields of the connection's metadata. The
 * factories do the parsing and report bad text as an error, so matching only compares values that
 * are already parsed. Most rules answer directly from the metadata; the process rules first await
 * a lookup that may fill the process fields, then choose the field and the kind of comparison from
 * the rule type.
 */
#include "core/rules/common/property.h"

#include <algorithm>

#include "core/component/wildcard/fold.h"
#include "core/component/wildcard/wildcard.h"

namespace core::rules::common {
namespace {

// Returns a view into the caller's text, so the result must not outlive it. Text made only of
// white space becomes empty.
std::string_view TrimWhite(std::string_view s) {
  const auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// The pieces of a "/"-separated list, trimmed; an empty piece fails with emptyText.
Result<std::vector<std::string>> SplitList(std::string_view payload, std::string_view emptyText) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    // An empty payload still yields one piece, and a trailing slash yields a last empty one, as
    // start then equals the size, which substr allows. Both therefore fail: "http/" gives "http"
    // and then an error.
    const size_t slash = payload.find('/', start);
    const std::string_view piece =
        TrimWhite(payload.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (piece.empty()) return Error::New(std::string(emptyText));
    out.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Changes only the bytes a to z, whatever the locale, so the bytes of other UTF-8 characters pass
// through unchanged.
std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

bool Port::MatchMetadata(const Metadata& m) const {
  // The destination port is the fallback: any type other than SrcPort and InPort is tested against
  // it.
  uint16_t port = m.DstPort;
  if (ruleType_ == constant::SrcPort) {
    port = m.SrcPort;
  } else if (ruleType_ == constant::InPort) {
    port = m.InPort;
  }
  for (const auto& r : portRanges_) {
    if (r.Contains(port)) return true;
  }
  return false;
}

Result<RulePtr> NewPort(std::string_view port, std::string_view adapter, constant::RuleType type) {
  auto ranges = utils::NewUnsignedRanges<uint16_t>(port);
  // Both errors are wrapped, so a caller can test for the general payload error as well as for the
  // range error.
  if (!ranges.ok()) return Errorf("%w, %w", ErrPayloadRule, ranges.error());
  // "*" parses to an empty list. The loop in MatchMetadata could never match on that, so the text
  // is refused here instead of giving a dead rule.
  if (ranges->empty()) return ErrPayloadRule;
  return RulePtr(std::make_shared<Port>(std::string(adapter), std::string(port), type, std::move(*ranges)));
}

Result<RulePtr> NewNetworkType(std::string_view network, std::string_view adapter) {
  const std::string upper = UpperASCII(network);
  constant::NetWork n;
  if (upper == "TCP") {
    n = constant::TCP;
  } else if (upper == "UDP") {
    n = constant::UDP;
  } else {
    return Error::New("unsupported network type, only TCP/UDP");
  }
  return RulePtr(std::make_shared<NetworkType>(n, std::string(adapter)));
}

bool InName::MatchMetadata(const Metadata& m) const { return Contains(names_, m.InName); }

Result<RulePtr> NewInName(std::string_view names, std::string_view adapter) {
  auto list = SplitList(names, "in name couldn't be empty");
  if (!list.ok()) return list.error();
  // The names are trimmed for comparison, but the payload keeps the text as it was given, spaces
  // included.
  return RulePtr(std::make_shared<InName>(std::move(*list), std::string(adapter), std::string(names)));
}

bool InUser::MatchMetadata(const Metadata& m) const { return Contains(users_, m.InUser); }

Result<RulePtr> NewInUser(std::string_view users, std::string_view adapter) {
  auto list = SplitList(users, "in user couldn't be empty");
  if (!list.ok()) return list.error();
  return RulePtr(std::make_shared<InUser>(std::move(*list), std::string(adapter), std::string(users)));
}

bool InType::MatchMetadata(const Metadata& m) const {
  return std::find(types_.begin(), types_.end(), m.Type) != types_.end();
}

Result<RulePtr> NewInType(std::string_view types, std::string_view adapter) {
  auto list = SplitList(types, "in type couldn't be empty");
  if (!list.ok()) return list.error();
  std::vector<constant::Type> kinds;
  for (const auto& piece : *list) {
    const std::string upper = UpperASCII(piece);
    // Handled before ParseType because one word adds two kinds: "socks/http" ends up as SOCKS4,
    // SOCKS5 and HTTP.
    if (upper == "SOCKS") {
      kinds.push_back(constant::SOCKS4);
      kinds.push_back(constant::SOCKS5);
      continue;
    }
    auto t = constant::ParseType(upper);
    if (!t.ok()) return t.error();
    kinds.push_back(*t);
  }
  // The payload is the whole text in upper case, so "socks/http" is reported as "SOCKS/HTTP".
  return RulePtr(std::make_shared<InType>(std::move(kinds), std::string(adapter), UpperASCII(types)));
}

Result<RulePtr> NewDSCP(std::string_view dscp, std::string_view adapter) {
  auto ranges = utils::NewUnsignedRanges<uint8_t>(dscp);
  if (!ranges.ok()) return Errorf("parse DSCP rule fail: %w", ranges.error());
  for (const auto& r : *ranges) {
    // The element type already stops values over 255, so 300 fails in the parser with the other
    // message, while 64 to 255 are caught here. "*" has no ranges to check and goes on to match
    // every value.
    if (r.End() > 63) return Error::New("DSCP couldn't be negative or exceed 63");
  }
  return RulePtr(std::make_shared<DSCP>(std::move(*ranges), std::string(dscp), std::string(adapter)));
}

// The lower-case copy is made from the member, since the parameter has been moved from by then.
// This relies on pattern_ being declared before lowerPattern_, as members are initialised in
// declaration order.
Process::Process(std::string pattern, std::string adapter, constant::RuleType type,
                 std::shared_ptr<const Regexp> regexp)
    : pattern_(std::move(pattern)),
      adapter_(std::move(adapter)),
      ruleType_(type),
      regexp_(std::move(regexp)),
      lowerPattern_(wildcard::ToLower(pattern_)) {}

boost::asio::awaitable<RuleMatch> Process::Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper& helper) {
  // Awaited before the fields are read, because the lookup writes them into the metadata. If it
  // finds nothing, the test still runs on the fields as they are, so a pattern such as "^$" can
  // match an unknown process.
  if (helper.FindProcess) co_await helper.FindProcess();
  co_return RuleMatch{MatchProcess(*metadata), adapter_};
}

bool Process::MatchProcess(const Metadata& m) const {
  const bool byName = ruleType_ == constant::ProcessName || ruleType_ == constant::ProcessNameRegex ||
                      ruleType_ == constant::ProcessNameWildcard;
  const std::string& text = byName ? m.Process : m.ProcessPath;
  if (ruleType_ == constant::ProcessName || ruleType_ == constant::ProcessPath) {
    // The whole text has to agree apart from case: "curl" does not match the path /usr/bin/curl.
    return wildcard::EqualFold(pattern_, text);
  }
  // NewProcess sets the expression only for the two regex types, so a null pointer here means a
  // wildcard type.
  if (regexp_) return regexp_->MatchString(text);
  return wildcard::Match(lowerPattern_, wildcard::ToLower(text));
}

Result<RulePtr> NewProcess(std::string_view process, std::string_view adapter, constant::RuleType type) {
  std::shared_ptr<const Regexp> re;
  if (type == constant::ProcessNameRegex || type == constant::ProcessPathRegex) {
    auto compiled = Regexp::Compile(process, true);
    // A bad expression is reported when the rule is built, so matching never meets one.
    if (!compiled.ok()) return compiled.error();
    re = std::move(*compiled);
  }
  return RulePtr(std::make_shared<Process>(std::string(process), std::string(adapter), type, std::move(re)));
}

Result<RulePtr> NewUid(std::string_view, std::string_view) {
  return Error::New("uid rule not support this platform");
}

}  // namespace core::rules::common
