// The Linux layer of the process lookup: the sockets of one local port from
// NETLINK_SOCK_DIAG (the kernel filters the table), the owning process from
// /proc/PID/fd through the inode cache, the executable from /proc/PID/exe.
#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/component/process/process.h"

namespace core::process {
namespace {

// A netlink socket that closes itself.
class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Error SysErr(std::string_view what, int err) { return Errorf("%s: %s", std::string(what), ErrnoText(err)); }

// The request for one TCP socket by its four ends: the kernel looks it up in its table.
struct TupleRequest {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  bool valid = false;  // both ends of one family
  TupleRequest(const netip::AddrPort& local, const netip::AddrPort& remote) {
    const netip::Addr l = local.GetAddr().Unmap(), r = remote.GetAddr().Unmap();
    if (!l.IsValid() || !r.IsValid() || l.Is4() != r.Is4()) return;
    valid = true;
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = l.Is4() ? AF_INET : AF_INET6;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = 1u << kTCPEstablished;
    msg.req.id.idiag_sport = htons(local.Port());
    msg.req.id.idiag_dport = htons(remote.Port());
    const auto lb = l.AsSlice(), rb = r.AsSlice();
    std::memcpy(msg.req.id.idiag_src, lb.data(), lb.size());
    std::memcpy(msg.req.id.idiag_dst, rb.data(), rb.size());
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  }
};

// The kernel's "no such socket" to an empty list.
Result<std::vector<SocketRow>> Found(Result<std::vector<SocketRow>> rows) {
  if (!rows.ok() && rows.error().Text() == SysErr("sock_diag", ENOENT).Text()) return std::vector<SocketRow>{};
  return rows;
}

class LinuxSystem final : public System {
 public:
  Error Init() override {
    NetlinkSocket s;
    if (s.fd() < 0) return SysErr("open NETLINK_SOCK_DIAG socket", errno);
    return Error();
  }

