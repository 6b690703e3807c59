#include "core/common/structure/value.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/common/structure/numbers.h"

namespace core::structure {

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
  for (char ch : s) {
    if (ch != '_') plain += ch;
  }
  if (auto i = ParseIntText(plain, 64, true); i.ok()) return static_cast<long>(*i);
  if (auto u = ParseUintText(plain, 64); u.ok()) return static_cast<unsigned long>(*u);
  if (YAMLStyleFloat(plain)) {
    if (auto f = ParseFloatText(plain, 64); f.ok()) return *f;
  }
  return s;
}

Result<Value> ScalarValue(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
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
  return Errorf("yaml: line %d: cannot decode %s `%s` as a %s", n.Mark().line + 1, "!!str", s,
                tag.substr(tag.rfind(':') + 1));
}

Result<Value> FromNode(const YAML::Node& n, int depth);

// Applies a merge key's value: entries of the merged map(s) that the mapping lacks.
Error MergeInto(Map& out, const Value& merged, int line) {
  auto addMissing = [&](const Value& m) -> Error {
    if (!m.IsMap()) return Errorf("yaml: line %d: map merge requires map or sequence of maps as the value", line);
    for (const auto& [k, v] : m.AsMap()) {
      bool present = false;
      for (const auto& [ok, ov] : out) {
        if (ok == k) {
          present = true;
          break;
        }
      }
      if (!present) out.emplace_back(k, v);
    }
    return {};
  };
  if (merged.IsList()) {
    for (const Value& m : merged.AsList()) {
      if (Error e = addMissing(m)) return e;
    }
    return {};
  }
  return addMissing(merged);
}

Result<Value> MapValue(const YAML::Node& n, int depth) {
  Map out;
  std::vector<int> lines;
  std::vector<std::pair<Value, int>> merges;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const int line = it->first.Mark().line + 1;
    auto key = FromNode(it->first, depth + 1);
    if (!key) return key.error();
    auto value = FromNode(it->second, depth + 1);
    if (!value) return value.error();
    if (it->first.IsScalar() && it->first.Tag() == "?" && it->first.Scalar() == "<<") {
      merges.emplace_back(std::move(*value), line);
      continue;
    }
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i].first == *key) {
        return Errorf("yaml: unmarshal errors:\n  line %d: mapping key %q already defined at line %d", line,
                      key->String(), lines[i]);
      }
    }
    out.emplace_back(std::move(*key), std::move(*value));
    lines.push_back(line);
  }
  for (const auto& [merged, line] : merges) {
    if (Error e = MergeInto(out, merged, line)) return e;
  }
  return Value(std::move(out));
}

Result<Value> FromNode(const YAML::Node& n, int depth) {
  if (depth > kMaxDepth) return Error::New("yaml: exceeded max depth of 256");
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      if (n.Tag() == "!" || n.Tag() == kYAMLStr) return Value(std::string());
      return Value();
    case YAML::NodeType::Scalar:
      return ScalarValue(n);
    case YAML::NodeType::Sequence: {
      List out;
      out.reserve(n.size());
      for (const auto& child : n) {
        auto v = FromNode(child, depth + 1);
        if (!v) return v.error();
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    case YAML::NodeType::Map:
      return MapValue(n, depth);
  }
  return Value();
}

Value FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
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
      for (auto it = j.begin(); it != j.end(); ++it) out.emplace_back(Value(it.key()), FromJSON(it.value()));
      return out;
    }
    default:
      return Value();
  }
}

}  // namespace

Result<Value> ParseYAML(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return FromNode(root, 0);
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg);
  }
}

Result<Value> ParseJSON(std::string_view text) {
  // The parser's own depth is bounded by refusing deep documents up front.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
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
