/*
 * Turns one proxy entry into a health-tracked outbound: it reads the type, finds the constructor,
 * builds the adapter, checks the smux mapping and wraps the result. Constructors live in one
 * process-wide table guarded by a mutex, which starts with direct, reject and dns. Other types
 * have to be added with RegisterProxyType before an entry of that type is parsed.
 */
#include "core/adapter/parser.h"

#include <array>
#include <map>
#include <mutex>

#include "core/adapter/outbound/autoclose.h"
#include "core/adapter/outbound/builtin.h"
#include "core/adapter/outbound/dns.h"

namespace core::adapter {
namespace {

// Every "type" the configuration knows, whether or not this build has it.
constexpr std::array<std::string_view, 24> kProxyTypes = {
    "ss",     "dns",    "ssh",     "ssr",      "http",      "tuic",      "vless",      "vmess",
    "mieru",  "snell",  "sudoku",  "trojan",   "reject",    "socks5",    "anytls",     "direct",
    "masque", "openvpn", "hysteria", "hysteria2", "tailscale", "wireguard", "gost-relay", "trusttunnel",
};

// Hold mu for any access to constructors, since registering and parsing may happen on different
// threads.
struct Registry {
  std::mutex mu;
  std::map<std::string, ProxyConstructor, std::less<>> constructors;
};

Registry& Constructors() {
  // Built on first use, which C++ makes thread-safe, so registration works even from static
  // initializers. It is never deleted and therefore stays usable during shutdown.
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->constructors["direct"] = [](const structure::Value& m, const structure::Decoder& d,
                                     const outbound::BasicOption& b) {
      return DecodeAndBuild<outbound::DirectOption>(m, d, b, [](const outbound::DirectOption& o) {
        return Result<constant::ProxyAdapterPtr>(constant::ProxyAdapterPtr(outbound::NewDirectWithOption(o)));
      });
    };
    reg->constructors["reject"] = [](const structure::Value& m, const structure::Decoder& d,
                                     const outbound::BasicOption& b) {
      return DecodeAndBuild<outbound::RejectOption>(m, d, b, [](const outbound::RejectOption& o) {
        return Result<constant::ProxyAdapterPtr>(constant::ProxyAdapterPtr(outbound::NewRejectWithOption(o)));
      });
    };
    reg->constructors["dns"] = [](const structure::Value& m, const structure::Decoder& d,
                                  const outbound::BasicOption& b) {
      return DecodeAndBuild<outbound::DnsOption>(m, d, b, [](const outbound::DnsOption& o) {
        return Result<constant::ProxyAdapterPtr>(constant::ProxyAdapterPtr(outbound::NewDnsWithOption(o)));
      });
    };
    return reg;
  }();
  return *r;
}

// An exact comparison, case included. It lets ParseProxy tell a misspelled type from a known one
// without a constructor.
bool KnownType(std::string_view type) {
  for (auto t : kProxyTypes) {
    if (t == type) return true;
  }
  return false;
}

// The "smux" mapping, when there is one. The stream multiplexer is not part of
// this build: an enabled one is refused rather than silently left out.
Error CheckSingMux(const structure::Value& mapping, const structure::Decoder& decoder) {
  const structure::Value* smux = mapping.Find("smux");
  // A smux value that is not a mapping is ignored, just like an absent one.
  if (smux == nullptr || !smux->IsMap()) return Error();
  SingMuxOption option;
  if (Error e = decoder.Decode(*smux, &option)) return e;
  // A disabled mapping passes whatever its protocol says, but it must still decode.
  if (!option.Enabled) return Error();
  const std::string& p = option.Protocol;
  // Tested before the general refusal so that a wrong name is reported as such: h3mux gives
  // "unknown protocol: h3mux", while yamux gets the message below.
  if (!p.empty() && p != "smux" && p != "yamux" && p != "h2mux") return Errorf("unknown protocol: %s", p);
  return Error::New(std::string("smux: stream multiplexing is not available in this build; set smux.enabled to false"));
}

}  // namespace

// The closure keeps its own copy of the pointer, so one option can be applied to many entries.
ProxyOption WithTunnelForAPI(constant::InboundHandlerPtr tunnel) {
  return [tunnel = std::move(tunnel)](proxyOption& o) { o.TunnelForAPI = tunnel; };
}

ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}

// A later call for the same type replaces the earlier constructor, built-in ones included. A name
// outside kProxyTypes can be stored, but ParseProxy refuses it before looking here.
void RegisterProxyType(std::string type, ProxyConstructor constructor) {
  Registry& r = Constructors();
  std::lock_guard lock(r.mu);
  r.constructors[std::move(type)] = std::move(constructor);
}

Result<std::shared_ptr<Proxy>> ParseProxy(const structure::Value& mapping, const std::vector<ProxyOption>& options) {
  const structure::Decoder& decoder = structure::ProxyDecoder();
  // An entry that is not a mapping ends in the same "missing type" error as one without the key.
  const structure::Value* typeValue = mapping.IsMap() ? mapping.Find("type") : nullptr;
  if (typeValue == nullptr || !typeValue->IsString()) return Error::New(std::string("missing type"));
  const std::string& type = typeValue->AsString();

  proxyOption po;
  // Applied in order, so a later option overrides an earlier one that sets the same field.
  for (const auto& apply : options) apply(po);
  outbound::BasicOption basic;
  basic.TunnelForAPI = po.TunnelForAPI;
  basic.ProviderName = po.ProviderName;

  if (!KnownType(type)) return Errorf("unsupport proxy type: %s", type);
  ProxyConstructor make;
  {
    Registry& r = Constructors();
    std::lock_guard lock(r.mu);
    // The constructor is copied out and called after the lock is released, so a slow one does not
    // hold up other parses, and one that registers a type does not deadlock.
    auto it = r.constructors.find(type);
    if (it != r.constructors.end()) make = it->second;
  }
  if (!make) return Errorf("proxy type %s is not available in this build", type);

  Result<constant::ProxyAdapterPtr> built = make(mapping, decoder, basic);
  if (!built) return built.error();
  constant::ProxyAdapterPtr adapter = *built;
  // Comes after building, so errors in the type's own options are reported first.
  if (Error e = CheckSingMux(mapping, decoder)) {
    (void)adapter->Close();
    return e;
  }
  return NewProxy(outbound::NewAutoCloseProxyAdapter(std::move(adapter)));
}

}  // namespace core::adapter
