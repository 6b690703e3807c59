// OrderedMap: a map that remembers the order in which keys were first added, reads
// itself from a YAML mapping or a JSON object in document order and writes itself back
// in that order. A map that was never initialised (never read, never written to) reads
// as empty and writes as JSON null. Not synchronised: one task at a time.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/common/errors/errors.h"
#include "core/common/json/json.h"

namespace core::orderedmap {

// The error for an absent key, with the key kept in its own type. The base is built before
// MissingKey, so the message is formatted before the key is moved away.
template <class K>
class KeyNotFoundError final : public ErrorDetail {
 public:
  explicit KeyNotFoundError(K key) : ErrorDetail(Sprintf("missing key: %v", key), {}), MissingKey(std::move(key)) {}
  K MissingKey;
};

namespace detail {
// The kind numbers of YAML nodes: 1 document, 2 sequence, 4 mapping, 8 scalar, 16 alias.
inline int YAMLKind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return 2;
    case YAML::NodeType::Map:
      return 4;
    case YAML::NodeType::Scalar:
    case YAML::NodeType::Null:
      return 8;
    default:
      return 0;
  }
}

// A cursor over JSON text that hands out whole tokens and values.
class JSONReader {
 public:
  // Only a view is kept, so the text must outlive the reader and the tokens it returns.
  explicit JSONReader(std::string_view s) : s_(s) {}
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool AtEnd() {
    SkipSpace();
    return i_ >= s_.size();
  }
  // Gives a zero character at the end, so a comparison with a bracket or colon fails there without
  // a separate test.
  char Peek() {
    SkipSpace();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  void Advance() { ++i_; }
  // The extent of the one JSON value at the cursor, or an error.
  Result<std::string_view> Value() {
    SkipSpace();
    const size_t start = i_;
    if (i_ >= s_.size()) return ErrUnexpectedEOF;
    const char c = s_[i_];
    if (c == '"') {
      if (Error e = SkipString()) return e;
    } else if (c == '{' || c == '[') {
      // Both bracket kinds share one counter, so this only finds the extent; judging the text is
      // left to json::Parse. For {"a":[1]} the depth runs 1, 2, 1, 0.
      int depth = 0;
      while (i_ < s_.size()) {
        const char d = s_[i_];
        // Strings are passed over whole so that brackets inside them do not count, as in
        // {"a":"}"}.
        if (d == '"') {
          if (Error e = SkipString()) return e;
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (--depth == 0) {
            ++i_;
            break;
          }
        }
        ++i_;
      }
      if (depth != 0) return ErrUnexpectedEOF;
    } else {
      while (i_ < s_.size() && std::string_view(",}] \t\r\n:").find(s_[i_]) == std::string_view::npos) ++i_;
      // Nothing was consumed, so the cursor stands on a delimiter, as with the missing value in
      // {"a":}.
      if (i_ == start) return Errorf("invalid character %q looking for beginning of value", std::string(1, c));
    }
    return s_.substr(start, i_ - start);
  }

 private:
  Error SkipString() {
    ++i_;
    while (i_ < s_.size()) {
      if (s_[i_] == '\\') {
        // Skips the escaped character too, so that \" does not end the string. A trailing
        // backslash can carry i_ past the end, which the loop condition catches.
        i_ += 2;
        continue;
      }
      if (s_[i_] == '"') {
        ++i_;
        return Error();
      }
      ++i_;
    }
    return ErrUnexpectedEOF;
  }
  std::string_view s_;
  size_t i_ = 0;
};

// The name of a token's kind as the decoder reports it.
inline std::string_view TokenKind(const nlohmann::json& j) {
  if (j.is_boolean()) return "bool";
  if (j.is_number()) return "float64";
  if (j.is_null()) return "<nil>";
  if (j.is_string()) return "string";
  return "json.Delim";
}
}  // namespace detail

// The list holds the pairs in order and the hash map finds a key's list node. Both hold the same
// keys between calls, and since list iterators survive insertion and splicing, moving a pair
// leaves the index untouched.
template <class K, class V>
class OrderedMap {
 public:
  // A node of the list. It carries its map and its own position, so stepping needs no lookup; a
  // pointer to it stays valid through moves and ends with the pair's deletion or an assignment to
  // the map.
  struct Pair {
    K Key;
    V Value;
    Pair* Next() { return Step(true); }
    Pair* Prev() { return Step(false); }

   private:
    friend class OrderedMap;
    Pair* Step(bool forward) {
      auto& l = owner->list_;
      if (forward) {
        auto it = std::next(self);
        return it == l.end() ? nullptr : &*it;
      }
      return self == l.begin() ? nullptr : &*std::prev(self);
    }
    OrderedMap* owner = nullptr;
    typename std::list<Pair>::iterator self;
  };

