#include "core/component/trie/domain_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/common/utils/utils.h"
#include "core/component/cidr/cidr.h"
#include "core/component/wildcard/fold.h"

namespace core::trie {

namespace {

constexpr uint64_t kSelectStep = 256;
constexpr int64_t kMaxFormBytes = int64_t{256} << 20;

// The position of the k-th (from 0) set bit of w, which holds more than k.
// Inlined into each build of the lookups below, so the population counts become the
// processor's instruction where the lookup was built for it.
#define CORE_DOMAIN_SET_HOT inline __attribute__((always_inline))
// The lookups come in two builds, one using the population-count instruction and one
// portable, picked once at load time for the processor at hand. Not under
// ThreadSanitizer: the picking function runs while the program is still being
// relocated, before the sanitizer's runtime is set up, and its instrumented entry
// crashes every such binary at start.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORE_DOMAIN_SET_NO_CLONES
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define CORE_DOMAIN_SET_NO_CLONES
#endif
#if defined(__x86_64__) && defined(__ELF__) && !defined(CORE_DOMAIN_SET_NO_CLONES)
#define CORE_DOMAIN_SET_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define CORE_DOMAIN_SET_CLONES
#endif

CORE_DOMAIN_SET_HOT unsigned SelectInWord(uint64_t w, unsigned k) {
  // Skip whole bytes by their counts, then clear the low bits of the last one.
  unsigned base = 0;
  for (;;) {
    const auto c = static_cast<unsigned>(std::popcount(w & 0xff));
    if (k < c) break;
    k -= c;
    w >>= 8;
    base += 8;
  }
  for (; k > 0; --k) w &= w - 1;
  return base + static_cast<unsigned>(std::countr_zero(w));
}

// The length of the code point at s[i]: a valid UTF-8 sequence, or 1 for a byte
// that starts none.
size_t CodePointLength(std::string_view s, size_t i) {
  const auto b = static_cast<uint8_t>(s[i]);
  const size_t want = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (want == 1 || i + want > s.size()) return 1;
  for (size_t j = 1; j < want; ++j) {
    if ((static_cast<uint8_t>(s[i + j]) & 0xC0) != 0x80) return 1;
  }
  return want;
}

// Appends the code points of s in reverse order, the bytes inside one kept in order.
void ReverseInto(std::string_view s, std::string& out) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
  if (ascii) {
    const size_t from = out.size();
    out.resize(from + s.size());
    std::reverse_copy(s.begin(), s.end(), out.begin() + static_cast<std::ptrdiff_t>(from));
    return;
  }
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); i += CodePointLength(s, i)) starts.push_back(i);
  size_t end = s.size();
  for (size_t k = starts.size(); k-- > 0;) {
    out.append(s.substr(starts[k], end - starts[k]));
    end = starts[k];
  }
}

// A small stack whose first two entries live inline.
struct Alternative {
  uint64_t pos;
  size_t keyIndex;
};
class AltStack {
 public:
  void Push(Alternative a) {
    if (n_ < inline_.size()) {
      inline_[n_++] = a;
    } else {
      more_.push_back(a);
    }
  }
  bool Empty() const { return n_ == 0; }
  Alternative Pop() {
    if (!more_.empty()) {
      Alternative a = more_.back();
      more_.pop_back();
      return a;
    }
    return inline_[--n_];
  }

 private:
  std::array<Alternative, 2> inline_{};
  size_t n_ = 0;
  std::vector<Alternative> more_;
};

// The lookup key on the stack up to 253 bytes (a DNS name), else on the heap.
class Key {
 public:
  explicit Key(std::string_view name) {
    bool ascii = name.size() <= buf_.size();
    for (char c : name) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    if (ascii) {
      for (size_t i = 0; i < name.size(); ++i) {
        char c = name[name.size() - 1 - i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        buf_[i] = c;
      }
      view_ = std::string_view(buf_.data(), name.size());
      return;
    }
    const std::string lower = wildcard::ToLower(name);
    heap_.reserve(lower.size());
    ReverseInto(lower, heap_);
    view_ = heap_;
  }
  std::string_view View() const { return view_; }

 private:
  std::array<char, 253> buf_;
  std::string heap_;
  std::string_view view_;
};

}  // namespace

