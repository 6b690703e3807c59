#include "core/component/tun/device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/common/runtime/runtime.h"
#include "core/common/runtime/spread.h"
#include "core/log/log.h"

namespace core::tun {
namespace {

namespace asio = boost::asio;

// One queue of the device: its descriptor, waited on by the context its
// reader runs on.
struct Queue {
  Queue(const runtime::Executor& ex, int fd) : ex(ex), stream(ex, fd), fd(fd) {}
  runtime::Executor ex;
  asio::posix::stream_descriptor stream;
  int fd;
};

class LinuxDevice final : public Device {
 public:
  // `fds`: one descriptor per queue, the first the device's own.
  LinuxDevice(const std::vector<int>& fds, std::string name, int index, Options options)
      : name_(std::move(name)), index_(index), options_(std::move(options)) {
    // With several queues, each waits on a context of its own (in turn over
    // the pool), so that their readers run side by side.
    std::vector<runtime::Executor> each;
    if (fds.size() > 1) each = runtime::EachExecutor();
    for (size_t i = 0; i < fds.size(); ++i) {
      runtime::Executor ex = each.empty() ? runtime::GetExecutor() : each[i % each.size()];
      queues_.push_back(std::make_unique<Queue>(ex, fds[i]));
    }
  }
  ~LinuxDevice() override { Close(); }

  network::awaitable<Result<size_t>> Read(std::span<uint8_t> p) override { return ReadQueue(0, p); }
  Error Write(std::span<const uint8_t> p) override { return WriteQueue(0, p); }
  size_t QueueCount() const override { return queues_.size(); }
  std::optional<runtime::Executor> QueueExecutor(size_t q) const override {
    if (queues_.size() < 2 || q >= queues_.size()) return std::nullopt;
    return queues_[q]->ex;
  }

  network::awaitable<Result<size_t>> ReadQueue(size_t q, std::span<uint8_t> p) override {
    if (q >= queues_.size()) co_return Error::New("tun device: no such queue");
    Queue& queue = *queues_[q];
    for (;;) {
      {
        std::shared_lock l(mu_);
        if (closed_) co_return Error::New("tun device closed");
      }
      // A packet that is there already is taken at once; the reactor is asked only
      // when the queue is empty (a wait per packet would cost a wake-up each).
      ssize_t got = ::read(queue.fd, p.data(), p.size());
      if (got >= 0) co_return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return Errorf("read tun: %s", ErrnoText(errno));
      auto [ec] = co_await queue.stream.async_wait(asio::posix::descriptor_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec && ec != asio::error::interrupted) co_return Errorf("read tun: %s", ec.message());
    }
  }

  Error WriteQueue(size_t q, std::span<const uint8_t> p) override {
    std::shared_lock l(mu_);
    if (closed_) return Error::New("tun device closed");
    const int fd = queues_[q < queues_.size() ? q : 0]->fd;
    for (;;) {
      ssize_t n = ::write(fd, p.data(), p.size());
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      // A full queue drops the packet, as a link would.
      if (errno == EAGAIN) return {};
      return Errorf("write tun: %s", ErrnoText(errno));
    }
  }

  Error Close() override {
    {
      std::lock_guard l(mu_);
      if (closed_) return {};
      closed_ = true;
      boost::system::error_code ec;
      for (auto& q : queues_) q->stream.cancel(ec);
    }
    Error last = RemoveRoutes();
    std::lock_guard l(mu_);
    boost::system::error_code ec;
    for (auto& q : queues_) q->stream.close(ec);
    return last;
  }

  std::string Name() const override { return name_; }
  int Index() const override { return index_; }
  bool VnetHeader() const override { return options_.GSO; }

