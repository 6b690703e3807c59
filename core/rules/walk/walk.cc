#include "core/rules/walk/walk.h"

#include <algorithm>
#include <array>
#include <functional>
#include <numeric>
#include <string_view>

#include "core/common/clock/clock.h"
#include "core/rules/common/base.h"
#include "core/rules/common/domain.h"
#include "core/rules/common/property.h"
#include "core/rules/wrapper/wrapper.h"

namespace core::rules::walk {
namespace {

constexpr uint32_t kNone = UINT32_MAX;

// Names to the first position that holds them (open addressing).
class NameTable {
 public:
  void Add(std::string_view key, uint32_t pos) { items_.emplace_back(std::string(key), pos); }
  void Finish() {
    if (items_.empty()) return;
    size_t cap = 4;
    while (cap < items_.size() * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (auto& [key, pos] : items_) {
      const size_t h = std::hash<std::string_view>{}(key);
      for (size_t i = h & mask_;; i = (i + 1) & mask_) {
        Slot& s = slots_[i];
        if (s.pos == kNone) {
          s = Slot{h, pos, std::move(key)};
          break;
        }
        if (s.hash == h && s.key == key) break;  // a later duplicate: the first one answers
      }
    }
    items_.clear();
    items_.shrink_to_fit();
  }
  bool empty() const { return slots_.empty(); }
  uint32_t Find(std::string_view key) const {
    const size_t h = std::hash<std::string_view>{}(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos == kNone) return kNone;
      if (s.hash == h && s.key == key) return s.pos;
    }
  }

 private:
  struct Slot {
    size_t hash = 0;
    uint32_t pos = kNone;
    std::string key;
  };
  std::vector<std::pair<std::string, uint32_t>> items_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// Aho–Corasick over the keywords: the smallest position among the keywords
// found anywhere in a name, in one pass over the name.
class KeywordAutomaton {
 public:
  void Add(std::string_view keyword, uint32_t pos) {
    if (nodes_.empty()) nodes_.emplace_back();
    uint32_t s = 0;
    for (unsigned char c : keyword) {
      uint32_t next = Goto(s, c);
      if (next == kNone) {
        next = static_cast<uint32_t>(nodes_.size());
        nodes_[s].next.emplace_back(c, next);
        nodes_.emplace_back();
      }
      s = next;
    }
    nodes_[s].out = std::min(nodes_[s].out, pos);
  }
  void Finish() {
    if (nodes_.empty()) return;
    for (Node& n : nodes_) std::sort(n.next.begin(), n.next.end());
    root_.fill(0);
    std::vector<uint32_t> queue;
    nodes_[0].best = nodes_[0].out;
    for (auto [c, child] : nodes_[0].next) {
      root_[c] = child;
      nodes_[child].fail = 0;
      nodes_[child].best = std::min(nodes_[child].out, nodes_[0].best);
      queue.push_back(child);
    }
    for (size_t qi = 0; qi < queue.size(); ++qi) {
      const uint32_t u = queue[qi];
      for (auto [c, v] : nodes_[u].next) {
        nodes_[v].fail = Step(nodes_[u].fail, c);
        nodes_[v].best = std::min(nodes_[v].out, nodes_[nodes_[v].fail].best);
        queue.push_back(v);
      }
    }
  }
  bool empty() const { return nodes_.empty(); }
  uint32_t First(std::string_view name) const {
    uint32_t best = nodes_[0].best;
    uint32_t s = 0;
    for (unsigned char c : name) {
      s = Step(s, c);
      best = std::min(best, nodes_[s].best);
    }
    return best;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, uint32_t>> next;
    uint32_t fail = 0;
    uint32_t out = kNone;   // the first position of the keyword that ends here
    uint32_t best = kNone;  // the smallest over this node and its fail chain
  };
  uint32_t Goto(uint32_t s, unsigned char c) const {
    for (auto [k, v] : nodes_[s].next) {
      if (k == c) return v;
    }
    return kNone;
  }
  uint32_t Step(uint32_t s, unsigned char c) const {
    while (s != 0) {
      const uint32_t n = Goto(s, c);
      if (n != kNone) return n;
      s = nodes_[s].fail;
    }
    return root_[c];
  }
  std::vector<Node> nodes_;
  std::array<uint32_t, 256> root_{};
};

// Ports to the first position whose ranges hold them, as sorted segments.
class PortIndex {
 public:
  void Add(const utils::IntRanges<uint16_t>& ranges, uint32_t pos) {
    for (const auto& r : ranges) {
      if (r.Start() <= r.End()) spans_.push_back({r.Start(), r.End(), pos});
    }
    any_ = true;
  }
  void Finish() {
    if (!any_) return;
    // Paint in position order; a port keeps the first position that covers it.
    std::vector<uint32_t> owner(65536, kNone);
    std::vector<uint32_t> nextFree(65537);
    std::iota(nextFree.begin(), nextFree.end(), 0);
    const auto find = [&](uint32_t p) {
      uint32_t root = p;
      while (nextFree[root] != root) root = nextFree[root];
      while (nextFree[p] != root) p = std::exchange(nextFree[p], root);
      return root;
    };
    std::stable_sort(spans_.begin(), spans_.end(), [](const Span& a, const Span& b) { return a.pos < b.pos; });
    for (const Span& s : spans_) {
      for (uint32_t p = find(s.lo); p <= s.hi; p = find(p)) {
        owner[p] = s.pos;
        nextFree[p] = p + 1;
      }
    }
    for (uint32_t p = 0; p < 65536; ++p) {
      if (p == 0 || owner[p] != owner[p - 1]) {
        starts_.push_back(p);
        owners_.push_back(owner[p]);
      }
    }
    spans_.clear();
    spans_.shrink_to_fit();
  }
  bool empty() const { return !any_; }
  uint32_t First(uint16_t port) const {
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), static_cast<uint32_t>(port));
    return owners_[static_cast<size_t>(it - starts_.begin()) - 1];
  }

