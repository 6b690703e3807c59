/*
 * Compares names with patterns, either one pattern at a time or a whole set at once. New wraps a
 * single pattern in its matcher. MphMatcherGroup takes patterns of mixed kinds: AddPattern sends
 * full and domain patterns to ruleMap_, keywords to the automaton and regular expressions to a
 * list, and Build turns ruleMap_ into two hash levels. A query walks the text from its last byte,
 * so one pass yields the hash of each suffix, and then falls back to the automaton and the
 * expressions. Patterns have to be added before Build, and Build has to run before the first
 * query.
 */
#include "core/component/geodata/strmatcher/strmatcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>

#include "core/component/wildcard/fold.h"

namespace core::strmatcher {

namespace {

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view text) const override { return text == p_; }
  std::string String() const override { return "full:" + p_; }

 private:
  std::string p_;
};

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view text) const override { return text.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

 private:
  std::string p_;
};

class DomainMatcher final : public Matcher {
 public:
  explicit DomainMatcher(std::string p) : p_(std::move(p)) {}
  // The suffix must begin at a label boundary. With p_ "b.com", "a.b.com" has a '.' at index 7 - 5
  // - 1 = 1 and matches; "ab.com" has 'a' at index 0 and does not.
  bool Match(std::string_view text) const override {
    if (!text.ends_with(p_)) return false;
    // Equal sizes are tested first, since the index would wrap below zero for them.
    return text.size() == p_.size() || text[text.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }

 private:
  std::string p_;
};

class RegexMatcher final : public Matcher {
 public:
  explicit RegexMatcher(std::unique_ptr<RE2> re) : re_(std::move(re)) {}
  // The search is unanchored: a pattern that must cover the whole text has to carry its own ^ and
  // $.
  bool Match(std::string_view text) const override {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
  }
  std::string String() const override { return "regexp:" + re_->pattern(); }

 private:
  std::unique_ptr<RE2> re_;
};

// A bad pattern is reported through the returned error alone, as RE2's own logging is switched
// off.
Result<std::unique_ptr<RE2>> Compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return Error::New("error parsing regexp: " + re->error());
  return re;
}

constexpr int kOther = 53;

// Gives each byte its column in the trie: letters of either case 0 to 25, the 17 punctuation marks
// 26 to 42, digits 43 to 52, and kOther for the rest. Sharing a column between 'a' and 'A' is what
// makes the automaton ignore case.
constexpr std::array<uint8_t, 256> MakeAlphabet() {
  std::array<uint8_t, 256> t{};
  for (auto& x : t) x = kOther;
  for (int c = 0; c < 26; ++c) {
    t[static_cast<size_t>('a' + c)] = static_cast<uint8_t>(c);
    t[static_cast<size_t>('A' + c)] = static_cast<uint8_t>(c);
  }
  const char punct[] = "!$&'()*+,;=:%-._~";
  for (int i = 0; punct[i]; ++i) t[static_cast<uint8_t>(punct[i])] = static_cast<uint8_t>(26 + i);
  for (int d = 0; d < 10; ++d) t[static_cast<size_t>('0' + d)] = static_cast<uint8_t>(43 + d);
  return t;
}
constexpr std::array<uint8_t, 256> kAlphabet = MakeAlphabet();

char FoldASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is folded, so lowerNeedle must already be lower-case. Bytes outside A-Z are
// compared as they are.
bool ContainsFold(std::string_view text, std::string_view lowerNeedle) {
  if (lowerNeedle.size() > text.size()) return false;
  for (size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < lowerNeedle.size() && FoldASCII(text[i + j]) == lowerNeedle[j]) ++j;
    if (j == lowerNeedle.size()) return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::Full: return std::unique_ptr<Matcher>(std::make_unique<FullMatcher>(std::string(pattern)));
    case Type::Substr: return std::unique_ptr<Matcher>(std::make_unique<SubstrMatcher>(std::string(pattern)));
    case Type::Domain: return std::unique_ptr<Matcher>(std::make_unique<DomainMatcher>(std::string(pattern)));
    case Type::Regex: {
      auto re = Compile(pattern);
      if (!re) return re.error();
      return std::unique_ptr<Matcher>(std::make_unique<RegexMatcher>(std::move(*re)));
    }
  }
  // Reached only by a value outside the four enumerators.
  return Error::New("unknown matcher type");
}

