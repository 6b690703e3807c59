/*
 * Speaks rtnetlink directly to configure links, addresses, routes and policy rules, and to read
 * rules and routes back. An operation builds a Message in order (header, fixed struct, attributes)
 * and hands it to Socket::Exchange, which stamps length and sequence number, sends it and reads
 * until the kernel ends its answer. Changes ask for an acknowledgement and dumps end with
 * NLMSG_DONE; a request with neither NLM_F_ACK nor NLM_F_DUMP would, on success, wait for the
 * receive timeout. Each request goes out on a socket of its own, and nothing is cached between
 * calls.
 */
#include "core/component/tun/netlink.h"

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace core::tun::netlink {
namespace {

constexpr size_t kAlign = 4;
// Rounds up to netlink's 4-byte boundary: 5 gives (5 + 3) & ~3 = 8, and 8 stays 8.
size_t Align(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// A request under construction: header, fixed part, attributes.
class Message {
 public:
  Message(uint16_t type, uint16_t flags) {
    buf_.resize(NLMSG_HDRLEN);
    auto* h = Header();
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  }
  // Appends a zeroed T and returns a pointer into buf_. The pointer holds only until the next
  // append, which may reallocate, so fill the struct before adding attributes.
  template <class T>
  T* Fixed() {
    size_t at = buf_.size();
    buf_.resize(at + Align(sizeof(T)));
    return reinterpret_cast<T*>(buf_.data() + at);
  }
  // rta_len holds the unpadded length while the buffer grows by the padded one, so the next
  // attribute starts aligned. For "veth1" with its terminator, len is 6, rta_len is 10 and the
  // buffer grows by 12.
  void Attr(uint16_t type, const void* data, size_t len) {
    size_t at = buf_.size();
    buf_.resize(at + Align(RTA_LENGTH(len)));
    auto* a = reinterpret_cast<rtattr*>(buf_.data() + at);
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
  }
  void U32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  void Addr(uint16_t type, const netip::Addr& a) {
    if (a.Is4()) {
      auto b = a.As4();
      Attr(type, b.data(), b.size());
    } else {
      auto b = a.As16();
      Attr(type, b.data(), b.size());
    }
  }
  void Str(uint16_t type, const std::string& s) { Attr(type, s.c_str(), s.size() + 1); }
  nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  // The total length is known only once the attributes are in, so this comes last. The result
  // refers to the message's own buffer.
  std::vector<uint8_t>& Finish(uint32_t seq) {
    Header()->nlmsg_len = static_cast<uint32_t>(buf_.size());
    Header()->nlmsg_seq = seq;
    return buf_;
  }

 private:
  std::vector<uint8_t> buf_;
};

class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ >= 0) {
      timeval tv{2, 0};  // the kernel answers at once; never hang on a lost reply
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends the request and returns the kernel's errno (0 on success); for a dump,
  // calls each(message) for every answer.
  template <class Each>
  int Exchange(Message& m, Each each) {
    // 0 means success to the callers, so a socket that failed to open must yield something else.
    if (fd_ < 0) return errno ? errno : EPERM;
    auto& b = m.Finish(++seq_);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return errno;
    std::vector<uint8_t> rx(1 << 16);
    for (;;) {
      ssize_t n = ::recv(fd_, rx.data(), rx.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      size_t left = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(rx.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
          auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          // The kernel sends a negative errno. An acknowledgement is the same message with error
          // 0, so success also returns here.
          return -e->error;
        }
        each(h);
      }
    }
  }
  int Exchange(Message& m) {
    return Exchange(m, [](nlmsghdr*) {});
  }

 private:
  int fd_;
  uint32_t seq_ = 0;
};

Error Fail(const char* what, int err) { return Errorf("%s: %s", what, ErrnoText(err)); }

int Family(const netip::Addr& a) { return a.Is4() ? AF_INET : AF_INET6; }

// Add and delete share this builder, so a delete names the same protocol, scope and type that the
// add set.
Message RouteMessage(uint16_t type, uint16_t flags, uint32_t table, const netip::Prefix& prefix, int ifindex) {
  Message m(type, flags);
  auto* r = m.Fixed<rtmsg>();
  r->rtm_family = static_cast<uint8_t>(Family(prefix.GetAddr()));
  r->rtm_dst_len = static_cast<uint8_t>(prefix.Bits());
  // The header field has eight bits and cannot hold a table such as 2022, so the number travels in
  // RTA_TABLE.
  r->rtm_table = RT_TABLE_UNSPEC;
  r->rtm_protocol = RTPROT_BOOT;
  r->rtm_scope = RT_SCOPE_LINK;
  r->rtm_type = RTN_UNICAST;
  m.U32(RTA_TABLE, table);
  m.Addr(RTA_DST, prefix.Masked().GetAddr());
  m.U32(RTA_OIF, static_cast<uint32_t>(ifindex));
  return m;
}

}  // namespace

Error SetLink(int ifindex, uint32_t mtu, bool up, uint32_t gsoMaxSize) {
  Socket s;
  Message m(RTM_NEWLINK, NLM_F_ACK);
  auto* i = m.Fixed<ifinfomsg>();
  i->ifi_family = AF_UNSPEC;
  i->ifi_index = ifindex;
  i->ifi_flags = up ? IFF_UP : 0;
  // The mask of flags to alter: only IFF_UP is set or cleared, the others keep their state. Below,
  // a zero mtu or gsoMaxSize leaves its attribute out, and so the setting as it was.
  i->ifi_change = IFF_UP;
  if (mtu > 0) m.U32(IFLA_MTU, mtu);
  if (gsoMaxSize > 0) m.U32(IFLA_GSO_MAX_SIZE, gsoMaxSize);
  if (int e = s.Exchange(m)) return Fail("set link", e);
  return {};
}

Error AddAddress(int ifindex, const netip::Prefix& prefix) {
  Socket s;
  // NLM_F_REPLACE lets the call succeed for an address the interface already has.
  Message m(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
  auto* a = m.Fixed<ifaddrmsg>();
  a->ifa_family = static_cast<uint8_t>(Family(prefix.GetAddr()));
  a->ifa_prefixlen = static_cast<uint8_t>(prefix.Bits());
  a->ifa_index = static_cast<uint32_t>(ifindex);
  a->ifa_flags = IFA_F_NODAD;  // usable at once
  // Unlike a route's destination, the address keeps its host bits. Local and peer address are the
  // same, as no separate peer is configured.
  m.Addr(IFA_LOCAL, prefix.GetAddr());
  m.Addr(IFA_ADDRESS, prefix.GetAddr());
  uint32_t flags = IFA_F_NODAD;
  m.U32(IFA_FLAGS, flags);
  if (int e = s.Exchange(m)) return Fail("add address", e);
  return {};
}

Error AddRoute(uint32_t table, const netip::Prefix& prefix, int ifindex) {
  Socket s;
  Message m = RouteMessage(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, table, prefix, ifindex);
  if (int e = s.Exchange(m)) return Fail("add route", e);
  return {};
}

Error DeleteRoute(uint32_t table, const netip::Prefix& prefix, int ifindex) {
  Socket s;
  Message m = RouteMessage(RTM_DELROUTE, NLM_F_ACK, table, prefix, ifindex);
  if (int e = s.Exchange(m)) return Fail("delete route", e);
  return {};
}

Error AddRule(const Rule& rule) {
  Socket s;
  Message m(RTM_NEWRULE, NLM_F_ACK | NLM_F_CREATE);
  auto* h = m.Fixed<fib_rule_hdr>();
  h->family = static_cast<uint8_t>(rule.family);
  h->action = FR_ACT_TO_TBL;
  // Table 254 fits the 8-bit field; 2022 does not and becomes RT_TABLE_UNSPEC. FRA_TABLE below
  // carries the full number in both cases.
  h->table = rule.table < 256 ? static_cast<uint8_t>(rule.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  // The fixed part is complete before the first attribute: adding one may move it.
  if (rule.dst) h->dst_len = static_cast<uint8_t>(rule.dst->Bits());
  m.U32(FRA_PRIORITY, rule.priority);
  m.U32(FRA_TABLE, rule.table);
  if (rule.dst) m.Addr(FRA_DST, rule.dst->Masked().GetAddr());
  if (rule.uidRange) {
    fib_rule_uid_range r{rule.uidRange->first, rule.uidRange->second};
    m.Attr(FRA_UID_RANGE, &r, sizeof r);
  }
  if (rule.srcPortRange) {
    fib_rule_port_range r{rule.srcPortRange->first, rule.srcPortRange->second};
    m.Attr(FRA_SPORT_RANGE, &r, sizeof r);
  }
  if (rule.dstPortRange) {
    fib_rule_port_range r{rule.dstPortRange->first, rule.dstPortRange->second};
    m.Attr(FRA_DPORT_RANGE, &r, sizeof r);
  }
  if (!rule.inInterface.empty()) m.Str(FRA_IFNAME, rule.inInterface);
  if (int e = s.Exchange(m)) return Fail("add rule", e);
  return {};
}

std::vector<std::pair<uint32_t, uint32_t>> ListRules(int family) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  Socket s;
  Message m(RTM_GETRULE, NLM_F_DUMP);
  m.Fixed<fib_rule_hdr>()->family = static_cast<uint8_t>(family);
  s.Exchange(m, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWRULE) return;
    auto* r = static_cast<fib_rule_hdr*>(NLMSG_DATA(h));
    // The header's 8-bit table is only the starting value, which FRA_TABLE overrides with the full
    // number. A rule without FRA_PRIORITY is listed with priority 0.
    uint32_t prio = 0, table = r->table;
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*r)));
    for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<uint8_t*>(r) + NLMSG_ALIGN(sizeof(*r)));
         RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (RTA_PAYLOAD(a) < 4) continue;
      if (a->rta_type == FRA_PRIORITY) std::memcpy(&prio, RTA_DATA(a), 4);
      if (a->rta_type == FRA_TABLE) std::memcpy(&table, RTA_DATA(a), 4);
    }
    out.emplace_back(prio, table);
  });
  return out;
}

