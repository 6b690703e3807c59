// Encrypted Client Hello: the source of a server's ECH configuration list on the
// client side, and the server's ECH keys (inline PEM or a watched file).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/runtime/context.h"
#include "core/component/ca/keypair.h"
#include "core/component/ca/tls_config.h"

namespace core::ech {

// Where a client gets a server's ECH configuration list (wire form): a fixed list
// from the options, or the HTTPS record of a name. A null Config means ECH is off.
struct Config {
  std::function<boost::asio::awaitable<Result<std::string>>(Context ctx, std::string serverName)>
      GetEncryptedClientHelloConfigList;
};

// Installs the list for the configuration's server name just before a handshake,
// and raises set version bounds below TLS 1.3 to TLS 1.3. With a null `config`
// nothing changes.
boost::asio::awaitable<Error> ClientHandle(std::shared_ptr<const Config> config, Context ctx,
                                          std::shared_ptr<ca::TLSConfig> tls);

// The entries of an "ECH KEYS" body: each a 2-byte length and private key, then a
// 2-byte length and one ECHConfig.
Result<std::vector<ca::EncryptedClientHelloKey>> UnmarshalECHKeys(std::string_view body);

// Exactly one "ECH KEYS" PEM block and nothing after it (white space aside).
Result<std::vector<ca::EncryptedClientHelloKey>> ReadECHKeys(std::string_view pem);

// Installs the server's ECH keys from inline PEM or a file under the home folder
// (watched and reloaded; a failed reload keeps the keys in force). An empty text does
// nothing. Inline PEM is never tried as a path, and no error text holds key material.
Error LoadECHKey(std::string_view key, ca::ServerTLSConfig& config, ca::ReloadHook onReload = {});

// A fresh X25519 ECH key for `publicName`: a drawn configuration id, HKDF-SHA256
// with AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305, maximum_name_length 0.
Result<ca::EncryptedClientHelloKey> GenerateECHKey(std::string_view publicName);

// The "ECH KEYS" PEM of `keys` (what ReadECHKeys reads) and the ECHConfigList of
// their configurations (what a client is given).
std::string MarshalECHKeysPEM(const std::vector<ca::EncryptedClientHelloKey>& keys);
std::string ECHConfigList(const std::vector<ca::EncryptedClientHelloKey>& keys);

}  // namespace core::ech
