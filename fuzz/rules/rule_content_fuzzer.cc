// Rule-set content as a file or a download brings it: the first byte picks the
// behaviour (domain, ipcidr, classical) and the form (text, YAML, zstd-compressed
// KVX); the rest is the content. The filled strategy is matched against names and addresses read from it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/netip/netip.h"
#include "core/log/level.h"
#include "core/rules/parser.h"
#include "core/rules/provider/provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    core::log::SetLevel(core::log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  namespace cp = core::provider;
  const cp::RuleBehavior behaviors[] = {cp::Domain, cp::IPCIDR, cp::Classical};
  const cp::RuleBehavior behavior = behaviors[data[0] % 3];
  const cp::RuleFormat formats[] = {cp::TextRule, cp::YamlRule, cp::KvxRule};
  const cp::RuleFormat format = formats[(data[0] / 3) % 3];
  std::span<const uint8_t> content(data + 1, size - 1);
  auto s = core::rules::provider::ParseRuleContent(content, behavior, format, core::rules::Parser());
  if (!s.ok()) return 0;
  const std::string text(reinterpret_cast<const char*>(content.data()), content.size());
  core::constant::Metadata m;
  for (size_t start = 0; start < text.size() && start < 4096;) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    m.Host = core::rules::provider::TrimUnicodeSpace(std::string_view(text).substr(start, end - start));
    if (auto a = core::netip::ParseAddr(m.Host); a.ok()) m.DstIP = *a;
    (void)(*s)->MatchMetadata(m);
    start = end + 1;
  }
  (void)(*s)->Count();
  return 0;
}
