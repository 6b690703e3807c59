// One GET through the core's HTTP requests (the tunnel once a configuration runs),
// blocking the calling thread, which must not be one of the runtime's.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/common/errors/errors.h"
#include "core/component/ca/ca.h"

namespace core::component::updater {

struct Fetched {
  int status = 0;
  std::string body;
};

// The whole body whatever the status; a body over limit bytes fails.
Result<Fetched> Fetch(const std::string& url, std::chrono::seconds timeout, size_t limit,
                      const std::optional<ca::Option>& trust = std::nullopt);

}  // namespace core::component::updater