 private:
  struct Span {
    uint32_t lo, hi, pos;
  };
  bool any_ = false;
  std::vector<Span> spans_;
  std::vector<uint32_t> starts_;
  std::vector<uint32_t> owners_;
};

}  // namespace

// One run of rules decided on the record alone, [begin, end) of the list.
class RunIndex {
 public:
  RunIndex(uint32_t begin, std::vector<const common::SyncRule*> rules)
      : begin_(begin), end_(begin + static_cast<uint32_t>(rules.size())), rules_(std::move(rules)) {
    for (uint32_t i = 0; i < rules_.size(); ++i) {
      const common::SyncRule* r = rules_[i];
      const uint32_t pos = begin_ + i;
      if (auto* d = dynamic_cast<const common::Domain*>(r)) {
        exact_.Add(d->Payload(), pos);
      } else if (auto* s = dynamic_cast<const common::DomainSuffix*>(r)) {
        suffix_.Add(s->Payload(), pos);
      } else if (auto* k = dynamic_cast<const common::DomainKeyword*>(r); k && !k->Payload().empty()) {
        keywords_.Add(k->Payload(), pos);
      } else if (auto* p = dynamic_cast<const common::Port*>(r)) {
        const constant::RuleType t = p->RuleType();
        (t == constant::SrcPort ? srcPort_ : t == constant::InPort ? inPort_ : dstPort_).Add(p->Ranges(), pos);
      } else if (dynamic_cast<const common::Match*>(r) != nullptr) {
        match_ = std::min(match_, pos);
      } else {
        others_.push_back(pos);
        continue;
      }
      ++indexed_;
    }
    exact_.Finish();
    suffix_.Finish();
    keywords_.Finish();
    srcPort_.Finish();
    dstPort_.Finish();
    inPort_.Finish();
  }

  uint32_t begin() const { return begin_; }
  uint32_t end() const { return end_; }
  size_t Indexed() const { return indexed_; }

  // The first position of the run whose rule matches, or end().
  uint32_t First(const constant::Metadata& m) const {
    uint32_t best = match_;
    if (!exact_.empty() || !suffix_.empty() || !keywords_.empty()) {
      const std::string_view host = m.RuleHost();
      if (!exact_.empty()) best = std::min(best, exact_.Find(host));
      if (!suffix_.empty()) {
        // The suffix rules take the host itself and every name after one of its dots.
        best = std::min(best, suffix_.Find(host));
        for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
          best = std::min(best, suffix_.Find(host.substr(dot + 1)));
        }
      }
      if (!keywords_.empty()) best = std::min(best, keywords_.First(host));
    }
    if (!srcPort_.empty()) best = std::min(best, srcPort_.First(m.SrcPort));
    if (!dstPort_.empty()) best = std::min(best, dstPort_.First(m.DstPort));
    if (!inPort_.empty()) best = std::min(best, inPort_.First(m.InPort));
    for (uint32_t pos : others_) {
      if (pos >= best) break;
      if (rules_[pos - begin_]->MatchMetadata(m)) return pos;
    }
    return std::min(best, end_);
  }

  // The same by evaluating the rules from `from` on in turn.
  uint32_t FirstFrom(const constant::Metadata& m, size_t from) const {
    for (size_t pos = std::max<size_t>(from, begin_); pos < end_; ++pos) {
      if (rules_[pos - begin_]->MatchMetadata(m)) return static_cast<uint32_t>(pos);
    }
    return end_;
  }

 private:
  uint32_t begin_, end_;
  std::vector<const common::SyncRule*> rules_;
  size_t indexed_ = 0;
  NameTable exact_, suffix_;
  KeywordAutomaton keywords_;
  PortIndex srcPort_, dstPort_, inPort_;
  uint32_t match_ = kNone;
  std::vector<uint32_t> others_;  // sync rules of other kinds, evaluated in order
};

