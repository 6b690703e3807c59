/*
 * Sorts, compares and prints the TUN record. Comparing does not sort: records that hold the same
 * elements in another order are unequal unless Sort ran on both first. Printing passes a small
 * writer object through the record's own field walk, so keys and their order are set there alone.
 */
#include "core/listener/config/tun.h"

#include <algorithm>
#include <type_traits>

#include "core/common/json/json.h"

namespace core::listener::config {
namespace {

bool TunPrefixLess(const netip::Prefix& a, const netip::Prefix& b) {
  const bool a4 = a.GetAddr().Is4();
  const bool b4 = b.GetAddr().Is4();
  if (a4 != b4) return a4;
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
  return a.GetAddr() < b.GetAddr();
}

template <class T>
void SortTunList(std::optional<std::vector<T>>& list) {
  // An absent list stays absent and does not become an empty one.
  if (!list) return;
  if constexpr (std::is_same_v<T, netip::Prefix>) {
    std::stable_sort(list->begin(), list->end(), TunPrefixLess);
  } else {
    std::stable_sort(list->begin(), list->end());
  }
}

template <class T>
struct IsTunOptional : std::false_type {};
template <class T>
struct IsTunOptional<std::optional<T>> : std::true_type {};

class TunTextWriter {
 public:
  explicit TunTextWriter(json::Writer& w) : w_(w) {}

  template <class T>
  void operator()(const char* key, const T& field, const char* /*otherName*/ = nullptr, bool ifSet = false) {
    if (ifSet && Empty(field)) return;
    w_.Key(key);
    Write(field);
  }

 private:
  template <class T>
  static bool Empty(const T& v) {
    if constexpr (IsTunOptional<T>::value) {
      // An empty list is dropped like an absent one, so [] can appear only for always-written keys
      // such as dns-hijack.
      return !v || v->empty();
    } else if constexpr (std::is_same_v<T, std::string>) {
      return v.empty();
    } else {
      // Compiled for every field type, even those never left out, so each needs a default value
      // and ==.
      return v == T{};
    }
  }
  template <class T>
  void Write(const T& v) {
    if constexpr (IsTunOptional<T>::value) {
      if (!v) {
        w_.Null();
        return;
      }
      w_.BeginArray();
      for (const auto& e : *v) Write(e);
      w_.EndArray();
    } else if constexpr (std::is_same_v<T, netip::Prefix> || std::is_same_v<T, netip::Addr>) {
      w_.Value(v.String());
    } else if constexpr (std::is_same_v<T, constant::TUNStack>) {
      w_.Value(v.String());
    } else {
      w_.Value(v);
    }
  }
  json::Writer& w_;
};

}  // namespace

void Tun::Sort() {
  SortTunList(DNSHijack);
  SortTunList(Inet4Address);
  SortTunList(Inet6Address);
  SortTunList(RouteAddress);
  SortTunList(RouteAddressSet);
  SortTunList(RouteExcludeAddress);
  SortTunList(RouteExcludeAddressSet);
  SortTunList(IncludeInterface);
  SortTunList(ExcludeInterface);
  SortTunList(IncludeUID);
  SortTunList(IncludeUIDRange);
  SortTunList(ExcludeUID);
  SortTunList(ExcludeUIDRange);
  SortTunList(IncludeAndroidUser);
  SortTunList(IncludePackage);
  SortTunList(ExcludePackage);
  SortTunList(IncludeMACAddress);
  SortTunList(ExcludeMACAddress);
  SortTunList(Inet4RouteAddress);
  SortTunList(Inet6RouteAddress);
  SortTunList(Inet4RouteExcludeAddress);
  SortTunList(Inet6RouteExcludeAddress);
}

bool Tun::Equal(const Tun& other) const {
  // Works on copies, since the resets below would otherwise change the records being compared.
  Tun a = *this;
  Tun b = other;
  for (Tun* t : {&a, &b}) {
    t->ExcludeSrcPort.reset();
    t->ExcludeSrcPortRange.reset();
    t->ExcludeDstPort.reset();
    t->ExcludeDstPortRange.reset();
  }
  // An absent list and an empty one are unequal here, even where both print the same text.
  return a == b;
}

std::string Tun::String() const {
  json::Writer w;
  w.BeginObject();
  TunTextWriter v(w);
  // Visit is not const, but this writer takes each field by const reference, so the record stays
  // unchanged.
  const_cast<Tun*>(this)->Visit(v);
  w.EndObject();
  return w.Take();
}

}  // namespace core::listener::config
