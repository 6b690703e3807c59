#include "core/listener/patch.h"

#include "core/listener/tunnel/tunnel.h"
#include "core/log/log.h"

namespace core::listener {

// ---- named inbounds ----

void Inbounds::PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& desired,
                                     const constant::InboundHandlerPtr& tunnel, bool drop) {
  std::lock_guard lock(mu_);
  for (const auto& [name, next] : desired) {
    if (!next) continue;
    if (auto it = running_.find(name); it != running_.end()) {
      const constant::InboundConfigPtr old = it->second->Config();
      const constant::InboundConfigPtr wanted = next->Config();
      if (old && wanted && old->Equal(*wanted)) continue;
      (void)it->second->Close();
      running_.erase(it);
    }
    if (Error e = next->Listen(tunnel)) {
      log::Errorln("Listener %s listen err: %s", name, e.Text());
      continue;
    }
    running_[name] = next;
  }
  if (!drop) return;
  for (auto it = running_.begin(); it != running_.end();) {
    if (desired.count(it->first) != 0) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    it = running_.erase(it);
  }
}

std::map<std::string, constant::InboundListenerPtr> Inbounds::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

// ---- port forwards ----

struct Forwards::Tables {
  std::map<std::string, std::shared_ptr<tunnel::Listener>> tcp;
  std::map<std::string, std::shared_ptr<tunnel::PacketConn>> udp;
};

Forwards::Forwards() : tables_(std::make_unique<Tables>()) {}
Forwards::~Forwards() = default;

namespace {
std::string Key(const config::PortForward& e) { return e.Address + "/" + e.Target + "/" + e.Proxy; }
}  // namespace

void Forwards::PatchTunnel(const std::vector<config::PortForward>& entries, const constant::InboundHandlerPtr& t) {
  std::lock_guard lock(mu_);
  Tables& tables = *tables_;
  struct Wanted {
    const std::string* network;
    const config::PortForward* entry;
    std::string key;
  };
  std::vector<Wanted> wanted;
  for (const auto& e : entries) {
    for (const auto& n : e.Network) wanted.push_back({&n, &e, Key(e)});
  }
  auto isWanted = [&](std::string_view network, const std::string& key) {
    for (const auto& w : wanted) {
      if (*w.network == network && w.key == key) return true;
    }
    return false;
  };
  // What ran before this run: a pair listed twice is started twice (the second
  // start then finds the address in use).
  std::vector<std::pair<std::string, std::string>> before;
  for (auto it = tables.tcp.begin(); it != tables.tcp.end();) {
    if (isWanted("tcp", it->first)) {
      before.emplace_back("tcp", it->first);
      ++it;
      continue;
    }
    (void)it->second->Close();
    it = tables.tcp.erase(it);
  }
  for (auto it = tables.udp.begin(); it != tables.udp.end();) {
    if (isWanted("udp", it->first)) {
      before.emplace_back("udp", it->first);
      ++it;
      continue;
    }
    (void)it->second->Close();
    it = tables.udp.erase(it);
  }
  auto ranBefore = [&](std::string_view network, const std::string& key) {
    for (const auto& [n, k] : before) {
      if (n == network && k == key) return true;
    }
    return false;
  };
  for (const auto& w : wanted) {
    const config::PortForward& e = *w.entry;
    if (*w.network == "tcp") {
      if (ranBefore("tcp", w.key)) continue;
      auto f = tunnel::Listener::New(e.Address, e.Target, e.Proxy, t);
      if (!f) {
        log::Errorln("Start tunnel %s error: %s", e.Target, f.error().Text());
        continue;
      }
      // A port the system chooses lets a repeated pair open twice: the first one stays.
      if (tables.tcp.count(w.key) != 0) {
        (void)(*f)->Close();
        continue;
      }
      log::Infoln("Tunnel(tcp/%s) proxy %s listening at: %s", e.Target, e.Proxy, (*f)->Address());
      tables.tcp[w.key] = *f;
    } else if (*w.network == "udp") {
      if (ranBefore("udp", w.key)) continue;
      auto f = tunnel::PacketConn::NewUDP(e.Address, e.Target, e.Proxy, t);
      if (!f) {
        log::Errorln("Start tunnel %s error: %s", e.Target, f.error().Text());
        continue;
      }
      if (tables.udp.count(w.key) != 0) {
        (void)(*f)->Close();
        continue;
      }
      log::Infoln("Tunnel(udp/%s) proxy %s listening at: %s", e.Target, e.Proxy, (*f)->Address());
      tables.udp[w.key] = *f;
    } else {
      log::Warnln("unknown network type: %s, passed", *w.network);
    }
  }
}

std::map<std::pair<std::string, std::string>, std::string> Forwards::Running() const {
  std::lock_guard lock(mu_);
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const auto& [k, f] : tables_->tcp) out[{"tcp", k}] = f->Address();
  for (const auto& [k, f] : tables_->udp) out[{"udp", k}] = f->Address();
  return out;
}

// ---- process-wide ----

Inbounds& DefaultInbounds() {
  static Inbounds* table = new Inbounds();  // lives as long as the process
  return *table;
}

Forwards& DefaultForwards() {
  static Forwards* table = new Forwards();  // lives as long as the process
  return *table;
}

void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& desired,
                           const constant::InboundHandlerPtr& tunnel, bool drop) {
  DefaultInbounds().PatchInboundListeners(desired, tunnel, drop);
}

void PatchTunnel(const std::vector<config::PortForward>& entries, const constant::InboundHandlerPtr& tunnel) {
  DefaultForwards().PatchTunnel(entries, tunnel);
}

}  // namespace core::listener
