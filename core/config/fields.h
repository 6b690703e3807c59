// The two walks over the configuration records: reading a YAML value tree into a
// record laid over its defaults, and writing a record as JSON. Each record lists its
// keys once, in field order, with a template member
//
//   template <class V> void Visit(V& v) {
//     v("port", Port);                       // YAML and JSON key alike
//     v("rules", Rule, "rule");              // a JSON key of its own
//     v("mtu", MTU, nullptr, kOmitEmpty);    // left out of JSON while zero
//   }
//
// Reading follows the YAML decoding rules of the configuration file: scalars keep the
// kind the document gave them (a quoted "443" is no integer), a present key replaces
// its field's default, a list is replaced whole, a map merges its entries into the
// default map, a list or map key without a value becomes absent, and keys the record
// does not list are ignored. Type errors are collected and reported together.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/json/json.h"
#include "core/common/netip/netip.h"
#include "core/common/structure/value.h"
#include "core/log/level.h"

namespace core::config {

inline constexpr bool kOmitEmpty = true;

// An insertion-ordered map of text keys (the name-server policies).
template <class T>
struct OrderedMap {
  std::vector<std::pair<std::string, T>> entries;
  bool empty() const { return entries.empty(); }
  size_t size() const { return entries.size(); }
  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;
};

namespace fields {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStdMap : std::false_type {};
template <class K, class T>
struct IsStdMap<std::map<K, T>> : std::true_type {};
template <class T>
struct IsOrderedMap : std::false_type {};
template <class T>
struct IsOrderedMap<OrderedMap<T>> : std::true_type {};

struct ProbeVisitor {
  template <class T>
  void operator()(const char*, T&, const char* = nullptr, bool = false) {}
};
template <class T>
concept Record = requires(T& t, ProbeVisitor& v) { t.Visit(v); };

// An enumeration read from text with `Error UnmarshalText(text)`.
template <class T>
concept TextEnum = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Error>;
  { t.String() };
};
// An enumeration read with `static Result<T> UnmarshalText(text)`.
template <class T>
concept StaticTextEnum = requires(std::string_view s) {
  { T::UnmarshalText(s) } -> std::same_as<core::Result<T>>;
};
// A type with its own reader from a value (port forwards, for example).
template <class T>
concept SelfReading = requires(T& t, const structure::Value& v) {
  { t.ReadValue(v) } -> std::same_as<Error>;
};

// The YAML tag of a value in error texts.
std::string YAMLTag(const structure::Value& v);
// A scalar's text as the document would show it; nullopt for lists and maps.
std::optional<std::string> ScalarText(const structure::Value& v);

class Reader {
 public:
  template <class T>
  void Read(const structure::Value& in, T& out) {
    if constexpr (IsOptional<T>::value) {
      if (in.IsNull()) {
        out.reset();
        return;
      }
      if (!out) out.emplace();
      Read(in, *out);
    } else if constexpr (SelfReading<T>) {
      if (in.IsNull()) return;
      if (Error e = out.ReadValue(in)) fail(e.Text());
    } else if constexpr (std::is_same_v<T, structure::Value>) {
      out = in;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (in.IsNull()) return;
      if (in.type() != structure::Value::Type::Bool) return mismatch(in, "bool");
      out = in.AsBool();
    } else if constexpr (std::is_integral_v<T>) {
      if (in.IsNull()) return;
      readInteger(in, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (in.IsNull()) return;
      auto text = ScalarText(in);
      if (!text) return mismatch(in, "string");
      out = std::move(*text);
    } else if constexpr (std::is_same_v<T, netip::Prefix>) {
      if (in.IsNull()) return;
      if (!in.IsString()) return mismatch(in, "netip.Prefix");
      auto p = netip::ParsePrefix(in.AsString());
      if (!p) return fail(p.error().Text());
      out = *p;
    } else if constexpr (std::is_same_v<T, netip::Addr>) {
      if (in.IsNull()) return;
      if (!in.IsString()) return mismatch(in, "netip.Addr");
      auto a = netip::ParseAddr(in.AsString());
      if (!a) return fail(a.error().Text());
      out = *a;
    } else if constexpr (std::is_same_v<T, log::LogLevel>) {
      if (in.IsNull()) return;
      auto text = ScalarText(in);
      if (!text) return mismatch(in, "log.LogLevel");
      if (Error e = log::UnmarshalText(*text, out)) return fail(e.Text());
    } else if constexpr (StaticTextEnum<T>) {
      if (in.IsNull()) return;
      auto text = ScalarText(in);
      if (!text) return mismatch(in, std::string(T::kTypeName));
      auto v = T::UnmarshalText(*text);
      if (!v) return fail(v.error().Text());
      out = *v;
    } else if constexpr (TextEnum<T>) {
      if (in.IsNull()) return;
      auto text = ScalarText(in);
      if (!text) return mismatch(in, std::string(T::kTypeName));
      T v = out;
      if (Error e = v.UnmarshalText(*text)) return fail(e.Text());
      out = v;
    } else if constexpr (IsVector<T>::value) {
      if (in.IsNull()) {
        out.clear();
        return;
      }
      if (!in.IsList()) return mismatch(in, "list");
      T fresh;
      fresh.reserve(in.AsList().size());
      for (const structure::Value& e : in.AsList()) Read(e, fresh.emplace_back());
      out = std::move(fresh);
    } else if constexpr (IsStdMap<T>::value) {
      if (in.IsNull()) {
        out.clear();
        return;
      }
      if (!in.IsMap()) return mismatch(in, "map");
      for (const auto& [k, v] : in.AsMap()) {
        auto key = ScalarText(k);
        if (!key) {
          mismatch(k, "string");
          continue;
        }
        // Each entry is read into a fresh element and replaces the one of that key.
        typename T::mapped_type fresh{};
        Read(v, fresh);
        out[*key] = std::move(fresh);
      }
    } else if constexpr (IsOrderedMap<T>::value) {
      if (in.IsNull()) {
        out.entries.clear();
        return;
      }
      if (!in.IsMap()) return mismatch(in, "map");
      T fresh;
      for (const auto& [k, v] : in.AsMap()) {
        auto key = ScalarText(k);
        if (!key) {
          mismatch(k, "string");
          continue;
        }
        auto& slot = fresh.entries.emplace_back(std::move(*key), typename decltype(fresh.entries)::value_type::second_type{});
        Read(v, slot.second);
      }
      out = std::move(fresh);
    } else if constexpr (Record<T>) {
      if (in.IsNull()) return;
      if (!in.IsMap()) return mismatch(in, "map");
      const structure::Map& m = in.AsMap();
      auto visit = [&](const char* key, auto& field, const char* = nullptr, bool = false) {
        for (const auto& [k, v] : m) {
          if (k.IsString() && k.AsString() == key) {
            Read(v, field);
            return;
          }
        }
      };
      out.Visit(visit);
    } else {
      static_assert(sizeof(T) == 0, "type not readable from the configuration");
    }
  }

  // Every error met, joined into the reader's one error; nil when there was none.
  Error Result() const;

  void fail(std::string_view text) { errs_.emplace_back(text); }

 private:
  template <class T>
  void readInteger(const structure::Value& in, T& out) {
    using structure::Value;
    if (in.type() == Value::Type::Int) {
      const int64_t v = in.AsInt();
      if constexpr (std::is_signed_v<T>) {
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return mismatch(in, typeName<T>());
      } else {
        if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) return mismatch(in, typeName<T>());
      }
      out = static_cast<T>(v);
      return;
    }
    if (in.type() == Value::Type::Uint) {
      const uint64_t v = in.AsUint();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return mismatch(in, typeName<T>());
      out = static_cast<T>(v);
      return;
    }
    if (in.type() == Value::Type::Float) {
      // A float with an integral value reads as that integer, as YAML decoding does.
      // The range is checked before any conversion (one outside it is undefined), against
      // bounds a double holds exactly: -2^(n-1) or 0 up to, not including, 2^(n-1) or 2^n.
      constexpr double lo = std::is_signed_v<T> ? static_cast<double>(std::numeric_limits<T>::min()) : 0.0;
      constexpr double hi =
          std::is_signed_v<T> ? -lo : 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
      const double d = in.AsFloat();
      if (d >= lo && d < hi && d == std::trunc(d)) {
        out = static_cast<T>(d);
        return;
      }
    }
    mismatch(in, typeName<T>());
  }
  template <class T>
  static std::string typeName() {
    if constexpr (std::is_same_v<T, int16_t>) return "int16";
    if constexpr (std::is_same_v<T, int32_t>) return "int";
    if constexpr (std::is_same_v<T, int64_t>) return "int64";
    if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
    if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
    if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
    return "int";
  }
  void mismatch(const structure::Value& in, const std::string& into);

