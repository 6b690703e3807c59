/*
 * Holds the value tree's operations and the two readers that build such trees from YAML and JSON
 * text. Lists and maps sit behind shared pointers, so copies are cheap and the mutable accessors
 * clone storage that others still hold. For YAML, the parser's events drive a builder that keeps a
 * stack of open collections, hands each finished node to its parent, and remembers anchored nodes
 * for aliases. Content faults are recorded while parsing goes on, whereas a syntax error or
 * excessive depth ends it. For JSON, the text's depth is checked first, then the library's tree is
 * converted recursively.
 */
#include "core/common/structure/value.h"

#include <cmath>
#include <cstddef>
#include <istream>
#include <limits>
#include <streambuf>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "core/common/structure/numbers.h"

namespace core::structure {

// The value must hold a list, or std::get throws. Only this level is cloned when the storage is
// shared: nested lists and maps stay shared with the other holders until they are changed through
// their own mutable accessor.
List& Value::MutableList() {
  auto& p = std::get<std::shared_ptr<List>>(v_);
  if (p.use_count() > 1) p = std::make_shared<List>(*p);
  return *p;
}

Map& Value::MutableMap() {
  auto& p = std::get<std::shared_ptr<Map>>(v_);
  if (p.use_count() > 1) p = std::make_shared<Map>(*p);
  return *p;
}

bool Value::HasTextKeys() const {
  for (const auto& [k, v] : AsMap()) {
    if (!k.IsString()) return false;
  }
  return true;
}

const Value* Value::Find(std::string_view key) const {
  if (!IsMap()) return nullptr;
  for (const auto& [k, v] : AsMap()) {
    if (k.IsString() && k.AsString() == key) return &v;
  }
  return nullptr;
}

std::string Value::TypeName() const {
  switch (type()) {
    case Type::Null:
      return "<nil>";
    case Type::Bool:
      return "bool";
    case Type::Int:
      return "int";
    case Type::Uint:
      return "uint64";
    case Type::Float:
      return IsFloat32() ? "float32" : "float64";
    case Type::String:
      return "string";
    case Type::List:
      return "[]interface {}";
    case Type::Map:
      return HasTextKeys() ? "map[string]interface {}" : "map[interface {}]interface {}";
  }
  return "";
}

std::string Value::KindName() const {
  switch (type()) {
    case Type::Null:
      return "invalid";
    case Type::List:
      return "slice";
    case Type::Map:
      return "map";
    default:
      return TypeName();
  }
}

std::string Value::String() const {
  switch (type()) {
    case Type::Null:
      return "<nil>";
    case Type::Bool:
      return AsBool() ? "true" : "false";
    case Type::Int:
      return std::to_string(AsInt());
    case Type::Uint:
      return std::to_string(AsUint());
    case Type::Float:
      return FormatFloatShort(AsFloat(), IsFloat32());
    case Type::String:
      return AsString();
    case Type::List: {
      std::string out = "[";
      bool first = true;
      for (const Value& v : AsList()) {
        if (!first) out += ' ';
        first = false;
        out += v.String();
      }
      return out + "]";
    }
    case Type::Map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k.String() + ":" + v.String();
      }
      return out + "]";
    }
  }
  return "";
}

// Kinds are compared first, so integer 1, unsigned 1 and 1.0 all differ. Lists and maps compare
// element by element in order: {a: 1, b: 2} is not equal to {b: 2, a: 1}. NaN equals nothing,
// itself included. KeyIndex relies on this operator to find duplicate keys.
bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::Null:
      return true;
    case Value::Type::Bool:
      return a.AsBool() == b.AsBool();
    case Value::Type::Int:
      return a.AsInt() == b.AsInt();
    case Value::Type::Uint:
      return a.AsUint() == b.AsUint();
    case Value::Type::Float:
      return a.AsFloat() == b.AsFloat() && a.IsFloat32() == b.IsFloat32();
    case Value::Type::String:
      return a.AsString() == b.AsString();
    case Value::Type::List:
      return a.AsList() == b.AsList();
    case Value::Type::Map:
      return a.AsMap() == b.AsMap();
  }
  return false;
}

