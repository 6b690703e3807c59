#include "core/component/geodata/messages.h"

namespace core::geodata {
namespace {

// A bounded reader over one message's bytes.
class Wire {
 public:
  explicit Wire(std::string_view d) : d_(d) {}
  bool Done() const { return pos_ >= d_.size(); }

  Error Varint(uint64_t& v) {
    auto [val, n] = DecodeVarint(d_.substr(pos_));
    if (n == 0) return Errorf("proto: bad varint at offset %d", pos_);
    pos_ += n;
    v = val;
    return {};
  }
  Error Tag(uint32_t& field, uint32_t& wire) {
    uint64_t t = 0;
    if (auto err = Varint(t)) return err;
    field = static_cast<uint32_t>(t >> 3);
    wire = static_cast<uint32_t>(t & 7);
    if (field == 0 || (t >> 3) > 0x1FFFFFFF) return Errorf("proto: bad field number at offset %d", pos_);
    return {};
  }
  Error Bytes(std::string_view& out) {
    uint64_t n = 0;
    if (auto err = Varint(n)) return err;
    if (n > d_.size() - pos_) return Errorf("proto: length %d past the end at offset %d", n, pos_);
    out = d_.substr(pos_, n);
    pos_ += n;
    return {};
  }
  Error Skip(uint32_t wire) {
    uint64_t v = 0;
    std::string_view s;
    switch (wire) {
      case 0:
        return Varint(v);
      case 1:
        return Advance(8);
      case 2:
        return Bytes(s);
      case 5:
        return Advance(4);
      default:
        return Errorf("proto: unsupported wire type %d", wire);
    }
  }
  // The field has the wire type its declaration needs.
  static Error Want(uint32_t field, uint32_t got, uint32_t want) {
    if (got == want) return {};
    return Errorf("proto: field %d has wire type %d, want %d", field, got, want);
  }

