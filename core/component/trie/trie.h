// A store of domain-name patterns with a value each, answering which stored
// pattern covers a concrete name. Patterns: plain names ("b.c"), names with
// single-label wildcards ("a.*.b.c"), "+.b.c" (the name and every name below it)
// and ".b.c" (every name below it). Labels are kept from the right; at every
// level an exact label wins over "*", which wins over the deeper-names entry.
//
//   trie::DomainTrie<std::string> t;
//   t.Insert("+.example.com", "proxy");
//   t.Optimize();                           // after the last Insert
//   if (auto* n = t.Search("a.example.com")) use(n->Data());
//
// Fill it on one task, then share it read-only: Search and Foreach never change it.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"

namespace core::trie {

// "invalid domain".
extern const Error ErrInvalidDomain;

// The most labels a name or pattern may have: a DNS name of 253 bytes has at most
// 127. Lookups, walks and the nodes' release recurse along a pattern's labels, so
// a text from a rule set or a client must not make that chain arbitrarily deep.
inline constexpr size_t kMaxLabels = 127;

// Validates a name and splits it into lower-cased labels in written order. Refuses
// an empty text, a trailing dot, leading or trailing white space, empty labels
// other than the first one (a leading "." gives an empty first label) and more
// than kMaxLabels labels.
std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

// The same split for a lookup, without a string per label: the labels are views
// into the name itself when it has no upper-case or non-ASCII byte, else into
// `lower`. Keep the object where it is while the views are in use.
struct DomainLabels {
  std::string lower;
  std::array<std::string_view, kMaxLabels> at;
  size_t size = 0;
};
// False (and `out` unspecified) where ValidAndSplitDomain refuses the name.
bool SplitDomainLabels(std::string_view domain, DomainLabels& out);

// The value type of a trie used as a set.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

template <class T>
class DomainTrie;

template <class T>
class Node {
 public:
  const T& Data() const { return data_; }
  bool Inited() const { return inited_; }

 private:
  friend class DomainTrie<T>;
  struct LabelHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Map = std::unordered_map<std::string, std::unique_ptr<Node>, LabelHash, std::equal_to<>>;

  Node* Child(std::string_view label) const {
    if (childMap_) {
      auto it = childMap_->find(label);
      return it == childMap_->end() ? nullptr : it->second.get();
    }
    if (childNode_ && childStr_ == label) return childNode_.get();
    return nullptr;
  }

  Node* GetOrCreate(const std::string& label) {
    if (Node* n = Child(label)) return n;
    auto fresh = std::make_unique<Node>();
    Node* raw = fresh.get();
    if (childMap_) {
      childMap_->emplace(label, std::move(fresh));
    } else if (!childNode_) {
      childStr_ = label;
      childNode_ = std::move(fresh);
    } else {
      childMap_ = std::make_unique<Map>();
      childMap_->emplace(std::move(childStr_), std::move(childNode_));
      childStr_.clear();
      childMap_->emplace(label, std::move(fresh));
    }
    return raw;
  }

  bool HasChild() const { return childMap_ || childNode_; }

  template <class F>
  void ForEachChild(F&& f) const {
    if (childMap_) {
      for (const auto& [label, child] : *childMap_) f(label, *child);
    } else if (childNode_) {
      f(childStr_, *childNode_);
    }
  }

  void Optimize() {
    if (childNode_) childNode_->Optimize();
    if (!childMap_) return;
    if (childMap_->empty()) {
      childMap_.reset();
      return;
    }
    if (childMap_->size() == 1) {
      auto it = childMap_->begin();
      childStr_ = it->first;
      childNode_ = std::move(it->second);
      childMap_.reset();
      childNode_->Optimize();
      return;
    }
    auto sized = std::make_unique<Map>(childMap_->size());
    for (auto& [label, child] : *childMap_) {
      child->Optimize();
      sized->emplace(label, std::move(child));
    }
    childMap_ = std::move(sized);
  }

  std::unique_ptr<Map> childMap_;
  std::unique_ptr<Node> childNode_;
  std::string childStr_;
  bool inited_ = false;
  T data_{};
};

template <class T>
class DomainTrie {
 public:
  DomainTrie() : root_(std::make_unique<Node<T>>()) {}

  // Stores the pattern with its value (again: replaces the value); fails only
  // with ErrInvalidDomain, leaving the trie unchanged.
  Error Insert(std::string_view domain, const T& value) {
    auto labels = ValidAndSplitDomain(domain);
    if (!labels) return ErrInvalidDomain;
    if ((*labels)[0] == "+") {
      std::vector<std::string> bare(labels->begin() + 1, labels->end());
      Store(bare, value);
      (*labels)[0].clear();
    }
    Store(*labels, value);
    return Error();
  }

  // The node of the best stored pattern covering the name, or null.
  const Node<T>* Search(std::string_view domain) const {
    DomainLabels labels;
    if (!SplitDomainLabels(domain, labels) || labels.at[0].empty()) return nullptr;
    const Node<T>* n = Find(root_.get(), labels.at.data(), labels.size);
    return (n && n->inited_) ? n : nullptr;
  }

  // Calls fn(pattern, value) for every stored pattern, in no fixed order; a false
  // result ends the walk. Patterns below a deeper-names entry read "+.name".
  void Foreach(const std::function<bool(const std::string&, const T&)>& fn) const {
    std::vector<std::string_view> path;
    Walk(*root_, path, fn);
  }

  // Compacts the nodes; answers stay the same. Call after the last Insert.
  void Optimize() { root_->Optimize(); }

  bool IsEmpty() const { return !root_ || !root_->HasChild(); }

 private:
  void Store(const std::vector<std::string>& labels, const T& value) {
    Node<T>* n = root_.get();
    for (size_t i = labels.size(); i-- > 0;) n = n->GetOrCreate(labels[i]);
    n->inited_ = true;
    n->data_ = value;
  }

  // Searches below n for labels[0, count).
  static const Node<T>* Find(const Node<T>* n, const std::string_view* labels, size_t count) {
    if (count == 0) return n;
    if (const Node<T>* c = n->Child(labels[count - 1])) {
      const Node<T>* r = Find(c, labels, count - 1);
      if (r && r->inited_) return r;
    }
    if (const Node<T>* c = n->Child("*")) {
      const Node<T>* r = Find(c, labels, count - 1);
      if (r && r->inited_) return r;
    }
    return n->Child("");
  }

  static bool Walk(const Node<T>& n, std::vector<std::string_view>& path,
                   const std::function<bool(const std::string&, const T&)>& fn) {
    if (n.inited_) {
      std::string text;
      for (size_t i = path.size(); i-- > 0;) {
        text += path[i];
        if (i) text.push_back('.');
      }
      if (!text.empty() && text[0] == '.') text.insert(text.begin(), '+');
      if (!fn(text, n.data_)) return false;
    }
    bool go = true;
    n.ForEachChild([&](const std::string& label, const Node<T>& child) {
      if (!go) return;
      path.push_back(label);
      go = Walk(child, path, fn);
      path.pop_back();
    });
    return go;
  }

  std::unique_ptr<Node<T>> root_;
};

}  // namespace core::trie
