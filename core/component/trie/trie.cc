#include "core/component/trie/trie.h"

#include "core/common/format/format.h"
#include "core/component/wildcard/fold.h"

namespace core::trie {

const Error ErrInvalidDomain = Error::New("invalid domain");

namespace {

// The last code point of a text that ends in valid UTF-8, or -1.
int32_t LastRune(std::string_view s) {
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const size_t i = s.size() - back;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    auto [r, n] = DecodeRune(s, i);
    return (r >= 0 && n == back) ? r : -1;
  }
  return -1;
}

}  // namespace

std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  if (!domain.empty()) {
    if (domain.back() == '.') return std::nullopt;
    if (wildcard::IsSpace(DecodeRune(domain, 0).first) || wildcard::IsSpace(LastRune(domain))) return std::nullopt;
  }
  const std::string lower = wildcard::ToLower(domain);
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    const size_t dot = lower.find('.', start);
    if (dot == std::string::npos) {
      labels.emplace_back(lower.substr(start));
      break;
    }
    if (labels.size() + 1 >= kMaxLabels) return std::nullopt;  // this dot starts one label too many
    labels.emplace_back(lower.substr(start, dot - start));
    start = dot + 1;
  }
  if (labels.size() == 1) {
    if (labels[0].empty()) return std::nullopt;
    return labels;
  }
  for (size_t i = 1; i < labels.size(); ++i) {
    if (labels[i].empty()) return std::nullopt;
  }
  return labels;
}

}  // namespace core::trie
