// Text matchers for the GeoSite lists: four single-pattern matchers (full,
// substring, domain, regular expression), an Aho-Corasick automaton over reversed
// keywords, and MphMatcherGroup, which tells whether a name matches any of many
// patterns: a two-level minimal perfect hash for full and domain patterns, the
// automaton for keywords and a list of regular expressions (RE2: linear time).
// Matching is on the bytes given; callers decide about case.
//
// Groups and automata are filled, built once, then only read (shared without locks).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/errors/errors.h"

namespace core::strmatcher {

enum class Type : uint8_t { Full = 0, Substr = 1, Domain = 2, Regex = 3 };

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view text) const = 0;
  // "full:", "keyword:", "domain:" or "regexp:" and the pattern.
  virtual std::string String() const = 0;
};

// The matcher of that kind; a regular expression that does not compile gives its error.
Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern);

// Keywords matched anywhere in a text, ignoring ASCII case. The automaton runs over a
// 53-symbol alphabet (letters, digits and the URL punctuation); every other byte is a
// symbol of its own that no keyword edge carries, and a keyword holding such a byte is
// matched as a plain substring.
class ACAutomaton {
 public:
  static constexpr int kSymbols = 54;  // the 53 of the table and one for every other byte

  ACAutomaton();
  void Add(std::string_view keyword, Type kind);
  // Completes the transitions and merges keyword marks along the failure links, so a
  // keyword ending inside a longer one is reported too.
  void Build();
  bool Match(std::string_view text) const;

 private:
  struct Edge {
    bool edgeType = false;  // true: an edge of the keyword trie
    int32_t nextNode = 0;
  };
  struct MatchType {
    Type matchType = Type::Full;
    bool exist = false;
  };
  std::vector<std::array<Edge, kSymbols>> trie_;
  std::vector<int32_t> fail_;
  std::vector<MatchType> exists_;
  int32_t count_ = 0;
  std::vector<std::string> plain_;  // keywords outside the alphabet, lower-cased
};

// memhashFallback of the bytes with the seed (the hash of the perfect-hash levels).
uint64_t MemHashFallback(const uint8_t* p, uint64_t seed, size_t s);
inline uint64_t StrHashFallback(std::string_view s, uint64_t seed) {
  return MemHashFallback(reinterpret_cast<const uint8_t*>(s.data()), seed, s.size());
}
// h = h * 16777619 + byte, from the last byte to the first.
uint32_t RollingHash(std::string_view s);
// The smallest power of two above v; 1 for v <= 1.
uint32_t NextPow2(uint32_t v);

class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  // The identifiers of the matching patterns; empty when none matches.
  virtual std::vector<uint32_t> Match(std::string_view text) const = 0;
};

class MphMatcherGroup final : public IndexMatcher {
 public:
  MphMatcherGroup() = default;
  // Returns the identifier given to every pattern (1); fails only on a regular
  // expression that does not compile.
  Result<uint32_t> AddPattern(std::string_view pattern, Type type);
  void AddFullOrDomainPattern(std::string_view pattern, Type type);
  void Build();
  bool Lookup(uint32_t h, std::string_view text) const;
  std::vector<uint32_t> Match(std::string_view text) const override;
  bool MatchAny(std::string_view text) const { return FirstId(text) != 0; }

 private:
  // The identifier of the first check that matches, 0 for none.
  uint32_t FirstId(std::string_view text) const;
  struct MatcherEntry {
    std::unique_ptr<Matcher> m;
    uint32_t id;
  };
  std::unique_ptr<ACAutomaton> ac_;
  std::vector<MatcherEntry> otherMatchers_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint32_t level0Mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1Mask_ = 0;
  uint32_t count_ = 1;
  // No full or domain pattern: the hash levels are skipped.
  bool empty_ = true;
  std::unordered_map<std::string, uint32_t> ruleMap_;
};

}  // namespace core::strmatcher
