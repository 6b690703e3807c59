/*
 * Encodes and decodes the cache file's two record types as MessagePack maps. An encoder drives a
 * Writer, which appends big-endian bytes to one string, and then takes the string out. A decoder
 * goes through DecodeMap, which moves one Reader over the input and calls a lambda per key; the
 * lambda reads the value straight into the caller's record or skips it. Key order is therefore
 * free, unknown keys are passed over, and missing ones leave their fields as they were. The first
 * error ends the walk.
 */
#include "core/component/profile/cachefile/msgpack.h"

#include <chrono>
#include <limits>
#include <string_view>

namespace core::cachefile {

namespace {

// Bounds the recursion of Skip, so nested input cannot use up the stack: a value inside 32
// containers still passes, one inside 33 fails.
constexpr int kMaxDepth = 32;

// Nothing here checks structure: a caller that writes MapHeader(n) must follow it with exactly n
// keys, each with its value.
class Writer {
 public:
  void MapHeader(size_t n) {
    // Up to 15 entries fit in the header byte, so 3 gives 0x83. The longer form has a 16-bit
    // count, so n must not exceed 65535.
    if (n < 16) {
      Byte(0x80 | n);
    } else {
      Byte(0xde);
      Be(n, 2);
    }
  }
  void Str(std::string_view s) {
    const size_t n = s.size();
    // The shortest length form is used: 4 bytes of text start with 0xa4, 40 bytes with 0xd9 0x28.
    if (n < 32) {
      Byte(0xa0 | n);
    } else if (n <= 0xff) {
      Byte(0xd9);
      Be(n, 1);
    } else if (n <= 0xffff) {
      Byte(0xda);
      Be(n, 2);
    } else {
      Byte(0xdb);
      Be(n, 4);
    }
    out_.append(s);
  }
  void Bin(std::span<const uint8_t> b) {
    const size_t n = b.size();
    // Bin has no one-byte form, so empty data is still written as 0xc4 0x00 and stays distinct
    // from nil.
    if (n <= 0xff) {
      Byte(0xc4);
      Be(n, 1);
    } else if (n <= 0xffff) {
      Byte(0xc5);
      Be(n, 2);
    } else {
      Byte(0xc6);
      Be(n, 4);
    }
    out_.append(reinterpret_cast<const char*>(b.data()), n);
  }
  void Nil() { Byte(0xc0); }
  // The timestamp extension (type -1) in its smallest form.
  void Time(clock::WallTime t) {
    const int64_t ns = t.time_since_epoch().count();
    int64_t sec = ns / 1000000000;
    int64_t nsec = ns % 1000000000;
    // Division truncates towards zero, but the format wants nanoseconds from 0 to 999999999. For
    // 500 ns after second -1 the split gives 0 and -999999500, which becomes -1 and 500.
    if (nsec < 0) {
      nsec += 1000000000;
      --sec;
    }
    if (sec >= 0 && (sec >> 34) == 0) {
      if (nsec == 0 && sec <= 0xffffffffLL) {
        Byte(0xd6);
        Byte(0xff);
        Be(static_cast<uint64_t>(sec), 4);
      } else {
        Byte(0xd7);
        Byte(0xff);
        // Nanoseconds below 10^9 need 30 bits and the seconds have 34, which fills the 64 exactly.
        Be((static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec), 8);
      }
      return;
    }
    // Only times before 1970 get here: a 64-bit nanosecond count ends near 9.2 * 10^9 seconds,
    // below 2^34. The seconds go out in two's complement.
    Byte(0xc7);
    Byte(12);
    Byte(0xff);
    Be(static_cast<uint64_t>(nsec), 4);
    Be(static_cast<uint64_t>(sec), 8);
  }
  std::string Take() { return std::move(out_); }

 private:
  // Masks to the low eight bits, which lets Be pass its shifted value without trimming it.
  void Byte(size_t b) { out_.push_back(static_cast<char>(b & 0xff)); }
  void Be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) Byte(v >> (8 * i));
  }
  std::string out_;
};