namespace {

constexpr size_t kAhead = 16;  // keys between a prefetch and the read
constexpr size_t kFewKeys = 48;  // a range this short is sorted by comparisons

// The bytes a[from, n) and b[from, n) share at their start, from + that count: eight
// bytes a step.
size_t CommonPrefix(const char* a, const char* b, size_t from, size_t n) {
  size_t m = from;
  for (; m + 8 <= n; m += 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a + m, 8);
    std::memcpy(&y, b + m, 8);
    if (x != y) {
      const uint64_t diff = x ^ y;
      const int bits = std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff);
      return m + static_cast<size_t>(bits) / 8;
    }
  }
  while (m < n && a[m] == b[m]) ++m;
  return m;
}

// Sorts keys[lo, hi) in the order of std::string_view's < (unsigned bytes; a key
// comes before the longer keys it begins), all of them equal before column col:
// a most-significant-byte radix sort, one counting pass per column (the columns all
// keys share cost one further pass together), a comparison sort for a few keys. The keys of
// a large list share long runs (the reversed ".com" and the like), where comparing
// whole keys over and over was most of a list's build.
// bk is scratch of keys.size(): each key's bucket, read once per column.
// Span: (offset, length) in raw.
template <class Span>
void SortKeys(std::string_view raw, std::vector<Span>& keys, std::vector<Span>& tmp, std::vector<uint16_t>& bk,
              size_t lo, size_t hi, size_t col) {
  for (;;) {
    const size_t n = hi - lo;
    if (n < 2) return;
    if (n < kFewKeys) {
      // Each key's next eight bytes, read once, order nearly every pair without going
      // back to the key: a word is the bytes big-endian, zero past the key's end, so two
      // words that differ order their keys; equal words leave it to the whole keys.
      struct Keyed {
        uint64_t word;
        Span key;
      };
      std::array<Keyed, kFewKeys> few;
      for (size_t i = 0; i < n; ++i) {
        const Span& k = keys[lo + i];
        uint64_t w = 0;
        std::memcpy(&w, raw.data() + k.first + col, std::min<size_t>(8, k.second - col));
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        few[i] = {w, k};
      }
      std::sort(few.begin(), few.begin() + static_cast<std::ptrdiff_t>(n), [&](const Keyed& a, const Keyed& b) {
        if (a.word != b.word) return a.word < b.word;
        return raw.substr(a.key.first + col, a.key.second - col) < raw.substr(b.key.first + col, b.key.second - col);
      });
      for (size_t i = 0; i < n; ++i) keys[lo + i] = few[i].key;
      return;
    }
    // Bucket 0: the keys that end before this column; bucket b + 1: byte b.
    size_t count[257] = {};
    auto bucket = [&](const Span& k) {
      return k.second > col ? static_cast<size_t>(static_cast<uint8_t>(raw[k.first + col])) + 1 : size_t{0};
    };
    for (size_t i = lo; i < hi; ++i) {
      // Each key's byte is a load from anywhere in raw: the one a few keys ahead starts now.
      if (i + kAhead < hi) __builtin_prefetch(raw.data() + keys[i + kAhead].first + col);
      const auto b = static_cast<uint16_t>(bucket(keys[i]));
      bk[i] = b;
      ++count[b];
    }
    size_t only = 257;
    for (size_t b = 0; b < 257; ++b) {
      if (count[b] == n) only = b;
    }
    if (only == 0) return;  // all equal
    if (only < 257) {
      // One byte for all: the keys of a large list share long runs, so the columns they
      // all share are found in one pass, not a counting pass each.
      const char* first = raw.data() + keys[lo].first;
      size_t common = keys[lo].second;
      for (size_t i = lo + 1; i < hi && common > col + 1; ++i) {
        if (i + kAhead < hi) __builtin_prefetch(raw.data() + keys[i + kAhead].first + col);
        common = CommonPrefix(raw.data() + keys[i].first, first, col + 1, std::min<size_t>(common, keys[i].second));
      }
      col = std::max(col + 1, common);
      continue;
    }
    size_t start[257];
    size_t at = lo;
    for (size_t b = 0; b < 257; ++b) {
      start[b] = at;
      at += count[b];
    }
    size_t next[257];
    std::copy(std::begin(start), std::end(start), std::begin(next));
    for (size_t i = lo; i < hi; ++i) tmp[next[bk[i]]++] = keys[i];
    std::copy(tmp.begin() + static_cast<std::ptrdiff_t>(lo), tmp.begin() + static_cast<std::ptrdiff_t>(hi),
              keys.begin() + static_cast<std::ptrdiff_t>(lo));
    for (size_t b = 1; b < 257; ++b) {
      if (count[b] > 1) SortKeys(raw, keys, tmp, bk, start[b], start[b] + count[b], col + 1);
    }
    return;
  }
}

}  // namespace

