// Shared values that many tasks read and write without a lock: a boolean, 32- and
// 64-bit integers, an enumeration kept in a 32-bit word, and TypedValue, which holds
// a value of any type behind one atomically replaced reference.
//
// Bool, Int64 and TypedValue also know their JSON and YAML forms. The YAML forms do
// not tie this package to a YAML library: MarshalYAML gives the plain value to the
// encoder, and UnmarshalYAML takes the decoder's "fill this value" step as a function,
// so a decode never exposes a half-written value.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/common/atomic/epoch.h"
#include "core/common/errors/errors.h"
#include "core/common/json/json.h"

namespace core::atomic {

namespace detail {
// The decoder's error for bytes that are not the JSON of the expected type.
Error JsonTypeError(const nlohmann::json& got, std::string_view want);
// Parses bytes as JSON; on failure the decoder's error.
Result<nlohmann::json> ParseJson(std::string_view bytes);
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
}  // namespace detail

// A decoder step that fills a value of T (the YAML decoder's "decode into").
template <class T>
using DecodeFunc = std::function<Error(T&)>;

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v) {}
  Bool(const Bool&) = delete;
  Bool& operator=(const Bool&) = delete;

  bool Load() const { return v_.load(); }
  void Store(bool v) { v_.store(v); }
  bool Swap(bool v) { return v_.exchange(v); }
  bool CompareAndSwap(bool oldV, bool newV) { return v_.compare_exchange_strong(oldV, newV); }

  std::string String() const { return Load() ? "true" : "false"; }
  std::string MarshalJSON() const { return String(); }
  Error UnmarshalJSON(std::string_view bytes);
  bool MarshalYAML() const { return Load(); }
  Error UnmarshalYAML(const DecodeFunc<bool>& decode);

 private:
  std::atomic<bool> v_{false};
};

inline Bool NewBool(bool v) { return Bool(v); }

class Int64 {
 public:
  Int64() = default;
  explicit Int64(int64_t v) : v_(v) {}
  Int64(const Int64&) = delete;
  Int64& operator=(const Int64&) = delete;

  int64_t Load() const { return v_.load(); }
  void Store(int64_t v) { v_.store(v); }
  int64_t Swap(int64_t v) { return v_.exchange(v); }
  bool CompareAndSwap(int64_t oldV, int64_t newV) { return v_.compare_exchange_strong(oldV, newV); }
  // The new value; wraps around like the machine word.
  int64_t Add(int64_t delta) {
    return static_cast<int64_t>(static_cast<uint64_t>(v_.fetch_add(delta)) + static_cast<uint64_t>(delta));
  }
  // The value before the operation.
  int64_t And(int64_t mask) { return v_.fetch_and(mask); }
  int64_t Or(int64_t mask) { return v_.fetch_or(mask); }

  std::string String() const { return std::to_string(Load()); }
  std::string MarshalJSON() const { return String(); }
  Error UnmarshalJSON(std::string_view bytes);
  int64_t MarshalYAML() const { return Load(); }
  Error UnmarshalYAML(const DecodeFunc<int64_t>& decode);

 private:
  std::atomic<int64_t> v_{0};
};

inline Int64 NewInt64(int64_t v) { return Int64(v); }

class Int32 {
 public:
  Int32() = default;
  explicit Int32(int32_t v) : v_(v) {}
  Int32(const Int32&) = delete;
  Int32& operator=(const Int32&) = delete;

  int32_t Load() const { return v_.load(); }
  void Store(int32_t v) { v_.store(v); }
  bool CompareAndSwap(int32_t oldV, int32_t newV) { return v_.compare_exchange_strong(oldV, newV); }

 private:
  std::atomic<int32_t> v_{0};
};

inline Int32 NewInt32(int32_t v) { return Int32(v); }

// An enumeration whose values fit a signed 32-bit word.
template <class T>
  requires std::is_enum_v<T> && (sizeof(std::underlying_type_t<T>) <= sizeof(int32_t))
class Int32Enum {
 public:
  Int32Enum() = default;
  explicit Int32Enum(T v) : value_(static_cast<int32_t>(v)) {}
  Int32Enum(const Int32Enum&) = delete;
  Int32Enum& operator=(const Int32Enum&) = delete;

