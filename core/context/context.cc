/*
 * Builds the connection and DNS records, giving each a newly generated id.
 */
#include "core/context/conn.h"

#include "core/common/utils/id.h"
#include "core/context/dns.h"

namespace core::context {

std::shared_ptr<ConnContext> NewConnContext(network::ConnPtr conn, std::shared_ptr<constant::Metadata> metadata) {
  // The connection and metadata are moved on, so the record shares the caller's metadata object.
  return std::make_shared<ConnContext>(utils::NewIDV4(), std::move(metadata), net::NewBufferedConn(std::move(conn)));
}

DNSContext NewDNSContext(Context ctx) { return DNSContext(std::move(ctx), utils::NewUUIDV4()); }

}  // namespace core::context
