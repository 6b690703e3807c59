/*
 * Keeps the running listeners in step with the general settings. A ReCreate call takes its kind's
 * lock, compares the wanted address or record with the running instance, and then keeps it or
 * closes it and asks a Factory maker for a new one. Port kinds share ReCreatePort and protocol
 * servers share ReCreateServer, while TUN has its own path. An empty slot means "not running",
 * which is what the getters and the next re-create go by. The free functions at the end forward to
 * one process-wide Manager.
 */
#include "core/listener/listener.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/common/convert/url.h"
#include "core/common/json/json.h"
#include "core/common/netip/netip.h"
#include "core/listener/http/http.h"
#include "core/listener/redir/redir.h"
#include "core/listener/tproxy/tproxy.h"
#include "core/log/log.h"

namespace core::listener {

using ojson = nlohmann::ordered_json;

// ---- records ----

std::string Ports::MarshalJSON() const {
  // The ordered type writes the keys in the order they are set here; the plain json type would
  // sort them.
  ojson j;
  j["port"] = Port;
  j["socks-port"] = SocksPort;
  j["redir-port"] = RedirPort;
  j["tproxy-port"] = TProxyPort;
  j["mixed-port"] = MixedPort;
  j["ss-config"] = ShadowSocksConfig;
  j["vmess-config"] = VmessConfig;
  return j.dump();
}

// ---- URLs of the general settings ----

namespace {

// Text without "://" gives empty parts and no error, unless it holds a control byte. The errors
// quote the whole text, password included, so callers must not log them as they are.
Result<ParsedURL> ParseServerURL(std::string_view text) {
  if (text.empty()) return ParsedURL{};
  if (text.find("://") == std::string_view::npos) {
    // A path only: no host, no user; control bytes are refused all the same.
    for (char c : text) {
      // Without the cast, a byte above 0x7f would be negative where char is signed and would count
      // as a control byte.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return Errorf("parse %q: net/url: invalid control character in URL", std::string(text));
      }
    }
    return ParsedURL{};
  }
  auto link = convert::ParseLink(text);
  if (!link) return Errorf("parse %q: %s", std::string(text), link.error().Text());
  ParsedURL out;
  out.addr = link->rawHost;
  out.user = link->user;
  out.password = link->password;
  return out;
}

}  // namespace

Result<ParsedURL> ParseSSURL(std::string_view text) { return ParseServerURL(text); }
Result<ParsedURL> ParseVmessURL(std::string_view text) { return ParseServerURL(text); }

// ---- the default makers ----

Factory DefaultFactory() {
  Factory f;
  f.http = [](const auth::AuthServer& config, constant::InboundHandlerPtr tunnel) {
    return AdaptPort(http::NewWithConfig(config, std::move(tunnel)));
  };
  f.redir = [](const std::string& addr, constant::InboundHandlerPtr tunnel) { return AdaptPort(redir::New(addr, std::move(tunnel))); };
  f.tproxy = [](const std::string& addr, constant::InboundHandlerPtr tunnel) {
    return AdaptPort(tproxy::New(addr, std::move(tunnel)));
  };
  f.tproxyUDP = [](const std::string& addr, constant::InboundHandlerPtr tunnel) {
    return AdaptPort(tproxy::NewUDP(addr, std::move(tunnel)));
  };
  return f;
}

// ---- the manager ----

namespace {

// No port: the address does not split into host and port (an IPv6 host must be
// in brackets), or its port is empty or "0".
bool portIsZero(const std::string& addr) {  // NOLINT(readability-identifier-naming)
  std::string port;
  if (!addr.empty() && addr.front() == '[') {
    // For "[::1]:53" the "]:" is at index 4, so the port is the text from index 6, "53".
    const size_t close = addr.find("]:");
    if (close == std::string::npos) return true;
    port = addr.substr(close + 2);
  } else {
    const size_t colon = addr.find(':');
    // ":7890" has one colon and gives "7890". A bind address of plain "::1" makes "::1:7890",
    // whose second colon means no port, so ReCreatePort starts nothing and logs nothing.
    if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) return true;
    port = addr.substr(colon + 1);
  }
  return port.empty() || port == "0";
}

