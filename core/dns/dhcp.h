// The "dhcp" nameserver: the DNS servers the DHCP server of a named interface
// hands out, kept as plain UDP clients that leave through that interface. The
// interface is examined on demand at most every 20 s; the servers are learned
// again when its IPv4 prefix changed or an hour after the last learning. Only
// one discovery runs at a time; queries wait for it or for their context.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/netip/netip.h"
#include "core/common/runtime/sync.h"
#include "core/dns/client.h"

namespace core::dns {

// One discovery on an interface (dhcp::ResolveDNSFromDHCP); replaceable for tests.
using DHCPDiscover =
    std::function<runtime::awaitable<Result<std::vector<netip::Addr>>>(Context ctx, std::string ifaceName)>;

class dhcpClient final : public dnsClient, public std::enable_shared_from_this<dhcpClient> {
 public:
  explicit dhcpClient(std::string ifaceName, DHCPDiscover discover = nullptr);
  // The learned servers' addresses joined by ","; empty before the first discovery.
  std::string Address() const override;
  runtime::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context ctx, dnsmsg::Msg m) override;
  void ResetConnection() override;

  // The learned clients, discovering them when due.
  runtime::awaitable<Result<std::vector<ClientPtr>>> resolve(Context ctx);

 private:
  // Called under lock_: whether to start a discovery; `examined` tells whether
  // the interface was looked at this time.
  Result<bool> invalidate(bool& examined);
  void startDiscovery();

  std::string ifaceName_;
  DHCPDiscover discover_;
  mutable std::mutex lock_;
  clock::MonoTime ifaceInvalidate_{};
  clock::MonoTime dnsInvalidate_{};
  netip::Prefix ifaceAddr_;
  std::shared_ptr<runtime::Event> done_;
  std::optional<std::vector<ClientPtr>> clients_;
  Error err_;
  bool errFromExamination_ = false;  // err_ is a failed examination's, not a discovery's
};

ClientPtr newDHCPClient(std::string ifaceName);

// Installs the "dhcp" and "tailscale" nameserver kinds.
void InitDHCPAndTailscaleDNS();

}  // namespace core::dns
