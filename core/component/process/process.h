// Which local program owns a connection, found from the connection's source
// address and port: one socket-table query for that port gives the socket (its
// inode and owner uid), a cache of socket inodes to the processes holding them
// (filled from the processes' descriptors on a miss) gives the process, and the
// process's executable gives the path. The operating-system layer sits behind
// System, so the lookup's logic is tested with a fake; NewLinuxSystem reads
// NETLINK_SOCK_DIAG and /proc.
//
// A lookup blocks (system calls, at worst a /proc scan): run it on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"
#include "core/constant/enum_value.h"
#include "core/constant/metadata.h"

namespace core::process {

// When the tunnel looks the owning process up.
class FindProcessMode : public constant::EnumValue<FindProcessMode, int32_t> {
 public:
  static constexpr std::string_view kTypeName = "process.FindProcessMode";
  using EnumValue::EnumValue;
  // "always", "off", and "strict" for every other value.
  std::string_view String() const;
  // "strict", "always" or "off" in any case; else "invalid find process mode".
  Error Set(std::string_view text);
  Error UnmarshalText(std::string_view text) { return Set(text); }
};
// Only when a rule asks, at most once per connection.
inline constexpr FindProcessMode FindProcessStrict{0};
// For every connection before matching.
inline constexpr FindProcessMode FindProcessAlways{1};
// Never.
inline constexpr FindProcessMode FindProcessOff{2};

extern const Error ErrInvalidNetwork;   // "invalid network"
extern const Error ErrNotFound;         // "process not found"
extern const Error ErrPlatformNotSupport;  // "not support on this platform"

// One row of a socket table.
struct SocketRow {
  netip::Addr local;  // IPv4-mapped addresses are taken as IPv4
  uint16_t port = 0;
  uint8_t state = 0;  // the kernel's TCP state (1: established); UDP rows carry what the kernel reports
  uint32_t uid = 0;
  uint64_t inode = 0;
};
inline constexpr uint8_t kTCPEstablished = 1;

// The operating system's side of a lookup.
class System {
 public:
  virtual ~System() = default;
  // Called once before the first lookup (opens what lookups need).
  virtual Error Init() = 0;
  // The TCP (established) or UDP (every state) sockets of one family whose
  // local port is `port` (a layer may return others too).
  virtual Result<std::vector<SocketRow>> Sockets(bool udp, bool ipv6, uint16_t port) = 0;
  // The established TCP socket with this local and remote end, when the layer
  // can ask for one socket (an empty list: not found, or not asked).
  virtual Result<std::vector<SocketRow>> TCPConnection(const netip::AddrPort& local, const netip::AddrPort& remote) {
    (void)local, (void)remote;
    return std::vector<SocketRow>{};
  }
  // The process that holds the socket with this inode.
  virtual Result<int32_t> FindPid(uint64_t inode) = 0;
  // The quick forms for a caller that must not wait (an I/O thread): each
  // answers as its full form would, or nullopt when that would wait for
  // another lookup or, for the pid, read descriptor tables. A layer without
  // them never answers.
  virtual std::optional<Result<std::vector<SocketRow>>> TryTCPConnection(const netip::AddrPort& local,
                                                                         const netip::AddrPort& remote) {
    (void)local, (void)remote;
    return std::nullopt;
  }
  virtual std::optional<int32_t> TryFindPid(uint64_t inode) {
    (void)inode;
    return std::nullopt;
  }
  // The full path of the process's executable.
  virtual Result<std::string> ExecPath(int32_t pid) = 0;
};

// NETLINK_SOCK_DIAG, /proc/PID/fd and /proc/PID/exe.
std::unique_ptr<System> NewLinuxSystem();

// The processes' descriptor tables, as PidCache reads them (a check of one
// descriptor may come while another lookup scans).
class ProcTable {
 public:
  virtual ~ProcTable() = default;
  // Every process id, in the system's order.
  virtual std::vector<int32_t> Pids() = 0;
  // The socket descriptors of a process in the system's order, each given to
  // each(descriptor, socket inode) until it returns false.
  virtual void Sockets(int32_t pid, const std::function<bool(int32_t, uint64_t)>& each) = 0;
  // The socket inode behind one descriptor; 0 when it is none or gone.
  virtual uint64_t SocketOf(int32_t pid, int32_t fd) = 0;
};
// /proc/PID/fd.
std::unique_ptr<ProcTable> NewLinuxProcTable();

// Socket inodes to the process that holds them. A hit is checked with one
// read of the descriptor it was seen at; a miss reads the descriptor tables,
// the processes that owned the last sockets looked up first (a client opens
// many connections), then every other, and remembers every socket it saw on
// the way (it stops at the socket it looks for). Entries are dropped after `maxAge`, and all of them when one more
// would pass `maxEntries`.
class PidCache {
 public:
  struct Limits {
    size_t maxEntries = 1 << 16;
    clock::Duration maxAge = std::chrono::seconds(30);
    size_t recentOwners = 8;
  };
  explicit PidCache(std::unique_ptr<ProcTable> table) : PidCache(std::move(table), Limits{}) {}
  PidCache(std::unique_ptr<ProcTable> table, Limits limits) : table_(std::move(table)), limits_(limits) {}
  // ErrNotFound when no process holds the socket.
  Result<int32_t> Find(uint64_t inode);
  // A hit confirmed by its one check, without waiting for the lock: nullopt
  // on a miss, a stale entry (Find reads the tables for those) or a busy cache.
  // The lock is held for the map only, never across descriptor reads, so a
  // scan in another lookup does not make it busy.
  std::optional<int32_t> FindCached(uint64_t inode);