int64_t PortOf(const std::string& address) {
  auto split = netip::SplitHostPort(address);
  // At most five digits are taken, so n cannot pass 99999. An address that does not split, or
  // whose port is not a number, reports 0, the same as a stopped listener.
  if (!split || split->port.empty() || split->port.size() > 5) return 0;
  int64_t n = 0;
  for (char c : split->port) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

Error Missing(const char* kind) { return Errorf("%s listener is not available in this build", kind); }

void CloseSlot(PortListenerPtr& slot) {
  if (slot) {
    slot->Close();
    slot.reset();
  }
}

}  // namespace

// What sets one port kind apart from another. The maker fields are pointers to members of Factory,
// so a static PortKind can be applied to whichever Factory is current. authServer chooses between
// withConfig and withAddr, a null udp means the kind has no UDP half, and udpWarning is needed
// only for kTCPFirst kinds.
struct Manager::PortKind {
  const char* name;
  Pair pair;
  bool authServer;  // the TCP half takes an AuthServer record
  std::function<Result<PortListenerPtr>(const auth::AuthServer&, constant::InboundHandlerPtr)> Factory::*withConfig;
  std::function<Result<PortListenerPtr>(const std::string&, constant::InboundHandlerPtr)> Factory::*withAddr;
  std::function<Result<PortListenerPtr>(const std::string&, constant::InboundHandlerPtr)> Factory::*udp;
  const char* listening;
  const char* startError;
  const char* udpWarning;
};

std::string Manager::genAddr(int64_t port) const {
  const std::string bind = bindAddress_.Load();
  if (allowLan_.Load()) {
    if (bind == "*") return Sprintf(":%d", port);
    return Sprintf("%s:%d", bind, port);
  }
  return Sprintf("127.0.0.1:%d", port);
}

void Manager::SetFactory(Factory factory) {
  std::lock_guard lock(factoryMu_);
  factory_ = std::move(factory);
}

Factory Manager::Makers() const {
  // The caller gets a copy, so makers run without this lock and a SetFactory meanwhile affects
  // later starts only.
  std::lock_guard lock(factoryMu_);
  return factory_;
}

// Closes what no longer matches, then starts the TCP half and, if the kind has one, the UDP half.
// The slots are filled only after the starts succeed, so a failure leaves them empty and the next
// call with the same port tries again.
void Manager::ReCreatePort(const PortKind& kind, PortSlots& slots, int64_t port, const constant::InboundHandlerPtr& tunnel) {
  std::lock_guard lock(slots.mu);
  const std::string addr = genAddr(port);
  if (kind.pair == Pair::kTCPFirst) {
    // For these kinds a matching TCP half settles it. A UDP half that failed to start is therefore
    // not retried until the address changes or the listener is stopped.
    if (slots.tcp && slots.tcp->RawAddress() == addr) return;
    CloseSlot(slots.tcp);
    if (slots.udp && slots.udp->RawAddress() == addr) return;
    CloseSlot(slots.udp);
  } else {
    if (slots.tcp && slots.tcp->RawAddress() != addr) CloseSlot(slots.tcp);
    if (slots.udp && slots.udp->RawAddress() != addr) CloseSlot(slots.udp);
    // Kept only when complete: both halves, or TCP alone for a kind without a UDP maker, such as
    // HTTP.
    if (slots.tcp && (slots.udp || kind.udp == nullptr)) return;
    // One half alone would hold the port the new pair needs.
    CloseSlot(slots.tcp);
    CloseSlot(slots.udp);
  }
  // Port 0 turns the kind off: the old listener is closed by now and no new one is made.
  if (portIsZero(addr)) return;
  // The range is checked after the closing too, so a port such as 70000 stops the old listener and
  // starts none.
  if (port < 0 || port > 65535) {
    log::Errorln(kind.startError, Sprintf("invalid range: %d", port));
    return;
  }
  const Factory makers = Makers();
  // Starts out as the error, so a maker left empty in the Factory ends in the normal failure path
  // instead of a call to an empty function.
  Result<PortListenerPtr> tcp = Missing(kind.name);
  if (kind.authServer) {
    auth::AuthServer config;
    config.Enable = true;
    config.Listen = addr;
    config.AuthStore = auth::GlobalAuthStore();
    if (makers.*kind.withConfig) tcp = (makers.*kind.withConfig)(config, tunnel);
  } else if (makers.*kind.withAddr) {
    tcp = (makers.*kind.withAddr)(addr, tunnel);
  }
  if (!tcp) {
    log::Errorln(kind.startError, tcp.error().Text());
    return;
  }
  if (kind.udp != nullptr) {
    Result<PortListenerPtr> udp = Missing(kind.name);
    if (makers.*kind.udp) udp = (makers.*kind.udp)(addr, tunnel);
    if (!udp) {
      // A kBoth kind is all or nothing, so the TCP half just opened is closed again. A kTCPFirst
      // kind goes on with TCP alone after a warning.
      if (kind.pair == Pair::kBoth) {
        (*tcp)->Close();
        log::Errorln(kind.startError, udp.error().Text());
        return;
      }
      log::Warnln(kind.udpWarning, udp.error().Text());
    } else {
      slots.udp = *udp;
    }
  }
  slots.tcp = *tcp;
  log::Infoln(kind.listening, slots.tcp->Address());
}