  OrderedMap() = default;
  // Copies pair by pair, since copied iterators would still point into the source. With no
  // implicit move operations, moving a map also copies, and owner stays right.
  OrderedMap(const OrderedMap& o) { *this = o; }
  OrderedMap& operator=(const OrderedMap& o) {
    if (this == &o) return *this;
    list_.clear();
    pairs_.clear();
    // Copied apart from the pairs, because an empty source makes no Set call and the copy must
    // still write {} and not null.
    init_ = o.init_;
    for (const Pair& p : o.list_) Set(p.Key, p.Value);
    return *this;
  }

  std::pair<V, bool> Get(const K& key) const {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return {V{}, false};
    return {it->second->Value, true};
  }
  std::pair<V, bool> Load(const K& key) const { return Get(key); }
  V Value(const K& key) const { return Get(key).first; }
  // Points at the live pair. Its Value may be changed in place, but a changed Key would no longer
  // match the index.
  Pair* GetPair(const K& key) {
    auto it = pairs_.find(key);
    return it == pairs_.end() ? nullptr : &*it->second;
  }

  // A known key keeps its place and gives back the old value with true; a new key goes to the end
  // and gives V{} with false.
  std::pair<V, bool> Set(const K& key, V value) {
    Init();
    auto it = pairs_.find(key);
    if (it != pairs_.end()) {
      V old = std::exchange(it->second->Value, std::move(value));
      return {std::move(old), true};
    }
    Pair np;
    np.Key = key;
    np.Value = std::move(value);
    list_.push_back(std::move(np));
    // The node's own iterator exists only once it is in the list, so owner and self are filled in
    // afterwards.
    auto el = std::prev(list_.end());
    el->owner = this;
    el->self = el;
    pairs_.emplace(key, el);
    return {V{}, false};
  }
  std::pair<V, bool> Store(const K& key, V value) { return Set(key, std::move(value)); }
  void AddPairs(const std::vector<std::pair<K, V>>& ps) {
    for (const auto& [k, v] : ps) Set(k, v);
  }

