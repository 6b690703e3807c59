// The configuration apply's sniffer step: the dispatcher built from the
// "sniffer" section and installed into the tunnel.
#pragma once

#include <memory>

#include "core/common/network/conn.h"
#include "core/component/sniffer/dispatcher.h"
#include "core/config/config.h"

namespace core::tunnel {
class Tunnel;
}

namespace core::executor {

// The component's settings from the parsed section. A kind text that names no
// sniffer kind keeps a kind of its own, which the dispatcher refuses.
sniffer::Config SnifferConfig(const config::Sniffer& section);

// Builds the dispatcher; when that fails logs "initial sniffer failed, err:%v"
// and installs the empty dispatcher it got (sniffing stays off). Then logs
// whether sniffing is configured on.
network::awaitable<void> updateSniffer(std::shared_ptr<tunnel::Tunnel> t, config::Sniffer section);

}  // namespace core::executor
