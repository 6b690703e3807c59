// The v2ray-plugin client: the WebSocket carrier (optionally over TLS) to a
// server behind the v2ray-plugin front, with the one stream optionally framed
// in the v2ray family's multiplexing format ("mux"), announced as a single TCP
// stream.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"

namespace core::ech {
struct Config;
}

namespace core::v2rayplugin {

struct Option {
  std::string Host;  // WebSocket Host and TLS server name
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  std::shared_ptr<const ech::Config> ECHConfig;
  bool SkipCertVerify = false;
  std::string Fingerprint;  // certificate pin
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

network::awaitable<Result<network::ConnPtr>> NewV2rayObfs(Context ctx, network::ConnPtr conn, Option option);

// The framing connection over a carrier: the opening frame goes out with the
// first write. This client always names session 0, TCP, 127.0.0.1 port 0.
network::ConnPtr NewMux(network::ConnPtr conn);

// "invalid metalen": a frame header announcing more than 512 metadata bytes.
extern const Error ErrInvalidMetalen;

}  // namespace core::v2rayplugin