  std::pair<V, bool> Delete(const K& key) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return {V{}, false};
    // The value is taken out first, and the list node goes before the index entry that holds its
    // iterator.
    V old = std::move(it->second->Value);
    list_.erase(it->second);
    pairs_.erase(it);
    return {std::move(old), true};
  }

  size_t Len() const { return pairs_.size(); }
  Pair* Oldest() { return list_.empty() ? nullptr : &list_.front(); }
  Pair* Newest() { return list_.empty() ? nullptr : &list_.back(); }

  Result<V> GetAndMoveToFront(const K& key) { return GetAndMove(key, true); }
  Result<V> GetAndMoveToBack(const K& key) { return GetAndMove(key, false); }
  Error MoveToFront(const K& key) { return Move(key, true); }
  Error MoveToBack(const K& key) { return Move(key, false); }
  Error MoveBefore(const K& key, const K& mark) { return MoveNear(key, mark, false); }
  Error MoveAfter(const K& key, const K& mark) { return MoveNear(key, mark, true); }

  // ---- YAML ----

  Error UnmarshalYAML(const YAML::Node& node) {
    if (!node.IsMap()) return Errorf("pipeline must contain YAML mapping, has %v", detail::YAMLKind(node));
    Init();
    // Pairs are added to what the map already holds, and those stored before a failed conversion
    // stay.
    for (auto it = node.begin(); it != node.end(); ++it) {
      try {
        K k = it->first.as<K>();
        V v = it->second.as<V>();
        Set(k, std::move(v));
      } catch (const YAML::Exception& e) {
        return Error::New(e.what());
      }
    }
    return Error();
  }

  // A mapping node in order; a map never initialised gives a null node.
  Result<YAML::Node> MarshalYAML() const {
    if (!init_) return YAML::Node(YAML::NodeType::Null);
    YAML::Node out(YAML::NodeType::Map);
    try {
      // force_insert appends without searching for an equal key, which is enough because the map's
      // keys are unique.
      for (const Pair& p : list_) out.force_insert(KeyText(p.Key), p.Value);
    } catch (const YAML::Exception& e) {
      return Error::New(e.what());
    }
    return out;
  }

  // ---- JSON ----

  Error UnmarshalJSON(std::string_view bytes) {
    // Runs before any check, so even a failed read leaves the map initialised; after an empty
    // input a new map writes as {}.
    Init();
    detail::JSONReader r(bytes);
    if (r.AtEnd()) return ErrEOF;
    if (r.Peek() != '{') {
      auto tok = r.Value();
      if (!tok.ok()) return tok.error();
      // The value is parsed only to let malformed text report its own error; a well-formed 5 or
      // [1] gets the message below.
      auto parsed = json::Parse(*tok);
      if (!parsed.ok()) return parsed.error();
      return Error::New("expect JSON object open with '{'");
    }
    r.Advance();
    for (;;) {
      if (r.AtEnd()) return ErrUnexpectedEOF;
      const char c = r.Peek();
      // A ] also ends the loop, so that {"a":1] reaches the closing check below and gets its
      // message.
      if (c == '}' || c == ']') break;
      if (c == ',') {
        r.Advance();
        continue;
      }
      auto keyTok = r.Value();
      if (!keyTok.ok()) return keyTok.error();
      auto keyJSON = json::Parse(*keyTok);
      if (!keyJSON.ok()) return keyJSON.error();
      if (!keyJSON->is_string()) return Errorf("key must be a string, got %s\n", detail::TokenKind(*keyJSON));
      if (r.AtEnd()) return ErrUnexpectedEOF;
      if (r.Peek() != ':') return Error::New("invalid character after object key");
      r.Advance();
      auto key = KeyFromText(keyJSON->template get<std::string>());
      if (!key.ok()) return key.error();
      auto valTok = r.Value();
      if (!valTok.ok()) return valTok.error();
      auto val = json::Parse(*valTok);
      if (!val.ok()) return val.error();
      try {
        Set(*key, val->template get<V>());
      } catch (const nlohmann::json::exception& e) {
        return Error::New(e.what());
      }
    }
    if (r.Peek() != '}') return Error::New("expect JSON object close with '}'");
    return Error();
  }

  // The object in order; each key and value is followed by a line feed (insignificant
  // white space). A map never initialised gives null.
  Result<std::string> MarshalJSON() const {
    if (!init_) return std::string("null");
    std::string out = "{";
    bool first = true;
    for (const Pair& p : list_) {
      if (!first) out += ',';
      first = false;
      out += json::QuoteString(KeyText(p.Key));
      out += "\n:";
      try {
        if constexpr (std::is_same_v<V, nlohmann::json>) {
          out += json::Marshal(p.Value);
        } else {
          out += json::Marshal(nlohmann::json(p.Value));
        }
      } catch (const nlohmann::json::exception& e) {
        return Error::New(e.what());
      }
      out += '\n';
    }
    out += '}';
    return out;
  }

 private:
  void Init() { init_ = true; }

  static std::string KeyText(const K& k) {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      return std::string(std::string_view(k));
    } else if constexpr (std::is_integral_v<K>) {
      return std::to_string(k);
    } else {
      static_assert(sizeof(K) == 0, "unsupported key type");
    }
  }
  // The reverse of KeyText. Integer keys are read as JSON, so "3" gives 3, "x" fails to parse and
  // "1.5" parses but is refused.
  static Result<K> KeyFromText(const std::string& s) {
    if constexpr (std::is_convertible_v<const std::string&, K>) {
      return K(s);
    } else if constexpr (std::is_integral_v<K>) {
      auto j = json::Parse(s);
      if (!j.ok()) return j.error();
      if (!j->is_number_integer() && !j->is_number_unsigned()) return Errorf("invalid integer key %q", s);
      return j->template get<K>();
    } else {
      return Errorf("unsupported key type: %T", K{});
    }
  }

  Result<V> GetAndMove(const K& key, bool front) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return MakeError<KeyNotFoundError<K>>(key);
    // Relinks the node without copying, so its iterator and Pair pointers to it stay valid. With
    // a, b, c, moving c to the front gives c, a, b.
    list_.splice(front ? list_.begin() : list_.end(), list_, it->second);
    return it->second->Value;
  }
  Error Move(const K& key, bool front) {
    auto r = GetAndMove(key, front);
    return r.ok() ? Error() : r.error();
  }
  // Both keys are looked up before anything moves, so an absent one leaves the order as it was;
  // key is reported before mark.
  Error MoveNear(const K& key, const K& mark, bool after) {
    auto a = pairs_.find(key);
    if (a == pairs_.end()) return MakeError<KeyNotFoundError<K>>(key);
    auto b = pairs_.find(mark);
    if (b == pairs_.end()) return MakeError<KeyNotFoundError<K>>(mark);
    if (a == b) return Error();
    // splice inserts before a position, so placing after mark uses its successor, which is end()
    // when mark is last.
    list_.splice(after ? std::next(b->second) : b->second, list_, a->second);
    return Error();
  }

  std::list<Pair> list_;
  std::unordered_map<K, typename std::list<Pair>::iterator> pairs_;
  // Turned on by Set and the readers and left on by Delete, so a map emptied again writes {}.
  bool init_ = false;
};

}  // namespace core::orderedmap
