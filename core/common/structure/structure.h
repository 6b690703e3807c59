// The option decoder: fills an options record from one configuration map by field tag.
//
// A record describes its fields to the decoder with a static function
//
//   struct HTTPOption {
//     static constexpr std::string_view kTypeName = "outbound.HttpOption";
//     BasicOption Basic;                // embedded: its fields read from the same map level
//     std::string Server;
//     int Port = 0;
//     bool SkipCertVerify = false;
//     static void DescribeFields(structure::FieldList<HTTPOption>& f) {
//       f.Embed("BasicOption", &HTTPOption::Basic);
//       f.Add("Server", R"(proxy:"server")", &HTTPOption::Server);
//       f.Add("Port", R"(proxy:"port")", &HTTPOption::Port);
//       f.Add("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")", &HTTPOption::SkipCertVerify);
//     }
//   };
//
// listing its fields in declaration order. Tags are written as key:"value" pairs, one per
// decoder tag, so that one record can serve several decoders. Field types may be bool,
// the integer and floating-point types, std::string, std::vector, std::map, records,
// std::optional / std::unique_ptr / std::shared_ptr (pointers), Value (any value), and any
// type with `Error UnmarshalText(std::string_view)` and a kTypeName.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/structure/value.h"

namespace core::structure {

enum class Kind { Bool, Int, Uint, Float, String, Slice, Map, Struct, Ptr, Interface };

struct FieldInfo;

// What the decoder knows of a target type. One static instance per C++ type.
struct TypeInfo {
  Kind kind;
  std::string name;      // the type's name in error texts ("int", "[]string", "*int", ...)
  std::string kindName;  // the kind's name ("int", "slice", "map", "struct", "ptr", ...)
  int bits = 0;          // width of integer and floating-point types
  const TypeInfo* elem = nullptr;  // list, map and pointer element; pointee
  const TypeInfo* key = nullptr;   // map key
  // Set when the type reads itself from a text.
  Error (*unmarshalText)(void* target, std::string_view text) = nullptr;

  // Scalars.
  void (*setBool)(void*, bool) = nullptr;
  void (*setInt)(void*, int64_t) = nullptr;  // wraps to the width
  void (*setUint)(void*, uint64_t) = nullptr;
  void (*setFloat)(void*, double) = nullptr;
  void (*setString)(void*, std::string) = nullptr;
  void (*setValue)(void*, const Value&) = nullptr;  // any-value slot

  // Lists: replace with an empty list of room n, append a zero element and return it.
  void (*sliceReset)(void*, size_t n) = nullptr;
  void* (*sliceAppend)(void*) = nullptr;
  // Byte lists (std::vector<uint8_t>) take base64 text.
  void (*setBytes)(void*, std::string) = nullptr;

  // Maps: a new key and a new element (owned by the returned holder), and the insert.
  std::shared_ptr<void> (*newKey)() = nullptr;
  std::shared_ptr<void> (*newElem)() = nullptr;
  void (*mapStore)(void* map, void* key, void* elem) = nullptr;

  // Pointers: whether null, make the pointee (when null) and return it.
  bool (*ptrIsNull)(const void*) = nullptr;
  void* (*ptrMake)(void*) = nullptr;

  // Records.
  const std::vector<FieldInfo>* (*fields)() = nullptr;
};

// One field of a record as the decoder sees it.
struct FieldInfo {
  std::string name;  // the member's name
  std::string tag;   // key:"value" pairs
  const TypeInfo* type = nullptr;
  std::function<void*(void*)> access;  // the member inside the record
  bool embedded = false;
  bool writable = true;

  // The value of the tag for one decoder tag ("skip-cert-verify,omitempty"), "" if absent.
  std::string TagValue(std::string_view key) const;
};

template <class T>
const TypeInfo& TypeOf();

// The field list a record fills in its DescribeFields.
template <class R>
class FieldList {
 public:
  // A named field.
  template <class M>
  FieldList& Add(std::string name, std::string tag, M R::*member) {
    Push(std::move(name), std::move(tag), member, false, true);
    return *this;
  }
  // An embedded record: its fields count as the outer record's.
  template <class M>
  FieldList& Embed(std::string name, M R::*member) {
    Push(std::move(name), "", member, true, true);
    return *this;
  }
  // A field the decoder may find but never writes (a private member of the record).
  template <class M>
  FieldList& Private(std::string name, std::string tag, M R::*member) {
    Push(std::move(name), std::move(tag), member, false, false);
    return *this;
  }
  std::vector<FieldInfo>& fields() { return fields_; }