  Result<std::vector<SocketRow>> Sockets(bool udp, bool ipv6, uint16_t port) override {
    // The request carries a filter the kernel runs on every socket: one
    // source condition, any address, this port (a failed test jumps past the
    // end, which rejects the socket).
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
      nlattr attr;
      inet_diag_bc_op op;
      inet_diag_hostcond cond;
    } msg{};
    static_assert(sizeof msg ==
                  NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN + sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond));
    constexpr unsigned char kCode = sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond);
    msg.attr.nla_type = INET_DIAG_REQ_BYTECODE;
    msg.attr.nla_len = NLA_HDRLEN + kCode;
    msg.op = inet_diag_bc_op{INET_DIAG_BC_S_COND, kCode, kCode + 4};
    msg.cond.family = AF_UNSPEC;
    msg.cond.prefix_len = 0;
    msg.cond.port = port;
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = ipv6 ? AF_INET6 : AF_INET;
    msg.req.sdiag_protocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
    msg.req.idiag_states = udp ? 0xffffffffu : (1u << kTCPEstablished);
    return Ask(&msg, sizeof msg, true);
  }

  Result<std::vector<SocketRow>> TCPConnection(const netip::AddrPort& local, const netip::AddrPort& remote) override {
    const TupleRequest msg(local, remote);
    if (!msg.valid) return std::vector<SocketRow>{};
    std::lock_guard lock(netlinkMu_);
    return Found(AskLocked(&msg.msg, sizeof msg.msg, false));
  }

  std::optional<Result<std::vector<SocketRow>>> TryTCPConnection(const netip::AddrPort& local,
                                                                 const netip::AddrPort& remote) override {
    const TupleRequest msg(local, remote);
    if (!msg.valid) return Result<std::vector<SocketRow>>(std::vector<SocketRow>{});
    // A dump of a port's table may hold the socket for a while: then this waits for no one.
    std::unique_lock lock(netlinkMu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Found(AskLocked(&msg.msg, sizeof msg.msg, false));
  }

 private:
  // Sends one request on the layer's netlink socket (opened on first use, and
  // again after a failure) and reads the rows of the reply.
  Result<std::vector<SocketRow>> Ask(const void* msg, size_t size, bool dump) {
    std::lock_guard lock(netlinkMu_);
    return AskLocked(msg, size, dump);
  }
  // The same under netlinkMu_.
  Result<std::vector<SocketRow>> AskLocked(const void* msg, size_t size, bool dump) {
    if (netlink_ == nullptr || netlink_->fd() < 0) {
      netlink_ = std::make_unique<NetlinkSocket>();
      if (netlink_->fd() < 0) return SysErr("open NETLINK_SOCK_DIAG socket", errno);
    }
    auto rows = AskOn(netlink_->fd(), msg, size, dump);
    // A failed exchange may leave part of a reply behind: the next one starts afresh.
    if (!rows.ok()) netlink_.reset();
    return rows;
  }

  // Sends one request and reads the rows of the reply: to NLMSG_DONE for a
  // dump, the first row for a single socket.
  static Result<std::vector<SocketRow>> AskOn(int fd, const void* msg, size_t size, bool dump) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, msg, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return SysErr("send sock_diag request", errno);
    }
    std::vector<SocketRow> rows;
    std::vector<char> buf(dump ? 32768 : 1024);
    for (;;) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysErr("read sock_diag reply", errno);
      }
      if (n == 0) return Error::New("sock_diag reply ended early");
      const size_t total = static_cast<size_t>(n);
      for (size_t off = 0; off + sizeof(nlmsghdr) <= total;) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data() + off);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - off) break;  // a cut message
        off += NLMSG_ALIGN(h->nlmsg_len);
        if (h->nlmsg_type == NLMSG_DONE) return rows;
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(const_cast<nlmsghdr*>(h)));
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error::New("sock_diag: short error message");
          return SysErr("sock_diag", -e->error);
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(const_cast<nlmsghdr*>(h)));
        SocketRow row;
        if (d->idiag_family == AF_INET) {
          std::array<uint8_t, 4> a{};
          std::memcpy(a.data(), d->id.idiag_src, 4);
          row.local = netip::Addr::From4(a);
        } else {
          std::array<uint8_t, 16> a{};
          std::memcpy(a.data(), d->id.idiag_src, 16);
          row.local = netip::Addr::From16(a).Unmap();
        }
        row.port = ntohs(d->id.idiag_sport);
        row.state = d->idiag_state;
        row.uid = d->idiag_uid;
        row.inode = d->idiag_inode;
        rows.push_back(row);
        if (!dump) return rows;
      }
    }
  }

 public:
  Result<int32_t> FindPid(uint64_t inode) override { return pids_.Find(inode); }
  std::optional<int32_t> TryFindPid(uint64_t inode) override { return pids_.FindCached(inode); }

  Result<std::string> ExecPath(int32_t pid) override {
    const std::string path = "/proc/" + std::to_string(pid) + "/exe";
    std::string out(4096, '\0');
    const ssize_t n = readlink(path.c_str(), out.data(), out.size());
    if (n < 0) return SysErr("readlink " + path, errno);
    out.resize(static_cast<size_t>(n));
    return out;
  }

 private:
  PidCache pids_{NewLinuxProcTable()};
  std::mutex netlinkMu_;
  std::unique_ptr<NetlinkSocket> netlink_;
};

// "socket:[N]" to N, else 0.
uint64_t SocketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return 0;
  uint64_t v = 0;
  for (char c : link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1)) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

class LinuxProcTable final : public ProcTable {
 public:
  std::vector<int32_t> Pids() override {
    std::vector<int32_t> out;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid > 0 && *end == '\0') out.push_back(static_cast<int32_t>(pid));
    }
    closedir(proc);
    return out;
  }

  void Sockets(int32_t pid, const std::function<bool(int32_t, uint64_t)>& each) override {
    char dir[32];
    std::snprintf(dir, sizeof dir, "/proc/%d/fd", pid);
    const int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;  // gone, or not ours to read
    DIR* fds = fdopendir(dirFd);
    if (fds == nullptr) {
      close(dirFd);
      return;
    }
    char link[64];
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      const ssize_t n = readlinkat(dirFd, f->d_name, link, sizeof link);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
      const uint64_t ino = SocketInode(std::string_view(link, static_cast<size_t>(n)));
      if (ino != 0 && !each(static_cast<int32_t>(std::strtol(f->d_name, nullptr, 10)), ino)) break;
    }
    closedir(fds);
  }

  uint64_t SocketOf(int32_t pid, int32_t fd) override {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", pid, fd);
    char link[64];
    const ssize_t n = readlink(path, link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return 0;
    return SocketInode(std::string_view(link, static_cast<size_t>(n)));
  }
};

}  // namespace

std::unique_ptr<System> NewLinuxSystem() { return std::make_unique<LinuxSystem>(); }
std::unique_ptr<ProcTable> NewLinuxProcTable() { return std::make_unique<LinuxProcTable>(); }

}  // namespace core::process
