// What the protocol outbounds share about the TLS under their carriers.
#pragma once

#include <memory>
#include <string>

#include "core/adapter/outbound/reality.h"
#include "core/common/network/conn.h"
#include "core/transport/vmess/tls.h"

namespace core::outbound {

// The application protocol a carrier's TLS connection agreed on ("" when none, or
// when the connection is not TLS).
std::string AgreedProtocol(const network::ConnPtr& c);

}  // namespace core::outbound