// Node 0 is the root. The three vectors grow together, one entry per node, and count_ is the index
// of the newest node.
ACAutomaton::ACAutomaton() : trie_(1), fail_{0}, exists_(1) {}

// Stores the keyword from its last byte to its first, the direction in which Match reads the text.
// It must not follow Build, which fills the zero edges that mark a missing child here.
void ACAutomaton::Add(std::string_view keyword, Type kind) {
  for (char c : keyword) {
    // One byte outside the alphabet moves the whole keyword to plain_. On the trie all such bytes
    // would share a column, and "x#y" could not be told from "x/y".
    if (kAlphabet[static_cast<uint8_t>(c)] == kOther) {
      std::string lower(keyword);
      for (char& x : lower) x = FoldASCII(x);
      plain_.push_back(std::move(lower));
      return;
    }
  }
  int32_t node = 0;
  for (size_t i = keyword.size(); i-- > 0;) {
    const uint8_t sym = kAlphabet[static_cast<uint8_t>(keyword[i])];
    if (trie_[static_cast<size_t>(node)][sym].nextNode == 0) {
      ++count_;
      trie_.emplace_back();
      fail_.push_back(0);
      exists_.emplace_back();
      trie_[static_cast<size_t>(node)][sym] = Edge{true, count_};
    }
    node = trie_[static_cast<size_t>(node)][sym].nextNode;
  }
  exists_[static_cast<size_t>(node)] = MatchType{kind, true};
}

