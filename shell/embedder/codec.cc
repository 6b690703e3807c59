/*
 * Turns values, method calls and reply envelopes into bytes and back. Writing appends a type byte
 * and payload to one growing buffer, recursing into lists and maps; reading walks the same layout
 * with a bounds-checked cursor that throws CodecError when the input runs short. Both sides count
 * float64 padding from the start of the whole message, so a message has to be written into, and
 * read from, a single buffer. The comparison operators give values the ordering that EncodableMap
 * needs for its keys.
 */
#include "shell/embedder/codec.h"

#include <algorithm>
#include <cstring>

namespace shell::embedder {
namespace {

// Type bytes as they appear in messages, shared by reader and writer. A number not listed, such as
// 5, is refused on reading.
enum Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kList = 12,
  kMap = 13,
};

template <class T>
void PutLE(Bytes& out, T v) {
  uint8_t raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));  // the build targets little-endian machines only
  out.insert(out.end(), raw, raw + sizeof(T));
}

// Cursor over a message it doesn't own; the bytes must outlive it. pos_ never passes the end,
// because each advance is preceded by Need.
class Reader {
 public:
  explicit Reader(const Bytes& b) : b_(b) {}
  bool AtEnd() const { return pos_ == b_.size(); }
  uint8_t Byte() {
    Need(1);
    return b_[pos_++];
  }
  template <class T>
  T LE() {
    Need(sizeof(T));
    T v;
    std::memcpy(&v, b_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  // Reverses WriteSize: a first byte below 254 is the size itself, 254 announces two more bytes
  // and 255 four. So 254, 254, 0 reads as 254.
  uint32_t Size() {
    const uint8_t first = Byte();
    if (first < 254) return first;
    if (first == 254) return LE<uint16_t>();
    return LE<uint32_t>();
  }
  // Counts from the start of the message: at position 3 with to = 8 it skips 5 bytes, at position
  // 8 none.
  void Align(size_t to) {
    const size_t mod = pos_ % to;
    if (mod) Skip(to - mod);
  }
  void Skip(size_t n) {
    Need(n);
    pos_ += n;
  }
  std::string Text(size_t n) {
    Need(n);
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n;
    return s;
  }

 private:
  void Need(size_t n) const {
    // Compares with the bytes left instead of computing pos_ + n, which could wrap for a huge n.
    // The subtraction can't go below zero, since pos_ is at most the size.
    if (b_.size() - pos_ < n) throw CodecError("message truncated");
  }
  const Bytes& b_;
  size_t pos_ = 0;
};

EncodableValue ReadValue(Reader& r, int depth) {
  // Bounds the recursion, so a short message of nested lists can't exhaust the stack. The
  // outermost value has depth 0; depth 64 is still read, 65 throws.
  if (depth > 64) throw CodecError("message nested too deeply");
  const uint8_t type = r.Byte();
  switch (type) {
    case kNull:
      return EncodableValue();
    case kTrue:
      return EncodableValue(true);
    case kFalse:
      return EncodableValue(false);
    case kInt32:
      return EncodableValue(r.LE<int32_t>());
    case kInt64:
      return EncodableValue(r.LE<int64_t>());
    case kFloat64:
      r.Align(8);
      return EncodableValue(r.LE<double>());
    case kString:
      return EncodableValue(r.Text(r.Size()));
    case kUint8List: {
      // Read as a list of int32 values; nothing here sends typed lists.
      const uint32_t n = r.Size();
      const std::string raw = r.Text(n);
      EncodableList list;
      // unsigned char keeps bytes from 0x80 up positive, so 0xff becomes 255 and not -1. Encoding
      // the result again writes a kList of int32, not a kUint8List.
      for (unsigned char c : raw) list.emplace_back(static_cast<int32_t>(c));
      return EncodableValue(std::move(list));
    }
    case kList: {
      // The count comes from the message, so nothing is reserved for it. Each element takes at
      // least one byte, and a count that is too large ends in "message truncated".
      const uint32_t n = r.Size();
      EncodableList list;
      for (uint32_t i = 0; i < n; i++) list.push_back(ReadValue(r, depth + 1));
      return EncodableValue(std::move(list));
    }
    case kMap: {
      const uint32_t n = r.Size();
      EncodableMap map;
      for (uint32_t i = 0; i < n; i++) {
        // Read in its own statement because the key comes first in the message, while an
        // assignment evaluates its right side first. On a duplicate key the later value replaces
        // the earlier one.
        EncodableValue key = ReadValue(r, depth + 1);
        map[std::move(key)] = ReadValue(r, depth + 1);
      }
      return EncodableValue(std::move(map));
    }
    default:
      throw CodecError("unknown value type " + std::to_string(type));
  }
}

void ExpectEnd(const Reader& r) {
  if (!r.AtEnd()) throw CodecError("trailing bytes after the message");
}

}  // namespace

// Values of different types are unequal even when the numbers agree: int32 1 is not int64 1. Lists
// and maps are compared element by element, and a difference in length makes them unequal.
bool operator==(const EncodableValue& a, const EncodableValue& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (const auto* l = a.GetIf<EncodableList>()) {
    const auto& r = *b.GetIf<EncodableList>();
    return std::equal(l->begin(), l->end(), r.begin(), r.end());
  }
  if (const auto* l = a.GetIf<EncodableMap>()) {
    const auto& r = *b.GetIf<EncodableMap>();
    return std::equal(l->begin(), l->end(), r.begin(), r.end(),
                      [](const auto& x, const auto& y) { return x.first == y.first && x.second == y.second; });
  }
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, EncodableList> || std::is_same_v<T, EncodableMap>) {
          return false;  // handled above
        } else {
          return x == *b.GetIf<T>();
        }
      },
      a.v_);
}

