#include "core/main/tun.h"

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/common/json/json.h"
#include "core/config/fields.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/inbound/tun.h"
#include "core/listener/sing_tun/sing_tun.h"
#include "core/log/log.h"
#include "core/main/services.h"

namespace core::main {
namespace {

// The full record of the last re-create; the manager's own record is its key.
std::mutex gTunMu;
config::Tun gTun;

class TunAdapter final : public listener::TunListener {
 public:
  TunAdapter(listener::sing_tun::ListenerPtr l, listener::Tun record) : l_(std::move(l)), record_(std::move(record)) {}
  std::string Address() const override { return l_->Address(); }
  Error Close() override { return l_->Close(); }
  void OnReload() override { l_->OnReload(); }
  listener::Tun Config() const override {
    listener::Tun r = record_;
    r.Device = l_->Config().Device;  // the name the device got
    return r;
  }

 private:
  listener::sing_tun::ListenerPtr l_;
  listener::Tun record_;
};

bool PrefixLess(const netip::Prefix& a, const netip::Prefix& b) {
  if (a.GetAddr().Is4() != b.GetAddr().Is4()) return a.GetAddr().Is4();
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
  return a.GetAddr() < b.GetAddr();
}

std::vector<std::string> Texts(const config::PrefixList& l) {
  std::vector<std::string> out;
  if (l)
    for (const auto& p : *l) out.push_back(p.String());
  return out;
}
std::vector<std::string> Texts(const config::StringList& l) { return l ? *l : std::vector<std::string>{}; }

}  // namespace

std::string SortedTunText(config::Tun t) {
  for (auto* l : {&t.Inet4Address, &t.Inet6Address, &t.RouteAddress, &t.RouteExcludeAddress, &t.Inet4RouteAddress,
                  &t.Inet6RouteAddress, &t.Inet4RouteExcludeAddress, &t.Inet6RouteExcludeAddress})
    if (*l) std::sort((*l)->begin(), (*l)->end(), PrefixLess);
  for (auto* l : {&t.DNSHijack, &t.RouteAddressSet, &t.RouteExcludeAddressSet, &t.IncludeInterface,
                  &t.ExcludeInterface, &t.IncludeUIDRange, &t.ExcludeUIDRange, &t.IncludePackage, &t.ExcludePackage,
                  &t.IncludeMACAddress, &t.ExcludeMACAddress})
    if (*l) std::sort((*l)->begin(), (*l)->end());
  for (auto* l : {&t.IncludeUID, &t.ExcludeUID})
    if (*l) std::sort((*l)->begin(), (*l)->end());
  if (t.IncludeAndroidUser) std::sort(t.IncludeAndroidUser->begin(), t.IncludeAndroidUser->end());
  if (t.LoopbackAddress) std::sort(t.LoopbackAddress->begin(), t.LoopbackAddress->end());
  // The port exclusions do not take part in the comparison.
  t.ExcludeSrcPort.reset();
  t.ExcludeSrcPortRange.reset();
  t.ExcludeDstPort.reset();
  t.ExcludeDstPortRange.reset();
  json::Writer w;
  config::fields::JSONWriter(w).Write(t);
  return w.Take();
}

void InstallTunMaker(listener::Factory& f) {
  f.tun = [](const listener::Tun& record, constant::InboundHandlerPtr tunnel) -> Result<listener::TunListenerPtr> {
    config::Tun full;
    {
      std::lock_guard l(gTunMu);
      full = gTun;
    }
    auto made = listener::sing_tun::Listener::New(full, std::move(tunnel));
    if (!made) return made.error();
    return listener::TunListenerPtr(std::make_shared<TunAdapter>(*made, record));
  };
}

void ReCreateTun(listener::Manager& m, const config::Tun& tun, constant::InboundHandlerPtr tunnel) {
  listener::Tun r;
  r.Enable = tun.Enable;
  r.Device = tun.Device;
  r.Stack = std::string(tun.Stack.String());
  r.DNSHijack = Texts(tun.DNSHijack);
  r.AutoRoute = tun.AutoRoute;
  r.AutoDetectInterface = tun.AutoDetectInterface;
  r.MTU = tun.MTU;
  r.Inet4Address = Texts(tun.Inet4Address);
  r.Inet6Address = Texts(tun.Inet6Address);
  r.RouteAddress = Texts(tun.RouteAddress);
  r.RouteExcludeAddress = Texts(tun.RouteExcludeAddress);
  r.IncludeInterface = Texts(tun.IncludeInterface);
  r.ExcludeInterface = Texts(tun.ExcludeInterface);
  r.Raw = SortedTunText(tun);
  {
    std::lock_guard l(gTunMu);
    gTun = tun;
  }
  m.ReCreateTun(std::move(r), std::move(tunnel));
}

namespace {
// flush: the fake-IP positions and the cache file's queue reach the disk first.
void End(bool flush) {
  if (flush) FlushPersistentState();
  log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
}  // namespace

void InstallStopSignals() {
  auto* signals = new boost::asio::signal_set(runtime::IoContext(), SIGTERM, SIGINT);
  signals->async_wait([](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log::Warnln("[Process] signal %d: closing the TUN device and stopping", static_cast<int64_t>(sig));
    // The close runs off the runtime's threads: it may wait for the device's tasks, or
    // for the lock of a set-up that waits for them, and this handler holds one of the
    // threads they need. A close that still does not end within 5 s does not keep
    // the process: a service manager's stop must stop it.
    std::thread([] {
      listener::Default().Cleanup();
      listener::inbound::CloseTunInbounds();  // named "tun" entries too
      End(true);
    }).detach();
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      log::Warnln("[Process] the TUN device did not close within 5s, stopping anyway");
      End(false);
    }).detach();
  });
}

}  // namespace core::main
