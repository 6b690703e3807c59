// The listener manager of the classic kinds: the ports and servers that the
// general settings describe by one value ("port", "socks-port", "redir-port",
// "tproxy-port", "mixed-port", "ss-config", "vmess-config", "tuic-server",
// "tun"). Each re-create compares what runs with what is asked for and keeps,
// closes or starts instances, so that at most one instance of a kind runs.
// Every outcome is a log line; nothing is returned to the caller.
//
// Each kind has its own lock, held for the whole re-create (constructors
// included); different kinds may be re-created in parallel. The listeners
// themselves come from a Factory, so that the packages of each kind stay
// independent of the manager (and tests can give fakes).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/atomic/atomic.h"
#include "core/common/errors/errors.h"
#include "core/constant/listener.h"
#include "core/listener/auth/auth.h"
#include "core/listener/config/servers.h"
#include "core/listener/config/tun.h"

namespace core::listener {

// A listener of a port-based kind.
class PortListener {
 public:
  virtual ~PortListener() = default;
  // The listen text it was created with.
  virtual std::string RawAddress() const = 0;
  // Its bound address as text.
  virtual std::string Address() const = 0;
  virtual Error Close() = 0;
};
using PortListenerPtr = std::shared_ptr<PortListener>;

// Any listener with RawAddress, Address and Close, seen as a PortListener.
template <class L>
class PortAdapter final : public PortListener {
 public:
  explicit PortAdapter(std::shared_ptr<L> l) : l_(std::move(l)) {}
  std::string RawAddress() const override { return l_->RawAddress(); }
  std::string Address() const override { return l_->Address(); }
  Error Close() override { return l_->Close(); }

 private:
  std::shared_ptr<L> l_;
};

// A made listener as a PortListener; the error as it is.
template <class L>
Result<PortListenerPtr> AdaptPort(Result<std::shared_ptr<L>> r) {
  if (!r) return r.error();
  return PortListenerPtr(std::make_shared<PortAdapter<L>>(*r));
}

// A protocol server of the general settings.
class ProtocolServer {
 public:
  virtual ~ProtocolServer() = default;
  // The addresses it listens on, as text (stream listeners first, then
  // datagram sockets).
  virtual std::vector<std::string> AddrList() const = 0;
  virtual Error Close() = 0;
  // The JSON text of the record it runs with.
  virtual std::string Config() const = 0;
};
using ProtocolServerPtr = std::shared_ptr<ProtocolServer>;

// The server records of the general settings' protocol servers.
using config::ShadowsocksServer;
using config::TuicServer;
using config::VmessServer;
using config::VmessUser;

using config::Tun;

class TunListener {
 public:
  virtual ~TunListener() = default;
  virtual std::string Address() const = 0;
  virtual Error Close() = 0;
  // Called when a re-create finds the settings unchanged.
  virtual void OnReload() = 0;
  virtual Tun Config() const = 0;
};
using TunListenerPtr = std::shared_ptr<TunListener>;

// How the manager makes each kind. A kind whose maker is missing fails to
// start with "<kind> listener is not available in this build".
struct Factory {
  std::function<Result<PortListenerPtr>(const auth::AuthServer&, constant::InboundHandlerPtr)> http;
  std::function<Result<PortListenerPtr>(const auth::AuthServer&, constant::InboundHandlerPtr)> socks;
  std::function<Result<PortListenerPtr>(const std::string&, constant::InboundHandlerPtr)> socksUDP;
  std::function<Result<PortListenerPtr>(const std::string&, constant::InboundHandlerPtr)> redir;
  std::function<Result<PortListenerPtr>(const std::string&, constant::InboundHandlerPtr)> tproxy;
  std::function<Result<PortListenerPtr>(const std::string&, constant::InboundHandlerPtr)> tproxyUDP;
  std::function<Result<PortListenerPtr>(const auth::AuthServer&, constant::InboundHandlerPtr)> mixed;
  std::function<Result<ProtocolServerPtr>(const ShadowsocksServer&, constant::InboundHandlerPtr)> shadowsocks;
  std::function<Result<ProtocolServerPtr>(const VmessServer&, constant::InboundHandlerPtr)> vmess;
  std::function<Result<ProtocolServerPtr>(const TuicServer&, constant::InboundHandlerPtr)> tuic;
  std::function<Result<TunListenerPtr>(const Tun&, constant::InboundHandlerPtr)> tun;
};

// The kinds built in this package's neighbours: HTTP, redirect and TProxy.
// SOCKS, mixed and the protocol servers are added by whoever links them.
Factory DefaultFactory();

// The ports in use, as the control interfaces report them.
struct Ports {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::string MarshalJSON() const;
};

// The parts of a "ss-config" or "vmess-config" URL: host and port, user name,
// password. An empty text gives empty parts.
struct ParsedURL {
  std::string addr;
  std::string user;
  std::string password;
};
Result<ParsedURL> ParseSSURL(std::string_view text);
Result<ParsedURL> ParseVmessURL(std::string_view text);

class Manager {
 public:
  explicit Manager(Factory factory) : factory_(std::move(factory)) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager() { StopListener(); }