  std::vector<std::string> errs_;
};

// Reads a value tree into a record over its defaults.
template <class T>
Error ReadInto(const structure::Value& in, T& out) {
  Reader r;
  r.Read(in, out);
  return r.Result();
}

// Writes a structure value tree as JSON (maps with text keys as objects in sorted
// key order, other maps with their keys' texts).
void WriteValue(json::Writer& w, const structure::Value& v);

template <class T>
bool IsZero(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value() || IsZero(*v);
  } else if constexpr (IsVector<T>::value || IsStdMap<T>::value || IsOrderedMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, structure::Value>) {
    return v.IsNull();
  } else {
    return false;
  }
}

class JSONWriter {
 public:
  explicit JSONWriter(json::Writer& w) : w_(w) {}

  template <class T>
  void Write(const T& v) {
    if constexpr (IsOptional<T>::value) {
      if (!v) {
        w_.Null();
      } else {
        Write(*v);
      }
    } else if constexpr (std::is_same_v<T, structure::Value>) {
      WriteValue(w_, v);
    } else if constexpr (std::is_same_v<T, netip::Prefix> || std::is_same_v<T, netip::Addr>) {
      w_.String(v.String());
    } else if constexpr (std::is_same_v<T, log::LogLevel>) {
      w_.String(log::String(v));
    } else if constexpr (requires { v.WriteJSON(w_); }) {
      v.WriteJSON(w_);
    } else if constexpr (Record<T>) {
      w_.BeginObject();
      auto visit = [&](const char* key, const auto& field, const char* jsonKey = nullptr, bool omit = false) {
        if (omit && IsZero(field)) return;
        w_.Key(jsonKey != nullptr ? jsonKey : key);
        Write(field);
      };
      const_cast<T&>(v).Visit(visit);
      w_.EndObject();
    } else if constexpr (IsVector<T>::value) {
      w_.BeginArray();
      for (const auto& e : v) Write(e);
      w_.EndArray();
    } else if constexpr (IsStdMap<T>::value) {
      w_.BeginObject();
      for (const auto& [k, e] : v) {
        w_.Key(k);
        Write(e);
      }
      w_.EndObject();
    } else if constexpr (IsOrderedMap<T>::value) {
      w_.BeginObject();
      for (const auto& [k, e] : v.entries) {
        w_.Key(k);
        Write(e);
      }
      w_.EndObject();
    } else {
      w_.Value(v);
    }
  }

 private:
  json::Writer& w_;
};

}  // namespace fields
}  // namespace core::config
