/*
 * Reads and writes the Protocol Buffers messages of the geodata lists by hand. Decoding rests on
 * Fields, which walks one message with a Wire cursor and offers each field to a lambda that either
 * consumes the value or leaves it to be skipped; Sub recurses into nested messages on a narrower
 * view. Errors come back as return values, and the output may then be partly filled. Site lists
 * are encoded in two passes, EncodedSize to measure and WriteInto to fill, and the two must agree
 * byte for byte. IP lists are built by appending strings instead.
 */
#include "core/component/geodata/messages.h"

#include <cstring>

namespace core::geodata {
namespace {

// A bounded reader over one message's bytes.
class Wire {
 public:
  explicit Wire(std::string_view d) : d_(d) {}
  bool Done() const { return pos_ >= d_.size(); }

  // On failure neither v nor the position changes. A count of 0 can serve as the error mark
  // because a valid varint uses at least one byte; at the end of the data the view is empty and
  // gives 0 as well.
  Error Varint(uint64_t& v) {
    auto [val, n] = DecodeVarint(d_.substr(pos_));
    if (n == 0) return Errorf("proto: bad varint at offset %d", pos_);
    pos_ += n;
    v = val;
    return {};
  }
  // A tag holds the field number above three bits of wire type: 0x12 is 18, so field 2 with wire
  // type 2.
  Error Tag(uint32_t& field, uint32_t& wire) {
    uint64_t t = 0;
    if (auto err = Varint(t)) return err;
    field = static_cast<uint32_t>(t >> 3);
    wire = static_cast<uint32_t>(t & 7);
    // The range is tested on the 64-bit value, because the cast above would turn a number such as
    // 2^32 + 1 into field 1.
    if (field == 0 || (t >> 3) > 0x1FFFFFFF) return Errorf("proto: bad field number at offset %d", pos_);
    return {};
  }
  Error Bytes(std::string_view& out) {
    uint64_t n = 0;
    if (auto err = Varint(n)) return err;
    // Compared by subtraction, since pos_ + n could wrap for a huge n.
    if (n > d_.size() - pos_) return Errorf("proto: length %d past the end at offset %d", n, pos_);
    out = d_.substr(pos_, n);
    pos_ += n;
    return {};
  }
  // Must run straight after Tag, while the cursor is still at the start of the value. Wire types 3
  // and 4 (groups), 6 and 7 end the decode with an error.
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
  // Never passes d_.size(); the subtractions in Bytes and Advance and the substr in Varint depend
  // on that.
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
    // A callback that sets taken must have consumed the whole value, or the next Tag would be read
    // from the middle of it.
    bool taken = false;
    if (auto err = on(field, wire, w, taken)) return err;
    if (!taken) {
      if (auto err = w.Skip(wire)) return err;
    }
  }
  return {};
}

// Assigns rather than appends, so when a field is repeated the last one stands.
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

// A length-delimited field read in place.
Error View(Wire& w, uint32_t field, uint32_t wire, std::string_view& out) {
  if (auto err = Wire::Want(field, wire, 2)) return err;
  return w.Bytes(out);
}

// Declared ahead of Sub because argument-dependent lookup does not look into an unnamed namespace.
// The GeoSite and GeoIP overloads that Sub also calls are declared in the header and are found
// through their argument types.
Error Unmarshal(std::string_view data, Domain& out);
Error Unmarshal(std::string_view data, DomainRef& out);
Error Unmarshal(std::string_view data, CIDR& out);

template <class T>
Error Sub(Wire& w, uint32_t field, uint32_t wire, std::vector<T>& out) {
  if (auto err = Wire::Want(field, wire, 2)) return err;
  std::string_view s;
  if (auto err = w.Bytes(s)) return err;
  // The element is appended before it is decoded, so a failed decode leaves a partial last element
  // in out.
  out.emplace_back();
  return Unmarshal(s, out.back());
}

// An Attribute whose key is a view into the bytes it was read from.
struct AttributeView {
  std::string_view key;
  Attribute::Value typed = Attribute::Value::None;
  bool boolValue = false;
  int64_t intValue = 0;
};

// Fields 2 and 3 are alternatives: whichever comes last sets typed, and the value of the other may
// linger, so typed has to be checked before either value is used.
Error DecodeAttribute(std::string_view data, AttributeView& out) {
  return Fields(data, [&](uint32_t f, uint32_t wt, Wire& w, bool& taken) -> Error {
    uint64_t v = 0;
    taken = true;
    switch (f) {
      case 1:
        return View(w, f, wt, out.key);
      case 2:
        if (auto err = Uint(w, f, wt, v)) return err;
        out.typed = Attribute::Value::Bool;
        out.boolValue = v != 0;
        return {};
      case 3:
        if (auto err = Uint(w, f, wt, v)) return err;
        out.typed = Attribute::Value::Int;
        // A negative number travels as its 64-bit two's complement in ten bytes, and the cast
        // restores the sign.
        out.intValue = static_cast<int64_t>(v);
        return {};
      default:
        taken = false;
        return {};
    }
  });
}

// One Domain record's fields: the type and the value (the last of each wins, as
// proto3 has it) and on(attribute) for each attribute in order. Both decoders of a
// record go through here, so a record is refused alike by either.
template <class OnAttribute>
Error DecodeDomain(std::string_view data, int32_t& type, std::string_view& value, OnAttribute&& on) {
  return Fields(data, [&](uint32_t f, uint32_t wt, Wire& w, bool& taken) -> Error {
    uint64_t v = 0;
    std::string_view s;
    AttributeView a;
    taken = true;
    switch (f) {
      case 1:
        if (auto err = Uint(w, f, wt, v)) return err;
        // Keeps the low 32 bits: 2^32 + 2 is read as type 2.
        type = static_cast<int32_t>(v);
        return {};
      case 2:
        return View(w, f, wt, value);
      case 3:
        if (auto err = View(w, f, wt, s)) return err;
        // The attribute is decoded to its end before on sees it, so on never gets a half-read one.
        if (auto err = DecodeAttribute(s, a)) return err;
        on(a);
        return {};
      default:
        taken = false;
        return {};
    }
  });
}

Error Unmarshal(std::string_view data, Domain& out) {
  std::string_view value;
  const Error err = DecodeDomain(data, out.type, value, [&](const AttributeView& a) {
    Attribute& kept = out.attribute.emplace_back();
    kept.key.assign(a.key);
    kept.typed = a.typed;
    kept.boolValue = a.boolValue;
    kept.intValue = a.intValue;
  });
  // The view is copied here, after the walk, so out does not depend on data staying alive.
  out.value.assign(value);
  return err;
}

Error Unmarshal(std::string_view data, DomainRef& out) {
  out.record = data;
  // The attributes are decoded and dropped only to check them; AnyAttributeKey relies on this when
  // it ignores the error of its own pass.
  return DecodeDomain(data, out.type, out.value, [](const AttributeView&) {});
}

// The length of ip is not checked here; NewGeoIPMatcher refuses anything but 4 or 16 bytes.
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

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02.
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
  // Zero is the proto3 default, so it is left out and the decoder's initial value stands in for
  // it.
  if (v == 0) return;
  PutVarint(out, field << 3);
  PutVarint(out, v);
}