void DomainSetBuilder::Add(std::string_view pattern) {
  const size_t from = raw_.size();
  ReverseInto(pattern, raw_);
  if (wide_.empty() && raw_.size() <= UINT32_MAX) {
    spans_.emplace_back(static_cast<uint32_t>(from), static_cast<uint32_t>(raw_.size() - from));
    return;
  }
  if (wide_.empty()) {
    wide_.assign(spans_.begin(), spans_.end());
    std::vector<std::pair<uint32_t, uint32_t>>().swap(spans_);
  }
  wide_.emplace_back(from, raw_.size() - from);
}

std::shared_ptr<const DomainSet> DomainSet::FromPatterns(std::vector<std::string> patterns) {
  DomainSetBuilder b;
  size_t total = 0;
  for (const std::string& p : patterns) total += p.size();
  b.Reserve(patterns.size(), total);
  for (std::string& p : patterns) {
    b.Add(p);
    std::string().swap(p);
  }
  patterns.clear();
  patterns.shrink_to_fit();
  return std::move(b).Build();
}

std::shared_ptr<const DomainSet> DomainSetBuilder::Build() && {
  if (!wide_.empty()) return BuildFrom(std::move(raw_), std::move(wide_));
  return BuildFrom(std::move(raw_), std::move(spans_));
}

