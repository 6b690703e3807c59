#include "core/rules/walk/walk.h"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>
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
  static size_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  uint32_t Find(std::string_view key) const { return Find(key, Hash(key)); }
  // The same with the key's Hash worked out by the caller (once for every table it asks).
  uint32_t Find(std::string_view key, size_t h) const {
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

// Aho–Corasick over the keywords: every keyword found anywhere in a name, in
// one pass over the name.
class KeywordAutomaton {
 public:
  void Add(std::string_view keyword, uint32_t id) {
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
    nodes_[s].out = id;
  }
  void Finish() {
    if (nodes_.empty()) return;
    for (Node& n : nodes_) std::sort(n.next.begin(), n.next.end());
    root_.fill(0);
    std::vector<uint32_t> queue;
    for (auto [c, child] : nodes_[0].next) {
      root_[c] = child;
      queue.push_back(child);
    }
    for (size_t qi = 0; qi < queue.size(); ++qi) {
      const uint32_t u = queue[qi];
      for (auto [c, v] : nodes_[u].next) {
        const uint32_t f = Step(nodes_[u].fail, c);
        nodes_[v].fail = f;
        nodes_[v].dict = nodes_[f].out != kNone ? f : nodes_[f].dict;
        queue.push_back(v);
      }
    }
  }
  bool empty() const { return nodes_.empty(); }
  // Calls found(id) for every keyword in name (a keyword may come more than once).
  template <typename F>
  void Find(std::string_view name, F&& found) const {
    uint32_t s = 0;
    for (unsigned char c : name) {
      s = Step(s, c);
      for (uint32_t t = nodes_[s].out != kNone ? s : nodes_[s].dict; t != 0; t = nodes_[t].dict) found(nodes_[t].out);
    }
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, uint32_t>> next;
    uint32_t fail = 0;
    uint32_t dict = 0;     // the nearest node on the fail chain where a keyword ends (0: none)
    uint32_t out = kNone;  // the keyword that ends here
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

// Names to the sorted positions that hold them.
class NameLists {
 public:
  void Add(std::string_view key, uint32_t pos) {
    auto [it, fresh] = ids_.try_emplace(std::string(key), static_cast<uint32_t>(lists_.size()));
    if (fresh) lists_.emplace_back();
    lists_[it->second].push_back(pos);
  }
  void Finish() {
    for (auto& [key, id] : ids_) table_.Add(key, id);
    table_.Finish();
    ids_.clear();
  }
  bool empty() const { return lists_.empty(); }
  const std::vector<uint32_t>* Find(std::string_view key) const {
    const uint32_t id = table_.Find(key);
    return id == kNone ? nullptr : &lists_[id];
  }

 private:
  std::unordered_map<std::string, uint32_t> ids_;  // while building
  NameTable table_;
  std::vector<std::vector<uint32_t>> lists_;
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
    // Sweep the ports from 0 up, stopping only where a range starts or ends: at
    // each stop the owner is the first position among the ranges open there.
    // The cost follows the number of ranges, not the 65536 ports.
    std::vector<uint32_t> stops{0};
    stops.reserve(spans_.size() * 2 + 1);
    for (const Span& s : spans_) {
      stops.push_back(s.lo);
      if (s.hi < 65535) stops.push_back(s.hi + 1);
    }
    std::sort(stops.begin(), stops.end());
    stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
    std::sort(spans_.begin(), spans_.end(), [](const Span& a, const Span& b) { return a.lo < b.lo; });
    // The open ranges, first position on top; a range past its end leaves when it comes up.
    const auto later = [](const Span& a, const Span& b) { return a.pos > b.pos; };
    std::vector<Span> open;
    size_t next = 0;
    for (const uint32_t p : stops) {
      for (; next < spans_.size() && spans_[next].lo <= p; ++next) {
        open.push_back(spans_[next]);
        std::push_heap(open.begin(), open.end(), later);
      }
      while (!open.empty() && open.front().hi < p) {
        std::pop_heap(open.begin(), open.end(), later);
        open.pop_back();
      }
      const uint32_t owner = open.empty() ? kNone : open.front().pos;
      if (starts_.empty() || owner != owners_.back()) {
        starts_.push_back(p);
        owners_.push_back(owner);
      }
    }
    for (size_t b = 0; b < 256; ++b) {
      blocks_[b] = static_cast<uint32_t>(std::lower_bound(starts_.begin(), starts_.end(), b << 8) - starts_.begin());
    }
    blocks_[256] = static_cast<uint32_t>(starts_.size());
    spans_.clear();
    spans_.shrink_to_fit();
  }
  bool empty() const { return !any_; }
  uint32_t First(uint16_t port) const {
    // The segment holding the port starts in its block of 256 ports or is the one
    // before that block's first start: search only there.
    const size_t block = port >> 8;
    const auto first = starts_.begin() + blocks_[block];
    const auto it = std::upper_bound(first, starts_.begin() + blocks_[block + 1], static_cast<uint32_t>(port));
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
  std::array<uint32_t, 257> blocks_{};  // the first segment starting at or after each block of 256 ports
};

}  // namespace

// The host-name rules of every run (DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD),
// looked up once per walk: the positions of the rules that match the host,
// from which each run takes its first one.
class HostIndex {
 public:
  using Lists = std::vector<const std::vector<uint32_t>*>;
  // What a walk works out once for every run it asks: the host's position lists and
  // the hashes of the inbound's name and user.
  struct Keys {
    Lists hosts;
    size_t inName = 0, inUser = 0;
  };
  void AddDomain(std::string_view d, uint32_t pos) { exact_.Add(d, pos); }
  void AddSuffix(std::string_view s, uint32_t pos) { suffix_.Add(s, pos); }
  void AddKeyword(std::string_view k, uint32_t pos) {
    auto [it, fresh] = keywordIds_.try_emplace(std::string(k), static_cast<uint32_t>(keywordPositions_.size()));
    if (fresh) {
      keywordPositions_.emplace_back();
      keywords_.Add(k, it->second);
    }
    keywordPositions_[it->second].push_back(pos);
  }
  void Finish() {
    exact_.Finish();
    suffix_.Finish();
    keywords_.Finish();
    keywordIds_.clear();
  }
  bool empty() const { return exact_.empty() && suffix_.empty() && keywords_.empty(); }
  // The position lists of the rules that match host.
  void Probe(std::string_view host, Lists& out) const {
    if (const auto* l = exact_.empty() ? nullptr : exact_.Find(host)) out.push_back(l);
    if (!suffix_.empty()) {
      // The suffix rules take the host itself and every name after one of its dots.
      if (const auto* l = suffix_.Find(host)) out.push_back(l);
      for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
        if (const auto* l = suffix_.Find(host.substr(dot + 1))) out.push_back(l);
      }
    }
    if (!keywords_.empty()) keywords_.Find(host, [&](uint32_t id) { out.push_back(&keywordPositions_[id]); });
  }

 private:
  NameLists exact_, suffix_;
  KeywordAutomaton keywords_;
  std::unordered_map<std::string, uint32_t> keywordIds_;  // while building
  std::vector<std::vector<uint32_t>> keywordPositions_;
};

// One run of rules decided on the record alone, [begin, end) of the list.
class RunIndex {
 public:
  RunIndex(uint32_t begin, std::vector<const common::SyncRule*> rules, HostIndex& hosts)
      : begin_(begin), end_(begin + static_cast<uint32_t>(rules.size())), rules_(std::move(rules)) {
    for (uint32_t i = 0; i < rules_.size(); ++i) {
      const common::SyncRule* r = rules_[i];
      const uint32_t pos = begin_ + i;
      if (auto* d = dynamic_cast<const common::Domain*>(r)) {
        hosts.AddDomain(d->Text(), pos);
      } else if (auto* s = dynamic_cast<const common::DomainSuffix*>(r)) {
        hosts.AddSuffix(s->Text(), pos);
      } else if (auto* k = dynamic_cast<const common::DomainKeyword*>(r); k && !k->Text().empty()) {
        hosts.AddKeyword(k->Text(), pos);
      } else if (auto* p = dynamic_cast<const common::Port*>(r)) {
        const constant::RuleType t = p->RuleType();
        (t == constant::SrcPort ? srcPort_ : t == constant::InPort ? inPort_ : dstPort_).Add(p->Ranges(), pos);
      } else if (dynamic_cast<const common::Match*>(r) != nullptr) {
        match_ = std::min(match_, pos);
      } else if (auto* nt = dynamic_cast<const common::NetworkType*>(r); nt && Small(nt->Network().Value())) {
        Keep(network_, nt->Network().Value(), pos);
      } else if (auto* it = dynamic_cast<const common::InType*>(r);
                 it && std::all_of(it->Types().begin(), it->Types().end(), [](auto t) { return Small(t.Value()); })) {
        for (const constant::Type t : it->Types()) Keep(inType_, t.Value(), pos);
        anyInType_ = true;
      } else if (auto* in = dynamic_cast<const common::InName*>(r)) {
        for (const auto& name : in->Names()) inName_.Add(name, pos);
      } else if (auto* iu = dynamic_cast<const common::InUser*>(r)) {
        for (const auto& user : iu->Users()) inUser_.Add(user, pos);
      } else {
        others_.push_back(pos);
        continue;
      }
      ++indexed_;
    }
    inName_.Finish();
    inUser_.Finish();
    srcPort_.Finish();
    dstPort_.Finish();
    inPort_.Finish();
  }

  uint32_t begin() const { return begin_; }
  uint32_t end() const { return end_; }
  size_t Indexed() const { return indexed_; }

  // The first position of the run whose rule matches, or end().
  uint32_t First(const constant::Metadata& m, const HostIndex::Keys& keys) const {
    uint32_t best = match_;
    for (const std::vector<uint32_t>* l : keys.hosts) {
      const auto it = std::lower_bound(l->begin(), l->end(), begin_);
      if (it != l->end()) best = std::min(best, *it);
    }
    if (!srcPort_.empty()) best = std::min(best, srcPort_.First(m.SrcPort));
    if (!dstPort_.empty()) best = std::min(best, dstPort_.First(m.DstPort));
    if (!inPort_.empty()) best = std::min(best, inPort_.First(m.InPort));
    if (Small(m.NetWork.Value())) best = std::min(best, network_[static_cast<size_t>(m.NetWork.Value())]);
    if (anyInType_ && Small(m.Type.Value())) best = std::min(best, inType_[static_cast<size_t>(m.Type.Value())]);
    if (!inName_.empty()) best = std::min(best, inName_.Find(m.InName, keys.inName));
    if (!inUser_.empty()) best = std::min(best, inUser_.Find(m.InUser, keys.inUser));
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
  PortIndex srcPort_, dstPort_, inPort_;
  static constexpr size_t kSmall = 64;
  template <typename T>
  static bool Small(T v) {
    return v >= 0 && static_cast<size_t>(v) < kSmall;
  }
  static void Keep(std::array<uint32_t, kSmall>& table, size_t v, uint32_t pos) { table[v] = std::min(table[v], pos); }
  uint32_t match_ = kNone;
  // Small enumerations (network, inbound kind) to their first position.
  std::array<uint32_t, kSmall> network_ = Nones(), inType_ = Nones();
  bool anyInType_ = false;
  NameTable inName_, inUser_;
  static std::array<uint32_t, kSmall> Nones() {
    std::array<uint32_t, kSmall> a;
    a.fill(kNone);
    return a;
  }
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
    if (e.wrapper != nullptr) e.disabled = &e.wrapper->DisabledFlag();
    if (auto* d = dynamic_cast<const common::Domain*>(e.rule)) {
      e.kind = Entry::kDomain, e.text = &d->Text();
    } else if (auto* s = dynamic_cast<const common::DomainSuffix*>(e.rule)) {
      e.kind = Entry::kSuffix, e.text = &s->Text();
    } else if (auto* k = dynamic_cast<const common::DomainKeyword*>(e.rule)) {
      e.kind = Entry::kKeyword, e.text = &k->Text();
    } else if (dynamic_cast<const common::Process*>(e.rule) != nullptr) {
      e.kind = Entry::kProcess;
    }
  }
  if (anyBound_) stats_ = std::move(stats);
  if (!options.index) return;
  hosts_ = std::make_unique<HostIndex>();
  for (size_t i = 0; i < entries_.size();) {
    size_t j = i;
    while (j < entries_.size() && entries_[j].sync != nullptr) ++j;
    if (j - i >= 2) {
      std::vector<const common::SyncRule*> run;
      for (size_t k = i; k < j; ++k) run.push_back(entries_[k].sync);
      auto index = std::make_unique<RunIndex>(static_cast<uint32_t>(i), std::move(run), *hosts_);
      if (index->Indexed() > 0) {
        for (size_t k = i; k < j; ++k) entries_[k].run = static_cast<uint32_t>(runs_.size());
        runs_.push_back(std::move(index));
      }
    }
    i = j == i ? i + 1 : j;
  }
  hosts_->Finish();
  if (hosts_->empty()) hosts_.reset();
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

bool Walk::Disabled(size_t i) const {
  return entries_[i].disabled != nullptr && entries_[i].disabled->load(std::memory_order_relaxed);
}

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
  HostIndex::Keys keys;
  bool probed = false;
  while (i < n) {
    const Entry& e = entries_[i];
    if (e.run != kNone) {
      const RunIndex& run = *runs_[e.run];
      if (!probed && i == run.begin()) {
        if (hosts_ != nullptr) hosts_->Probe(m.RuleHost(), keys.hosts);
        keys.inName = NameTable::Hash(m.InName);
        keys.inUser = NameTable::Hash(m.InUser);
        probed = true;
      }
      size_t k = i == run.begin() ? run.First(m, keys) : run.FirstFrom(m, i);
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
      bool hit;
      switch (e.kind) {
        case Entry::kDomain: hit = m.RuleHost() == *e.text; break;
        case Entry::kSuffix: hit = common::DomainSuffix::MatchSuffix(m.RuleHost(), *e.text); break;
        case Entry::kKeyword: hit = m.RuleHost().find(*e.text) != std::string::npos; break;
        default: hit = e.sync->MatchMetadata(m);
      }
      if (hit) {
        step.index = i;
        step.match = constant::RuleMatch{true, e.sync->Adapter()};
        break;
      }
      ++i;
      continue;
    }
    if (e.kind == Entry::kProcess) {
      // What the process rule's Match does, without a coroutine of its own.
      if (helper.FindProcess) co_await helper.FindProcess();
      const auto* p = static_cast<const common::Process*>(e.rule);
      if (p->MatchProcess(m)) {
        step.index = i;
        step.match = constant::RuleMatch{true, p->Adapter()};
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
