// One query and its reply over an open connection: a datagram each way, or the
// two-byte length framing of DNS over TCP and TLS. Both deadlines are set to the
// start plus 5 s; only they and closing the connection end it.
#pragma once

#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/runtime.h"

namespace core::dns {

inline constexpr auto kExchangeTimeout = std::chrono::seconds(5);

// Over a datagram connection replies with another id are skipped; over a stream
// such a reply fails with dnsmsg::ErrIdMismatch.
runtime::awaitable<Result<dnsmsg::Msg>> exchangeConn(network::ConnPtr conn, bool packet, dnsmsg::Msg query);

// "host:port" with the host bracketed when it holds a colon.
std::string hostPort(const std::string& host, const std::string& port);
// Splits a nameserver address; user info before an "@" is dropped so it can never
// reach an address text, a log line or an error. Both empty when it does not split.
std::pair<std::string, std::string> splitServer(std::string_view addr);

}  // namespace core::dns