template <class Span>
std::shared_ptr<const DomainSet> DomainSetBuilder::BuildFrom(std::string raw, std::vector<Span> spans) {
  // The keys are the patterns reversed, side by side in one buffer.
  {
    std::vector<Span> tmp(spans.size());
    std::vector<uint16_t> bk(spans.size());
    SortKeys(raw, spans, tmp, bk, 0, spans.size(), 0);
  }
  if (spans.empty()) return nullptr;
  // The sorted keys, each kept from where it leaves the key before it: lcp[j] is the
  // bytes key j shares with key j - 1 at its start, and tails holds key j's bytes after
  // those, side by side in key order. A key equal to the one before ("+.+.b.c" beside
  // "+.b.c" gives one twice) is kept once. Key j's byte at column c (c >= lcp[j]) is
  // tails[off[j] + c - lcp[j]], and its length lcp[j] + off[j + 1] - off[j].
  std::string tails;
  std::vector<uint64_t> off;
  off.reserve(spans.size() + 1);
  std::vector<uint32_t> lcp;
  lcp.reserve(spans.size());
  {
    // One pass over the keys in their sorted order, which lies all over raw: the load of
    // the key a few ahead starts now, and the key before is still in the cache.
    tails.reserve(raw.size());
    const char* prev = nullptr;
    size_t prevSize = 0;
    for (size_t at = 0; at < spans.size(); ++at) {
      const auto& sp = spans[at];
      if (at + kAhead < spans.size()) __builtin_prefetch(raw.data() + spans[at + kAhead].first);
      const char* key = raw.data() + sp.first;
      size_t m = 0;
      if (prev != nullptr) {
        m = CommonPrefix(prev, key, 0, std::min<size_t>(prevSize, sp.second));
        if (m == prevSize && m == sp.second) continue;
      }
      m = std::min<size_t>(m, UINT32_MAX);
      lcp.push_back(static_cast<uint32_t>(m));
      off.push_back(tails.size());
      tails.append(key + m, sp.second - m);
      prev = key;
      prevSize = sp.second;
    }
    off.push_back(tails.size());
  }
  std::string().swap(raw);
  std::vector<Span>().swap(spans);
  const size_t keys = lcp.size();
  auto size = [&](size_t j) { return lcp[j] + (off[j + 1] - off[j]); };

  // The tree is laid out a level at a time. The nodes at depth d are the runs of keys
  // equal in their first d bytes, in key order (the breadth-first order); a run starts
  // at a key whose lcp is below d (at key 0 for the root). Its edges are the distinct
  // bytes at column d: one per key of the run that is longer than d and whose lcp is at
  // most d. So level d needs only the keys with lcp <= d that are at least d long
  // ("alive"), in key order: each key takes part in the levels from its lcp to its
  // length, and the walk costs the tree's edges, not the keys' bytes at every level.
  auto s = std::make_shared<DomainSet>();
  // One node per edge and the root; one 0 bit per edge and one 1 bit per node.
  const size_t edges = tails.size();
  s->leaves_.assign((edges + 1) / 64 + 1, 0);
  s->labelBitmap_.assign((2 * edges + 1) / 64 + 1, 0);
  s->labels_.resize(edges);
  // The keys by their lcp, each group in key order: those that join the walk at that level.
  uint32_t maxLcp = 0;
  for (uint32_t l : lcp) maxLcp = std::max(maxLcp, l);
  std::vector<uint32_t> joinAt(static_cast<size_t>(maxLcp) + 2, 0);
  for (uint32_t l : lcp) ++joinAt[l + 1];
  for (size_t l = 1; l < joinAt.size(); ++l) joinAt[l] += joinAt[l - 1];
  std::vector<uint32_t> joining(keys);
  {
    std::vector<uint32_t> next(joinAt.begin(), joinAt.end() - 1);
    for (size_t j = 0; j < keys; ++j) joining[next[lcp[j]]++] = static_cast<uint32_t>(j);
  }
  std::vector<uint32_t> alive(joining.begin(), joining.begin() + joinAt[1]);  // lcp 0
  std::vector<uint32_t> nextAlive;
  alive.reserve(keys);
  nextAlive.reserve(keys);
  uint64_t bit = 0, node = 0, label = 0;
  size_t leafWords = 0;  // the words up to the last leaf's, as the binary form has them
  auto setBit = [](std::vector<uint64_t>& v, uint64_t i) { v[i / 64] |= uint64_t{1} << (i % 64); };
  for (size_t d = 0; !alive.empty(); ++d) {
    bool open = false;  // a node of this level has begun
    for (size_t a = 0; a < alive.size(); ++a) {
      const uint32_t j = alive[a];
      if (a + kAhead < alive.size()) __builtin_prefetch(tails.data() + off[alive[a + kAhead]]);
      const size_t len = size(j);
      if (!open || lcp[j] < d) {
        if (open) {
          setBit(s->labelBitmap_, bit++);  // the node before ends
          ++node;
        }
        open = true;
        if (len == d) {
          setBit(s->leaves_, node);
          leafWords = node / 64 + 1;
        }
      }
      if (len > d) {
        s->labels_[label++] = static_cast<uint8_t>(tails[off[j] + d - lcp[j]]);
        ++bit;  // a 0 bit
      }
    }
    setBit(s->labelBitmap_, bit++);
    ++node;
    // The keys longer than d, merged in key order with those that join at d + 1.
    nextAlive.clear();
    const uint32_t* in = d + 1 < joinAt.size() - 1 ? joining.data() + joinAt[d + 1] : nullptr;
    const uint32_t* inEnd = in != nullptr ? joining.data() + joinAt[d + 2] : nullptr;
    for (const uint32_t j : alive) {
      if (size(j) <= d) continue;
      while (in != inEnd && *in < j) nextAlive.push_back(*in++);
      nextAlive.push_back(j);
    }
    while (in != inEnd) nextAlive.push_back(*in++);
    alive.swap(nextAlive);
  }
  s->leaves_.resize(leafWords);
  s->labelBitmap_.resize((bit + 63) / 64);
  s->leaves_.shrink_to_fit();
  s->labelBitmap_.shrink_to_fit();
  s->labels_.shrink_to_fit();
  s->Index();
  return s;
}

void DomainSet::Index() {
  // One count per pair of words keeps the index at a sixteenth of the bitmap.
  const size_t words = labelBitmap_.size();
  bits_ = static_cast<uint64_t>(words) * 64;
  ranks_.assign(words / 2 + 1, 0);
  selects_.clear();
  uint64_t ones = 0;
  for (size_t w = 0; w < words; ++w) {
    if (w % 2 == 0) ranks_[w / 2] = static_cast<uint32_t>(ones);
    const auto here = static_cast<uint64_t>(std::popcount(labelBitmap_[w]));
    // Every sampled one that falls in this word: the pair holding it.
    while (selects_.size() * kSelectStep < ones + here) selects_.push_back(static_cast<uint32_t>(w / 2));
    ones += here;
  }
  if (words % 2 == 0) ranks_[words / 2] = static_cast<uint32_t>(ones);
  ones_ = ones;
}

CORE_DOMAIN_SET_HOT uint64_t DomainSet::Rank1(uint64_t p) const {
  const uint64_t w = p / 64, b = p % 64;
  uint64_t r = ranks_[w / 2];
  if (w % 2) r += static_cast<uint64_t>(std::popcount(labelBitmap_[w - 1]));
  if (b) r += static_cast<uint64_t>(std::popcount(labelBitmap_[w] & ((uint64_t{1} << b) - 1)));
  return r;
}