namespace {

constexpr std::string_view kYAMLStr = "tag:yaml.org,2002:str";
constexpr std::string_view kYAMLInt = "tag:yaml.org,2002:int";
constexpr std::string_view kYAMLFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kYAMLBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kYAMLNull = "tag:yaml.org,2002:null";

// Deep documents are refused before they can exhaust the stack.
constexpr int kMaxDepth = 256;

std::optional<bool> ResolveBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

std::optional<double> ResolveSpecialFloat(std::string_view s) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") return inf;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -inf;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool YAMLStyleFloat(std::string_view s) {
  // One cursor, shared with the digits lambda. The text matches only if it reaches the end, so
  // 1.2.3 fails at its second dot.
  size_t i = 0;
  auto digits = [&] {
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
    return n;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // Digits after the dot are optional here, so the count is ignored and "1." is accepted; a
      // text that starts with the dot needs at least one.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// A plain (unquoted, untagged) scalar's value.
Value ResolvePlain(const std::string& s) {
  if (auto b = ResolveBool(s)) return *b;
  if (auto f = ResolveSpecialFloat(s)) return *f;
  if (s.empty()) return s;
  const char c = s[0];
  if (!(c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'))) return s;
  std::string plain;
  plain.reserve(s.size());
  // Underscores are dropped for parsing only: 1_000 reads as 1000, while 1_x fits no number form
  // and is returned as s with its underscore.
  for (char ch : s) {
    if (ch != '_') plain += ch;
  }
  // The order matters: signed first, then unsigned for values up to 18446744073709551615, then a
  // double for still larger ones.
  if (auto i = ParseIntText(plain, 64, true); i.ok()) return static_cast<long>(*i);
  if (auto u = ParseUintText(plain, 64); u.ok()) return static_cast<unsigned long>(*u);
  // The pattern check comes first so that texts such as +infinity stay texts whatever
  // ParseFloatText accepts.
  if (YAMLStyleFloat(plain)) {
    if (auto f = ParseFloatText(plain, 64); f.ok()) return *f;
  }
  return s;
}

// A scalar by its tag: "?" marks a plain scalar, "!" a quoted one.
Result<Value> ScalarValue(int line, const std::string& tag, const std::string& s) {
  // A ? scalar takes the kind its text suggests. !!str keeps 443 as text, !!null gives null
  // whatever the text says, and !!float 3 becomes 3.0. A core tag whose text does not fit, such as
  // !!int abc, falls through to the error at the end.
  if (tag == "?") return ResolvePlain(s);
  if (tag == "!" || tag == kYAMLStr) return Value(s);
  if (tag == kYAMLNull) return Value();
  if (tag == kYAMLBool) {
    if (auto b = ResolveBool(s)) return Value(*b);
  } else if (tag == kYAMLInt) {
    Value v = ResolvePlain(s);
    if (v.type() == Value::Type::Int || v.type() == Value::Type::Uint) return v;
  } else if (tag == kYAMLFloat) {
    Value v = ResolvePlain(s);
    if (v.type() == Value::Type::Float) return v;
    if (v.type() == Value::Type::Int) return static_cast<double>(v.AsInt());
    if (v.type() == Value::Type::Uint) return static_cast<double>(v.AsUint());
  } else {
    // An application tag: the text as written.
    return Value(s);
  }
  return Errorf("yaml: line %d: cannot decode %s `%s` as a %s", line, "!!str", s, tag.substr(tag.rfind(':') + 1));
}

// A hash that agrees with operator== on map keys. Lists and maps as keys are rare and
// only hashed by kind and size.
size_t KeyHash(const Value& v) {
  size_t h = 0;
  switch (v.type()) {
    case Value::Type::Null:
      break;
    case Value::Type::Bool:
      h = v.AsBool() ? 1 : 2;
      break;
    case Value::Type::Int:
      h = std::hash<int64_t>{}(v.AsInt());
      break;
    case Value::Type::Uint:
      h = std::hash<uint64_t>{}(v.AsUint());
      break;
    case Value::Type::Float: {
      const double d = v.AsFloat();
      h = d == 0 ? 0 : std::hash<double>{}(d);  // 0.0 and -0.0 are equal
      break;
    }
    case Value::Type::String:
      h = std::hash<std::string_view>{}(v.AsString());
      break;
    case Value::Type::List:
      h = v.AsList().size();
      break;
    case Value::Type::Map:
      h = v.AsMap().size();
      break;
  }
  // Mixing in the kind separates values whose h coincides: an empty list gives 6 and an empty map
  // 7. A collision costs time only, since KeyIndex still compares with operator==.
  return h * 31 + static_cast<size_t>(v.type());
}

// Finds keys of a mapping under construction: a scan while the mapping is small, a hash
// index once it grows, so a mapping of n keys costs O(n) however large n is.
class KeyIndex {
 public:
  static constexpr size_t kScanLimit = 8;

  // The position of the key in the map, or -1.
  ptrdiff_t Find(const Map& map, const Value& key) const {
    if (index_.empty()) {
      for (size_t i = 0; i < map.size(); ++i) {
        if (map[i].first == key) return static_cast<ptrdiff_t>(i);
      }
      return -1;
    }
    auto [lo, hi] = index_.equal_range(KeyHash(key));
    // Equal hashes do not prove equal keys, as two one-element lists hash alike, so each candidate
    // is compared. The index holds positions rather than pointers because the map's vector may
    // reallocate as it grows; entries must therefore not be removed or reordered.
    for (auto it = lo; it != hi; ++it) {
      if (map[it->second].first == key) return static_cast<ptrdiff_t>(it->second);
    }
    return -1;
  }

  // Records the map's last entry, just added.
  void Added(const Map& map) {
    // An empty index means scan mode. Call this after each append: once the index exists, an entry
    // that was not recorded can no longer be found.
    if (index_.empty()) {
      if (map.size() <= kScanLimit) return;
      index_.reserve(map.size() * 2);
      for (size_t i = 0; i < map.size(); ++i) index_.emplace(KeyHash(map[i].first), i);
      return;
    }
    index_.emplace(KeyHash(map.back().first), map.size() - 1);
  }

 private:
  std::unordered_multimap<size_t, size_t> index_;
};

// Thrown out of the event handler to stop the parser at once (nesting too deep); the
// fault itself is kept by the handler.
struct StopParse {};

// Builds the value tree straight from the parser's events.
class TreeBuilder : public YAML::EventHandler {
 public:
  // The document's value, or its first fault.
  Result<Value> Take() {
    if (error_) return error_;
    return std::move(root_);
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    CheckDepth();
    Complete(Value(), mark.line + 1, anchor, false);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    CheckDepth();
    // An anchor that is not done means the alias sits within the node it names, as in &a [*a]. A
    // null is delivered in its place so that keys and values in the surrounding mapping stay
    // paired.
    if (anchor >= anchors_.size() || !anchors_[anchor].done) {
      Fault(Errorf("yaml: line %d: anchor is used inside its own node", mark.line + 1));
      Deliver(Value(), mark.line + 1, false);
      return;
    }
    // The copy shares list and map storage with the anchored node. Passing mergeKey on lets an
    // alias to a plain << work as a merge key too.
    const Anchored& a = anchors_[anchor];
    Deliver(a.value, a.line, a.mergeKey);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    CheckDepth();
    const int line = mark.line + 1;
    auto v = ScalarValue(line, tag, value);
    if (!v) {
      Fault(v.error());
      Complete(Value(), line, anchor, false);
      return;
    }
    Complete(std::move(*v), line, anchor, tag == "?" && value == "<<");
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(false, mark, anchor);
  }

  void OnSequenceEnd() override {
    // f refers into the stack, so its line and anchor are copied before pop_back destroys the
    // frame. The frame must be gone before Complete runs, because the finished list goes to
    // whatever is then on top.
    Frame& f = stack_.back();
    Value v(std::move(f.list));
    const int line = f.line;
    const YAML::anchor_t anchor = f.anchor;
    stack_.pop_back();
    Complete(std::move(v), line, anchor, false);
  }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(true, mark, anchor);
  }

  void OnMapEnd() override {
    Frame& f = stack_.back();
    // Merges wait until here so that the mapping's own keys win wherever << stands, and they must
    // run before the map is moved out. For {<<: {a: 1}, a: 2} the result has a = 2.
    for (const auto& [merged, line] : f.merges) Merge(f, merged, line);
    Value v(std::move(f.map));
    const int line = f.line;
    const YAML::anchor_t anchor = f.anchor;
    stack_.pop_back();
    Complete(std::move(v), line, anchor, false);
  }

 private:
  struct Frame {
    bool isMap = false;
    YAML::anchor_t anchor = YAML::NullAnchor;
    int line = 0;
    List list;
    Map map;
    // Runs parallel to map while keys are being read. Merge appends to map without adding lines,
    // which works because Deliver looks up lines only before the merges run.
    std::vector<int> lines;  // the line of each entry's key
    KeyIndex index;
    std::vector<std::pair<Value, int>> merges;  // merge keys' values and lines, applied at the end
    bool haveKey = false;
    Value key;
    int keyLine = 0;
    bool keyIsMerge = false;
  };
  struct Anchored {
    Value value;
    int line = 0;
    bool mergeKey = false;
    bool done = false;
  };

  // A fault in the document's content. The parse goes on so that a syntax error further on,
  // which the reader reports first, is still found; the first such fault is kept.
  void Fault(const Error& e) {
    if (!error_) error_ = e;
  }

  // A fault that stops the parse at once.
  // The fault is taken by reference: the caller's temporary is destroyed once, by the caller,
  // as the exception leaves it.
  [[noreturn]] void Fail(const Error& e) {
    // Unlike Fault, this replaces a fault recorded earlier. It must be stored before the throw,
    // since StopParse carries nothing and ParseYAML reads the fault through Take.
    error_ = e;
    throw StopParse{};
  }

  // Deep documents are refused before they can exhaust the stack.
  void CheckDepth() {
    if (stack_.size() > static_cast<size_t>(kMaxDepth)) Fail(Error::New("yaml: exceeded max depth of 256"));
  }

  void Open(bool isMap, const YAML::Mark& mark, YAML::anchor_t anchor) {
    CheckDepth();
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
      anchors_[anchor].done = false;
    }
    Frame& f = stack_.emplace_back();
    f.isMap = isMap;
    f.anchor = anchor;
    f.line = mark.line + 1;
  }

  // A finished node: remembered under its anchor, then handed to its parent.
  void Complete(Value v, int line, YAML::anchor_t anchor, bool mergeKey) {
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
      anchors_[anchor] = Anchored{v, line, mergeKey, true};
    }
    Deliver(std::move(v), line, mergeKey);
  }

  void Deliver(Value v, int line, bool mergeKey) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    if (!f.isMap) {
      f.list.push_back(std::move(v));
      return;
    }
    if (!f.haveKey) {
      f.key = std::move(v);
      f.keyLine = line;
      f.keyIsMerge = mergeKey;
      f.haveKey = true;
      return;
    }
    // Cleared ahead of the early returns below, so the next node is read as a key even after a
    // merge or a duplicate.
    f.haveKey = false;
    if (f.keyIsMerge) {
      f.merges.emplace_back(std::move(v), f.keyLine);
      return;
    }
    if (ptrdiff_t at = f.index.Find(f.map, f.key); at >= 0) {
      Fault(Errorf("yaml: unmarshal errors:\n  line %d: mapping key %q already defined at line %d", f.keyLine,
                   f.key.String(), f.lines[static_cast<size_t>(at)]));
      return;
    }
    f.map.emplace_back(std::move(f.key), std::move(v));
    f.lines.push_back(f.keyLine);
    f.index.Added(f.map);
  }