Walk::Walk(std::vector<constant::RulePtr> rules, Options options) : rules_(std::move(rules)) {
  auto stats = std::make_shared<wrapper::WalkStats>(rules_.size());
  entries_.resize(rules_.size());
  for (size_t i = 0; i < rules_.size(); ++i) {
    Entry& e = entries_[i];
    e.rule = rules_[i].get();
    if (auto* w = dynamic_cast<wrapper::RuleWrapper*>(e.rule); w != nullptr && w->Bind(stats, i)) {
      e.wrapper = w;
      e.rule = w->Unwrap().get();
      anyBound_ = true;
    }
    e.sync = dynamic_cast<const common::SyncRule*>(e.rule);
  }
  if (anyBound_) stats_ = std::move(stats);
  if (!options.index) return;
  for (size_t i = 0; i < entries_.size();) {
    size_t j = i;
    while (j < entries_.size() && entries_[j].sync != nullptr) ++j;
    if (j - i >= 2) {
      std::vector<const common::SyncRule*> run;
      for (size_t k = i; k < j; ++k) run.push_back(entries_[k].sync);
      auto index = std::make_unique<RunIndex>(static_cast<uint32_t>(i), std::move(run));
      if (index->Indexed() > 0) {
        for (size_t k = i; k < j; ++k) entries_[k].run = static_cast<uint32_t>(runs_.size());
        runs_.push_back(std::move(index));
      }
    }
    i = j == i ? i + 1 : j;
  }
}

Walk::Walk() = default;
Walk::Walk(std::vector<constant::RulePtr> rules) : Walk(std::move(rules), Options{}) {}
Walk::~Walk() = default;
Walk::Walk(Walk&&) noexcept = default;
Walk& Walk::operator=(Walk&&) noexcept = default;

size_t Walk::Indexed() const {
  size_t n = 0;
  for (const auto& r : runs_) n += r->Indexed();
  return n;
}

bool Walk::Disabled(size_t i) const { return entries_[i].wrapper != nullptr && entries_[i].wrapper->IsDisabled(); }

void Walk::Record(size_t from, size_t stop, int64_t nowNs) const {
  const size_t end = std::min(stop, entries_.size());
  if (from == 0) {
    stats_->RecordFromStart(end, nowNs);
    return;
  }
  // A walk that goes on after a skipped match is rare: its rules count themselves.
  for (size_t j = from; j < end; ++j) {
    if (entries_[j].wrapper != nullptr && !entries_[j].wrapper->IsDisabled()) entries_[j].wrapper->CountMiss(nowNs);
  }
  if (stop < entries_.size() && entries_[stop].wrapper != nullptr) entries_[stop].wrapper->CountHit(nowNs);
}

boost::asio::awaitable<Walk::Step> Walk::Next(size_t from, const std::shared_ptr<constant::Metadata>& metadata,
                                             const constant::RuleMatchHelper& helper) const {
  Step step;
  const size_t n = entries_.size();
  const constant::Metadata& m = *metadata;
  size_t i = from;
  while (i < n) {
    const Entry& e = entries_[i];
    if (e.run != kNone) {
      const RunIndex& run = *runs_[e.run];
      size_t k = i == run.begin() ? run.First(m) : run.FirstFrom(m, i);
      while (k < run.end() && Disabled(k)) k = run.FirstFrom(m, k + 1);
      if (k < run.end()) {
        step.index = k;
        step.match = constant::RuleMatch{true, entries_[k].sync->Adapter()};
        break;
      }
      i = run.end();
      continue;
    }
    if (Disabled(i)) {
      ++i;
      continue;
    }
    if (e.sync != nullptr) {
      if (e.sync->MatchMetadata(m)) {
        step.index = i;
        step.match = constant::RuleMatch{true, e.sync->Adapter()};
        break;
      }
      ++i;
      continue;
    }
    constant::RuleMatch r = co_await e.rule->Match(metadata, helper);
    if (r.matched) {
      step.index = i;
      step.match = std::move(r);
      break;
    }
    ++i;
  }
  if (stats_ != nullptr && from < n) Record(from, step.index, clock::Now().time_since_epoch().count());
  if (step.index != npos) step.rule = rules_[step.index];
  co_return step;
}

}  // namespace core::rules::walk