// A cursor over borrowed bytes, which must outlive it. Position moves only after a bounds check,
// so pos_ never exceeds the size.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}

  Error MapLen(size_t& n) {
    uint8_t c;
    if (Error e = Byte(c)) return e;
    if ((c & 0xf0) == 0x80) {
      n = c & 0x0f;
      return {};
    }
    if (c == 0xde) return Be(n, 2);
    if (c == 0xdf) return Be(n, 4);
    return Unexpected(c, "map");
  }
  Error Str(std::string& s) {
    uint8_t c;
    if (Error e = Byte(c)) return e;
    size_t n = 0;
    if ((c & 0xe0) == 0xa0) {
      n = c & 0x1f;
    } else if (c >= 0xd9 && c <= 0xdb) {
      // The code selects the width of the length: 0xd9, 0xda and 0xdb give 1, 2 and 4 bytes. The
      // bin family below works the same way, so binary data is accepted as a string too.
      if (Error e = Be(n, size_t{1} << (c - 0xd9))) return e;
    } else if (c >= 0xc4 && c <= 0xc6) {
      if (Error e = Be(n, size_t{1} << (c - 0xc4))) return e;
    } else {
      return Unexpected(c, "string");
    }
    std::span<const uint8_t> raw;
    if (Error e = Take(n, raw)) return e;
    s.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    return {};
  }
  // Bytes from the bin or the str family; nil reads as absent.
  Error Bytes(std::optional<std::vector<uint8_t>>& out) {
    // At the end of input Peek gives 0, not nil's 0xc0, so the call falls through to Str, which
    // reports the EOF.
    if (Peek() == 0xc0) {
      ++pos_;
      out.reset();
      return {};
    }
    std::string s;
    if (Error e = Str(s)) return e;
    out.emplace(s.begin(), s.end());
    return {};
  }
  Error Time(clock::WallTime& t) {
    uint8_t c;
    if (Error e = Byte(c)) return e;
    size_t len = 0;
    if (c == 0xd6) {
      len = 4;
    } else if (c == 0xd7) {
      len = 8;
    } else if (c == 0xc7) {
      // The length comes from the input here, so 4 and 8 are accepted in this form as well as 12.
      if (Error e = Be(len, 1)) return e;
    } else if (c == 0xc0) {
      t = clock::WallTime{};
      return {};
    } else {
      return Unexpected(c, "time");
    }
    uint8_t type;
    if (Error e = Byte(type)) return e;
    if (type != 0xff) return Errorf("msgpack: invalid ext type=%d for time", static_cast<int>(static_cast<int8_t>(type)));
    int64_t sec = 0;
    uint64_t nsec = 0;
    size_t v = 0;
    if (len == 4) {
      if (Error e = Be(v, 4)) return e;
      sec = static_cast<int64_t>(v);
    } else if (len == 8) {
      if (Error e = Be(v, 8)) return e;
      // The upper 30 bits are nanoseconds and the lower 34 seconds. Thirty bits can hold more than
      // 999999999, hence the range check below.
      nsec = static_cast<uint64_t>(v) >> 34;
      sec = static_cast<int64_t>(static_cast<uint64_t>(v) & ((uint64_t{1} << 34) - 1));
    } else if (len == 12) {
      if (Error e = Be(v, 4)) return e;
      nsec = v;
      if (Error e = Be(v, 8)) return e;
      sec = static_cast<int64_t>(static_cast<uint64_t>(v));
    } else {
      return Errorf("msgpack: invalid ext len=%d decoding time", len);
    }
    if (nsec >= 1000000000) return Errorf("msgpack: invalid nanoseconds %d decoding time", nsec);
    // Times beyond what the clock holds (about 1678 to 2262) saturate at its ends.
    constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
    // The limit is 9223372035, one second short of the clock's last whole second, so that adding
    // up to 999999999 ns cannot overflow.
    if (sec > kMaxSec) {
      t = clock::WallTime::max();
    } else if (sec < -kMaxSec) {
      t = clock::WallTime::min();
    } else {
      t = clock::WallTime(clock::Duration(sec * 1000000000 + static_cast<int64_t>(nsec)));
    }
    return {};
  }
  // Passes over one value of any kind.
  Error Skip(int depth = 0) {
    if (depth > kMaxDepth) return Error::New("msgpack: exceeded max depth");
    uint8_t c;
    if (Error e = Byte(c)) return e;
    size_t n = 0;
    std::span<const uint8_t> raw;
    // Small integers, nil, false and true are complete in this one byte.
    if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) return {};
    if ((c & 0xf0) == 0x80 || (c & 0xf0) == 0x90) {
      // A map's count is in pairs, so 0x82 means four values to skip while 0x92 means two.
      n = (c & 0x0f) * ((c & 0xf0) == 0x80 ? 2 : 1);
      for (size_t i = 0; i < n; ++i)
        if (Error e = Skip(depth + 1)) return e;
      return {};
    }
    if ((c & 0xe0) == 0xa0) return Take(c & 0x1f, raw);
    switch (c) {
      case 0xc4: case 0xc5: case 0xc6:
        if (Error e = Be(n, size_t{1} << (c - 0xc4))) return e;
        return Take(n, raw);
      case 0xd9: case 0xda: case 0xdb:
        if (Error e = Be(n, size_t{1} << (c - 0xd9))) return e;
        return Take(n, raw);
      case 0xc7: case 0xc8: case 0xc9:
        if (Error e = Be(n, size_t{1} << (c - 0xc7))) return e;
        // The length of an extension leaves out its type byte; the fixed sizes below include it,
        // so 0xd8 takes 1 + 16.
        return Take(n + 1, raw);
      case 0xcc: case 0xd0: return Take(1, raw);
      case 0xcd: case 0xd1: return Take(2, raw);
      case 0xca: case 0xce: case 0xd2: return Take(4, raw);
      case 0xcb: case 0xcf: case 0xd3: return Take(8, raw);
      case 0xd4: return Take(2, raw);
      case 0xd5: return Take(3, raw);
      case 0xd6: return Take(5, raw);
      case 0xd7: return Take(9, raw);
      case 0xd8: return Take(17, raw);
      case 0xdc: case 0xdd: case 0xde: case 0xdf: {
        if (Error e = Be(n, c == 0xdc || c == 0xde ? 2 : 4)) return e;
        const size_t items = c >= 0xde ? 2 : 1;
        // A huge count costs nothing up front: nothing is allocated for it, and the loop stops at
        // the first value that is not there.
        for (size_t i = 0; i < n; ++i)
          for (size_t k = 0; k < items; ++k)
            if (Error e = Skip(depth + 1)) return e;
        return {};
      }
      default:
        // Only 0xc1 is left, which MessagePack does not use.
        return Unexpected(c, "value");
    }
  }

 private:
  uint8_t Peek() const { return pos_ < b_.size() ? b_[pos_] : 0; }
  Error Byte(uint8_t& c) {
    if (pos_ >= b_.size()) return Error::New("EOF");
    c = b_[pos_++];
    return {};
  }
  Error Take(size_t n, std::span<const uint8_t>& out) {
    // Compared by subtraction because pos_ + n could wrap for a large n; pos_ is at most the size,
    // so the difference cannot.
    if (n > b_.size() - pos_) return Error::New("unexpected EOF");
    out = b_.subspan(pos_, n);
    pos_ += n;
    return {};
  }
  Error Be(size_t& v, size_t n) {
    std::span<const uint8_t> raw;
    if (Error e = Take(n, raw)) return e;
    v = 0;
    for (uint8_t x : raw) v = (v << 8) | x;
    return {};
  }
  static Error Unexpected(uint8_t c, std::string_view what) {
    return Errorf("msgpack: unexpected code=%x decoding %s", static_cast<int>(c), std::string(what));
  }

  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Walks the map's entries, handing each key to field (which reads its value).
