// Value: the generic tree that the YAML and JSON readers produce and the option
// decoder reads. Scalars keep the kind the document gave them: a plain 443 is an
// integer, a quoted "443" a text, true a boolean, 1.5 a floating-point number and
// ~ or null the null value. JSON numbers are all 64-bit floating-point values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/errors/errors.h"

namespace core::structure {

class Value;
using List = std::vector<Value>;
// A mapping in document order. Keys are values too: a document may use a number as a key.
using Map = std::vector<std::pair<Value, Value>>;

class Value {
 public:
  enum class Type { Null, Bool, Int, Uint, Float, String, List, Map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long u) : v_(static_cast<uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(Float{d, false}) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<Map>(std::move(m))) {}
  // A 32-bit floating-point number (only produced by callers that have one).
  static Value Float32(float f) {
    Value v;
    v.v_ = Float{f, true};
    return v;
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::Null; }
  bool IsString() const { return type() == Type::String; }
  bool IsMap() const { return type() == Type::Map; }
  bool IsList() const { return type() == Type::List; }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<Float>(v_).value; }
  bool IsFloat32() const { return std::get<Float>(v_).is32; }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return *std::get<std::shared_ptr<List>>(v_); }
  const Map& AsMap() const { return *std::get<std::shared_ptr<Map>>(v_); }
  // Mutable access; a shared list or map is copied first so other holders keep theirs.
  List& MutableList();
  Map& MutableMap();

  // Whether every key of a map is a text (a map[string]… rather than map[any]…).
  bool HasTextKeys() const;
  // The entry of a map under the text key, or nullptr.
  const Value* Find(std::string_view key) const;

  // The name of the value's type in error texts: "bool", "int", "uint64", "float64",
  // "float32", "string", "[]interface {}", "map[string]interface {}" and
  // "map[interface {}]interface {}"; "<nil>" for null.
  std::string TypeName() const;
  // The name of the value's kind: "bool", "int", "uint64", "float64", "float32", "string",
  // "slice", "map", "invalid" for null.
  std::string KindName() const;
  // The value as %v would print it (texts bare, maps as map[k:v ...], lists as [a b]).
  std::string String() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Float {
    double value;
    bool is32;
  };
  std::variant<std::monostate, bool, int64_t, uint64_t, Float, std::string, std::shared_ptr<List>,
               std::shared_ptr<Map>>
      v_;
};

// Reads one YAML document into a value tree. Plain scalars are resolved to null, booleans,
// integers and floating-point numbers the way YAML 1.2's core schema reads them (with
// 0x/0o/0b and a leading 0 as number bases and "_" ignored inside numbers); quoted scalars
// are texts. Merge keys ("<<") are applied; aliases share the anchored node. A key repeated
// within one mapping, or nesting deeper than 256 levels, is an error. An empty document is null.
Result<Value> ParseYAML(std::string_view text);

// Reads a JSON text into a value tree; every number is a 64-bit floating-point value.
Result<Value> ParseJSON(std::string_view text);

}  // namespace core::structure
