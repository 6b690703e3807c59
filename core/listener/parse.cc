#include "core/listener/parse.h"

#include <memory>
#include <string>

#include "core/common/structure/structure.h"
#include "core/listener/inbound/inbound.h"
#include "core/listener/inbound/tun.h"

namespace core::listener {

namespace {

template <class Record>
Result<std::shared_ptr<Record>> Decode(const structure::Value& entry, std::shared_ptr<Record> option) {
  if (Error e = structure::InboundDecoder().Decode(entry, option.get())) return e;
  return option;
}

template <class Record, class Make>
Result<constant::InboundListenerPtr> Build(const structure::Value& entry, std::shared_ptr<Record> option, Make make) {
  auto decoded = Decode(entry, std::move(option));
  if (!decoded) return decoded.error();
  return make(std::move(*decoded));
}

}  // namespace

Result<constant::InboundListenerPtr> ParseListener(const structure::Value& entry) {
  const structure::Value* type = entry.Find("type");
  if (type == nullptr || !type->IsString()) return Error::New("missing type");
  const std::string& kind = type->AsString();
  if (kind == "http") return Build(entry, std::make_shared<inbound::HTTPOption>(), inbound::NewHTTP);
  if (kind == "socks") {
    auto o = std::make_shared<inbound::SocksOption>();
    o->UDP = true;
    return Build(entry, std::move(o), inbound::NewSocks);
  }
  if (kind == "mixed") {
    auto o = std::make_shared<inbound::MixedOption>();
    o->UDP = true;
    return Build(entry, std::move(o), inbound::NewMixed);
  }
  if (kind == "redir") return Build(entry, std::make_shared<inbound::RedirOption>(), inbound::NewRedir);
  if (kind == "tproxy") {
    auto o = std::make_shared<inbound::TProxyOption>();
    o->UDP = true;
    return Build(entry, std::move(o), inbound::NewTProxy);
  }
  if (kind == "tunnel") return Build(entry, std::make_shared<inbound::TunnelOption>(), inbound::NewTunnel);
  if (kind == "shadowsocks") {
    auto o = std::make_shared<inbound::ShadowSocksOption>();
    o->UDP = true;
    return Build(entry, std::move(o), inbound::NewShadowSocks);
  }
  if (kind == "trojan") return Build(entry, std::make_shared<inbound::TrojanOption>(), inbound::NewTrojan);
  if (kind == "vmess") return Build(entry, std::make_shared<inbound::VmessOption>(), inbound::NewVmess);
  if (kind == "vless") return Build(entry, std::make_shared<inbound::VlessOption>(), inbound::NewVless);
  if (kind == "tun") {
    // The base keys by the inbound decoder, the device's keys as the "tun" section reads them.
    auto decoded = Decode(entry, std::make_shared<inbound::TunOption>());
    if (!decoded) return decoded.error();
    if (Error e = inbound::ReadTunOption(entry, **decoded)) return e;
    return inbound::NewTun(std::move(*decoded));
  }
  // Kinds whose servers this build does not have yet.
  for (const char* later : {"snell", "tuic", "hysteria2",
                            "hysteria2-realm", "anytls", "mieru", "sudoku", "trusttunnel"}) {
    if (kind == later) return Errorf("listener type %s is not available in this build", kind);
  }
  return Errorf("unsupport proxy type: %s", kind);
}

}  // namespace core::listener