template <class F>
Error DecodeMap(std::span<const uint8_t> b, F field) {
  Reader r(b);
  size_t n = 0;
  if (Error e = r.MapLen(n)) return e;
  // The callback must consume exactly one value, or the next key would be read from the wrong
  // place. A repeated key is decoded again over the first. Bytes after the last entry are not
  // looked at.
  for (size_t i = 0; i < n; ++i) {
    std::string key;
    if (Error e = r.Str(key)) return e;
    if (Error e = field(r, key)) return e;
  }
  return {};
}

}  // namespace

std::string EncodeEtagWithHash(const EtagWithHash& v) {
  Writer w;
  w.MapHeader(3);
  w.Str("Hash");
  const std::vector<uint8_t> hash = v.Hash.Bytes();
  w.Bin(hash);
  w.Str("ETag");
  w.Str(v.ETag);
  w.Str("Time");
  w.Time(v.Time);
  return w.Take();
}

Error DecodeEtagWithHash(std::span<const uint8_t> b, EtagWithHash& out) {
  return DecodeMap(b, [&out](Reader& r, const std::string& key) -> Error {
    if (key == "Hash") {
      std::optional<std::vector<uint8_t>> bytes;
      if (Error e = r.Bytes(bytes)) return e;
      // A nil hash is passed on as an empty span, so UnmarshalBinary decides on it as on any other
      // length.
      return out.Hash.UnmarshalBinary(bytes ? std::span<const uint8_t>(*bytes) : std::span<const uint8_t>());
    }
    if (key == "ETag") return r.Str(out.ETag);
    if (key == "Time") return r.Time(out.Time);
    return r.Skip();
  });
}

std::string EncodeStorageData(const StorageData& v) {
  Writer w;
  w.MapHeader(2);
  w.Str("Data");
  // Absent data becomes nil, whereas a present but empty vector becomes an empty bin; the decoder
  // keeps the two apart.
  if (v.Data) {
    w.Bin(*v.Data);
  } else {
    w.Nil();
  }
  w.Str("Time");
  w.Time(v.Time);
  return w.Take();
}

Error DecodeStorageData(std::span<const uint8_t> b, StorageData& out) {
  return DecodeMap(b, [&out](Reader& r, const std::string& key) -> Error {
    if (key == "Data") return r.Bytes(out.Data);
    if (key == "Time") return r.Time(out.Time);
    return r.Skip();
  });
}

}  // namespace core::cachefile