 private:
  template <class M>
  void Push(std::string name, std::string tag, M R::*member, bool embedded, bool writable) {
    FieldInfo f;
    f.name = std::move(name);
    f.tag = std::move(tag);
    f.type = &TypeOf<M>();
    f.access = [member](void* r) -> void* { return &(static_cast<R*>(r)->*member); };
    f.embedded = embedded;
    f.writable = writable;
    fields_.push_back(std::move(f));
  }
  std::vector<FieldInfo> fields_;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Elem = V;
};
template <class T>
struct IsPtr : std::false_type {};
template <class P>
struct IsPtr<std::optional<P>> : std::true_type {
  using Elem = P;
  static bool Null(const std::optional<P>& p) { return !p.has_value(); }
  static P* Make(std::optional<P>& p) {
    if (!p) p.emplace();
    return &*p;
  }
};
template <class P>
struct IsPtr<std::unique_ptr<P>> : std::true_type {
  using Elem = P;
  static bool Null(const std::unique_ptr<P>& p) { return p == nullptr; }
  static P* Make(std::unique_ptr<P>& p) {
    if (!p) p = std::make_unique<P>();
    return p.get();
  }
};
template <class P>
struct IsPtr<std::shared_ptr<P>> : std::true_type {
  using Elem = P;
  static bool Null(const std::shared_ptr<P>& p) { return p == nullptr; }
  static P* Make(std::shared_ptr<P>& p) {
    if (!p) p = std::make_shared<P>();
    return p.get();
  }
};

template <class T>
concept TextUnmarshaler = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Error>;
  T::kTypeName;
};
template <class T>
concept Record = requires(FieldList<T>& f) { T::DescribeFields(f); };

template <class T>
std::string IntName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  if constexpr (std::is_same_v<T, signed char>) return "int8";
  if constexpr (std::is_same_v<T, short>) return "int16";
  if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) return "int64";
  if constexpr (std::is_same_v<T, unsigned char>) return "uint8";
  if constexpr (std::is_same_v<T, unsigned short>) return "uint16";
  if constexpr (std::is_same_v<T, unsigned>) return "uint32";
  if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>) return "uint64";
  return "int";
}

