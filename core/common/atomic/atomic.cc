/*
 * Turns JSON and YAML input into the values of Bool and Int64. Each decoder works out a complete
 * plain value before its single Store, so a parse, type or range failure returns an error and
 * leaves the old value readable. JSON null stores false or 0.
 */
#include "core/common/atomic/atomic.h"

#include <limits>

#include "core/common/format/format.h"

namespace core::atomic {
namespace detail {

// Numbers are reported with their text, so decoding 1.5 as an int64 gives "json: cannot unmarshal
// number 1.5 into Go value of type int64".
Error JsonTypeError(const nlohmann::json& got, std::string_view want) {
  std::string kind;
  switch (got.type()) {
    case nlohmann::json::value_t::boolean:
      kind = "bool";
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      kind = "number " + got.dump();
      break;
    default:
      kind = got.type_name();
  }
  return Errorf("json: cannot unmarshal %s into Go value of type %s", kind, want);
}

Result<nlohmann::json> ParseJson(std::string_view bytes) {
  auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return Errorf("invalid JSON: %q", std::string(bytes.substr(0, 64)));
  }
  return j;
}

}  // namespace detail

Error Bool::UnmarshalJSON(std::string_view bytes) {
  auto j = detail::ParseJson(bytes);
  if (!j) return j.error();
  if (j->is_null()) {
    Store(false);
  } else if (j->is_boolean()) {
    Store(j->get<bool>());
  } else {
    return detail::JsonTypeError(*j, "bool");
  }
  return {};
}

Error Bool::UnmarshalYAML(const DecodeFunc<bool>& decode) {
  bool fresh = false;
  if (Error err = decode(fresh)) return err;
  Store(fresh);
  return {};
}

Error Int64::UnmarshalJSON(std::string_view bytes) {
  auto j = detail::ParseJson(bytes);
  if (!j) return j.error();
  if (j->is_null()) {
    Store(0);
  } else if (j->is_number_integer() && !j->is_number_unsigned()) {
    // The library's integer test also accepts unsigned numbers, and its parser keeps non-negative
    // integers as unsigned: -5 comes here, 42 takes the next branch.
    Store(j->get<int64_t>());
  } else if (j->is_number_unsigned() &&
             j->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    Store(static_cast<int64_t>(j->get<uint64_t>()));
  } else {
    return detail::JsonTypeError(*j, "int64");
  }
  return {};
}

Error Int64::UnmarshalYAML(const DecodeFunc<int64_t>& decode) {
  int64_t fresh = 0;
  if (Error err = decode(fresh)) return err;
  Store(fresh);
  return {};
}

}  // namespace core::atomic