void Manager::ReCreateHTTP(int64_t port, constant::InboundHandlerPtr tunnel) {
  static const PortKind kind{"HTTP", Pair::kBoth, true, &Factory::http, nullptr, nullptr,
                             "HTTP proxy listening at: %s", "Start HTTP server error: %s", nullptr};
  ReCreatePort(kind, http_, port, tunnel);
}

void Manager::ReCreateSocks(int64_t port, constant::InboundHandlerPtr tunnel) {
  // The static record is built once, on the first call, and only read afterwards.
  static const PortKind kind{"SOCKS", Pair::kBoth, true, &Factory::socks, nullptr, &Factory::socksUDP,
                             "SOCKS proxy listening at: %s", "Start SOCKS server error: %s", nullptr};
  ReCreatePort(kind, socks_, port, tunnel);
}

void Manager::ReCreateRedir(int64_t port, constant::InboundHandlerPtr tunnel) {
  // Only the TCP half is specific to redirect; the UDP half comes from the TProxy UDP maker.
  static const PortKind kind{"Redir", Pair::kTCPFirst, false, nullptr, &Factory::redir, &Factory::tproxyUDP,
                             "Redirect proxy listening at: %s", "Start Redir server error: %s",
                             "Failed to start Redir UDP Listener: %s"};
  ReCreatePort(kind, redir_, port, tunnel);
}

void Manager::ReCreateTProxy(int64_t port, constant::InboundHandlerPtr tunnel) {
  static const PortKind kind{"TProxy", Pair::kTCPFirst, false, nullptr, &Factory::tproxy, &Factory::tproxyUDP,
                             "TProxy server listening at: %s", "Start TProxy server error: %s",
                             "Failed to start TProxy UDP Listener: %s"};
  ReCreatePort(kind, tproxy_, port, tunnel);
}

void Manager::ReCreateMixed(int64_t port, constant::InboundHandlerPtr tunnel) {
  // The UDP half is the SOCKS one, as HTTP has none.
  static const PortKind kind{"Mixed", Pair::kBoth, true, &Factory::mixed, nullptr, &Factory::socksUDP,
                             "Mixed(http+socks) proxy listening at: %s", "Start Mixed(http+socks) server error: %s",
                             nullptr};
  ReCreatePort(kind, mixed_, port, tunnel);
}

// The caller holds slot.mu. The record's JSON text decides whether anything changed: the same text
// keeps the server, and any other closes it before the new one is made, so the old server is gone
// even if the new one fails. Because slot.config is set only with a running server, a failed start
// is tried again by the next call with the same record.
template <class Record>
void Manager::ReCreateServer(const char* kind, ServerSlot& slot, const Record& wanted,
                             const std::function<Result<ProtocolServerPtr>(const Record&, constant::InboundHandlerPtr)>& make,
                             const constant::InboundHandlerPtr& tunnel) {
  const std::string text = wanted.String();
  if (slot.server) {
    if (slot.config == text) return;
    slot.server->Close();
    slot.server.reset();
    slot.config.clear();
  }
  if (!wanted.Enable) return;
  Result<ProtocolServerPtr> server = Missing(kind);
  if (make) server = make(wanted, tunnel);
  if (!server) {
    // Only kind is joined into the format text. The error goes in as an argument, so a percent
    // sign in it is not read as a format.
    log::Errorln(std::string("Start ") + kind + " server error: %s", server.error().Text());
    return;
  }
  slot.server = *server;
  slot.config = text;
  for (const auto& addr : slot.server->AddrList()) {
    log::Infoln(std::string(kind) + " proxy listening at: %s", addr);
  }
}

