// Building an outbound from one entry of a proxy list (the configuration's
// "proxies" or a provider's content): the option record chosen by "type",
// the type's constructor, the automatic-close wrapper, and the health-tracked
// Proxy around it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/adapter.h"
#include "core/adapter/outbound/base.h"
#include "core/common/structure/structure.h"
#include "core/common/structure/value.h"

namespace core::adapter {

// What the options of ParseProxy fill.
struct proxyOption {  // NOLINT: the system's name
  constant::InboundHandlerPtr TunnelForAPI;
  std::string ProviderName;
};
using ProxyOption = std::function<void(proxyOption&)>;
// The tunnel through which an outbound's "dialer-proxy" is reached.
ProxyOption WithTunnelForAPI(constant::InboundHandlerPtr tunnel);
// The provider the outbound belongs to (passed only by providers).
ProxyOption WithProviderName(std::string name);

struct BrutalOption {
  static constexpr std::string_view kTypeName = "outbound.BrutalOption";
  bool Enabled = false;
  std::string Up;
  std::string Down;
  static void DescribeFields(structure::FieldList<BrutalOption>& f) {
    f.Add("Enabled", R"(proxy:"enabled,omitempty")", &BrutalOption::Enabled);
    f.Add("Up", R"(proxy:"up,omitempty")", &BrutalOption::Up);
    f.Add("Down", R"(proxy:"down,omitempty")", &BrutalOption::Down);
  }
};

// The "smux" mapping of a proxy entry.
struct SingMuxOption {
  static constexpr std::string_view kTypeName = "outbound.SingMuxOption";
  bool Enabled = false;
  std::string Protocol;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;
  static void DescribeFields(structure::FieldList<SingMuxOption>& f) {
    f.Add("Enabled", R"(proxy:"enabled,omitempty")", &SingMuxOption::Enabled);
    f.Add("Protocol", R"(proxy:"protocol,omitempty")", &SingMuxOption::Protocol);
    f.Add("MaxConnections", R"(proxy:"max-connections,omitempty")", &SingMuxOption::MaxConnections);
    f.Add("MinStreams", R"(proxy:"min-streams,omitempty")", &SingMuxOption::MinStreams);
    f.Add("MaxStreams", R"(proxy:"max-streams,omitempty")", &SingMuxOption::MaxStreams);
    f.Add("Padding", R"(proxy:"padding,omitempty")", &SingMuxOption::Padding);
    f.Add("Statistic", R"(proxy:"statistic,omitempty")", &SingMuxOption::Statistic);
    f.Add("OnlyTcp", R"(proxy:"only-tcp,omitempty")", &SingMuxOption::OnlyTcp);
    f.Add("BrutalOpts", R"(proxy:"brutal-opts,omitempty")", &SingMuxOption::BrutalOpts);
  }
};

// Builds the outbound of one "type" from the whole entry. The decoder is the
// proxy decoder; basic is the BasicOption the record must start from (tunnel
// and provider name filled).
using ProxyConstructor = std::function<Result<constant::ProxyAdapterPtr>(
    const structure::Value& mapping, const structure::Decoder& decoder, const outbound::BasicOption& basic)>;

// Installs the constructor of a proxy type (protocol outbounds register
// themselves at start); "direct", "reject" and "dns" are built in.
void RegisterProxyType(std::string type, ProxyConstructor constructor);

// Decodes the entry into the type's record (starting from basic) and builds
// the outbound with make: the usual shape of a ProxyConstructor.
template <class Option, class Make>
Result<constant::ProxyAdapterPtr> DecodeAndBuild(const structure::Value& mapping, const structure::Decoder& decoder,
                                                 const outbound::BasicOption& basic, Make make) {
  Option option;
  option.Basic = basic;
  if (Error e = decoder.Decode(mapping, &option)) return e;
  return make(option);
}

// The entry as a ready Proxy: alive, empty history, wrapped for the automatic
// close. The mapping is not changed. Fails with "missing type" when "type" is
// not a text and "unsupport proxy type: %s" for an unknown type; a known type
// whose outbound this build does not have fails naming it. A failed entry
// leaves nothing behind.
Result<std::shared_ptr<Proxy>> ParseProxy(const structure::Value& mapping, const std::vector<ProxyOption>& options = {});

}  // namespace core::adapter
