/*
 * Maps letter case one code point at a time, with plain arithmetic for ASCII and the C.UTF-8
 * locale for the rest. ToLower and EqualFold both walk their input through DecodeRune, where a
 * negative rune marks a byte that cannot be decoded and the returned length moves the index on.
 */
#include "core/component/wildcard/fold.h"

#include <locale.h>
#include <wctype.h>

#include "core/common/format/format.h"

namespace core::wildcard {
namespace {

// glibc's built-in C.UTF-8 locale carries the Unicode case tables; it is made once
// and only read afterwards.
locale_t UnicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

int32_t LowerRune(int32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const locale_t loc = UnicodeLocale();
  // Without the locale only ASCII is folded; other runes pass through unchanged, so ToLower keeps
  // them as they are.
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<int32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

int32_t UpperRune(int32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  const locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<int32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (IsASCII(s)) {
    for (char c : s) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c);
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out.push_back(s[i]);
    } else {
      AppendRune(out, LowerRune(r));
    }
    i += n;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ra, na] = DecodeRune(a, i);
    auto [rb, nb] = DecodeRune(b, j);
    // An undecodable byte equals only the same byte. For runes one agreeing case form is enough: ς
    // and σ differ in lower case but share the upper case Σ.
    if (ra < 0 || rb < 0) {
      if (ra >= 0 || rb >= 0 || a[i] != b[j]) return false;
    } else if (ra != rb && LowerRune(ra) != LowerRune(rb) && UpperRune(ra) != UpperRune(rb)) {
      return false;
    }
    i += na;
    j += nb;
  }
  // The loop stops at the end of the shorter text, so "curl" against "cur" ends with i = 3 of 4
  // and fails.
  return i == a.size() && j == b.size();
}

bool IsSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace core::wildcard