 private:
  struct Seen {
    int32_t pid;
    int32_t fd;
    clock::MonoTime at;
  };
  // The cached owner when one read of its descriptor confirms it; `wait`: for the
  // lock, `dropStale`: forget an entry that is no longer right.
  std::optional<int32_t> Check(uint64_t inode, bool wait, bool dropStale);
  // Reads one process's sockets into the cache; true when inode was among them.
  bool Scan(int32_t pid, uint64_t inode, clock::MonoTime now);
  void Owned(int32_t pid);

  std::mutex mu_;      // seen_ and recent_
  std::mutex scanMu_;  // one scan of the descriptor tables at a time
  std::unique_ptr<ProcTable> table_;
  Limits limits_;
  std::unordered_map<uint64_t, Seen> seen_;
  std::vector<int32_t> recent_;  // the latest owner first
};

struct ProcessInfo {
  uint32_t uid = 0;
  int32_t pid = 0;
  std::string path;
};

// The row of the connection: same port, and the same address, or for UDP a
// socket bound to the unspecified address. TCP rows must be established.
const SocketRow* SearchRows(const std::vector<SocketRow>& rows, bool udp, const netip::Addr& src, uint16_t srcPort);

class Finder {
 public:
  explicit Finder(std::unique_ptr<System> sys) : sys_(std::move(sys)) {}
  // network is "tcp" or "udp"; anything else fails with ErrInvalidNetwork. An
  // IPv4 (or absent) source is looked up among IPv4 sockets, others among IPv6.
  // When the system layer fails to start, that is logged once and every lookup
  // fails with its error from then on.
  // `to`, when valid, is where a TCP connection goes (the inbound's local
  // end): the socket is then asked for by its four-tuple, and by its port only
  // when that finds nothing.
  Result<ProcessInfo> Find(std::string_view network, const netip::Addr& src, uint16_t srcPort,
                           const netip::AddrPort& to = {});
  // Find's answer when it comes without waiting: a TCP connection with its
  // destination, whose socket the cache knows (the common case of a client
  // that opens many connections). nullopt: ask Find, off the I/O threads.
  std::optional<Result<ProcessInfo>> TryFind(std::string_view network, const netip::Addr& src, uint16_t srcPort,
                                             const netip::AddrPort& to);

 private:
  bool Started();

  std::unique_ptr<System> sys_;
  std::once_flag init_;
  Error initErr_;
};

// The process-wide lookup over the Linux layer.
Result<ProcessInfo> findProcessName(std::string_view network, const netip::Addr& src, uint16_t srcPort,
                                    const netip::AddrPort& to = {});
// Its TryFind: the answer when it comes without waiting, else nullopt.
std::optional<Result<ProcessInfo>> tryFindProcessName(std::string_view network, const netip::Addr& src,
                                                      uint16_t srcPort, const netip::AddrPort& to);

// No package-name source exists on this platform: always ErrPlatformNotSupport.
Result<std::string> FindPackageName(const constant::Metadata& metadata);

}  // namespace core::process
