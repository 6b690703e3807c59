/*
 * Turns the parsed section into the component's settings, builds a dispatcher from them and
 * installs it in the tunnel. A kind name that is not recognised is passed on as kNoKind, so the
 * refusal comes from NewDispatcher and the entry is not silently lost.
 */
#include "core/hub/executor/sniffer/sniffer.h"

#include "core/log/log.h"
#include "core/tunnel/tunnel.h"

namespace core::executor {

namespace {

// Outside the kinds' range: the dispatcher names it "Unknown" and refuses it.
constexpr sniffer::Type kNoKind{255};

sniffer::Type KindOf(const std::string& text) {
  for (sniffer::Type k : sniffer::List) {
    if (k.String() == text) return k;
  }
  return kNoKind;
}

}  // namespace

sniffer::Config SnifferConfig(const config::Sniffer& section) {
  sniffer::Config c;
  c.Enable = section.Enable;
  for (const auto& [name, entry] : section.Sniffers) {
    // Unknown names share the kNoKind key, so several collapse into one entry, which is enough for
    // a refusal.
    c.Sniffers[KindOf(name)] = sniffer::SnifferConfig{entry.OverrideDest, entry.Ports};
  }
  c.ForceDomain = section.ForceDomain;
  c.SkipDomain = section.SkipDomain;
  c.SkipSrcAddress = section.SkipSrcAddress;
  c.SkipDstAddress = section.SkipDstAddress;
  c.ForceDnsMapping = section.ForceDnsMapping;
  c.ParsePureIp = section.ParsePureIp;
  return c;
}

// The section is taken by value because it is read again after the co_await.
network::awaitable<void> updateSniffer(std::shared_ptr<tunnel::Tunnel> t, config::Sniffer section) {
  auto [dispatcher, err] = sniffer::NewDispatcher(SnifferConfig(section));
  if (err) log::Warnln("initial sniffer failed, err:%v", err);
  tunnel::SniffDispatcherPtr installed = dispatcher;
  co_await t->UpdateSniffer(std::move(installed));
  if (section.Enable) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }
}

}  // namespace core::executor
