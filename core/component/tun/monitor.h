// Watches rtnetlink's link, address and route groups and reports the default
// interface (the main table's best default route, never the TUN device itself)
// each time it changes: its name, or "" when there is none.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/common/errors/errors.h"

namespace core::tun {

class DefaultInterfaceMonitor {
 public:
  using Callback = std::function<void(const std::string& name)>;
  virtual ~DefaultInterfaceMonitor() = default;
  virtual void RegisterCallback(Callback cb) = 0;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
  // The current default interface's name, "" when there is none.
  virtual std::string DefaultInterface() const = 0;
};
using DefaultInterfaceMonitorPtr = std::shared_ptr<DefaultInterfaceMonitor>;

// The rtnetlink monitor; the interface with index skipIfindex (the device, once
// it exists; 0 for none) never counts as the default.
DefaultInterfaceMonitorPtr NewDefaultInterfaceMonitor(std::function<int()> skipIfindex);

}  // namespace core::tun