// Must count as WriteVarint writes: 127 takes one byte, 128 takes two, and the largest 64-bit
// value ten.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
// The leading 1 is the tag, which fits one byte only for field numbers up to 15. A 200-byte string
// takes 1 + 2 + 200 = 203 bytes.
size_t BytesSize(size_t n) { return 1 + VarintSize(n) + n; }
size_t UintSize(uint64_t v) { return v == 0 ? 0 : 1 + VarintSize(v); }

// The encoded sizes, so a message is written in place after its length.
size_t EncodedSize(const Attribute& a) {
  size_t n = a.key.empty() ? 0 : BytesSize(a.key.size());
  // Counted for false too, as is a zero Int below: the presence of the field is what tells the
  // decoder which kind was set.
  if (a.typed == Attribute::Value::Bool) n += 2;
  if (a.typed == Attribute::Value::Int) n += 1 + VarintSize(static_cast<uint64_t>(a.intValue));
  return n;
}
size_t EncodedSize(const Domain& d) {
  // Through uint32_t a negative type takes five bytes instead of ten, and the decoder's cast to
  // int32_t gives the same number back.
  size_t n = UintSize(static_cast<uint32_t>(d.type));
  if (!d.value.empty()) n += BytesSize(d.value.size());
  for (const auto& a : d.attribute) n += BytesSize(EncodedSize(a));
  return n;
}

