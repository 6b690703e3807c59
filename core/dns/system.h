// The "system" nameserver: the servers the operating system is configured with, read
// again at most every five minutes, a vanished server dropped after a grace period.
// On Linux the list comes from the "nameserver" lines of /etc/resolv.conf.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/dns/client.h"

namespace core::dns {

// Reads the system's nameserver addresses (text, no port), in order, without
// duplicates. Replaceable for tests.
using SystemReader = std::function<Result<std::vector<std::string>>()>;
// The reader of the given resolv.conf file.
SystemReader ResolvConfReader(std::string path);

class systemClient final : public dnsClient {
 public:
  explicit systemClient(SystemReader reader, std::vector<ClientPtr> defaultNS = {})
      : reader_(std::move(reader)), defaultNS_(std::move(defaultNS)) {}
  // "system(udp://192.0.2.53:53)"; "system[defaultNS](...)" when the defaults answer.
  std::string Address() const override;
  runtime::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context ctx, dnsmsg::Msg m) override;
  void ResetConnection() override {}

  // The clients in use now (refreshing the list when due) and whether they are the defaults.
  std::pair<Result<std::vector<ClientPtr>>, bool> clients() const;

 private:
  struct entry {
    uint32_t disableTimes = 0;
    ClientPtr client;
  };
  Result<std::vector<ClientPtr>> getDnsClients() const;

  SystemReader reader_;
  mutable std::mutex mu_;
  mutable std::map<std::string, entry> dnsClients_;
  mutable clock::WallTime lastFlush_{};
  mutable bool flushed_ = false;
  std::vector<ClientPtr> defaultNS_;
};

// The "system" kind for transform, over /etc/resolv.conf.
ClientPtr newSystemClient();
// Installs the "system" kind and the process-wide system fallback resolver (its one
// nameserver a system client that falls back to two built-in public servers).
void InitSystemDNS(std::string resolvConf = "/etc/resolv.conf");

}  // namespace core::dns
