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

bool SplitDomainLabels(std::string_view domain, DomainLabels& out) {
  out.size = 0;
  if (!domain.empty()) {
    if (domain.back() == '.') return false;
    if (wildcard::IsSpace(DecodeRune(domain, 0).first) || wildcard::IsSpace(LastRune(domain))) return false;
  }
  // Names are nearly always lower-case ASCII already: those are split where they are.
  std::string_view lower = domain;
  for (const char c : domain) {
    if ((c >= 'A' && c <= 'Z') || (static_cast<unsigned char>(c) & 0x80) != 0) {
      out.lower = wildcard::ToLower(domain);
      lower = out.lower;
      break;
    }
  }
  size_t start = 0;
  for (;;) {
    const size_t dot = lower.find('.', start);
    if (dot == std::string_view::npos) {
      out.at[out.size++] = lower.substr(start);
      break;
    }
    if (out.size + 1 >= kMaxLabels) return false;  // this dot starts one label too many
    out.at[out.size++] = lower.substr(start, dot - start);
    start = dot + 1;
  }
  if (out.size == 1) return !out.at[0].empty();
  for (size_t i = 1; i < out.size; ++i) {
    if (out.at[i].empty()) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  DomainLabels labels;
  if (!SplitDomainLabels(domain, labels)) return std::nullopt;
  return std::vector<std::string>(labels.at.begin(), labels.at.begin() + static_cast<std::ptrdiff_t>(labels.size));
}

}  // namespace core::trie