void Manager::ReCreateShadowSocks(const std::string& text, constant::InboundHandlerPtr tunnel) {
  std::lock_guard lock(shadowsocks_.mu);
  ShadowsocksServer wanted;
  auto parsed = ParseSSURL(text);
  if (parsed) {
    // Empty text parses without error, so this is what makes it mean "off" and closes a running
    // server.
    wanted.Enable = !text.empty();
    wanted.Listen = parsed->addr;
    wanted.Cipher = parsed->user;
    wanted.Password = parsed->password;
    wanted.Udp = true;
  } else {
    // Counts as disabled. The line says so without the text, which holds the password.
    log::Errorln("Start ShadowSocks server error: %s", "ss-config is not a valid URL");
  }
  // The slot compares and keeps the text of this record, not the URL, and GetPorts reports that
  // text as ShadowSocksConfig.
  ReCreateServer<ShadowsocksServer>("ShadowSocks", shadowsocks_, wanted, Makers().shadowsocks, tunnel);
}

void Manager::ReCreateVmess(const std::string& text, constant::InboundHandlerPtr tunnel) {
  std::lock_guard lock(vmess_.mu);
  VmessServer wanted;
  auto parsed = ParseVmessURL(text);
  if (parsed) {
    wanted.Enable = !text.empty();
    wanted.Listen = parsed->addr;
    // The URL has room for one user, so the list has exactly one entry, made from its user and
    // password parts.
    wanted.Users = std::vector<VmessUser>{VmessUser{parsed->user, parsed->password, 1}};
  } else {
    log::Errorln("Start Vmess server error: %s", "vmess-config is not a valid URL");
  }
  // After a failed parse the record is still passed on, so a server running from an earlier URL is
  // closed.
  ReCreateServer<VmessServer>("Vmess", vmess_, wanted, Makers().vmess, tunnel);
}

void Manager::ReCreateTuic(TuicServer record, constant::InboundHandlerPtr tunnel) {
  std::lock_guard lock(tuic_.mu);
  ReCreateServer<TuicServer>("Tuic", tuic_, record, Makers().tuic, tunnel);
  // Moved only after ReCreateServer has read the record. It is kept even when the start failed,
  // which is why GetTuicConf checks the server first.
  lastTuic_ = std::move(record);
}

void Manager::ReCreateTun(Tun record, constant::InboundHandlerPtr tunnel) {
  // Sorted before it is compared and stored, so both sides of Equal have been through Sort.
  record.Sort();
  std::lock_guard lock(tunMu_);
  // Without a running listener an equal record does not return here, so a repeated call retries a
  // failed start.
  if (tun_ && record.Equal(lastTun_)) {
    tun_->OnReload();
    return;
  }
  if (tun_) {
    // The old device is closed before the new one is made, so a failed start leaves no TUN
    // running.
    tun_->Close();
    tun_.reset();
  }
  if (record.Enable) {
    Result<TunListenerPtr> made = Missing("TUN");
    const Factory makers = Makers();
    if (makers.tun) made = makers.tun(record, tunnel);
    if (!made) {
      log::Errorln("Start TUN listening error: %s", made.error().Text());
      // Makes GetTunConf report TUN as off after a failed start.
      record.Enable = false;
    } else {
      tun_ = *made;
      log::Infoln("[TUN] Tun adapter listening at: %s", tun_->Address());
    }
  }
  lastTun_ = std::move(record);
}

