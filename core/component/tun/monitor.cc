/*
 * Keeps the name of the current default interface and calls the registered callbacks when it
 * changes. Start subscribes a netlink socket, takes a first snapshot and spawns a coroutine; each
 * wake-up there repeats the whole lookup instead of parsing the event, so an event is only a hint
 * to look again. mu_ guards the name, the callback list and the closed flag. The coroutine holds a
 * shared_ptr to the monitor, so once started the object lives until Close or a read error ends the
 * loop.
 */
#include "core/component/tun/monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "core/component/tun/netlink.h"

namespace core::tun {
namespace {

namespace asio = boost::asio;

class NetlinkMonitor final : public DefaultInterfaceMonitor, public std::enable_shared_from_this<NetlinkMonitor> {
 public:
  explicit NetlinkMonitor(std::function<int()> skip) : skip_(std::move(skip)) {}
  ~NetlinkMonitor() override { Close(); }

  void RegisterCallback(Callback cb) override {
    std::lock_guard l(mu_);
    callbacks_.push_back(std::move(cb));
  }

  Error Start() override {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return Errorf("netlink socket: %s", ErrnoText(errno));
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      int e = errno;
      ::close(fd);
      return Errorf("netlink bind: %s", ErrnoText(e));
    }
    {
      std::lock_guard l(mu_);
      // The socket is bound before this snapshot, so a change during the lookup is already queued
      // for the loop. skip_ runs here with mu_ held and must not call back into the monitor.
      current_ = Lookup();
      sock_ = std::make_unique<asio::posix::stream_descriptor>(runtime::GetExecutor(), fd);
    }
    runtime::Spawn(runtime::GetExecutor(), Loop(shared_from_this()));
    return {};
  }

  Error Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    if (sock_) {
      boost::system::error_code ec;
      // Ends a pending read with an error, on which the loop returns and drops its reference.
      sock_->close(ec);
    }
    return {};
  }

  std::string DefaultInterface() const override {
    std::lock_guard l(mu_);
    return current_;
  }

 private:
  std::string Lookup() const {
    // Asked anew on each lookup, since the device may get its index after the monitor is made. An
    // IPv6 default route counts only when IPv4 has none.
    int skip = skip_ ? skip_() : 0;
    int index = netlink::DefaultRouteInterface(AF_INET, skip);
    if (index == 0) index = netlink::DefaultRouteInterface(AF_INET6, skip);
    if (index == 0) return "";
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(static_cast<unsigned>(index), name)) return "";
    return name;
  }

  static asio::awaitable<void> Loop(std::shared_ptr<NetlinkMonitor> self) {
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto [ec, n] = co_await self->sock_->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::no_buffer_space) n = 0;  // lost events: look again all the same
      else if (ec) co_return;
      std::string now = self->Lookup();
      std::vector<Callback> cbs;
      {
        std::lock_guard l(self->mu_);
        if (self->closed_) co_return;
        if (now == self->current_) continue;
        self->current_ = now;
        // Callbacks run from a copy with mu_ released, so they can call DefaultInterface; the
        // mutex is not recursive.
        cbs = self->callbacks_;
      }
      for (auto& cb : cbs) cb(now);
    }
  }

  std::function<int()> skip_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::string current_;
  std::vector<Callback> callbacks_;
  std::unique_ptr<asio::posix::stream_descriptor> sock_;
};

}  // namespace

DefaultInterfaceMonitorPtr NewDefaultInterfaceMonitor(std::function<int()> skipIfindex) {
  return std::make_shared<NetlinkMonitor>(std::move(skipIfindex));
}

}  // namespace core::tun
