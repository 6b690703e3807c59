#include "core/adapter/outbound/carrier/carrier.h"

#include "core/component/tls/engine/conn.h"
#include "core/component/tls/tls.h"

namespace core::outbound {

std::shared_ptr<const vmess::RealityConfig> CarrierReality(const std::shared_ptr<const RealityConfig>& r) {
  if (!r) return nullptr;
  auto out = std::make_shared<vmess::RealityConfig>();
  out->PublicKey = r->PublicKey;
  out->ShortID = r->ShortID;
  out->SupportX25519MLKEM768 = r->SupportX25519MLKEM768;
  return out;
}

std::string AgreedProtocol(const network::ConnPtr& c) {
  if (auto* t = dynamic_cast<const tls::Conn*>(c.get())) return t->NegotiatedProtocol();
  if (auto* e = dynamic_cast<const tls::engine::Conn*>(c.get())) return e->NegotiatedProtocol();
  return "";
}

}  // namespace core::outbound
