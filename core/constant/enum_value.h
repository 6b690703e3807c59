// Base of the core's small integer enumerations. Each one has fixed numeric
// values and a text form: String() gives the text, MarshalText() the same text
// for text encodings, and JSON writes it as a string. In messages, %v, %s and %q
// show the text and %d the number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/format/format.h"
#include "core/common/json/json.h"

namespace core::constant {

template <class Derived, class Rep = int64_t>
class EnumValue {
 public:
  using RepType = Rep;
  constexpr EnumValue() = default;
  constexpr EnumValue(Rep v) : v_(v) {}  // NOLINT: values convert like the integers they are
  constexpr operator Rep() const { return v_; }  // NOLINT
  constexpr Rep Value() const { return v_; }

  std::string MarshalText() const { return std::string(Self().String()); }
  void WriteJSON(json::Writer& w) const { w.String(Self().String()); }
  void Format(std::string& out, char verb, bool /*sharp*/) const {
    switch (verb) {
      case 'd': out += Sprintf("%d", v_); break;
      case 'q': out += Quote(Self().String()); break;
      case 'x':
      case 'X': out += Sprintf(verb == 'x' ? "%x" : "%X", std::string(Self().String())); break;
      default: out += Self().String(); break;
    }
  }

 protected:
  Rep v_ = 0;

 private:
  const Derived& Self() const { return static_cast<const Derived&>(*this); }
};

// Lower-cases ASCII letters, the folding used before enumeration lookups.
inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace core::constant