 private:
  Error Advance(size_t n) {
    if (n > d_.size() - pos_) return Errorf("proto: fixed field past the end at offset %d", pos_);
    pos_ += n;
    return {};
  }
  std::string_view d_;
  size_t pos_ = 0;
};

// Calls on(field, wire, reader) for every field; on returns false for a field it did not
// take, which is skipped.
template <class F>
Error Fields(std::string_view data, F on) {
  Wire w(data);
  while (!w.Done()) {
    uint32_t field = 0, wire = 0;
    if (auto err = w.Tag(field, wire)) return err;
    bool taken = false;
    if (auto err = on(field, wire, w, taken)) return err;
    if (!taken) {
      if (auto err = w.Skip(wire)) return err;
    }
  }
  return {};
}

Error String(Wire& w, uint32_t field, uint32_t wire, std::string& out) {
  if (auto err = Wire::Want(field, wire, 2)) return err;
  std::string_view s;
  if (auto err = w.Bytes(s)) return err;
  out.assign(s);
  return {};
}

Error Uint(Wire& w, uint32_t field, uint32_t wire, uint64_t& out) {
  if (auto err = Wire::Want(field, wire, 0)) return err;
  return w.Varint(out);
}

Error Unmarshal(std::string_view data, Attribute& out);
Error Unmarshal(std::string_view data, Domain& out);
Error Unmarshal(std::string_view data, CIDR& out);

template <class T>
Error Sub(Wire& w, uint32_t field, uint32_t wire, std::vector<T>& out) {
  if (auto err = Wire::Want(field, wire, 2)) return err;
  std::string_view s;
  if (auto err = w.Bytes(s)) return err;
  out.emplace_back();
  return Unmarshal(s, out.back());
}

Error Unmarshal(std::string_view data, Attribute& out) {
  return Fields(data, [&](uint32_t f, uint32_t wt, Wire& w, bool& taken) -> Error {
    uint64_t v = 0;
    taken = true;
    switch (f) {
      case 1:
        return String(w, f, wt, out.key);
      case 2:
        if (auto err = Uint(w, f, wt, v)) return err;
        out.typed = Attribute::Value::Bool;
        out.boolValue = v != 0;
        return {};
      case 3:
        if (auto err = Uint(w, f, wt, v)) return err;
        out.typed = Attribute::Value::Int;
        out.intValue = static_cast<int64_t>(v);
        return {};
      default:
        taken = false;
        return {};
    }
  });
}

Error Unmarshal(std::string_view data, Domain& out) {
  return Fields(data, [&](uint32_t f, uint32_t wt, Wire& w, bool& taken) -> Error {
    uint64_t v = 0;
    taken = true;
    switch (f) {
      case 1:
        if (auto err = Uint(w, f, wt, v)) return err;
        out.type = static_cast<int32_t>(v);
        return {};
      case 2:
        return String(w, f, wt, out.value);
      case 3:
        return Sub(w, f, wt, out.attribute);
      default:
        taken = false;
        return {};
    }
  });
}

Error Unmarshal(std::string_view data, CIDR& out) {
  return Fields(data, [&](uint32_t f, uint32_t wt, Wire& w, bool& taken) -> Error {
    uint64_t v = 0;
    taken = true;
    switch (f) {
      case 1:
        return String(w, f, wt, out.ip);
      case 2:
        if (auto err = Uint(w, f, wt, v)) return err;
        out.prefix = static_cast<uint32_t>(v);
        return {};
      default:
        taken = false;
        return {};
    }
  });
}

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void PutBytes(std::string& out, uint32_t field, std::string_view s) {
  PutVarint(out, (field << 3) | 2);
  PutVarint(out, s.size());
  out.append(s);
}
void PutUint(std::string& out, uint32_t field, uint64_t v) {
  if (v == 0) return;
  PutVarint(out, field << 3);
  PutVarint(out, v);
}

std::string Encode(const Attribute& a) {
  std::string out;
  if (!a.key.empty()) PutBytes(out, 1, a.key);
  if (a.typed == Attribute::Value::Bool) {
    PutVarint(out, 2 << 3);
    PutVarint(out, a.boolValue ? 1 : 0);
  } else if (a.typed == Attribute::Value::Int) {
    PutVarint(out, 3 << 3);
    PutVarint(out, static_cast<uint64_t>(a.intValue));
  }
  return out;
}
std::string Encode(const Domain& d) {
  std::string out;
  PutUint(out, 1, static_cast<uint32_t>(d.type));
  if (!d.value.empty()) PutBytes(out, 2, d.value);
  for (const auto& a : d.attribute) PutBytes(out, 3, Encode(a));
  return out;
}
std::string Encode(const CIDR& c) {
  std::string out;
  if (!c.ip.empty()) PutBytes(out, 1, c.ip);
  PutUint(out, 2, c.prefix);
  return out;
}

}  // namespace

std::pair<uint64_t, size_t> DecodeVarint(std::string_view data) {
  uint64_t v = 0;
  for (size_t i = 0; i < data.size() && i < 10; ++i) {
    const auto b = static_cast<uint8_t>(data[i]);
    if (i == 9 && b > 1) return {0, 0};  // more than 64 bits
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return {v, i + 1};
  }
  return {0, 0};
}

Error Unmarshal(std::string_view data, GeoSite& out) {
  return Fields(data, [&](uint32_t f, uint32_t wt, Wire& w, bool& taken) -> Error {
    taken = true;
    if (f == 1) return String(w, f, wt, out.countryCode);
    if (f == 2) return Sub(w, f, wt, out.domain);
    taken = false;
    return {};
  });
}

Error Unmarshal(std::string_view data, GeoIP& out) {
  return Fields(data, [&](uint32_t f, uint32_t wt, Wire& w, bool& taken) -> Error {
    uint64_t v = 0;
    taken = true;
    if (f == 1) return String(w, f, wt, out.countryCode);
    if (f == 2) return Sub(w, f, wt, out.cidr);
    if (f == 3) {
      if (auto err = Uint(w, f, wt, v)) return err;
      out.reverseMatch = v != 0;
      return {};
    }
    taken = false;
    return {};
  });
}

Error Unmarshal(std::string_view data, GeoSiteList& out) {
  return Fields(data, [&](uint32_t f, uint32_t wt, Wire& w, bool& taken) -> Error {
    taken = f == 1;
    return taken ? Sub(w, f, wt, out.entry) : Error{};
  });
}

Error Unmarshal(std::string_view data, GeoIPList& out) {
  return Fields(data, [&](uint32_t f, uint32_t wt, Wire& w, bool& taken) -> Error {
    taken = f == 1;
    return taken ? Sub(w, f, wt, out.entry) : Error{};
  });
}

std::string Marshal(const GeoSiteList& list) {
  std::string out;
  for (const auto& e : list.entry) {
    std::string site;
    if (!e.countryCode.empty()) PutBytes(site, 1, e.countryCode);
    for (const auto& d : e.domain) PutBytes(site, 2, Encode(d));
    PutBytes(out, 1, site);
  }
  return out;
}

std::string Marshal(const GeoIPList& list) {
  std::string out;
  for (const auto& e : list.entry) {
    std::string ip;
    if (!e.countryCode.empty()) PutBytes(ip, 1, e.countryCode);
    for (const auto& c : e.cidr) PutBytes(ip, 2, Encode(c));
    PutUint(ip, 3, e.reverseMatch ? 1 : 0);
    PutBytes(out, 1, ip);
  }
  return out;
}

}  // namespace core::geodata