// Goes through the trie breadth first. A failure link leads to a shallower node, whose row is
// already complete when a deeper node copies from it, so Match needs a single table step per byte.
void ACAutomaton::Build() {
  std::deque<int32_t> queue;
  for (int s = 0; s < kSymbols; ++s) {
    const int32_t y = trie_[0][static_cast<size_t>(s)].nextNode;
    if (y != 0) {
      queue.push_back(y);
      // A keyword ending at the root (the empty one) marks every node.
      if (exists_[0].exist && exists_[0].matchType == Type::Substr) exists_[static_cast<size_t>(y)] = exists_[0];
    }
  }
  while (!queue.empty()) {
    const auto x = static_cast<size_t>(queue.front());
    queue.pop_front();
    for (size_t s = 0; s < kSymbols; ++s) {
      const int32_t y = trie_[x][s].nextNode;
      const int32_t via = trie_[static_cast<size_t>(fail_[x])][s].nextNode;
      // Only real trie edges get a failure link and a place in the queue. The other cells take
      // over the failure node's target and are marked false, which tells Match that the text has
      // left the trie.
      if (y != 0 && trie_[x][s].edgeType) {
        fail_[static_cast<size_t>(y)] = via;
        // The keyword of the failure node ends here as well.
        const MatchType f = exists_[static_cast<size_t>(via)];
        if (f.exist && f.matchType == Type::Substr) exists_[static_cast<size_t>(y)] = f;
        queue.push_back(y);
      } else {
        trie_[x][s] = Edge{false, via};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view text) const {
  for (const std::string& p : plain_) {
    if (ContainsFold(text, p)) return true;
  }
  int32_t node = 0;
  bool onTrie = true;
  for (size_t i = text.size(); i-- > 0;) {
    // A byte outside the alphabet leads back to the root from any node, because no keyword edge
    // uses its column.
    const Edge& e = trie_[static_cast<size_t>(node)][kAlphabet[static_cast<uint8_t>(text[i])]];
    if (onTrie) onTrie = e.edgeType;
    node = e.nextNode;
    const MatchType& m = exists_[static_cast<size_t>(node)];
    if (m.exist && m.matchType == Type::Substr) return true;
  }
  // Substring marks have returned inside the loop, so this decides for other kinds, which count
  // only if the whole text followed trie edges, and for the empty text.
  return onTrie && exists_[static_cast<size_t>(node)].exist;
}

uint64_t MemHashFallback(const uint8_t* p, uint64_t seed, size_t s) {
  constexpr uint64_t m1 = 0xea38ec9079f01541, m2 = 0x2723a30d96da1399, m3 = 0x83cf8eadf876d2d7,
                     m4 = 0xdbcfc27b643df693;
  constexpr uint64_t k0 = 1, k1 = 1, k2 = 1, k3 = 1;
  auto rotl31 = [](uint64_t x) { return (x << 31) | (x >> 33); };
  auto mix = [&](uint64_t h) { return rotl31(h * m1) * m2; };
  auto r32 = [](const uint8_t* q) {
    uint32_t v;
    std::memcpy(&v, q, 4);
    return static_cast<uint64_t>(v);
  };
  auto r64 = [](const uint8_t* q) {
    uint64_t v;
    std::memcpy(&v, q, 8);
    return v;
  };
  static_assert(std::endian::native == std::endian::little, "words are read little-endian");
  uint64_t h = seed + static_cast<uint64_t>(s) * k0;
  // Longer input is taken in 32-byte blocks over four lanes. 70 bytes make two blocks and leave 6
  // for the branches below; 64 bytes leave none.
  if (s > 32) {
    uint64_t a = h, b = seed * k1, c = seed * k2, d = seed * k3;
    while (s >= 32) {
      a = rotl31((a ^ r64(p)) * m1) * m2;
      b = rotl31((b ^ r64(p + 8)) * m2) * m3;
      c = rotl31((c ^ r64(p + 16)) * m3) * m4;
      d = rotl31((d ^ r64(p + 24)) * m4) * m1;
      p += 32;
      s -= 32;
    }
    h = a ^ b ^ c ^ d;
  }
  if (s == 0) {
  } else if (s <= 3) {
    // For one byte all three reads hit the same byte; for two, the second and third do.
    h ^= p[0];
    h ^= static_cast<uint64_t>(p[s / 2]) << 8;
    h ^= static_cast<uint64_t>(p[s - 1]) << 16;
    h = mix(h);
  } else if (s <= 8) {
    // The two reads may overlap, which lets them cover 4 to 8 bytes without a loop. The longer
    // branches use the same trick from the end of the input.
    h ^= r32(p);
    h ^= r32(p + s - 4) << 32;
    h = mix(h);
  } else if (s <= 16) {
    h = mix(h ^ r64(p));
    h = mix(h ^ r64(p + s - 8));
  } else {
    h = mix(h ^ r64(p));
    h = mix(h ^ r64(p + 8));
    h = mix(h ^ r64(p + s - 16));
    h = mix(h ^ r64(p + s - 8));
  }
  h ^= h >> 29;
  h *= m3;
  h ^= h >> 32;
  return h;
}

// Running backwards makes the hash of a suffix an intermediate value of the hash of the whole
// text, which FirstId depends on.
uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  for (size_t i = s.size(); i-- > 0;) h = h * 16777619u + static_cast<uint8_t>(s[i]);
  return h;
}

uint32_t NextPow2(uint32_t v) {
  if (v <= 1) return 1;
  uint32_t p = 1;
  while (p <= v) p <<= 1;
  return p;
}

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::Substr:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern, Type::Substr);
      break;
    case Type::Full:
    case Type::Domain:
      // Full and domain patterns are lower-cased here, while keywords keep their case because the
      // automaton folds it.
      AddFullOrDomainPattern(wildcard::ToLower(pattern), type);
      break;
    case Type::Regex: {
      auto re = Compile(pattern);
      if (!re) return re.error();
      otherMatchers_.push_back({std::make_unique<RegexMatcher>(std::move(*re)), count_});
      break;
    }
  }
  return count_;
}

