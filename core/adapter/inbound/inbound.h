// What a local listener turns an accepted connection or datagram into: the
// Metadata the tunnel routes. Builders fill the destination, network, kind and
// raw addresses, then the source and inbound addresses, then the caller's
// additions in order (so a caller's addition overwrites what the builder set).
// Builders never fail: what does not parse leaves its fields unset.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/constant/adapters.h"
#include "core/constant/metadata.h"
#include "core/transport/socks5/socks5.h"

namespace core::inbound {

using Addition = std::function<void(constant::Metadata&)>;

void ApplyAdditions(constant::Metadata& metadata, const std::vector<Addition>& additions);

// The IP and port an address gives as a connection's destination, into ip and
// port (left as they are when it does not parse). A socket's address is read
// as it is, without a scratch metadata record.
void ParseIPPort(const network::AddrPtr& addr, netip::Addr& ip, uint16_t& port);

Addition WithSrcAddr(network::AddrPtr addr);
Addition WithInAddr(network::AddrPtr addr);
Addition WithDstAddr(network::AddrPtr addr);
Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string name);
Addition WithSpecialProxy(std::string name);
extern const Addition Placeholder;

// The destination of a SOCKS-form address (trailing dots of a name removed,
// an IPv4-mapped address unmapped); other address types set nothing.
void ParseSocksAddr(std::span<const uint8_t> target, constant::Metadata& metadata);

// A proxied TCP connection: network TCP, the given kind.
std::pair<network::ConnPtr, constant::MetadataPtr> NewSocket(const socks5::Addr& target, network::ConnPtr conn,
                                                              constant::Type type,
                                                              const std::vector<Addition>& additions = {});
// NewSocket as if WithInUser(user) ended the additions.
std::pair<network::ConnPtr, constant::MetadataPtr> NewSocketWithUser(const socks5::Addr& target,
                                                                      network::ConnPtr conn, constant::Type type,
                                                                      const std::vector<Addition>& additions,
                                                                      std::string user);
// A request of the HTTP proxy: kind HTTP, raw addresses of the client connection.
std::pair<network::ConnPtr, constant::MetadataPtr> NewHTTP(const socks5::Addr& target, network::ConnPtr source,
                                                            network::ConnPtr conn,
                                                            std::vector<Addition> additions = {});
// An HTTP CONNECT: the destination from the request's host ("host[:port]",
// port 80 when absent), kind HTTPS.
std::pair<network::ConnPtr, constant::MetadataPtr> NewHTTPS(std::string requestHost, network::ConnPtr conn,
                                                             std::vector<Addition> additions = {});
// An inbound datagram: network UDP.
std::pair<constant::UDPPacketPtr, constant::MetadataPtr> NewPacket(const socks5::Addr& target,
                                                                    constant::UDPPacketPtr packet,
                                                                    constant::Type type,
                                                                    std::vector<Addition> additions = {});

// Admission of a remote client by the LAN lists: true when it may be served
// (inside an allowed prefix and no disallowed one); false for anything that
// does not parse.
bool IsRemoteAddrDisAllowed(const network::AddrPtr& addr);
// Whether the client is inside the skip-authentication prefixes.
bool SkipAuthRemoteAddr(const network::AddrPtr& addr);
void SetSkipAuthPrefixes(std::vector<netip::Prefix> prefixes);
void SetAllowedIPs(std::vector<netip::Prefix> prefixes);
void SetDisAllowedIPs(std::vector<netip::Prefix> prefixes);
std::vector<netip::Prefix> SkipAuthPrefixes();
std::vector<netip::Prefix> AllowedIPs();
std::vector<netip::Prefix> DisAllowedIPs();

}  // namespace core::inbound
