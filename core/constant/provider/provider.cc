/*
 * Gives the provider enumerations their texts, parses rule behaviours and formats, and holds the
 * process-wide provider table. The String methods index small arrays by the stored number, so the
 * order of each array must follow the numbering of its type. The parsers match exact lower-case
 * words and put unsupported text into the error.
 */
#include "core/constant/provider/provider.h"

#include <array>

#include "core/common/atomic/atomic.h"

namespace core::provider {

namespace {
template <size_t N>
std::string_view TextOf(const std::array<std::string_view, N>& texts, int64_t v) {
  // The signed check comes before the cast, since a negative number would turn into a huge index.
  if (v < 0 || v >= static_cast<int64_t>(N)) return "Unknown";
  return texts[static_cast<size_t>(v)];
}
}  // namespace

std::string_view ProviderType::String() const {
  static constexpr std::array<std::string_view, 2> kTexts = {"Proxy", "Rule"};
  return TextOf(kTexts, v_);
}

std::string_view VehicleType::String() const {
  static constexpr std::array<std::string_view, 4> kTexts = {"File", "HTTP", "Compatible", "Inline"};
  return TextOf(kTexts, v_);
}

std::string_view RuleBehavior::String() const {
  static constexpr std::array<std::string_view, 3> kTexts = {"Domain", "IPCIDR", "Classical"};
  return TextOf(kTexts, v_);
}

uint8_t RuleBehavior::Byte() const {
  // Numbers outside 0 to 2 become 255 instead of being cut down to a byte that could look valid:
  // 256 would otherwise turn into 0.
  if (v_ < 0 || v_ > 2) return 255;
  return static_cast<uint8_t>(v_);
}

std::string_view RuleFormat::String() const {
  static constexpr std::array<std::string_view, 3> kTexts = {"YamlRule", "TextRule", "KvxRule"};
  return TextOf(kTexts, v_);
}

Result<RuleBehavior> ParseBehavior(std::string_view text) {
  if (text == "domain") return Domain;
  if (text == "ipcidr") return IPCIDR;
  if (text == "classical") return Classical;
  return Errorf("unsupported behavior type: %s", text);
}

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  // An empty text selects YAML, whereas ParseBehavior refuses one.
  if (text.empty() || text == "yaml") return YamlRule;
  if (text == "text") return TextRule;
  if (text == "kvx") return KvxRule;
  return Errorf("unsupported format type: %s", text);
}

namespace {
atomic::TypedValue<std::shared_ptr<ProviderTable>>& TunnelCell() {
  static atomic::TypedValue<std::shared_ptr<ProviderTable>> cell;
  return cell;
}
}  // namespace

void SetTunnel(std::shared_ptr<ProviderTable> tunnel) { TunnelCell().Store(std::move(tunnel)); }
// The caller shares ownership, so a table it holds stays alive after SetTunnel replaces it.
std::shared_ptr<ProviderTable> Tunnel() { return TunnelCell().Load(); }

}  // namespace core::provider
