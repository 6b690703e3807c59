// Test support: the lines the process logs while a function runs.
#pragma once

#include <string>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "core/log/log.h"

namespace core::testsupport {

// Every event's text logged during fn (any level), in order.
template <class F>
std::vector<std::string> CaptureLogs(F fn) {
  auto sub = log::Subscribe();
  fn();
  log::Infoln("capture done");
  std::vector<std::string> out;
  for (;;) {
    auto ev = runtime::RunSync(sub->Receive());
    if (!ev || ev->Payload == "capture done") break;
    out.push_back(ev->Payload);
  }
  log::UnSubscribe(sub);
  return out;
}

}  // namespace core::testsupport