// A domain gives two rules, "b.com" for the name itself and ".b.com" for names below it. The dot
// is the last byte hashed, so one more step on h gives the second hash. Repeated patterns fall
// together in the map.
void MphMatcherGroup::AddFullOrDomainPattern(std::string_view pattern, Type type) {
  const uint32_t h = RollingHash(pattern);
  if (type == Type::Domain) ruleMap_["." + std::string(pattern)] = h * 16777619u + '.';
  ruleMap_[std::string(pattern)] = h;
}

// Rules are put in buckets by rolling hash, and each bucket gets a seed that sends its rules to
// free slots. For n = 100 there are NextPow2(25) = 32 buckets and 128 slots; powers of two let the
// masks replace a modulo.
void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  const auto n = static_cast<uint32_t>(ruleMap_.size());
  empty_ = n == 0;
  if (empty_) return;
  level0_.assign(NextPow2(n / 4), 0);
  level0Mask_ = static_cast<uint32_t>(level0_.size() - 1);
  level1_.assign(NextPow2(n), 0);
  level1Mask_ = static_cast<uint32_t>(level1_.size() - 1);
  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  rules_.reserve(n);
  for (auto& [pattern, hash] : ruleMap_) {
    buckets[hash & level0Mask_].push_back(static_cast<uint32_t>(rules_.size()));
    rules_.push_back(pattern);
  }
  // With the map emptied, a second Build would find n = 0 and switch the hash levels off.
  ruleMap_.clear();
  std::vector<uint32_t> bySize;
  for (uint32_t b = 0; b < buckets.size(); ++b) {
    if (!buckets[b].empty()) bySize.push_back(b);
  }
  // The largest buckets are placed first, while most slots are still free.
  std::stable_sort(bySize.begin(), bySize.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });
  std::vector<bool> occupied(level1_.size(), false);
  std::vector<uint32_t> placed;
  for (uint32_t b : bySize) {
    for (uint32_t seed = 0;; ++seed) {
      placed.clear();
      bool ok = true;
      for (uint32_t i : buckets[b]) {
        const auto slot = static_cast<uint32_t>(StrHashFallback(rules_[i], seed) & level1Mask_);
        // This also catches two rules of the same bucket, since a slot is marked as soon as it is
        // taken.
        if (occupied[slot]) {
          ok = false;
          break;
        }
        occupied[slot] = true;
        placed.push_back(slot);
        level1_[slot] = i;
      }
      if (ok) {
        level0_[b] = seed;
        break;
      }
      // Frees the slots of the failed seed before the next one is tried. Indexes left in level1_
      // do no harm, as Lookup compares the text.
      for (uint32_t slot : placed) occupied[slot] = false;
    }
  }
}

// h must be RollingHash(text), as it selects the seed the rule was placed with. Text that is no
// rule still lands on some slot, so the final comparison decides.
bool MphMatcherGroup::Lookup(uint32_t h, std::string_view text) const {
  if (empty_) return false;
  const uint32_t seed = level0_[h & level0Mask_];
  const auto slot = static_cast<uint32_t>(StrHashFallback(text, seed) & level1Mask_);
  return rules_[level1_[slot]] == text;
}

uint32_t MphMatcherGroup::FirstId(std::string_view text) const {
  if (!empty_) {
    // The domain suffixes with their leading dot, shortest first, then the whole text.
    uint32_t h = 0;
    // For "a.b.com" this looks up ".com", then ".b.com", and leaves h as the hash of the whole
    // text for the lookup after the loop.
    for (size_t i = text.size(); i-- > 0;) {
      h = h * 16777619u + static_cast<uint8_t>(text[i]);
      if (text[i] == '.' && Lookup(h, text.substr(i))) return count_;
    }
    if (Lookup(h, text)) return count_;
  }
  if (ac_ && ac_->Match(text)) return count_;
  for (const MatcherEntry& e : otherMatchers_) {
    if (e.m->Match(text)) return e.id;
  }
  return 0;
}

// Gives at most one identifier, that of the first check to succeed, even if several patterns
// match.
std::vector<uint32_t> MphMatcherGroup::Match(std::string_view text) const {
  const uint32_t id = FirstId(text);
  if (id == 0) return {};
  return {id};
}

}  // namespace core::strmatcher
