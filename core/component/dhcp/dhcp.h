// Learning the DNS servers of a network interface from its DHCP server: one
// DISCOVER broadcast out of the interface, the servers of the first OFFER that
// answers it.
//
//   Result<std::vector<netip::Addr>> dns = co_await dhcp::ResolveDNSFromDHCP(ctx, "eth0");
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/channel.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"

namespace core::dhcp {

// "DHCP not responding": no OFFER before the context ended.
extern const Error ErrNotResponding;
// "DNS option not found": the OFFER named no DNS server.
extern const Error ErrNotFound;

// The DHCP client socket of the interface: UDP 0.0.0.0:68 tied to the device
// (SO_BINDTODEVICE), with SO_BROADCAST and SO_REUSEADDR. It cannot be bound to
// the interface's own address, as such a socket never sees the broadcast OFFER.
Result<network::PacketConnPtr> ListenDHCPClient(Context ctx, const std::string& ifaceName);

// One discovery on the interface; ends with the context (ErrNotResponding).
runtime::awaitable<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(Context ctx, std::string ifaceName);

// Reads replies from the socket until the first OFFER for xid; its DNS servers,
// if it names any, go into the queue. The queue is closed on every way out (also
// when reading fails, as when the socket is closed).
runtime::awaitable<void> receiveOffer(network::PacketConnPtr conn, uint32_t xid,
                                 std::shared_ptr<runtime::Channel<std::vector<netip::Addr>>> queue);

}  // namespace core::dhcp
