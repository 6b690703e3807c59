// The JSON the core writes and reads. Writer is a streaming writer that follows
// the wire rules of the control interfaces: object keys in the order written,
// map keys sorted, '<' '>' '&' and U+2028/U+2029 escaped, invalid UTF-8 replaced
// by \ufffd, floats in the shortest form that reads back (exponent only below
// 1e-6 or from 1e21 on). It never throws. Parse reads JSON into nlohmann::json
// and reports bad input as an Error.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/errors/errors.h"

namespace core::json {

class Writer;

// A type that writes itself: void WriteJSON(json::Writer&) const.
template <class T>
concept Marshaler = requires(const T& t, Writer& w) { t.WriteJSON(w); };

class Writer {
 public:
  Writer() = default;
  // Writes into `buffer`, emptied first: its capacity is kept (a stream that
  // encodes message after message reuses one buffer).
  explicit Writer(std::string buffer) : out_(std::move(buffer)) { out_.clear(); }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The key of the next member of the open object.
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // NaN and infinities have no JSON form; they are written as null.
  Writer& Double(double v);
  Writer& Float(float v);
  Writer& Bool(bool v);
  Writer& Null();
  // Text that is already JSON, written as one value without a check.
  Writer& Raw(std::string_view json);

  // Values by type: strings, numbers, bools, optionals (null when empty), lists,
  // maps keyed by text (keys sorted), nlohmann values and Marshaler types.
  template <class T>
  Writer& Value(const T& v);

  // A member in one call: Key(key).Value(v).
  template <class T>
  Writer& Member(std::string_view key, const T& v) {
    Key(key);
    return Value(v);
  }

  // An object of the map's entries with keys in sorted byte order (like Go's maps),
  // whatever order the map iterates in.
  template <class M>
  Writer& SortedMap(const M& m);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open container: whether a value was already written in it.
  std::vector<bool> hasValue_;
  bool afterKey_ = false;
};

// Appends s as a JSON string literal (quotes included), escaped as described above.
void AppendString(std::string& out, std::string_view s);
std::string QuoteString(std::string_view s);
// The JSON text of a float64 / float32 (no NaN or infinity: those give "null").
std::string FormatDouble(double v);
std::string FormatFloat(float v);

// nlohmann's own text of j (its number forms, its replacement of invalid UTF-8 by
// U+FFFD) with the escapes above: '<' '>' '&' and U+2028/U+2029.
std::string Dump(const nlohmann::json& j);

// Reads one JSON document. Bad input gives an error naming the place; it never throws.
Result<nlohmann::json> Parse(std::string_view text);

// The members of a JSON object, each value as Dump writes it, a later duplicate
// winning; nothing when the text is no object. Compact text whose values Dump would
// write unchanged (the Writer's own output, save for escapes and floats) is split in
// place; anything else is parsed and dumped.
std::map<std::string, std::string> ObjectMembers(std::string_view text);

// The same members as views into `text`, in key order, when the text is split
// in place (compact text as above); nothing when it would have to be parsed.
using MemberViews = std::vector<std::pair<std::string_view, std::string_view>>;
std::optional<MemberViews> ObjectMemberViews(std::string_view text);

// Marshal of a value by the Writer rules.
template <class T>
std::string Marshal(const T& v) {
  Writer w;
  w.Value(v);
  return w.Take();
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept StringMap = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  requires std::is_convertible_v<const typename T::key_type&, std::string_view>;
  m.begin();
  m.end();
};

template <class T>
concept List = !std::is_convertible_v<const T&, std::string_view> && !StringMap<T> && requires(const T& t) {
  t.begin();
  t.end();
};
}  // namespace detail

void WriteNlohmann(Writer& w, const nlohmann::json& v);

template <class T>
Writer& Writer::Value(const T& v) {
  if constexpr (Marshaler<T>) {
    v.WriteJSON(*this);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    WriteNlohmann(*this, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    Bool(v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    Null();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    String(std::string_view(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.has_value()) {
      Value(*v);
    } else {
      Null();
    }
  } else if constexpr (detail::StringMap<T>) {
    SortedMap(v);
  } else if constexpr (detail::List<T>) {
    BeginArray();
    for (const auto& e : v) Value(e);
    EndArray();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: give it WriteJSON(json::Writer&)");
  }
  return *this;
}

template <class M>
Writer& Writer::SortedMap(const M& m) {
  std::vector<const typename M::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  BeginObject();
  for (auto* e : entries) {
    Key(std::string_view(e->first));
    Value(e->second);
  }
  return EndObject();
}

}  // namespace core::json