// Each lock is taken and released in turn, so the result is not one snapshot of all kinds. A call
// waits while a kind is being re-created. The port numbers come from the bound addresses, not from
// the settings.
Ports Manager::GetPorts() const {
  Ports p;
  auto port = [](const PortSlots& s) -> int64_t {
    std::lock_guard lock(s.mu);
    return s.tcp ? PortOf(s.tcp->Address()) : 0;
  };
  p.Port = port(http_);
  p.SocksPort = port(socks_);
  p.RedirPort = port(redir_);
  p.TProxyPort = port(tproxy_);
  p.MixedPort = port(mixed_);
  {
    std::lock_guard lock(shadowsocks_.mu);
    if (shadowsocks_.server) p.ShadowSocksConfig = shadowsocks_.config;
  }
  {
    std::lock_guard lock(vmess_.mu);
    if (vmess_.server) p.VmessConfig = vmess_.config;
  }
  return p;
}

Tun Manager::GetTunConf() const {
  std::lock_guard lock(tunMu_);
  // A running listener is asked for its own record; lastTun_ is only what was last requested, and
  // it remains after Cleanup.
  if (tun_) return tun_->Config();
  return lastTun_;
}

TuicServer Manager::GetTuicConf() const {
  std::lock_guard lock(tuic_.mu);
  if (!tuic_.server) return TuicServer{};
  return lastTuic_;
}

// Holds one lock at a time, so it cannot deadlock with re-creates of other kinds. The emptied
// slots make a later re-create start afresh, even with unchanged settings.
void Manager::StopListener() {
  for (PortSlots* s : {&socks_, &http_, &redir_, &tproxy_, &mixed_}) {
    std::lock_guard lock(s->mu);
    CloseSlot(s->tcp);
    CloseSlot(s->udp);
  }
  Cleanup();
  for (ServerSlot* s : {&shadowsocks_, &vmess_, &tuic_}) {
    std::lock_guard lock(s->mu);
    if (s->server) {
      s->server->Close();
      s->server.reset();
      s->config.clear();
    }
  }
}

void Manager::Cleanup() {
  // lastTun_ is left alone; as tun_ is null, the next ReCreateTun with the same record opens the
  // device again.
  std::lock_guard lock(tunMu_);
  if (tun_) {
    tun_->Close();
    tun_.reset();
  }
}

// ---- the process-wide manager ----

Manager& Default() {
  // Never deleted, so its destructor does not close anything at exit; a stopping process has to
  // call StopListener.
  static Manager* m = new Manager(DefaultFactory());  // lives as long as the process
  return *m;
}
void SetAllowLan(bool on) { Default().SetAllowLan(on); }
void SetBindAddress(std::string text) { Default().SetBindAddress(std::move(text)); }
void ReCreateHTTP(int64_t port, constant::InboundHandlerPtr tunnel) { Default().ReCreateHTTP(port, std::move(tunnel)); }
void ReCreateSocks(int64_t port, constant::InboundHandlerPtr tunnel) { Default().ReCreateSocks(port, std::move(tunnel)); }
void ReCreateRedir(int64_t port, constant::InboundHandlerPtr tunnel) { Default().ReCreateRedir(port, std::move(tunnel)); }
void ReCreateTProxy(int64_t port, constant::InboundHandlerPtr tunnel) { Default().ReCreateTProxy(port, std::move(tunnel)); }
void ReCreateMixed(int64_t port, constant::InboundHandlerPtr tunnel) { Default().ReCreateMixed(port, std::move(tunnel)); }
void ReCreateShadowSocks(const std::string& text, constant::InboundHandlerPtr tunnel) {
  Default().ReCreateShadowSocks(text, std::move(tunnel));
}
void ReCreateVmess(const std::string& text, constant::InboundHandlerPtr tunnel) { Default().ReCreateVmess(text, std::move(tunnel)); }
void ReCreateTuic(TuicServer record, constant::InboundHandlerPtr tunnel) {
  Default().ReCreateTuic(std::move(record), std::move(tunnel));
}
void ReCreateTun(Tun record, constant::InboundHandlerPtr tunnel) { Default().ReCreateTun(std::move(record), std::move(tunnel)); }
Ports GetPorts() { return Default().GetPorts(); }
Tun GetTunConf() { return Default().GetTunConf(); }
TuicServer GetTuicConf() { return Default().GetTuicConf(); }
void StopListener() { Default().StopListener(); }
void Cleanup() { Default().Cleanup(); }

}  // namespace core::listener
