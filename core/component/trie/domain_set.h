// A compact, read-only set of domain patterns (the trie's language: exact names,
// "*" for one label, "+." for the name and every name below it, "." for the names
// below only) that answers whether a name falls under one of them. It is a byte trie
// over the reversed pattern texts laid out breadth-first: per node one 0 bit per
// edge and a closing 1 bit in labelBitmap, one byte per edge in labels, one bit per
// node in leaves, and a rank/select index derived from the bitmap.
//
// Binary form (version 1), the body of domain rule-set files: the version byte, then
// leaves, labelBitmap and labels, each as a signed 64-bit big-endian count followed
// by its 64-bit big-endian words (bytes for labels).
//
// Immutable once built or read: any number of tasks may query it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/component/trie/trie.h"

namespace core::trie {

class DomainSet;

// Patterns added one at a time, each reversed straight into one buffer (no string per
// pattern), then built into a set: the same set as FromPatterns of the same texts.
class DomainSetBuilder {
 public:
  void Reserve(size_t patterns, size_t bytes) {
    spans_.reserve(patterns);
    raw_.reserve(bytes);
  }
  void Add(std::string_view pattern);
  // Null when no pattern was added.
  std::shared_ptr<const DomainSet> Build() &&;

 private:
  template <class Span>
  static std::shared_ptr<const DomainSet> BuildFrom(std::string raw, std::vector<Span> spans);

  std::string raw_;
  // (offset, length) in raw_ of each pattern: half the size while raw_ holds less than
  // 4 GiB, in wide_ once it holds more.
  std::vector<std::pair<uint32_t, uint32_t>> spans_;
  std::vector<std::pair<size_t, size_t>> wide_;
};

class DomainSet {
 public:
  // Builds the set from pattern texts in the trie's Foreach form; null when there are none.
  static std::shared_ptr<const DomainSet> FromPatterns(std::vector<std::string> patterns);

  // Whether the name (not validated, compared in lower case) falls under a pattern.
  bool Has(std::string_view name) const;
  bool MatchDomain(std::string_view name) const { return Has(name); }
  // Every pattern, in ascending byte order of the reversed texts; false from fn stops.
  void Foreach(const std::function<bool(const std::string&)>& fn) const;

  Error WriteBin(std::ostream& out) const;

  // The memory the arrays and the index hold, for the benchmarks.
  size_t Bytes() const;

 private:
  friend Result<std::shared_ptr<const DomainSet>> ReadDomainSetBin(std::istream& in);
  friend struct DomainSetLookup;
  friend class DomainSetBuilder;
  bool Leaf(uint64_t node) const {
    return node / 64 < leaves_.size() && ((leaves_[node / 64] >> (node % 64)) & 1) != 0;
  }
  bool Bit(uint64_t p) const { return ((labelBitmap_[p / 64] >> (p % 64)) & 1) != 0; }
  uint64_t Rank1(uint64_t p) const;
  uint64_t Zeros(uint64_t p) const;
  uint64_t Select1(uint64_t k) const;
  uint64_t Start(uint64_t node) const;
  // Builds ranks_ and selects_ over labelBitmap_.
  void Index();
  // Whether the arrays describe one breadth-first tree; checked before a read set is used.
  bool Consistent() const;

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> labelBitmap_;
  std::vector<uint8_t> labels_;
  // ranks_[b]: the 1 bits in the words before word 2b.
  std::vector<uint32_t> ranks_;
  // selects_[j]: the pair of words (b) holding the (j * kSelectStep)-th 1 bit.
  std::vector<uint32_t> selects_;
  uint64_t bits_ = 0;  // labelBitmap_.size() * 64
  uint64_t ones_ = 0;  // 1 bits in labelBitmap_
};

// Every pattern the trie holds; null when it holds none.
template <class T>
std::shared_ptr<const DomainSet> NewDomainSet(const DomainTrie<T>& t) {
  std::vector<std::string> patterns;
  t.Foreach([&](const std::string& p, const T&) {
    patterns.push_back(p);
    return true;
  });
  return DomainSet::FromPatterns(std::move(patterns));
}

// Reads the binary form: the stream's ErrEOF / ErrUnexpectedEOF on a short read,
// "version is invalid", or "length is invalid" for a count of 0 or less, one above
// 256 MiB, or arrays that do not describe one tree.
Result<std::shared_ptr<const DomainSet>> ReadDomainSetBin(std::istream& in);

}  // namespace core::trie