// The writers into a buffer sized by EncodedSize; each returns the end of what it wrote.
char* WriteVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}
char* WriteBytes(char* p, uint32_t field, std::string_view s) {
  p = WriteVarint(p, (field << 3) | 2);
  p = WriteVarint(p, s.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}
// Nothing here checks the room left, so each condition must mirror the one in EncodedSize.
char* WriteInto(char* p, const Attribute& a) {
  if (!a.key.empty()) p = WriteBytes(p, 1, a.key);
  if (a.typed == Attribute::Value::Bool) {
    p = WriteVarint(p, 2 << 3);
    p = WriteVarint(p, a.boolValue ? 1 : 0);
  } else if (a.typed == Attribute::Value::Int) {
    p = WriteVarint(p, 3 << 3);
    p = WriteVarint(p, static_cast<uint64_t>(a.intValue));
  }
  return p;
}
char* WriteInto(char* p, const Domain& d) {
  if (const auto t = static_cast<uint32_t>(d.type); t != 0) {
    p = WriteVarint(p, 1 << 3);
    p = WriteVarint(p, t);
  }
  if (!d.value.empty()) p = WriteBytes(p, 2, d.value);
  for (const auto& a : d.attribute) {
    p = WriteVarint(p, (3 << 3) | 2);
    p = WriteVarint(p, EncodedSize(a));
    p = WriteInto(p, a);
  }
  return p;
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
    // Nine bytes have supplied 63 bits, so the tenth may add only one; this also refuses a tenth
    // byte that asks for another.
    if (i == 9 && b > 1) return {0, 0};  // more than 64 bits
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return {v, i + 1};
  }
  return {0, 0};
}

namespace {

// The number of fields numbered field with wire type 2 at the top of a message, for a
// reserve ahead of the decode; a count cut short by a malformed field is only smaller.
size_t CountLengthDelimited(std::string_view data, uint32_t field) {
  Wire w(data);
  size_t n = 0;
  while (!w.Done()) {
    uint32_t f = 0, wire = 0;
    // The error is dropped here because the decode that follows meets the same field and reports
    // it.
    if (w.Tag(f, wire) || w.Skip(wire)) break;
    if (f == field && wire == 2) ++n;
  }
  return n;
}

}  // namespace

Error Unmarshal(std::string_view data, GeoSite& out) {
  // A counted field takes at least two bytes of input, so a small file cannot cause a reservation
  // of more than half its size in records.
  out.domain.reserve(out.domain.size() + CountLengthDelimited(data, 2));
  return Fields(data, [&](uint32_t f, uint32_t wt, Wire& w, bool& taken) -> Error {
    taken = true;
    if (f == 1) return String(w, f, wt, out.countryCode);
    if (f == 2) return Sub(w, f, wt, out.domain);
    taken = false;
    return {};
  });
}

Error UnmarshalDomainRefs(std::string_view data, std::vector<DomainRef>& out) {
  out.reserve(out.size() + CountLengthDelimited(data, 2));
  return Fields(data, [&](uint32_t f, uint32_t wt, Wire& w, bool& taken) -> Error {
    std::string_view code;
    taken = true;
    // The code is read only so that a malformed one fails as it does in the GeoSite decoder, then
    // it is dropped.
    if (f == 1) return View(w, f, wt, code);
    if (f == 2) return Sub(w, f, wt, out);
    taken = false;
    return {};
  });
}

bool DomainRef::AnyAttributeKey(const std::function<bool(std::string_view)>& fn) const {
  bool found = false;
  int32_t type = 0;
  std::string_view value;
  (void)DecodeDomain(record, type, value, [&](const AttributeView& a) { found = found || fn(a.key); });
  return found;
}

Error Unmarshal(std::string_view data, GeoIP& out) {
  out.cidr.reserve(out.cidr.size() + CountLengthDelimited(data, 2));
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
    size_t size = e.countryCode.empty() ? 0 : BytesSize(e.countryCode.size());
    for (const auto& d : e.domain) size += BytesSize(EncodedSize(d));
    const size_t from = out.size();
    out.resize(from + BytesSize(size));
    // Taken after the resize, which may move the buffer. The writes below must end exactly at the
    // new end of out.
    char* p = out.data() + from;
    p = WriteVarint(p, (1 << 3) | 2);
    p = WriteVarint(p, size);
    if (!e.countryCode.empty()) p = WriteBytes(p, 1, e.countryCode);
    for (const auto& d : e.domain) {
      p = WriteVarint(p, (2 << 3) | 2);
      p = WriteVarint(p, EncodedSize(d));
      p = WriteInto(p, d);
    }
  }
  return out;
}

std::string Marshal(const GeoIPList& list) {
  std::string out;
  for (const auto& e : list.entry) {
    // Built apart because its length must be written ahead of its content.
    std::string ip;
    if (!e.countryCode.empty()) PutBytes(ip, 1, e.countryCode);
    for (const auto& c : e.cidr) PutBytes(ip, 2, Encode(c));
    PutUint(ip, 3, e.reverseMatch ? 1 : 0);
    PutBytes(out, 1, ip);
  }
  return out;
}

}  // namespace core::geodata