CORE_DOMAIN_SET_HOT uint64_t DomainSet::Select1(uint64_t k) const {
  // The sample narrows the pairs of words; a bisection over their counts finds the pair.
  const size_t words = labelBitmap_.size();
  const size_t pairs = (words + 1) / 2;
  const size_t j = static_cast<size_t>(k / kSelectStep);
  const size_t lo = selects_[j];
  const size_t hi = j + 1 < selects_.size() ? selects_[j + 1] + 1 : pairs;
  auto it = std::upper_bound(ranks_.begin() + static_cast<std::ptrdiff_t>(lo),
                             ranks_.begin() + static_cast<std::ptrdiff_t>(hi), static_cast<uint32_t>(k));
  const size_t pair = static_cast<size_t>(it - ranks_.begin()) - 1;
  size_t w = pair * 2;
  auto rest = static_cast<unsigned>(k - ranks_[pair]);
  const auto first = static_cast<unsigned>(std::popcount(labelBitmap_[w]));
  if (rest >= first) {
    rest -= first;
    ++w;
  }
  return w * 64 + SelectInWord(labelBitmap_[w], rest);
}

CORE_DOMAIN_SET_HOT uint64_t DomainSet::Zeros(uint64_t p) const { return p - Rank1(p); }
CORE_DOMAIN_SET_HOT uint64_t DomainSet::Start(uint64_t node) const { return node == 0 ? 0 : Select1(node - 1) + 1; }

// The lookup, in the builds named above.
struct DomainSetLookup {
  CORE_DOMAIN_SET_CLONES static bool Has(const DomainSet& s, std::string_view name) {
    const Key keyHolder(name);
    const std::string_view key = keyHolder.View();
    const size_t n = key.size();
    AltStack stack;
    uint64_t k = 0, p = 0;
    size_t i = 0;
    for (;;) {
      bool failed = false;
      while (i < n) {
        if (s.Bit(p)) {
          failed = true;
          break;
        }
        const uint8_t edge = s.labels_[p - k];
        const auto c = static_cast<uint8_t>(key[i]);
        if (edge == '+') return true;
        if (edge == '*') {
          stack.Push({p, i});
          ++p;
        } else if (edge == c) {
          k = s.Zeros(p + 1);
          p = s.Start(k);
          ++i;
        } else if (edge > c && edge > '+') {
          failed = true;  // the edges ascend: no later one carries c
          break;
        } else {
          ++p;
        }
      }
      if (!failed && s.Leaf(k)) return true;
      // Backtrack to the most recent "*": it takes the rest of the current label.
      bool resumed = false;
      while (!stack.Empty() && !resumed) {
        const Alternative alt = stack.Pop();
        const uint64_t w = s.Zeros(alt.pos + 1);
        const size_t dot = key.find('.', alt.keyIndex);
        if (dot == std::string_view::npos) {
          if (s.Leaf(w)) return true;
          continue;
        }
        for (uint64_t q = s.Start(w); !s.Bit(q); ++q) {
          if (s.labels_[q - w] == '.') {
            k = w, p = q, i = dot;
            resumed = true;
            break;
          }
        }
      }
      if (!resumed) return false;
    }
  }
};

bool DomainSet::Has(std::string_view name) const { return DomainSetLookup::Has(*this, name); }

void DomainSet::Foreach(const std::function<bool(const std::string&)>& fn) const {
  // Depth first with an explicit stack: a read set may be deep.
  struct Frame {
    uint64_t node, pos;
  };
  std::vector<Frame> stack{{0, 0}};
  std::string path;
  if (Leaf(0) && !fn(std::string())) return;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (Bit(f.pos)) {
      stack.pop_back();
      if (!path.empty()) path.pop_back();
      continue;
    }
    const uint64_t p = f.pos++;
    path.push_back(static_cast<char>(labels_[p - f.node]));
    const uint64_t child = Zeros(p + 1);
    if (Leaf(child)) {
      std::string text;
      text.reserve(path.size());
      ReverseInto(path, text);
      if (!fn(text)) return;
    }
    stack.push_back({child, Start(child)});
  }
}

size_t DomainSet::Bytes() const {
  return sizeof(*this) + leaves_.capacity() * 8 + labelBitmap_.capacity() * 8 + labels_.capacity() +
         ranks_.capacity() * 4 + selects_.capacity() * 4;
}

