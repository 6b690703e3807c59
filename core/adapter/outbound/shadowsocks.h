// The Shadowsocks outbound (proxy type "ss"): streams and UDP flows to a
// Shadowsocks server with one of the classic methods, or "none".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/adapter/outbound/base.h"
#include "core/common/structure/value.h"
#include "core/transport/gost/gost.h"
#include "core/transport/shadowsocks/cipher.h"
#include "core/transport/shadowsocks/ss2022.h"
#include "core/transport/v2ray-plugin/v2ray_plugin.h"

namespace core::outbound {

struct ShadowSocksOption {
  static constexpr std::string_view kTypeName = "outbound.ShadowSocksOption";
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  structure::Value PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
  static void DescribeFields(structure::FieldList<ShadowSocksOption>& f) {
    f.Embed("BasicOption", &ShadowSocksOption::Basic);
    f.Add("Name", R"(proxy:"name")", &ShadowSocksOption::Name);
    f.Add("Server", R"(proxy:"server")", &ShadowSocksOption::Server);
    f.Add("Port", R"(proxy:"port")", &ShadowSocksOption::Port);
    f.Add("Password", R"(proxy:"password")", &ShadowSocksOption::Password);
    f.Add("Cipher", R"(proxy:"cipher")", &ShadowSocksOption::Cipher);
    f.Add("UDP", R"(proxy:"udp,omitempty")", &ShadowSocksOption::UDP);
    f.Add("Plugin", R"(proxy:"plugin,omitempty")", &ShadowSocksOption::Plugin);
    f.Add("PluginOpts", R"(proxy:"plugin-opts,omitempty")", &ShadowSocksOption::PluginOpts);
    f.Add("UDPOverTCP", R"(proxy:"udp-over-tcp,omitempty")", &ShadowSocksOption::UDPOverTCP);
    f.Add("UDPOverTCPVersion", R"(proxy:"udp-over-tcp-version,omitempty")", &ShadowSocksOption::UDPOverTCPVersion);
    f.Add("ClientFingerprint", R"(proxy:"client-fingerprint,omitempty")", &ShadowSocksOption::ClientFingerprint);
  }
};

// The simple-obfs options the outbound keeps.
struct simpleObfsOption {  // NOLINT: the system's name
  std::string Mode;
  std::string Host;
};

class ShadowSocks final : public Base, public std::enable_shared_from_this<ShadowSocks> {
 public:
  ShadowSocks(BaseOption base, ShadowSocksOption option, shadowsocks::Cipher cipher,
              std::shared_ptr<const shadowsocks::Method2022> method2022 = nullptr)
      : Base(std::move(base)), option_(std::move(option)), cipher_(std::move(cipher)), method2022_(std::move(method2022)) {}

  // Dials the server and sends the destination as the stream's first plaintext.
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  // A UDP socket towards the server; every datagram carries its destination.
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  // "udp-over-tcp": UDP flows ride in a stream.
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  // Wraps a stream already connected to the server: the method's format and
  // the destination written at once (the 2022 methods send it with the first
  // payload).
  awaitable<Result<network::ConnPtr>> StreamConnContext(Context ctx, network::ConnPtr c, const constant::Metadata& metadata);

  // The plug-in: "tls", "http", "websocket" or empty, with its options.
  std::string obfsMode;
  std::optional<simpleObfsOption> obfsOption;
  std::optional<v2rayplugin::Option> v2rayOption;
  std::optional<gost::Option> gostOption;

 private:
  ShadowSocksOption option_;
  shadowsocks::Cipher cipher_;
  // Set for the 2022 methods, which replace cipher_.
  std::shared_ptr<const shadowsocks::Method2022> method2022_;
};

// Builds the outbound: "ss %s cipher: %s initialize error: %w" for a method
// this build does not have, the plug-in's decode and mode errors ("ss %s
// initialize obfs error: %w", "ss %s obfs mode error: %s", ...), "ss %s unknown
// udp over tcp protocol version: %d".
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace core::outbound