// Lists first, then sends one delete per matching entry: three rules at priority 9000 to table 254
// take three requests. The request carries no selectors, so rules sharing family, priority and
// table are treated alike, whoever added them. The result counts the deletes the kernel
// acknowledged.
int DeleteRules(int family, uint32_t priority, uint32_t table) {
  int n = 0;
  for (const auto& [prio, t] : ListRules(family)) {
    if (prio != priority || t != table) continue;
    Socket s;
    Message m(RTM_DELRULE, NLM_F_ACK);
    auto* h = m.Fixed<fib_rule_hdr>();
    h->family = static_cast<uint8_t>(family);
    h->action = FR_ACT_TO_TBL;
    m.U32(FRA_PRIORITY, priority);
    m.U32(FRA_TABLE, table);
    if (s.Exchange(m) == 0) ++n;
  }
  return n;
}

int DefaultRouteInterface(int family, int skipIfindex) {
  Socket s;
  Message m(RTM_GETROUTE, NLM_F_DUMP);
  m.Fixed<rtmsg>()->rtm_family = static_cast<uint8_t>(family);
  int best = 0;
  uint32_t bestMetric = UINT32_MAX;
  s.Exchange(m, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
    // A destination length of 0 marks a default route; unreachable, blackhole and similar types
    // lead to no interface.
    if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
    uint32_t table = r->rtm_table, metric = 0;
    int oif = 0;
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*r)));
    for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (RTA_PAYLOAD(a) < 4) continue;
      if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), 4);
      if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), 4);
      if (a->rta_type == RTA_PRIORITY) std::memcpy(&metric, RTA_DATA(a), 4);
    }
    // The dump is filtered by table here, after the attributes are read, because RTA_TABLE may
    // override the header. A route without RTA_OIF leaves oif at 0 and is passed over.
    if (table != RT_TABLE_MAIN || oif == 0 || oif == skipIfindex) return;
    // The lowest metric wins and a tie keeps the route listed first: 100 beats 600, and a route
    // without RTA_PRIORITY counts as 0. The test for best == 0 admits a first candidate whose
    // metric is UINT32_MAX.
    if (best == 0 || metric < bestMetric) {
      best = oif;
      bestMetric = metric;
    }
  });
  return best;
}

}  // namespace core::tun::netlink
