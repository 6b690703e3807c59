// The Linux layer of the process lookup: socket tables from NETLINK_SOCK_DIAG,
// the owning process from /proc/PID/fd, the executable from /proc/PID/exe.
#include <dirent.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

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

class LinuxSystem final : public System {
 public:
  Error Init() override {
    NetlinkSocket s;
    if (s.fd() < 0) return SysErr("open NETLINK_SOCK_DIAG socket", errno);
    return Error();
  }

  Result<std::vector<SocketRow>> Sockets(bool udp, bool ipv6) override {
    NetlinkSocket s;
    if (s.fd() < 0) return SysErr("open NETLINK_SOCK_DIAG socket", errno);
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = ipv6 ? AF_INET6 : AF_INET;
    msg.req.sdiag_protocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
    msg.req.idiag_states = udp ? 0xffffffffu : (1u << kTCPEstablished);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(s.fd(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return SysErr("send sock_diag request", errno);
    }
    std::vector<SocketRow> rows;
    std::vector<char> buf(32768);
    for (;;) {
      const ssize_t n = recv(s.fd(), buf.data(), buf.size(), 0);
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
      }
    }
  }

  Result<int32_t> FindPid(uint64_t inode) override {
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return SysErr("open /proc", errno);
    struct Closer {
      DIR* d;
      ~Closer() { closedir(d); }
    } closeProc{proc};
    char link[64];
    while (dirent* e = readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      const std::string fdDir = "/proc/" + std::string(e->d_name) + "/fd";
      DIR* fds = opendir(fdDir.c_str());
      if (fds == nullptr) continue;  // gone, or not ours to read
      Closer closeFds{fds};
      while (dirent* f = readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        const std::string path = fdDir + "/" + f->d_name;
        const ssize_t n = readlink(path.c_str(), link, sizeof link);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
        if (std::string_view(link, static_cast<size_t>(n)) == want) return static_cast<int32_t>(pid);
      }
    }
    return ErrNotFound;
  }

  Result<std::string> ExecPath(int32_t pid) override {
    const std::string path = "/proc/" + std::to_string(pid) + "/exe";
    std::string out(4096, '\0');
    const ssize_t n = readlink(path.c_str(), out.data(), out.size());
    if (n < 0) return SysErr("readlink " + path, errno);
    out.resize(static_cast<size_t>(n));
    return out;
  }
};

}  // namespace

std::unique_ptr<System> NewLinuxSystem() { return std::make_unique<LinuxSystem>(); }

}  // namespace core::process
