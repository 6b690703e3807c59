#include "core/main/tun.h"

#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/common/runtime/runtime.h"
#include "core/listener/inbound/tun.h"
#include "core/listener/sing_tun/sing_tun.h"
#include "core/log/log.h"
#include "core/main/services.h"

namespace core::main {
namespace {

class TunAdapter final : public listener::TunListener {
 public:
  explicit TunAdapter(listener::sing_tun::ListenerPtr l) : l_(std::move(l)) {}
  std::string Address() const override { return l_->Address(); }
  Error Close() override { return l_->Close(); }
  void OnReload() override { l_->OnReload(); }
  // The record as the listener adjusted it (the device's name filled in).
  listener::Tun Config() const override { return l_->Config(); }

 private:
  listener::sing_tun::ListenerPtr l_;
};

}  // namespace

void InstallTunMaker(listener::Factory& f) {
  f.tun = [](const listener::Tun& record, constant::InboundHandlerPtr tunnel) -> Result<listener::TunListenerPtr> {
    auto made = listener::sing_tun::Listener::New(record, std::move(tunnel));
    if (!made) return made.error();
    return listener::TunListenerPtr(std::make_shared<TunAdapter>(*made));
  };
}

void ReCreateTun(listener::Manager& m, const config::Tun& tun, constant::InboundHandlerPtr tunnel) {
  m.ReCreateTun(tun, std::move(tunnel));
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