// Orders by type first, in the variant's order (null, bool, int32, int64, double, string, list,
// map), then by content within a type. Any int32 thus sorts before any int64, whatever their
// values.
bool operator<(const EncodableValue& a, const EncodableValue& b) {
  if (a.v_.index() != b.v_.index()) return a.v_.index() < b.v_.index();
  if (const auto* l = a.GetIf<EncodableList>()) {
    const auto& r = *b.GetIf<EncodableList>();
    return std::lexicographical_compare(l->begin(), l->end(), r.begin(), r.end());
  }
  if (const auto* l = a.GetIf<EncodableMap>()) {
    const auto& r = *b.GetIf<EncodableMap>();
    return std::lexicographical_compare(l->begin(), l->end(), r.begin(), r.end(), [](const auto& x, const auto& y) {
      // Keys decide first; the mapped values count only when neither key is less than the other.
      if (x.first < y.first) return true;
      if (y.first < x.first) return false;
      return x.second < y.second;
    });
  }
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, EncodableList> || std::is_same_v<T, EncodableMap>) {
          return false;
        } else if constexpr (std::is_same_v<T, std::monostate>) {
          // Null is not less than null, as a strict ordering requires.
          return false;
        } else {
          return x < *b.GetIf<T>();
        }
      },
      a.v_);
}

void WriteSize(Bytes& out, uint32_t size) {
  // 254 and 255 are taken as markers, so a size of 254 already needs the longer form: 254, 254, 0.
  // A size of 0x10000 becomes 255, 0, 0, 1, 0.
  if (size < 254) {
    out.push_back(static_cast<uint8_t>(size));
  } else if (size <= 0xffff) {
    out.push_back(254);
    PutLE<uint16_t>(out, static_cast<uint16_t>(size));
  } else {
    out.push_back(255);
    PutLE<uint32_t>(out, size);
  }
}

