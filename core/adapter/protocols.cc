/*
 * Registers the constructors for the "http" and "socks5" proxy types, each decoding an entry into
 * its option type before building the outbound.
 */
#include "core/adapter/protocols.h"

#include "core/adapter/outbound/http.h"
#include "core/adapter/outbound/socks5.h"
#include "core/adapter/parser.h"

namespace core::adapter {

namespace {

// The usual registering constructor: decode into Option, build with make.
template <class Option, class Make>
void Register(std::string type, Make make) {
  // The registered function outlives this call, so it holds its own copy of make.
  RegisterProxyType(std::move(type), [make](const structure::Value& m, const structure::Decoder& d,
                                            const outbound::BasicOption& basic) -> Result<constant::ProxyAdapterPtr> {
    return DecodeAndBuild<Option>(m, d, basic, [&](const Option& o) -> Result<constant::ProxyAdapterPtr> {
      auto built = make(o);
      // A build error is passed on unchanged; a built outbound is converted to the common adapter
      // pointer.
      if (!built) return built.error();
      return constant::ProxyAdapterPtr(*built);
    });
  });
}

}  // namespace

void RegisterHttp() { Register<outbound::HttpOption>("http", outbound::NewHttp); }
void RegisterSocks5() { Register<outbound::Socks5Option>("socks5", outbound::NewSocks5); }

void RegisterProtocols() {
  RegisterHttp();
  RegisterSocks5();
}

}  // namespace core::adapter