  Error AddRoutes() {
    routed_ = true;
    for (int family : {AF_INET, AF_INET6}) {
      const auto& own = family == AF_INET ? options_.Inet4Address : options_.Inet6Address;
      if (own.empty()) continue;
      for (const auto& p : Routes(family))
        if (Error e = netlink::AddRoute(options_.IPRoute2TableIndex, p, index_)) return e;
      for (const auto& r : PlanRules(options_, family))
        if (Error e = netlink::AddRule(r)) return e;
    }
    return {};
  }

 private:
  std::vector<netip::Prefix> Routes(int family) const {
    const auto& list = family == AF_INET ? options_.Inet4RouteAddress : options_.Inet6RouteAddress;
    if (!list.empty()) return list;
    auto any = family == AF_INET ? netip::Addr::IPv4Unspecified() : netip::Addr::IPv6Unspecified();
    return {netip::Prefix::From(any, 0)};
  }

  Error RemoveRoutes() {
    if (!routed_) return {};
    routed_ = false;
    Error last;
    for (int family : {AF_INET, AF_INET6}) {
      for (uint32_t prio : {options_.IPRoute2RuleIndex, options_.IPRoute2RuleIndex + 1}) {
        netlink::DeleteRules(family, prio, RT_TABLE_MAIN);
        netlink::DeleteRules(family, prio, options_.IPRoute2TableIndex);
      }
    }
    // The table's routes go with the device; remove them anyway so that a device
    // kept by another holder of the descriptor leaves no table behind.
    for (int family : {AF_INET, AF_INET6}) {
      const auto& own = family == AF_INET ? options_.Inet4Address : options_.Inet6Address;
      if (own.empty()) continue;
      for (const auto& p : Routes(family)) (void)netlink::DeleteRoute(options_.IPRoute2TableIndex, p, index_);
    }
    return last;
  }

  // Reads and writes share it (a write runs the kernel's receive path for the
  // packet, long enough that writers on several threads must not queue behind
  // each other); Close takes it alone, so no one uses the descriptor it closes.
  std::shared_mutex mu_;
  bool closed_ = false;
  bool routed_ = false;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::string name_;
  int index_;
  Options options_;
};

}  // namespace

std::vector<netlink::Rule> PlanRules(const Options& o, int family) {
  std::vector<netlink::Rule> out;
  auto base = [&](uint32_t prio, uint32_t table) {
    netlink::Rule r;
    r.family = family;
    r.priority = prio;
    r.table = table;
    return r;
  };
  const uint32_t ex = o.IPRoute2RuleIndex, in = o.IPRoute2RuleIndex + 1;
  for (const auto& p : family == AF_INET ? o.Inet4RouteExcludeAddress : o.Inet6RouteExcludeAddress) {
    auto r = base(ex, RT_TABLE_MAIN);
    r.dst = p;
    out.push_back(r);
  }
  for (const auto& name : o.ExcludeInterface) {
    auto r = base(ex, RT_TABLE_MAIN);
    r.inInterface = name;
    out.push_back(r);
  }
  for (const auto& u : o.ExcludeUID) {
    auto r = base(ex, RT_TABLE_MAIN);
    r.uidRange = u;
    out.push_back(r);
  }
  for (const auto& p : o.ExcludeSrcPort) {
    auto r = base(ex, RT_TABLE_MAIN);
    r.srcPortRange = p;
    out.push_back(r);
  }
  for (const auto& p : o.ExcludeDstPort) {
    auto r = base(ex, RT_TABLE_MAIN);
    r.dstPortRange = p;
    out.push_back(r);
  }
  bool any = false;
  for (const auto& name : o.IncludeInterface) {
    auto r = base(in, o.IPRoute2TableIndex);
    r.inInterface = name;
    out.push_back(r);
    any = true;
  }
  for (const auto& u : o.IncludeUID) {
    auto r = base(in, o.IPRoute2TableIndex);
    r.uidRange = u;
    out.push_back(r);
    any = true;
  }
  if (!any) out.push_back(base(in, o.IPRoute2TableIndex));
  return out;
}

int RemoveStaleRules(uint32_t tableIndex, uint32_t ruleIndex) {
  int n = 0;
  for (int family : {AF_INET, AF_INET6})
    for (uint32_t prio : {ruleIndex, ruleIndex + 1}) {
      n += netlink::DeleteRules(family, prio, RT_TABLE_MAIN);
      n += netlink::DeleteRules(family, prio, tableIndex);
    }
  return n;
}

namespace {

// Opens one queue of the device `name` (the first creates it); the descriptor.
Result<int> OpenQueue(const Options& o, const std::string& name, bool multi) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errorf("open /dev/net/tun: %s", ErrnoText(errno));
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (o.GSO ? IFF_VNET_HDR : 0) | (multi ? IFF_MULTI_QUEUE : 0));
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    return Errorf("create tun %s: %s", name, ErrnoText(e));
  }
  if (o.GSO) {
    // Checksums and TCP segmentation of both families are left to us: the kernel
    // hands over whole 64 KiB segments and takes them back as they are.
    int size = static_cast<int>(kVnetHeaderSize);
    unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0 || ::ioctl(fd, TUNSETOFFLOAD, offload) < 0) {
      int e = errno;
      ::close(fd);
      return Errorf("enable offload on %s: %s", name, ErrnoText(e));
    }
  }
  return fd;
}

}  // namespace

