// The Linux lookup against real client programs: curl, wget and socat connect
// to listeners of this test on loopback, and the lookup must name their
// executables, pids and uid; the process rules then decide on what it found.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/component/process/process.h"
#include "core/rules/common/match_test_util.h"
#include "core/rules/common/base.h"
#include "core/rules/parser.h"

namespace core::process {
namespace {

// The real path of a program found on PATH, or empty.
std::string Which(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string full = dir + "/" + name;
    char real[PATH_MAX];
    if (access(full.c_str(), X_OK) == 0 && realpath(full.c_str(), real) != nullptr) return real;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

// A child program with its standard input on a pipe of ours and its output
// discarded; killed and reaped when the test is done with it.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) : argv_(std::move(argv)) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before fork: the runtime's threads may
    // hold the allocator's lock at that moment.
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(null, 1);
      dup2(null, 2);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(null);
    close(in[0]);
    stdin_ = in[1];
  }
  ~Child() {
    CloseStdin();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void Write(std::string_view s) { ASSERT_EQ(write(stdin_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A socket bound to the loopback address of the family on a free port.
int Bind(int family, int type, uint16_t& port) {
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  if (type == SOCK_STREAM && listen(fd, 4) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 20000) == 1;  // a bound for a broken child, not a timing
}

netip::AddrPort Peer(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &a->sin_addr, 4);
    return netip::AddrPort(netip::Addr::From4(b), ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &a->sin6_addr, 16);
  return netip::AddrPort(netip::Addr::From16(b), ntohs(a->sin6_port));
}

// Accepts one connection and returns the client's address (the socket stays open in conn).
netip::AddrPort AcceptOne(int listener, std::unique_ptr<Fd>& conn) {
  if (!Readable(listener)) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  conn = std::make_unique<Fd>(accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
  return Peer(ss);
}

void ExpectOwner(std::string_view network, const netip::AddrPort& peer, const Child& child, const std::string& exe) {
  auto got = findProcessName(network, peer.GetAddr(), peer.Port());
  ASSERT_TRUE(got.ok()) << network << " " << peer.String() << ": " << got.error().Text();
  EXPECT_EQ(got->path, exe);
  EXPECT_EQ(got->pid, child.pid());
  EXPECT_EQ(got->uid, getuid());
}

TEST(ProcessInteropTest, CurlOverTCP) {
  const std::string curl = Which("curl");
  ASSERT_FALSE(curl.empty()) << "curl is installed by scripts/setup.sh";
  uint16_t port = 0;
  Fd listener(Bind(AF_INET, SOCK_STREAM, port));
  ASSERT_GE(listener.get(), 0);
  Child child({"curl", "-s", "-o", "/dev/null", "--max-time", "30", "http://127.0.0.1:" + std::to_string(port) + "/"});
  std::unique_ptr<Fd> conn;
  const auto peer = AcceptOne(listener.get(), conn);
  ASSERT_TRUE(peer.IsValid());
  ExpectOwner("tcp", peer, child, curl);
  // The accepted end of the same connection belongs to this test.
  auto self = findProcessName("tcp", peer.GetAddr(), port);
  ASSERT_TRUE(self.ok()) << self.error().Text();
  EXPECT_EQ(self->pid, getpid());
  EXPECT_EQ(findProcessName("udp", peer.GetAddr(), peer.Port()).error(), ErrNotFound);
}

TEST(ProcessInteropTest, SocatOverTCP6AndUDP) {
  const std::string socat = Which("socat");
  ASSERT_FALSE(socat.empty()) << "socat is installed by scripts/setup.sh";
  {
    uint16_t port = 0;
    Fd listener(Bind(AF_INET6, SOCK_STREAM, port));
    ASSERT_GE(listener.get(), 0);
    Child child({"socat", "-u", "TCP6:[::1]:" + std::to_string(port), "-"});
    std::unique_ptr<Fd> conn;
    const auto peer = AcceptOne(listener.get(), conn);
    ASSERT_TRUE(peer.IsValid());
    ExpectOwner("tcp", peer, child, socat);
  }
  {
    uint16_t port = 0;
    Fd server(Bind(AF_INET, SOCK_DGRAM, port));
    ASSERT_GE(server.get(), 0);
    Child child({"socat", "-u", "-", "UDP4:127.0.0.1:" + std::to_string(port)});
    child.Write("hello\n");
    ASSERT_TRUE(Readable(server.get()));
    char buf[64];
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ASSERT_GT(recvfrom(server.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    ExpectOwner("udp", Peer(ss), child, socat);
  }
}

// The process rules over what the lookup finds, as the tunnel will wire them:
// PROCESS-NAME,curl takes curl's connection and not wget's, and
// PROCESS-PATH-WILDCARD,*/socat takes socat's.
TEST(ProcessInteropTest, ProcessRulesOnRealClients) {
  for (const char* tool : {"curl", "wget", "socat"}) {
    if (Which(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  auto parse = [](std::string_view line) {
    auto cut = rules::common::ParseRulePayload(line, true);
    auto r = rules::ParseRule(cut.keyword, cut.payload, cut.target, cut.params, nullptr);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return *r;
  };
  const auto byName = parse("PROCESS-NAME,curl,REJECT");
  const auto byPath = parse("PROCESS-PATH-WILDCARD,*/socat,DIRECT");

  struct Client {
    std::vector<std::string> argv;
    bool curl, socat;
  };
  uint16_t port = 0;
  Fd listener(Bind(AF_INET, SOCK_STREAM, port));
  ASSERT_GE(listener.get(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const Client clients[] = {
      {{"curl", "-s", "-o", "/dev/null", "--max-time", "30", url}, true, false},
      {{"wget", "-q", "-O", "/dev/null", "--tries=1", "--timeout=30", url}, false, false},
      {{"socat", "-u", "TCP4:127.0.0.1:" + std::to_string(port), "-"}, false, true},
  };
  for (const auto& c : clients) {
    Child child(c.argv);
    std::unique_ptr<Fd> conn;
    const auto peer = AcceptOne(listener.get(), conn);
    ASSERT_TRUE(peer.IsValid()) << c.argv[0];
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::TCP;
    m->SrcIP = peer.GetAddr();
    m->SrcPort = peer.Port();
    constant::RuleMatchHelper helper;
    helper.FindProcess = [m]() -> boost::asio::awaitable<void> {
      if (!m->ProcessPath.empty()) co_return;
      auto found = findProcessName(m->NetWork.String(), m->SrcIP, m->SrcPort);
      if (!found.ok()) co_return;
      m->ProcessPath = found->path;
      m->Process = found->path.substr(found->path.rfind('/') + 1);
      m->Uid = found->uid;
    };
    EXPECT_EQ(runtime::RunSync(byName->Match(m, helper)).matched, c.curl) << c.argv[0] << " " << m->ProcessPath;
    EXPECT_EQ(runtime::RunSync(byPath->Match(m, helper)).matched, c.socat) << c.argv[0] << " " << m->ProcessPath;
  }
}

// Connects to 127.0.0.1:port and returns the client socket's own address.
// The clients leave from a loopback address of this process's own: a lookup by the
// local end alone takes the first socket with that address and port, and another
// process's connection from 127.0.0.1 to elsewhere may hold the same port.
netip::AddrPort ConnectFrom(uint16_t port, std::unique_ptr<Fd>& client) {
  client = std::make_unique<Fd>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  const auto pid = static_cast<uint32_t>(getpid());
  from.sin_addr.s_addr = htonl(0x7f000000u | (200u << 16) | ((pid >> 8 & 0xffu) << 8) | ((pid & 0xffu) | 1u));
  if (bind(client->get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(client->get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(client->get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return Peer(ss);
}

// The kernel answers the socket query for one port only, and the owner of
// every new socket of this process is found, also when a descriptor number
// comes back with another socket behind it.
TEST(ProcessInteropTest, OwnSocketsThroughTheCache) {
  uint16_t port = 0;
  Fd listener(Bind(AF_INET, SOCK_STREAM, port));
  ASSERT_GE(listener.get(), 0);
  auto sys = NewLinuxSystem();
  ASSERT_TRUE(sys->Init().IsNil());
  std::unique_ptr<Fd> a, b, conn1, conn2;
  const auto peerA = ConnectFrom(port, a);
  const auto peerB = ConnectFrom(port, b);
  ASSERT_TRUE(peerA.IsValid() && peerB.IsValid());
  AcceptOne(listener.get(), conn1);
  AcceptOne(listener.get(), conn2);
  auto rows = sys->Sockets(false, false, peerA.Port());
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_FALSE(rows->empty());
  for (const auto& r : *rows) EXPECT_EQ(r.port, peerA.Port());
  auto served = sys->Sockets(false, false, port);  // the two accepted ends (the listener is not established)
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(served->size(), 2u);

  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  Finder finder(NewLinuxSystem());
  for (const auto& peer : {peerA, peerB}) {
    auto got = finder.Find("tcp", peer.GetAddr(), peer.Port());
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->pid, getpid());
    EXPECT_EQ(got->path, std::string(exe, static_cast<size_t>(n)));
  }
  // Asked by the four ends of the connection; a wrong destination falls back
  // to the port's sockets.
  const netip::AddrPort server(netip::Addr::From4({127, 0, 0, 1}), port);
  for (const auto& to : {server, netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 1)}) {
    auto got = finder.Find("tcp", peerB.GetAddr(), peerB.Port(), to);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->pid, getpid());
  }
  // The quick form: the socket the cache holds is answered at once, the same way.
  auto quick = finder.TryFind("tcp", peerB.GetAddr(), peerB.Port(), server);
  ASSERT_TRUE(quick.has_value());
  ASSERT_TRUE(quick->ok()) << quick->error().Text();
  EXPECT_EQ((*quick)->pid, getpid());
  EXPECT_EQ((*quick)->path, std::string(exe, static_cast<size_t>(n)));
  auto one = sys->TCPConnection(peerA, server);
  ASSERT_TRUE(one.ok()) << one.error().Text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].port, peerA.Port());
  EXPECT_EQ((*one)[0].state, kTCPEstablished);
  // The descriptor of A is reused by a new connection: the old socket is gone,
  // the new one is found.
  const int fdA = a->get();
  a.reset();
  std::unique_ptr<Fd> c, conn3;
  const auto peerC = ConnectFrom(port, c);
  ASSERT_EQ(c->get(), fdA);
  AcceptOne(listener.get(), conn3);
  auto got = finder.Find("tcp", peerC.GetAddr(), peerC.Port());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->pid, getpid());
}

// A socket handed to a child process: found as ours while we hold it, as the
// child's once we have closed our descriptor (the cached answer is checked).
TEST(ProcessInteropTest, SocketHandedToAChild) {
  uint16_t port = 0;
  Fd listener(Bind(AF_INET, SOCK_STREAM, port));
  ASSERT_GE(listener.get(), 0);
  std::unique_ptr<Fd> client, conn;
  const auto peer = ConnectFrom(port, client);
  ASSERT_TRUE(peer.IsValid());
  AcceptOne(listener.get(), conn);
  Finder finder(NewLinuxSystem());
  auto mine = finder.Find("tcp", peer.GetAddr(), peer.Port());
  ASSERT_TRUE(mine.ok()) << mine.error().Text();
  EXPECT_EQ(mine->pid, getpid());

  int gate[2];
  ASSERT_EQ(pipe2(gate, 0), 0);
  const int keep = fcntl(client->get(), F_DUPFD, 100);  // without close-on-exec: the child keeps it
  ASSERT_GE(keep, 0);
  const pid_t child = fork();
  if (child == 0) {
    close(gate[1]);
    char c;
    (void)!read(gate[0], &c, 1);  // until the parent is done
    _exit(0);
  }
  close(gate[0]);
  close(keep);
  client.reset();
  // The cached owner no longer holds it: the quick form leaves the lookup to Find.
  const netip::AddrPort server(netip::Addr::From4({127, 0, 0, 1}), port);
  const bool quickAnswered = finder.TryFind("tcp", peer.GetAddr(), peer.Port(), server).has_value();
  auto theirs = finder.Find("tcp", peer.GetAddr(), peer.Port());
  close(gate[1]);
  int status;
  waitpid(child, &status, 0);
  ASSERT_TRUE(theirs.ok()) << theirs.error().Text();
  EXPECT_EQ(theirs->pid, child);
  EXPECT_FALSE(quickAnswered);
}

}  // namespace
}  // namespace core::process