  T Load() const { return static_cast<T>(value_.load()); }
  void Store(T v) { value_.store(static_cast<int32_t>(v)); }

 private:
  std::atomic<int32_t> value_{0};
};

template <class T>
Int32Enum<T> NewInt32Enum(T v) {
  return Int32Enum<T>(v);
}

// A value of T behind one atomically replaced reference to an immutable cell.
// A TypedValue that was never stored to has no cell and reads as T's zero value.
//
// Readers pin their thread (epoch.h) while they copy from the cell; a writer retires
// the cell it replaced, and the cell is freed once no reader can hold it. Reads take no
// lock, write only the reader's own epoch record, run no deleter and allocate nothing
// beyond the copy of the value they return.
template <class T>
class TypedValue {
 public:
  TypedValue() = default;
  // Starts with a cell holding v.
  explicit TypedValue(T v) : value_(new Cell{std::move(v)}) {}
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;
  // Nobody may read a value while it is destroyed, so its cell goes at once.
  ~TypedValue() { delete value_.load(std::memory_order_acquire); }

  T Load() const { return LoadOk().first; }
  std::pair<T, bool> LoadOk() const {
    epoch::ReadGuard g;
    const Cell* c = value_.load(std::memory_order_acquire);
    if (c == nullptr) return {T{}, false};
    return {c->v, true};
  }
  void Store(T v) { Retire(value_.exchange(new Cell{std::move(v)}, std::memory_order_acq_rel)); }
  T Swap(T v) {
    Cell* old = value_.exchange(new Cell{std::move(v)}, std::memory_order_acq_rel);
    if (old == nullptr) return T{};
    T out = old->v;  // unlinked by us: readers may still hold it, nobody frees it yet
    Retire(old);
    return out;
  }
  // Publishes a cell holding newV when the current value equals oldV (no cell
  // counts as T's zero value).
  bool CompareAndSwap(const T& oldV, T newV)
    requires std::equality_comparable<T>
  {
    Cell* cell = new Cell{std::move(newV)};
    Cell* replaced = nullptr;
    {
      epoch::ReadGuard g;
      for (;;) {
        Cell* cur = value_.load(std::memory_order_acquire);
        const bool equal = cur ? (cur->v == oldV) : (T{} == oldV);
        if (!equal) {
          delete cell;
          return false;
        }
        // Pinned: `cur` cannot have been freed and reused in between.
        if (value_.compare_exchange_strong(cur, cell, std::memory_order_acq_rel)) {
          replaced = cur;
          break;
        }
      }
    }
    Retire(replaced);
    return true;
  }

  std::string MarshalJSON() const
    requires requires(const T& t) { nlohmann::json(t); }
  {
    return json::Dump(nlohmann::json(Load()));
  }
  Error UnmarshalJSON(std::string_view bytes)
    requires requires(const nlohmann::json& j) { j.get<T>(); }
  {
    auto j = detail::ParseJson(bytes);
    if (!j) return j.error();
    if (j->is_null()) {
      Store(T{});
      return {};
    }
    try {
      Store(j->template get<T>());
    } catch (const nlohmann::json::exception&) {
      return detail::JsonTypeError(*j, TypeNameOf());
    }
    return {};
  }
  T MarshalYAML() const { return Load(); }
  Error UnmarshalYAML(const DecodeFunc<T>& decode) {
    T fresh{};
    if (Error err = decode(fresh)) return err;
    Store(std::move(fresh));
    return {};
  }

 private:
  struct Cell {
    const T v;
  };
  static void Retire(Cell* c) {
    if (c == nullptr) return;
    auto del = [](void* p) { delete static_cast<Cell*>(p); };
    // A replaced shared reference (a table of a configuration, a resolver, a service)
    // goes at once unless a reader is pinned this moment, so that what it owns ends
    // with the store, not many stores later.
    if constexpr (detail::IsSharedPtr<T>::value) {
      epoch::RetireNow(c, del);
    } else {
      epoch::Retire(c, del);
    }
  }
  static std::string_view TypeNameOf() {
    if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
      return "bool";
    } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
      return "number";
    } else {
      return "value";
    }
  }

  std::atomic<Cell*> value_{nullptr};
};

template <class T>
TypedValue<T> NewTypedValue(T v) {
  return TypedValue<T>(std::move(v));
}

}  // namespace core::atomic