Result<DevicePtr> Open(const Options& o) {
  if (o.FileDescriptor != 0) return Error::New(ErrnoText(EINVAL));
  // The kernel's bound on the queues of one device.
  constexpr uint32_t kMaxQueues = 256;
  const uint32_t queues = std::clamp<uint32_t>(o.Queues, 1, kMaxQueues);
  const bool multi = queues > 1;
  auto first = OpenQueue(o, o.Name, multi);
  if (!first) return first.error();
  std::vector<int> fds{*first};
  auto closeAll = [&fds] {
    for (int fd : fds) ::close(fd);
  };
  ifreq ifr{};
  {
    // The name the kernel gave (a pattern such as "tun%d" is filled in).
    if (::ioctl(fds[0], TUNGETIFF, &ifr) < 0) {
      int e = errno;
      closeAll();
      return Errorf("create tun %s: %s", o.Name, ErrnoText(e));
    }
  }
  for (uint32_t i = 1; i < queues; ++i) {
    auto fd = OpenQueue(o, ifr.ifr_name, true);
    if (!fd) {
      closeAll();
      return Errorf("open queue %d of %s: %w", static_cast<int64_t>(i), std::string(ifr.ifr_name), fd.error());
    }
    fds.push_back(*fd);
  }
  std::string name = ifr.ifr_name;
  int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int index = 0;
  if (ctl >= 0) {
    if (::ioctl(ctl, SIOCGIFINDEX, &ifr) == 0) index = ifr.ifr_ifindex;
    ::close(ctl);
  }
  if (index == 0) {
    closeAll();
    return Errorf("create tun %s: no interface index", name);
  }
  auto dev = std::make_shared<LinuxDevice>(fds, name, index, o);
  for (const auto& p : o.Inet4Address)
    if (Error e = netlink::AddAddress(index, p)) return e;
  for (const auto& p : o.Inet6Address)
    if (Error e = netlink::AddAddress(index, p)) return e;
  if (Error e = netlink::SetLink(index, o.MTU, true, o.GSO ? o.GSOMaxSize : 0)) return e;
  if (o.AutoRoute) {
    if (int n = RemoveStaleRules(o.IPRoute2TableIndex, o.IPRoute2RuleIndex))
      log::Warnln("[TUN] removed %d stale rules of table %d left by an earlier run", n,
                  static_cast<int64_t>(o.IPRoute2TableIndex));
    if (Error e = dev->AddRoutes()) {
      dev->Close();
      return e;
    }
  }
  return DevicePtr(dev);
}

}  // namespace core::tun