  void SetAllowLan(bool on) { allowLan_.Store(on); }
  bool AllowLan() const { return allowLan_.Load(); }
  void SetBindAddress(std::string text) { bindAddress_.Store(std::move(text)); }
  std::string BindAddress() const { return bindAddress_.Load(); }
  void SetFactory(Factory factory);

  void ReCreateHTTP(int64_t port, constant::InboundHandlerPtr tunnel);
  void ReCreateSocks(int64_t port, constant::InboundHandlerPtr tunnel);
  void ReCreateRedir(int64_t port, constant::InboundHandlerPtr tunnel);
  void ReCreateTProxy(int64_t port, constant::InboundHandlerPtr tunnel);
  void ReCreateMixed(int64_t port, constant::InboundHandlerPtr tunnel);
  void ReCreateShadowSocks(const std::string& text, constant::InboundHandlerPtr tunnel);
  void ReCreateVmess(const std::string& text, constant::InboundHandlerPtr tunnel);
  void ReCreateTuic(TuicServer record, constant::InboundHandlerPtr tunnel);
  void ReCreateTun(Tun record, constant::InboundHandlerPtr tunnel);

  Ports GetPorts() const;
  Tun GetTunConf() const;
  TuicServer GetTuicConf() const;
  // Closes every classic kind; the records, the switch and the bind address stay.
  void StopListener();
  // Closes the TUN listener only.
  void Cleanup();

  // The listening address of a port-based kind.
  std::string genAddr(int64_t port) const;  // NOLINT(readability-identifier-naming)

 private:
  struct PortSlots {
    mutable std::mutex mu;
    PortListenerPtr tcp;
    PortListenerPtr udp;
  };
  struct ServerSlot {
    mutable std::mutex mu;
    ProtocolServerPtr server;
    std::string config;  // the JSON text it was made with
  };
  enum class Pair { kBoth, kTCPFirst };
  struct PortKind;
  void ReCreatePort(const PortKind& kind, PortSlots& slots, int64_t port, const constant::InboundHandlerPtr& tunnel);
  template <class Record>
  void ReCreateServer(const char* kind, ServerSlot& slot, const Record& wanted,
                      const std::function<Result<ProtocolServerPtr>(const Record&, constant::InboundHandlerPtr)>& make,
                      const constant::InboundHandlerPtr& tunnel);
  Factory Makers() const;

  mutable std::mutex factoryMu_;
  Factory factory_;
  atomic::Bool allowLan_{false};
  atomic::TypedValue<std::string> bindAddress_{std::string("*")};
  PortSlots http_, socks_, redir_, tproxy_, mixed_;
  ServerSlot shadowsocks_, vmess_, tuic_;
  mutable std::mutex tunMu_;
  TunListenerPtr tun_;
  Tun lastTun_;
  TuicServer lastTuic_;
};

// The process-wide manager (with DefaultFactory) and the operations on it.
Manager& Default();
void SetAllowLan(bool on);
void SetBindAddress(std::string text);
void ReCreateHTTP(int64_t port, constant::InboundHandlerPtr tunnel);
void ReCreateSocks(int64_t port, constant::InboundHandlerPtr tunnel);
void ReCreateRedir(int64_t port, constant::InboundHandlerPtr tunnel);
void ReCreateTProxy(int64_t port, constant::InboundHandlerPtr tunnel);
void ReCreateMixed(int64_t port, constant::InboundHandlerPtr tunnel);
void ReCreateShadowSocks(const std::string& text, constant::InboundHandlerPtr tunnel);
void ReCreateVmess(const std::string& text, constant::InboundHandlerPtr tunnel);
void ReCreateTuic(TuicServer record, constant::InboundHandlerPtr tunnel);
void ReCreateTun(Tun record, constant::InboundHandlerPtr tunnel);
Ports GetPorts();
Tun GetTunConf();
TuicServer GetTuicConf();
void StopListener();
void Cleanup();

}  // namespace core::listener