  // Applies a merge key's value: entries of the merged map(s) that the mapping lacks.
  void Merge(Frame& f, const Value& merged, int line) {
    auto addMissing = [&](const Value& m) {
      if (!m.IsMap()) {
        Fault(Errorf("yaml: line %d: map merge requires map or sequence of maps as the value", line));
        return;
      }
      // Each added entry is indexed at once, so earlier maps win over later ones: <<: [{a: 1}, {a:
      // 2, b: 3}] adds a = 1 and b = 3.
      for (const auto& [k, v] : m.AsMap()) {
        if (f.index.Find(f.map, k) >= 0) continue;
        f.map.emplace_back(k, v);
        f.index.Added(f.map);
      }
    };
    if (merged.IsList()) {
      for (const Value& m : merged.AsList()) addMissing(m);
      return;
    }
    addMissing(merged);
  }

  std::vector<Frame> stack_;
  std::vector<Anchored> anchors_;
  Value root_;
  Error error_;
};

// An input stream over the text in place, without a copy.
class ViewBuf : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view s) {
    // setg takes char*, hence the cast; the buffer is only read. The text must outlive the stream,
    // as nothing is copied.
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

Value FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // A double holds integers exactly up to 2^53, so 9007199254740993 comes out as
      // 9007199254740992.
      return j.get<double>();
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    case nlohmann::json::value_t::array: {
      List out;
      out.reserve(j.size());
      for (const auto& e : j) out.push_back(FromJSON(e));
      return out;
    }
    case nlohmann::json::value_t::object: {
      Map out;
      out.reserve(j.size());
      // nlohmann::json keeps object keys sorted, so the entries follow key order, not the order in
      // the text.
      for (auto it = j.begin(); it != j.end(); ++it) out.emplace_back(Value(it.key()), FromJSON(it.value()));
      return out;
    }
    default:
      return Value();
  }
}

}  // namespace

Result<Value> ParseYAML(std::string_view text) {
  ViewBuf buf(text);
  std::istream in(&buf);
  TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    // False means there was no document, which counts as null. One call reads one document; later
    // ones in the text are not looked at.
    if (!parser.HandleNextDocument(builder)) return Value();
  } catch (const StopParse&) {
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg);
  }
  return builder.Take();
}

Result<Value> ParseJSON(std::string_view text) {
  // The parser's own depth is bounded by refusing deep documents up front.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skipping the character after a backslash keeps \" from ending the string. Brackets within
      // strings must not count: {"a": "[["} has depth 1.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return Error::New("json: exceeded max depth of 256");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error::New("invalid character in JSON text");
  return FromJSON(j);
}

}  // namespace core::structure