bool DomainSet::Consistent() const {
  // Meaningful bits end with the last 1 bit, which must sit in the last word.
  if (labelBitmap_.empty() || labelBitmap_.back() == 0) return false;
  const uint64_t ones = ones_;
  const uint64_t len = (labelBitmap_.size() - 1) * 64 + 64 - static_cast<uint64_t>(std::countl_zero(labelBitmap_.back()));
  const uint64_t zeros = len - ones;
  // One closing bit per node, one label per edge, every node but the root one edge's target.
  if (zeros != labels_.size() || ones != zeros + 1) return false;
  // Breadth-first: each edge leads to a node numbered above the node it leaves, and
  // the edges of a node carry ascending bytes (lookups stop early on that order).
  uint64_t node = 0, z = 0;
  int previous = -1;
  for (uint64_t p = 0; p < len; ++p) {
    if (Bit(p)) {
      ++node;
      previous = -1;
      continue;
    }
    if (++z <= node) return false;
    const int label = labels_[p - node];
    if (label <= previous) return false;
    previous = label;
  }
  // No leaf bit for a node that does not exist.
  if (leaves_.size() > (ones + 63) / 64) return false;
  if (!leaves_.empty() && ones % 64 != 0 && leaves_.size() == (ones + 63) / 64 &&
      (leaves_.back() >> (ones % 64)) != 0) {
    return false;
  }
  return true;
}

namespace {

// Reads count words (or bytes) as they arrive, never sizing by the count alone.
template <class T>
Error ReadArray(std::istream& in, int64_t count, std::vector<T>& out) {
  constexpr size_t kChunk = 8192;
  std::array<uint8_t, kChunk * sizeof(T)> buf;
  for (int64_t left = count; left > 0;) {
    const size_t take = static_cast<size_t>(std::min<int64_t>(left, kChunk));
    if (Error e = cidr::ReadFull(in, std::span(buf.data(), take * sizeof(T)))) return e;
    for (size_t i = 0; i < take; ++i) {
      uint64_t v = 0;
      for (size_t b = 0; b < sizeof(T); ++b) v = (v << 8) | buf[i * sizeof(T) + b];
      out.push_back(static_cast<T>(v));
    }
    left -= static_cast<int64_t>(take);
  }
  return {};
}

Result<int64_t> ReadLength(std::istream& in, int64_t unit) {
  auto n = cidr::ReadCount(in);
  if (!n) return n.error();
  if (*n <= 0 || *n > kMaxFormBytes / unit) return cidr::ErrLengthInvalid;
  return *n;
}

template <class T>
Error WriteArray(std::ostream& out, const std::vector<T>& v) {
  if (Error e = cidr::WriteCount(out, static_cast<int64_t>(v.size()))) return e;
  std::vector<uint8_t> bytes;
  bytes.reserve(v.size() * sizeof(T));
  for (T x : v) {
    for (size_t b = sizeof(T); b-- > 0;) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(x) >> (8 * b)));
  }
  return cidr::WriteBytes(out, bytes);
}

}  // namespace

Error DomainSet::WriteBin(std::ostream& out) const {
  const uint8_t version = 1;
  if (Error e = cidr::WriteBytes(out, {&version, 1})) return e;
  if (Error e = WriteArray(out, leaves_)) return e;
  if (Error e = WriteArray(out, labelBitmap_)) return e;
  return WriteArray(out, labels_);
}

Result<std::shared_ptr<const DomainSet>> ReadDomainSetBin(std::istream& in) {
  uint8_t version = 0;
  if (Error e = cidr::ReadFull(in, {&version, 1})) return e;
  if (version != 1) return cidr::ErrVersionInvalid;
  auto s = std::make_shared<DomainSet>();
  auto n = ReadLength(in, 8);
  if (!n) return n.error();
  if (Error e = ReadArray(in, *n, s->leaves_)) return e;
  n = ReadLength(in, 8);
  if (!n) return n.error();
  if (Error e = ReadArray(in, *n, s->labelBitmap_)) return e;
  n = ReadLength(in, 1);
  if (!n) return n.error();
  if (Error e = ReadArray(in, *n, s->labels_)) return e;
  s->Index();
  if (!s->Consistent()) return cidr::ErrLengthInvalid;
  return std::shared_ptr<const DomainSet>(std::move(s));
}

}  // namespace core::trie
