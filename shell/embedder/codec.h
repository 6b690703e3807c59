// The standard message codec the application and the plug-ins speak over the
// messenger: values, method calls and the success / error / not-implemented replies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace shell::embedder {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

using EncodableVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, EncodableList, EncodableMap>;

// One value (the variant is held, not inherited, so that the recursive comparisons
// below are the only ones).
class EncodableValue {
 public:
  EncodableValue() = default;
  EncodableValue(const char* text) : v_(std::string(text)) {}
  template <class T, class = std::enable_if_t<std::is_constructible_v<EncodableVariant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, EncodableValue>>>
  EncodableValue(T&& value) : v_(std::forward<T>(value)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const EncodableVariant& AsVariant() const { return v_; }
  template <class T>
  const T* GetIf() const {
    return std::get_if<T>(&v_);
  }
  friend bool operator<(const EncodableValue& a, const EncodableValue& b);
  friend bool operator==(const EncodableValue& a, const EncodableValue& b);

 private:
  EncodableVariant v_;
};

// Malformed input: truncated, an unknown type byte, trailing bytes.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Bytes = std::vector<uint8_t>;

// Value encoding (type byte, little-endian payload, sizes in the 1/3/5-byte form,
// float64 aligned to 8 from the start of the message).
void WriteValue(Bytes& out, const EncodableValue& value);
void WriteSize(Bytes& out, uint32_t size);
Bytes EncodeValue(const EncodableValue& value);
// Decodes one whole message holding one value; throws CodecError.
EncodableValue DecodeValue(const Bytes& message);

struct MethodCall {
  std::string method;
  EncodableValue arguments;
};

// A method call: the method name as a string value, then the arguments value.
Bytes EncodeMethodCall(const MethodCall& call);
MethodCall DecodeMethodCall(const Bytes& message);

// Replies: byte 0 then the value; byte 1 then code, message (or null), details;
// not implemented is the empty message.
Bytes EncodeSuccessEnvelope(const EncodableValue& result);
Bytes EncodeErrorEnvelope(const std::string& code, const std::optional<std::string>& message,
                          const EncodableValue& details);

struct MethodReply {
  enum class Kind { kSuccess, kError, kNotImplemented } kind = Kind::kNotImplemented;
  EncodableValue value;  // the result, or the error's details
  std::string errorCode;
  std::optional<std::string> errorMessage;
};
MethodReply DecodeEnvelope(const Bytes& message);

}  // namespace shell::embedder