template <class T>
TypeInfo MakeTypeInfo() {
  TypeInfo t;
  if constexpr (std::is_same_v<T, bool>) {
    t.kind = Kind::Bool;
    t.name = t.kindName = "bool";
    t.setBool = [](void* p, bool v) { *static_cast<bool*>(p) = v; };
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    t.kind = Kind::Int;
    t.name = t.kindName = IntName<T>();
    t.bits = sizeof(T) * 8;
    t.setInt = [](void* p, int64_t v) { *static_cast<T*>(p) = static_cast<T>(static_cast<uint64_t>(v)); };
  } else if constexpr (std::is_integral_v<T>) {
    t.kind = Kind::Uint;
    t.name = t.kindName = IntName<T>();
    t.bits = sizeof(T) * 8;
    t.setUint = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (std::is_floating_point_v<T>) {
    t.kind = Kind::Float;
    t.bits = sizeof(T) == 4 ? 32 : 64;
    t.name = t.kindName = t.bits == 32 ? "float32" : "float64";
    t.setFloat = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (std::is_same_v<T, std::string>) {
    t.kind = Kind::String;
    t.name = t.kindName = "string";
    t.setString = [](void* p, std::string v) { *static_cast<std::string*>(p) = std::move(v); };
  } else if constexpr (std::is_same_v<T, Value>) {
    t.kind = Kind::Interface;
    t.name = "interface {}";
    t.kindName = "interface";
    t.setValue = [](void* p, const Value& v) { *static_cast<Value*>(p) = v; };
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Elem;
    t.kind = Kind::Slice;
    t.elem = &TypeOf<E>();
    t.name = "[]" + t.elem->name;
    t.kindName = "slice";
    t.sliceReset = [](void* p, size_t n) {
      T fresh;
      fresh.reserve(n);
      *static_cast<T*>(p) = std::move(fresh);
    };
    t.sliceAppend = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
    if constexpr (std::is_same_v<E, unsigned char>) {
      t.setBytes = [](void* p, std::string v) { *static_cast<T*>(p) = T(v.begin(), v.end()); };
    }
  } else if constexpr (IsMap<T>::value) {
    using K = typename IsMap<T>::Key;
    using E = typename IsMap<T>::Elem;
    t.kind = Kind::Map;
    t.key = &TypeOf<K>();
    t.elem = &TypeOf<E>();
    t.name = "map[" + t.key->name + "]" + t.elem->name;
    t.kindName = "map";
    t.newKey = []() -> std::shared_ptr<void> { return std::make_shared<K>(); };
    t.newElem = []() -> std::shared_ptr<void> { return std::make_shared<E>(); };
    t.mapStore = [](void* m, void* k, void* e) {
      (*static_cast<T*>(m))[std::move(*static_cast<K*>(k))] = std::move(*static_cast<E*>(e));
    };
  } else if constexpr (IsPtr<T>::value) {
    using P = typename IsPtr<T>::Elem;
    t.kind = Kind::Ptr;
    t.elem = &TypeOf<P>();
    t.name = "*" + t.elem->name;
    t.kindName = "ptr";
    t.ptrIsNull = [](const void* p) { return IsPtr<T>::Null(*static_cast<const T*>(p)); };
    t.ptrMake = [](void* p) -> void* { return IsPtr<T>::Make(*static_cast<T*>(p)); };
  } else if constexpr (Record<T>) {
    t.kind = Kind::Struct;
    if constexpr (requires { T::kTypeName; }) {
      t.name = std::string(T::kTypeName);
    } else {
      t.name = "struct";
    }
    t.kindName = "struct";
    t.fields = []() -> const std::vector<FieldInfo>* {
      static const std::vector<FieldInfo> fields = [] {
        FieldList<T> f;
        T::DescribeFields(f);
        return std::move(f.fields());
      }();
      return &fields;
    };
  } else if constexpr (TextUnmarshaler<T>) {
    t.kind = Kind::String;
    t.name = std::string(T::kTypeName);
    t.kindName = "string";
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the option decoder");
  }
  if constexpr (TextUnmarshaler<T>) {
    t.unmarshalText = [](void* p, std::string_view s) { return static_cast<T*>(p)->UnmarshalText(s); };
  }
  return t;
}

}  // namespace detail

template <class T>
const TypeInfo& TypeOf() {
  static const TypeInfo info = detail::MakeTypeInfo<T>();
  return info;
}

// Rewrites a key name before the letter-case-blind key search.
using KeyReplacer = std::string (*)(std::string_view key);
// Replaces every "_" with "-".
std::string DashKeys(std::string_view key);

struct DecoderOption {
  std::string Tag;                   // the tag key to read, e.g. "proxy"
  bool Weak = false;                 // weak typing between numbers, texts and booleans
  KeyReplacer KeyRewrite = nullptr;  // applied when the exact key is missing
};

class Decoder {
 public:
  explicit Decoder(DecoderOption option) : option_(std::move(option)) {}

  // Fills *dst from the map src. The record keeps its defaults where src has nothing.
  template <class T>
  Error Decode(const Value& src, T* dst) const {
    if (dst == nullptr) return Error::New("decode must recive a ptr struct");
    return decode("", src, TypeOf<T>(), dst);
  }

  // The dispatcher, exposed for callers that hold a type descriptor themselves.
  Error decode(const std::string& name, const Value& input, const TypeInfo& type, void* target) const;

 private:
  Error decodeBool(const std::string& name, const Value& in, const TypeInfo& t, void* out) const;
  Error decodeInt(const std::string& name, const Value& in, const TypeInfo& t, void* out) const;
  Error decodeUint(const std::string& name, const Value& in, const TypeInfo& t, void* out) const;
  Error decodeFloat(const std::string& name, const Value& in, const TypeInfo& t, void* out) const;
  Error decodeString(const std::string& name, const Value& in, const TypeInfo& t, void* out) const;
  Error decodeSlice(const std::string& name, const Value& in, const TypeInfo& t, void* out) const;
  Error decodeMap(const std::string& name, const Value& in, const TypeInfo& t, void* out) const;
  Error decodeMapFromMap(const std::string& name, const Map& in, const TypeInfo& t, void* out) const;
  Error decodeStruct(const std::string& name, const Value& in, const TypeInfo& t, void* out) const;
  Error decodeStructFromMap(const std::string& name, const Map& in, const TypeInfo& t, void* out) const;
  // Turns a scalar into a text by the text rules; nullopt when it cannot be.
  std::optional<std::string> textOf(const Value& in) const;

  DecoderOption option_;
};

// The decoders the configuration uses.
const Decoder& ProxyDecoder();     // "proxy", weak, DashKeys
const Decoder& InboundDecoder();   // "inbound", weak, DashKeys
const Decoder& GroupDecoder();     // "group", weak
const Decoder& ProviderDecoder();  // "provider", weak
const Decoder& ObfsDecoder();      // "obfs", weak

}  // namespace core::structure
