/*
 * Finds a stream's TLS layer by its runtime type; a null pointer, or TLS hidden inside some other
 * wrapper, matches neither cast and gives "".
 */
#include "core/adapter/outbound/carrier/carrier.h"

#include "core/component/tls/engine/conn.h"
#include "core/component/tls/tls.h"

namespace core::outbound {

std::string AgreedProtocol(const network::ConnPtr& c) {
  if (auto* t = dynamic_cast<const tls::Conn*>(c.get())) return t->NegotiatedProtocol();
  if (auto* e = dynamic_cast<const tls::engine::Conn*>(c.get())) return e->NegotiatedProtocol();
  return "";
}

}  // namespace core::outbound
