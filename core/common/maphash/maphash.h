// Seeded 64-bit hashing of keys: text, plain values and types that hash themselves.
// The hash is consistent with equality for every supported type and spreads both its
// lowest bits and its upper bits well, so callers may split it into a tag and an index.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace core::maphash {

// A random seed, never 0.
uint64_t MakeSeed();

// The seeded hash of a byte string.
uint64_t Bytes(uint64_t seed, const void* data, size_t len);

inline uint64_t String(uint64_t seed, std::string_view s) { return Bytes(seed, s.data(), s.size()); }

// 64x64 -> 128-bit multiplication folded to 64 bits (low half XOR high half).
inline uint64_t Fold(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// A type may hash itself with `uint64_t Hash(uint64_t seed) const`, consistent with its ==.
template <class T>
concept SelfHashing = requires(const T& t, uint64_t seed) {
  { t.Hash(seed) } -> std::convertible_to<uint64_t>;
};

// The seeded hash of a comparable value: text by its bytes, self-hashing types by their
// own Hash, and any type whose object representation is its value by its bytes.
template <class T>
uint64_t Comparable(uint64_t seed, const T& key) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return String(seed, std::string_view(key));
  } else if constexpr (SelfHashing<T>) {
    return static_cast<uint64_t>(key.Hash(seed));
  } else if constexpr (std::has_unique_object_representations_v<T>) {
    return Bytes(seed, &key, sizeof key);
  } else {
    static_assert(sizeof(T) == 0, "key type needs a Hash(uint64_t seed) member");
  }
}

}  // namespace core::maphash
