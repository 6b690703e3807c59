// Error values and results. An Error is nil (empty) or a shared, immutable node
// with its text and the causes it wraps. Identity is by node: a sentinel error is
// one node created once, and Is() finds it anywhere in the tree of causes.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/common/format/format.h"

namespace core {

class Error;

// Base of an error node. Derive from it to carry data with an error (a reply
// code, an address) and find it again with As<T>().
class ErrorDetail {
 public:
  ErrorDetail(std::string text, std::vector<Error> causes);
  virtual ~ErrorDetail() = default;
  const std::string& Text() const { return text_; }
  std::span<const Error> Causes() const;
  // An error may claim to be another one (like Go's Is method). Default: no.
  virtual bool IsAlso(const Error& /*target*/) const { return false; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class Error {
 public:
  static constexpr bool kIsError = true;
  static constexpr std::string_view kTypeName = "*errors.errorString";

  Error() = default;
  explicit Error(std::shared_ptr<const ErrorDetail> detail) : detail_(std::move(detail)) {}

  // A new error with this text and no causes (errors.New).
  static Error New(std::string text);

  bool IsNil() const { return detail_ == nullptr; }
  explicit operator bool() const { return detail_ != nullptr; }
  // The message; empty for a nil error.
  std::string_view Text() const;
  std::string String() const { return std::string(Text()); }
  std::span<const Error> Causes() const;
  const ErrorDetail* Detail() const { return detail_.get(); }

  // Identity, not text: two errors are equal when they are the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.detail_ == b.detail_; }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

// Whether err or any error it wraps is target (by identity).
bool Is(const Error& err, const Error& target);

// The first error in err's tree whose node is a T, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (err.IsNil()) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.Detail())) return p;
  for (const Error& c : err.Causes()) {
    if (auto* p = As<T>(c)) return p;
  }
  return nullptr;
}

// Joins the non-nil errors: nil when there are none; the text is their texts one per line.
Error Join(std::vector<Error> errs);

// Makes an error from a derived detail type.
template <class T, class... A>
Error MakeError(A&&... a) {
  return Error(std::make_shared<const T>(std::forward<A>(a)...));
}

namespace errdetail {
// The Error passed as an Errorf argument, or nullptr for an argument of another type.
template <class T>
const Error* AsCause(const T& arg) {
  if constexpr (std::is_same_v<T, Error>) {
    return &arg;
  } else {
    return nullptr;
  }
}

// Errorf's body, compiled once: formats args and wraps, as causes, the non-nil errors
// that %w verbs name; errors[i] is args[i] when that argument is an Error, else nullptr.
Error Format(std::string_view format, std::span<const fmtdetail::Arg> args,
             std::span<const Error* const> errors);
}  // namespace errdetail

// Formats like Sprintf; every Error passed to a %w verb becomes a cause of the result.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return errdetail::Format(format, {}, {});
  } else {
    const fmtdetail::Arg list[] = {fmtdetail::MakeArg(args)...};
    const Error* const errors[] = {errdetail::AsCause(args)...};
    return errdetail::Format(format, list, errors);
  }
}

// The causes wrapped by err, the first one if several (errors.Unwrap of one cause).
Error Unwrap(const Error& err);

// The system's text for an errno value, first letter lower-cased the way error
// messages read ("no such file or directory").
std::string ErrnoText(int err);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {      // NOLINT
    if (err_.IsNil()) err_ = Error::New("Result built from a nil error");
  }
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error>)
  Result(U&& v) : value_(std::forward<U>(v)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T value_or(T other) const& { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace core

namespace core {

// The platform's canonical error texts, made once; compare with Is().
extern const Error ErrEOF;               // "EOF"
extern const Error ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error ErrDeadlineExceeded;  // "i/o timeout"
extern const Error ErrNetClosing;        // "use of closed network connection"
extern const Error ErrClosedPipe;        // "io: read/write on closed pipe"
extern const Error ErrShortWrite;        // "short write"
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrContextDeadline;   // "context deadline exceeded"

}  // namespace core
