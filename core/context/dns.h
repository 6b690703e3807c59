// The per-query record of the DNS service: a context (its deadline, end and
// values are the parent's) with an id and the way the answer was produced.
#pragma once

#include <string>
#include <string_view>

#include "core/common/runtime/context.h"
#include "core/common/utils/utils.h"

namespace core::context {

inline constexpr std::string_view DNSTypeHost = "host";
inline constexpr std::string_view DNSTypeFakeIP = "fakeip";
inline constexpr std::string_view DNSTypeRaw = "raw";

// Usable wherever a Context is asked for: a copy is the parent context.
// SetType and Type are meant for the one task that answers the query.
class DNSContext : public Context {
 public:
  explicit DNSContext(Context parent, utils::UUID id) : Context(std::move(parent)), id_(id) {}
  utils::UUID ID() const { return id_; }
  void SetType(std::string tp) { tp_ = std::move(tp); }
  const std::string& Type() const { return tp_; }

 private:
  utils::UUID id_;
  std::string tp_;
};

// A record over ctx with a fresh random version-4 id and no type.
DNSContext NewDNSContext(Context ctx);

}  // namespace core::context
