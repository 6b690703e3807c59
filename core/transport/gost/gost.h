// The GOST plug-in of the Shadowsocks outbound: the WebSocket carrier
// (optionally over TLS) to a GOST server, optionally with one smux stream over it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"

namespace core::smux {
struct Config;
}

namespace core::ech {
struct Config;
}

namespace core::gost {

struct Option {
  std::string Host;  // WebSocket Host and TLS server name
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  std::shared_ptr<const ech::Config> ECHConfig;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
};

// The carrier, or with Mux one stream of a smux session over it.
network::awaitable<Result<network::ConnPtr>> NewGostWebsocket(Context ctx, network::ConnPtr conn, Option option);

// The smux settings of the plug-in: version 1, no keep-alive, 32 KiB frames,
// a 4 MiB session and 64 KiB stream buffer.
smux::Config MuxConfig();

}  // namespace core::gost