// Appends to out, which must already hold the message from its first byte, or the float64 padding
// comes out wrong.
void WriteValue(Bytes& out, const EncodableValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.push_back(kNull);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(v ? kTrue : kFalse);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          out.push_back(kInt32);
          PutLE(out, v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.push_back(kInt64);
          PutLE(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          // Padding follows the type byte: alone in a message it ends at size 1 and takes 7 zeros,
          // inside a one-element list at size 3 and takes 5.
          out.push_back(kFloat64);
          while (out.size() % 8) out.push_back(0);
          PutLE(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.push_back(kString);
          WriteSize(out, static_cast<uint32_t>(v.size()));
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          out.push_back(kList);
          WriteSize(out, static_cast<uint32_t>(v.size()));
          for (const auto& e : v) WriteValue(out, e);
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          out.push_back(kMap);
          WriteSize(out, static_cast<uint32_t>(v.size()));
          // Entries go out in the map's key order, so equal maps give equal bytes.
          for (const auto& [k, e] : v) {
            WriteValue(out, k);
            WriteValue(out, e);
          }
        }
      },
      value.AsVariant());
}

Bytes EncodeValue(const EncodableValue& value) {
  Bytes out;
  WriteValue(out, value);
  return out;
}

EncodableValue DecodeValue(const Bytes& message) {
  Reader r(message);
  EncodableValue v = ReadValue(r, 0);
  ExpectEnd(r);
  return v;
}

Bytes EncodeMethodCall(const MethodCall& call) {
  Bytes out;
  // Name and arguments share one buffer, so a float64 in the arguments is aligned from the start
  // of the name.
  WriteValue(out, EncodableValue(call.method));
  WriteValue(out, call.arguments);
  return out;
}

MethodCall DecodeMethodCall(const Bytes& message) {
  Reader r(message);
  EncodableValue name = ReadValue(r, 0);
  const auto* text = name.GetIf<std::string>();
  if (!text) throw CodecError("method call without a method name");
  // The arguments value is required; a call without arguments carries a null byte, and a message
  // ending after the name throws.
  MethodCall call{*text, ReadValue(r, 0)};
  ExpectEnd(r);
  return call;
}

Bytes EncodeSuccessEnvelope(const EncodableValue& result) {
  // One byte of value 0, not an empty vector. A success reply is therefore never empty, which
  // would mean not implemented.
  Bytes out{0};
  WriteValue(out, result);
  return out;
}

Bytes EncodeErrorEnvelope(const std::string& code, const std::optional<std::string>& message,
                          const EncodableValue& details) {
  Bytes out{1};
  WriteValue(out, EncodableValue(code));
  // A missing message is written as null, so the details stay in third place.
  WriteValue(out, message ? EncodableValue(*message) : EncodableValue());
  WriteValue(out, details);
  return out;
}

MethodReply DecodeEnvelope(const Bytes& message) {
  MethodReply reply;
  // The default kind is kNotImplemented, so an empty message needs nothing more.
  if (message.empty()) return reply;
  Reader r(message);
  const uint8_t kind = r.Byte();
  if (kind == 0) {
    reply.kind = MethodReply::Kind::kSuccess;
    reply.value = ReadValue(r, 0);
  } else if (kind == 1) {
    reply.kind = MethodReply::Kind::kError;
    EncodableValue code = ReadValue(r, 0);
    const auto* codeText = code.GetIf<std::string>();
    if (!codeText) throw CodecError("error envelope without a code");
    reply.errorCode = *codeText;
    EncodableValue text = ReadValue(r, 0);
    // A null leaves errorMessage without a value, which keeps it distinct from an empty string.
    if (const auto* s = text.GetIf<std::string>()) {
      reply.errorMessage = *s;
    } else if (!text.IsNull()) {
      throw CodecError("error envelope with a message that is not a string");
    }
    reply.value = ReadValue(r, 0);
    // An optional stack trace (string or null) may follow.
    if (!r.AtEnd()) ReadValue(r, 0);
  } else {
    throw CodecError("unknown envelope " + std::to_string(kind));
  }
  ExpectEnd(r);
  return reply;
}

}  // namespace shell::embedder
