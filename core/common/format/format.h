// Printf-style formatting with the verbs and flags the system's messages use:
// %v %s %d %q %x %X %T %w %t %c %U %f %e %g %o %O %b %p, widths, precision and
// the flags '-', '+', '#', ' ' and '0' (%#v: Go syntax for strings, unsigned
// numbers and byte slices; types with a Format hook get '#' passed on). Behaves like Go's fmt for the same arguments,
// including the "%!verb(type=value)" forms for wrong, missing and extra arguments.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace core {

// TypeName<T>::value gives the name %T prints. Types may instead declare
// `static constexpr std::string_view kTypeName`.
template <class T, class = void>
struct TypeName {
  static constexpr std::string_view value = "?";
};

// The name %T prints for a value whose type is known only at run time (an
// object behind a pointer to its base): its package, the innermost named
// namespace, and the type, as in "tunnel.Tunnel". Template arguments stay as
// the compiler writes them.
std::string RuntimeTypeName(const std::type_info& type);

namespace fmtdetail {

enum class Kind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kBytes, kError, kCustom, kPointer };

// One argument, erased. Custom values format themselves through `custom`, which
// receives the verb and whether '#' (Go syntax) was asked for.
struct Arg {
  Kind kind = Kind::kNil;
  bool isNilError = false;
  bool quoteString = true;
  bool is32 = false;  // a float32: shortest forms use its own precision  // %v of a custom value yields text that %q may quote
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;
  std::string owned;
  const void* ptr = nullptr;
  void (*custom)(const void* value, char verb, bool sharp, std::string& out) = nullptr;
  std::string_view typeName;
};

template <class T>
concept HasTypeNameMember = requires { T::kTypeName; };

template <class T>
constexpr std::string_view TypeNameOf() {
  if constexpr (HasTypeNameMember<T>) {
    return T::kTypeName;
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, int8_t>) {
    return "int8";
  } else if constexpr (std::is_same_v<T, int16_t>) {
    return "int16";
  } else if constexpr (std::is_same_v<T, unsigned>) {
    return "uint32";
  } else if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>) {
    return "uint64";
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return "uint8";
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return "uint16";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return "string";
  } else {
    return TypeName<T>::value;
  }
}

template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// Types may take over formatting entirely: void Format(std::string& out, char verb, bool sharp) const.
template <class T>
concept SelfFormatter = requires(const T& t, std::string& out) { t.Format(out, 'v', false); };

template <class T>
concept ErrorLike = requires(const T& t) {
  requires T::kIsError;
  { t.Text() } -> std::convertible_to<std::string_view>;
  { t.IsNil() } -> std::convertible_to<bool>;
};

template <class T>
concept ByteRange = std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::span<const uint8_t>> ||
                    std::is_same_v<T, std::span<uint8_t>>;

template <class T>
concept ElementRange = !std::is_convertible_v<T, std::string_view> && !ByteRange<T> && requires(const T& t) {
  t.begin();
  t.end();
};

void AppendArg(std::string& out, const Arg& arg, char verb, bool sharp);

template <class T>
Arg MakeArg(const T& v);

template <class T>
void FormatRange(const void* p, char verb, bool sharp, std::string& out) {
  const T& r = *static_cast<const T*>(p);
  out.push_back('[');
  bool first = true;
  for (const auto& e : r) {
    if (!first) out.push_back(' ');
    first = false;
    AppendArg(out, MakeArg(e), verb, sharp);
  }
  out.push_back(']');
}

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  a.typeName = TypeNameOf<T>();
  if constexpr (SelfFormatter<T>) {
    a.kind = Kind::kCustom;
    a.ptr = &v;
    a.custom = [](const void* p, char verb, bool sharp, std::string& out) {
      static_cast<const T*>(p)->Format(out, verb, sharp);
    };
  } else if constexpr (ErrorLike<T>) {
    a.kind = Kind::kError;
    a.isNilError = v.IsNil();
    a.s = v.Text();
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = Kind::kBool;
    a.i = v ? 1 : 0;
  } else if constexpr (std::is_same_v<T, char>) {
    // A char prints as the byte's value, like Go's byte.
    a.kind = Kind::kUint;
    a.u = static_cast<unsigned char>(v);
    a.typeName = "uint8";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_enum_v<T>) {
    a.kind = Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Kind::kFloat;
    a.f = static_cast<double>(v);
    a.is32 = std::is_same_v<T, float>;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.kind = Kind::kNil;
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    a.kind = Kind::kString;
    a.s = std::string_view(v);
  } else if constexpr (ByteRange<T>) {
    a.kind = Kind::kBytes;
    a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (Stringer<T>) {
    a.kind = Kind::kString;
    a.owned = v.String();
    a.s = a.owned;
  } else if constexpr (std::is_pointer_v<T>) {
    a.kind = v == nullptr ? Kind::kNil : Kind::kPointer;
    a.ptr = v;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.kind = Kind::kNil;
  } else if constexpr (ElementRange<T>) {
    a.kind = Kind::kCustom;
    a.ptr = &v;
    a.custom = &FormatRange<T>;
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted: give it String() or Format()");
  }
  return a;
}

// Formats `format` with `args`. When `wrapped` is given, it receives the indices
// of the arguments that a %w verb consumed.
std::string FormatArgs(std::string_view format, std::span<const Arg> args, std::vector<size_t>* wrapped);

}  // namespace fmtdetail

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return fmtdetail::FormatArgs(format, {}, nullptr);
  } else {
    const fmtdetail::Arg list[] = {fmtdetail::MakeArg(args)...};
    return fmtdetail::FormatArgs(format, list, nullptr);
  }
}

// Go's strconv.Quote: a double-quoted literal with control characters, invalid UTF-8
// and non-printable runes escaped.
std::string Quote(std::string_view s);
// strconv.QuoteToASCII: like Quote, with every non-ASCII rune escaped too.
std::string QuoteToASCII(std::string_view s);
// unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(int32_t r);

// Decodes the UTF-8 sequence at s[i] (i < s.size()): the rune and its length in
// bytes, or (-1, 1) where no valid sequence starts there (a stray or cut-short
// byte, an overlong form, a surrogate, a value past U+10FFFF).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);
// Appends r in UTF-8; a negative value, a surrogate or one past U+10FFFF is
// written as U+FFFD.
void AppendRune(std::string& out, int32_t r);
// Whether s is well-formed UTF-8 throughout.
bool ValidUtf8(std::string_view s);
// s with every maximal invalid UTF-8 subpart (the longest start of a sequence
// that cannot be completed, else one byte) replaced by the character U+FFFD.
std::string SanitizeUtf8(std::string_view s);

}  // namespace core
