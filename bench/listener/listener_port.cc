// The core's mixed (or SOCKS) port as a stand-alone process for the peer
// benchmark: the real tunnel with DIRECT, LAN clients from anywhere, warnings
// only in the log.
//
//   listener_port mixed|socks HOST:PORT
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/adapter/inbound/inbound.h"
#include "core/common/network/copy.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/socks/socks.h"
#include "core/log/level.h"
#include "tests/tunnel/fixture.h"

int main(int argc, char** argv) {
  using namespace core;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s mixed|socks HOST:PORT\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);  // as the core's own entry does
  std::string kind = argv[1];
  log::SetLevel(log::LogLevel::Warning);
  // LISTENER_PORT_SPLICE=0: relays copy through buffers only (to weigh the splice path).
  if (const char* s = std::getenv("LISTENER_PORT_SPLICE"); s && *s == '0') network::SetSpliceEnabled(false);
  inbound::SetAllowedIPs({*netip::ParsePrefix("0.0.0.0/0"), *netip::ParsePrefix("::/0")});
  auto fixture = std::make_shared<tunnel::testing::SocksTunnel>();
  constant::InboundHandlerPtr t = fixture->t;
  listener::config::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = argv[2];
  std::shared_ptr<void> keep;
  std::string addr;
  if (kind == "mixed") {
    auto l = listener::mixed::Listener::NewWithConfig(cfg, t);
    if (!l) {
      std::fprintf(stderr, "%s\n", l.error().String().c_str());
      return 1;
    }
    addr = (*l)->Address();
    keep = *l;
  } else {
    auto l = listener::socks::Listener::NewWithConfig(cfg, t);
    if (!l) {
      std::fprintf(stderr, "%s\n", l.error().String().c_str());
      return 1;
    }
    addr = (*l)->Address();
    keep = *l;
  }
  std::printf("listening %s on %s (plain acceptor on 127.0.0.1:%u)\n", kind.c_str(), addr.c_str(), fixture->port);
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  // LISTENER_PORT_FLUSH_EXIT=1: a normal exit, so a heap profiler run under it
  // writes its data (heaptrack); otherwise leave at once.
  if (const char* f = std::getenv("LISTENER_PORT_FLUSH_EXIT"); f && *f == '1') std::exit(0);
  std::_Exit(0);
}
