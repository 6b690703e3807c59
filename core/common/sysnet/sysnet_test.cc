/*
 * Exercises the socket layer against real loopback sockets and checks the outcome with getsockopt,
 * getsockname and the exact error texts. Most tests listen on port 0, read the chosen port back
 * from the listener, dial it and then compare what the kernel reports with the settings asked for.
 * Options that matter before connect or bind are read inside the control hook, the later ones
 * through WithFd on the finished connection. The group tests run one accept loop per member, and
 * these loops report into a mutex-guarded record that the test thread waits on. Listeners are
 * closed before that final wait, because closing is what ends a pending accept.
 */
#include "core/common/sysnet/sysnet.h"
#include "core/common/sysnet/group.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"

namespace core::sysnet {
namespace {

TEST(ParseTarget, FamiliesAndMismatches) {
  struct Case {
    const char* network;
    const char* address;
    const char* want;  // network with digit, or "error"
  } cases[] = {
      {"tcp", "127.0.0.1:80", "tcp4"},   {"tcp", "[::1]:80", "tcp6"},
      {"udp", "[::ffff:1.2.3.4]:53", "udp4"}, {"tcp6", "[::ffff:1.2.3.4]:53", "tcp6"},
      {"tcp4", "[::1]:80", "error"},     {"tcp6", "1.2.3.4:80", "error"},
      {"tcp", ":7890", "tcp6"},          {"udp4", ":0", "udp4"},
      {"ip", "1.2.3.4:1", "error"},      {"tcp", "1.2.3.4:65536", "error"},
      {"tcp", "host.test:80", "error"},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.network, c.address);
    if (std::string(c.want) == "error") {
      EXPECT_FALSE(t.ok()) << c.network << " " << c.address;
    } else {
      // ASSERT rather than EXPECT, since the next check dereferences the result.
      ASSERT_TRUE(t.ok()) << c.network << " " << c.address << ": " << t.error().Text();
      EXPECT_EQ(t->network, c.want) << c.address;
    }
  }
}

}  // namespace
}  // namespace core::sysnet

namespace core::sysnet {
namespace {

// Reads one integer option through the hook's raw access. The result is -1 when getsockopt fails,
// so a caller expecting 0 or a positive value sees a failed read as a mismatch.
int GetInt(sockopt::RawConn& c, int level, int name) {
  int v = -1;
  c.Control([&](int fd) {
    socklen_t len = sizeof v;
    if (::getsockopt(fd, level, name, &v, &len) != 0) v = -1;
  });
  return v;
}

// The listener and the dialer get different keep-alive numbers, so a value applied to the wrong
// end, or two options swapped, shows up as a mismatch.
TEST(ListenConfig, FastOpenQueueAndKeepAliveOnAccepted) {
  ListenConfig lc;
  lc.FastOpenQueue = 16;
  // The fields are Enable, Idle, Interval and Count in that order: probes start after 9 s idle,
  // repeat every 4 s, and 5 may go unanswered.
  lc.KeepAliveCfg = {true, std::chrono::seconds(9), std::chrono::seconds(4), 5};
  int queue = -1;
  lc.Control = [&](const std::string& network, const std::string&, sockopt::RawConn& c) {
    EXPECT_EQ(network, "tcp4");
    // The queue length is read in the hook, so the expected 16 also pins the order: the option is
    // set before the hook runs.
    queue = GetInt(c, IPPROTO_TCP, TCP_FASTOPEN);
    return Error();
  };
  auto l = lc.Listen(Background(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_EQ(queue, 16);

  Dialer d;
  d.KeepAliveCfg = {true, std::chrono::seconds(11), std::chrono::seconds(6), 3};
  auto port = network::AddrPortOf((*l)->Addr().get())->Port();
  // The dial can finish before anyone calls Accept, because the kernel completes the handshake for
  // a listening socket and queues the connection. That is why dial and accept may run one after
  // the other on this thread.
  auto c = runtime::RunSync(d.DialContext(Background(), "tcp", "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto s = runtime::RunSync((*l)->Accept());
  ASSERT_TRUE(s.ok());
  struct Want {
    network::ConnPtr conn;
    // The dialed end must show the dialer's 11/6/3 and the accepted end the listener's 9/4/5.
    int idle, interval, count;
  } wants[] = {{*c, 11, 6, 3}, {*s, 9, 4, 5}};
  for (const auto& w : wants) {
    auto* tcp = dynamic_cast<network::TCPConn*>(w.conn.get());
    ASSERT_NE(tcp, nullptr);
    tcp->WithFd([&](int fd) {
      auto get = [fd](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        ::getsockopt(fd, level, name, &v, &len);
        return v;
      };
      EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), w.idle);
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), w.interval);
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), w.count);
    });
    (void)w.conn->Close();
  }
  (void)(*l)->Close();
}

// Every accepted socket, the first (which is checked for what it inherited
// from its listener) and the later ones alike, is non-blocking, close-on-exec,
// has TCP_NODELAY and the configuration's keep-alive, for a plain listener
// and a group's members.
TEST(ListenConfig, AcceptedSocketsGetTheirSettings) {
  // The last three columns are the expected SO_KEEPALIVE, idle and interval values. A zero period
  // with no config gives 15/15, a period of 30 s sets both idle and interval to 30, and a negative
  // period turns keep-alive off, in which case the two -1 entries are not compared.
  struct Case {
    const char* name;
    clock::Duration period;
    KeepAliveConfig cfg;
    int keepAlive, idle, interval;
  } cases[] = {
      {"config", {}, {true, std::chrono::seconds(9), std::chrono::seconds(4), 5}, 1, 9, 4},
      {"default period", {}, {}, 1, 15, 15},
      {"period", std::chrono::seconds(30), {}, 1, 30, 30},
      {"off", clock::Duration(-1), {}, 0, -1, -1},
  };
  for (const Case& c : cases) {
    // A plain listener and a group member must hand out sockets with the same settings, so the
    // same table runs through both.
    for (bool group : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (group ? " group" : " plain"));
      ListenConfig lc;
      lc.KeepAlive = c.period;
      lc.KeepAliveCfg = c.cfg;
      network::ListenerPtr l;
      std::vector<GroupMember> members;
      if (group) {
        auto m = ListenGroup(lc, Background(), "tcp4", "127.0.0.1:0");
        ASSERT_TRUE(m.ok()) << m.error().Text();
        members = *m;
        // One member only: the connections below must all reach it.
        for (size_t i = 1; i < members.size(); ++i) (void)members[i].listener->Close();
        l = members[0].listener;
      } else {
        auto r = lc.Listen(Background(), "tcp4", "127.0.0.1:0");
        ASSERT_TRUE(r.ok()) << r.error().Text();
        l = *r;
      }
      auto port = network::AddrPortOf(l->Addr().get())->Port();
      // Three rounds, so that sockets after the first are checked too; a setting applied only to
      // the first accepted socket would fail in round two.
      for (int i = 0; i < 3; ++i) {
        auto d = runtime::RunSync(Dialer().DialContext(Background(), "tcp", "127.0.0.1:" + std::to_string(port)));
        ASSERT_TRUE(d.ok()) << d.error().Text();
        auto a = runtime::RunSync(l->Accept());
        ASSERT_TRUE(a.ok()) << a.error().Text();
        auto* tcp = dynamic_cast<network::TCPConn*>(a->get());
        ASSERT_NE(tcp, nullptr);
        tcp->WithFd([&](int fd) {
          auto get = [fd](int level, int name) {
            int v = -1;
            socklen_t len = sizeof v;
            if (::getsockopt(fd, level, name, &v, &len) != 0) return -2;
            return v;
          };
          EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
          // FD_CLOEXEC is a descriptor flag read with F_GETFD, while O_NONBLOCK is a file status
          // flag read with F_GETFL; the two calls are not interchangeable.
          EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
          EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY) != 0, true);
          EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE) != 0, c.keepAlive != 0);
          if (c.keepAlive) {
            EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
            EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
            // A Count of 0 keeps the system's own count, which the test cannot know, so only an
            // explicit count is compared.
            if (c.cfg.Count > 0) {
              EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), c.cfg.Count);
            }
          }
        });
        // The socket works both ways after that.
        const uint8_t ping[] = {'p', 'i', 'n', 'g'};
        ASSERT_FALSE(runtime::RunSync((*d)->Write(ping)).err);
        uint8_t got[4] = {};
        auto r = runtime::RunSync((*a)->Read(got));
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(r.n, 4u);
        ASSERT_FALSE(runtime::RunSync((*a)->Write(ping)).err);
        r = runtime::RunSync((*d)->Read(got));
        EXPECT_EQ(r.n, 4u);
        (void)(*d)->Close();
        (void)(*a)->Close();
      }
      (void)l->Close();
    }
  }
}

// The addresses of accepted and dialed connections are those the socket
// itself reports (some are taken from the accept or the connect instead of
// asked), for listeners on one address and on a wildcard, and they stay
// readable after Close.
TEST(ListenConfig, ConnectionAddressesMatchTheSockets) {
  // The dial host is separate from the listen address because a wildcard address says where to
  // listen, not whom to reach.
  struct Case {
    const char* network;
    const char* listen;
    const char* dialHost;
  } cases[] = {
      {"tcp4", "127.0.0.1:0", "127.0.0.1"},
      {"tcp4", "0.0.0.0:0", "127.0.0.1"},
      {"tcp", ":0", "127.0.0.1"},  // dual stack: the peer is v4-mapped
      {"tcp6", "[::1]:0", "[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.listen);
    ListenConfig lc;
    auto l = lc.Listen(Background(), c.network, c.listen);
    // Only the IPv6 loopback case may be passed over when listening fails; a failure in the IPv4
    // or the wildcard case still fails the test below.
    if (!l.ok() && std::string(c.dialHost) == "[::1]") continue;  // no IPv6 here
    ASSERT_TRUE(l.ok()) << l.error().Text();
    auto port = network::AddrPortOf((*l)->Addr().get())->Port();
    std::string target = std::string(c.dialHost) + ":" + std::to_string(port);
    // Covers both orders: a connection already queued when Accept is called, and an Accept started
    // on another thread before the dial. The two may learn the peer's address in different ways,
    // and both must agree with the socket.
    for (bool acceptFirst : {false, true}) {
      // Starts as an error, so a run in which no accept stores a result fails with a readable
      // text.
      Result<network::ConnPtr> s = Errorf("not accepted");
      std::thread acceptor;
      if (acceptFirst) acceptor = std::thread([&] { s = runtime::RunSync((*l)->Accept()); });
      Dialer d;
      auto dialed = runtime::RunSync(d.DialContext(Background(), "tcp", target));
      ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
      if (acceptFirst) {
        // The join has to come before s is read, since the other thread writes it.
        acceptor.join();
      } else {
        s = runtime::RunSync((*l)->Accept());
      }
      ASSERT_TRUE(s.ok()) << s.error().Text();
      for (const network::ConnPtr& conn : {*dialed, *s}) {
        auto* tcp = dynamic_cast<network::TCPConn*>(conn.get());
        ASSERT_NE(tcp, nullptr);
        std::string local, remote;
        // The socket is asked while it is still open; the descriptor cannot be queried after the
        // Close below, whereas the connection's own addresses must remain readable.
        tcp->WithFd([&](int fd) {
          boost::asio::ip::tcp::endpoint ep;
          // The full capacity is offered to the kernel, then the endpoint is shrunk to the length
          // it reports. On Linux that is 16 bytes for an IPv4 address and 28 for an IPv6 one.
          socklen_t len = static_cast<socklen_t>(ep.capacity());
          ASSERT_EQ(::getsockname(fd, ep.data(), &len), 0);
          ep.resize(len);
          local = network::MakeTCPAddr(ep)->String();
          len = static_cast<socklen_t>(ep.capacity());
          ASSERT_EQ(::getpeername(fd, ep.data(), &len), 0);
          ep.resize(len);
          remote = network::MakeTCPAddr(ep)->String();
        });
        (void)conn->Close();
        ASSERT_TRUE(conn->LocalAddr() && conn->RemoteAddr());
        EXPECT_EQ(conn->LocalAddr()->String(), local);
        EXPECT_EQ(conn->RemoteAddr()->String(), remote);
      }
      if (std::string(c.listen) != ":0") {  // else one side is v4-mapped
        EXPECT_EQ((*s)->RemoteAddr()->String(), (*dialed)->LocalAddr()->String());
      }
    }
    (void)(*l)->Close();
  }
}

// Connections queued before Accept (more than one run of accepts taken at
// once) all come out, each carrying its own bytes, spread over the runtime's
// threads; a waiting Accept ends with ErrNetClosing when the port closes.
TEST(ListenConfig, QueuedConnectionsAreAllAcceptedAndSpread) {
  auto l = ListenConfig().Listen(Background(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Text();
  const auto port = network::AddrPortOf((*l)->Addr().get())->Port();
  // All 40 connections are made and written to before the first Accept, so they wait in the
  // kernel's queue together.
  constexpr int kConns = 40;
  std::vector<network::ConnPtr> clients;
  for (int i = 0; i < kConns; ++i) {
    auto c = runtime::RunSync(Dialer().DialContext(Background(), "tcp", "127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    // The index is the connection's identity: 0 to 39 fits in one byte, and a connection lost or
    // delivered twice leaves the set of received bytes short of 40.
    uint8_t b = static_cast<uint8_t>(i);
    auto w = runtime::RunSync((*c)->Write(std::span<const uint8_t>(&b, 1)));
    ASSERT_FALSE(w.err);
    clients.push_back(*c);
  }
  // One task accepts them all: a RunSync per call would take a context in turn
  // itself and, with a thread count sharing a factor with that stride, skip some.
  std::set<int> got;
  std::set<const void*> contexts;
  // Captures nothing and takes its state as parameters, which the coroutine keeps in its own
  // frame. It returns an empty string on success and the reason for stopping otherwise, because a
  // gtest ASSERT uses a plain return and cannot be used in a coroutine.
  auto acceptAll = [](network::ListenerPtr ln, std::set<int>* got, std::set<const void*>* contexts) -> runtime::awaitable<std::string> {
    for (int i = 0; i < kConns; ++i) {
      auto s = co_await ln->Accept();
      if (!s.ok()) co_return s.error().Text();
      auto tcp = network::FindTCPConn(*s);
      if (!tcp) co_return "not a TCP conn";
      auto ex = tcp->Executor();
      // The address of the execution context behind the connection's executor serves as its
      // identity; the set then counts how many different contexts were used.
      contexts->insert(&boost::asio::query(ex, boost::asio::execution::context));
      uint8_t b = 0;
      auto r = co_await (*s)->Read(std::span<uint8_t>(&b, 1));
      if (r.n != 1) co_return "short read";
      got->insert(b);
      (void)(*s)->Close();
    }
    co_return "";
  };
  EXPECT_EQ(runtime::RunSync(acceptAll(*l, &got, &contexts)), "");
  EXPECT_EQ(got.size(), static_cast<size_t>(kConns));
  // With 8 runtime threads all 8 must appear; with 64 threads 40 connections can reach only 40 of
  // them, hence the minimum. Exact equality demands an even hand-out, not just some spreading.
  EXPECT_EQ(contexts.size(), std::min<size_t>(runtime::ThreadCount(), kConns));
  for (auto& c : clients) (void)c->Close();

  // This accept has nothing to take, since the queue was drained above, so only the Close that
  // follows can end it.
  auto pending = runtime::SpawnFuture((*l)->Accept());
  (void)(*l)->Close();
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNetClosing));
  // An accept begun after the close must fail the same way as one that was already waiting.
  auto again = runtime::RunSync((*l)->Accept());
  EXPECT_TRUE(!again.ok() && Is(again.error(), ErrNetClosing));
}

// Gives the context's address as an identity. It is only compared with others and never
// dereferenced.
const void* ContextOf(const runtime::Executor& ex) { return &boost::asio::query(ex, boost::asio::execution::context); }

// What the accept loops of a group saw.
struct GroupSeen {
  // Guards the fields below. The loops write them on their members' threads and the test reads
  // them on its own, so both sides hold this lock.
  std::mutex mu;
  std::condition_variable cv;
  // Keyed by the byte a client sent, with the index of the member that served it. A repeated byte
  // overwrites its entry, so the size counts distinct bytes, not connections.
  std::map<int, size_t> byteToMember;
  int accepted = 0;
  // Connections whose executor belongs to the context the loop was given; equal to accepted when
  // no connection opened on a foreign thread.
  int onOwnContext = 0;
  int ended = 0;
  std::vector<Error> endErrors;
};

// Serves one connection at a time until Accept fails, then records the error and ends. The record
// is held by shared_ptr, so a loop still running after a failed assertion has returned from the
// test does not write to a dead object.
runtime::awaitable<void> GroupAcceptLoop(network::ListenerPtr l, size_t member, const void* ctx,
                                    std::shared_ptr<GroupSeen> seen) {
  for (;;) {
    auto s = co_await l->Accept();
    if (!s) {
      std::lock_guard g(seen->mu);
      seen->endErrors.push_back(s.error());
      ++seen->ended;
      seen->cv.notify_all();
      co_return;
    }
    auto tcp = network::FindTCPConn(*s);
    uint8_t b = 0;
    auto r = co_await (*s)->Read(std::span<uint8_t>(&b, 1));
    (void)(*s)->Close();
    // The lock is taken only after the last co_await of the round. Held across a suspension it
    // would block the other loops, and the coroutine might not resume to release it.
    std::lock_guard g(seen->mu);
    if (r.n == 1) seen->byteToMember[b] = member;
    ++seen->accepted;
    if (tcp && ContextOf(tcp->Executor()) == ctx) ++seen->onOwnContext;
    seen->cv.notify_all();
  }
}

// Port 0 gives every member one port; the kernel spreads the clients over the
// members, each connection opens on its member's own thread, and closing
// every member ends every loop.
TEST(ListenGroup, OnePortSpreadOverTheThreads) {
  // One member per runtime thread is expected, and each loop is spawned on its own member's
  // executor so that its accepts run there.
  auto members = ListenGroup(ListenConfig(), Background(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(members.ok()) << members.error().Text();
  ASSERT_EQ(members->size(), runtime::ThreadCount());
  std::set<uint16_t> ports;
  std::set<const void*> contexts;
  auto seen = std::make_shared<GroupSeen>();
  for (size_t i = 0; i < members->size(); ++i) {
    const auto& m = (*members)[i];
    ports.insert(network::AddrPortOf(m.listener->Addr().get())->Port());
    contexts.insert(ContextOf(m.executor));
    runtime::Spawn(m.executor, GroupAcceptLoop(m.listener, i, ContextOf(m.executor), seen));
  }
  // Members that had each bound port 0 on their own would give several ports here. One entry
  // proves that they share the first choice.
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_NE(*ports.begin(), 0);
  EXPECT_EQ(contexts.size(), members->size());

  constexpr int kConns = 64;
  const std::string addr = "127.0.0.1:" + std::to_string(*ports.begin());
  std::vector<network::ConnPtr> clients;
  for (int i = 0; i < kConns; ++i) {
    auto c = runtime::RunSync(Dialer().DialContext(Background(), "tcp", addr));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    uint8_t b = static_cast<uint8_t>(i);
    ASSERT_FALSE(runtime::RunSync((*c)->Write(std::span<const uint8_t>(&b, 1))).err);
    clients.push_back(*c);
  }
  {
    std::unique_lock g(seen->mu);
    // Waits for 64 distinct bytes, which means that all the clients were served. The limit of 20 s
    // only bounds a failing run.
    ASSERT_TRUE(seen->cv.wait_for(g, std::chrono::seconds(20),
                                  [&] { return seen->byteToMember.size() == static_cast<size_t>(kConns); }));
    std::set<size_t> used;
    for (const auto& [b, member] : seen->byteToMember) used.insert(member);
    // With one runtime thread there is a single member and nothing to spread. With two and an even
    // spread, all 64 clients landing on the same one has a chance of about 2 to the power of -63.
    if (members->size() > 1) {
      EXPECT_GT(used.size(), 1u);
    }
    // The loops update this count under the same lock as the byte map, so once the map holds all
    // 64 entries the count is complete as well.
    EXPECT_EQ(seen->onOwnContext, kConns);
  }
  for (auto& c : clients) (void)c->Close();
  // Closed without holding the record's lock, which each loop needs in order to note its end.
  for (const auto& m : *members) EXPECT_FALSE(m.listener->Close());
  std::unique_lock g(seen->mu);
  ASSERT_TRUE(seen->cv.wait_for(g, std::chrono::seconds(20),
                                [&] { return seen->ended == static_cast<int>(members->size()); }));
  for (const auto& e : seen->endErrors) EXPECT_TRUE(Is(e, ErrNetClosing)) << e.Text();
}

// A member whose thread is held up (here: blocked by a task) does not keep the
// connections the kernel put in its queue: its siblings take them when their
// own queues run dry. Clients are plain blocking sockets, so no dial waits for
// the blocked thread; new connections keep arriving, as they do on a busy port.
TEST(ListenGroup, AStalledMembersQueueIsServedByItsSiblings) {
  auto members = ListenGroup(ListenConfig(), Background(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(members.ok()) << members.error().Text();
  // Without a sibling there is nobody to take over the stalled queue. The members are closed first
  // so that their loops can end.
  if (members->size() < 2) {
    for (const auto& m : *members) (void)m.listener->Close();
    GTEST_SKIP() << "one runtime thread";
  }
  auto seen = std::make_shared<GroupSeen>();
  for (size_t i = 0; i < members->size(); ++i) {
    const auto& m = (*members)[i];
    runtime::Spawn(m.executor, GroupAcceptLoop(m.listener, i, ContextOf(m.executor), seen));
  }
  const size_t stalled = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocking;
  // The handler captures the shared future by value and the first promise by reference; the
  // reference stays valid because the test waits for that promise right below.
  boost::asio::post((*members)[stalled].executor, [released, &blocking] {
    blocking.set_value();
    released.wait();
  });
  // Once this returns, member 0's thread is known to be stuck inside the handler, so none of the
  // connections made from here on can be accepted on it.
  blocking.get_future().wait();
  // Frees the blocked thread on every way out of the test, including an early return from an
  // ASSERT. The flag matters because a second set_value on the same promise throws, and from the
  // destructor that would end the process.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void Now() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { Now(); }
  } releaseOnExit{release};

  const uint16_t port = network::AddrPortOf((*members)[0].listener->Addr().get())->Port();
  std::vector<int> fds;
  // The descriptors are collected and stay open until the end of the test. An ASSERT in here
  // leaves only the lambda, not the test around it.
  auto dial = [&](uint8_t b) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process.
    ASSERT_EQ(::send(fd, &b, 1, MSG_NOSIGNAL), 1);
  };
  constexpr int kConns = 64;
  // Lies above the range 0 to 63 of the counted clients, so probes are never mistaken for them.
  constexpr uint8_t kProbe = 200;  // the extra connections that keep the port busy
  for (int i = 0; i < kConns; ++i) dial(static_cast<uint8_t>(i));
  // Must be called with the record's lock held. Each comparison adds 0 or 1, so the probes' entry
  // under 200 adds nothing.
  auto served = [&] {
    int n = 0;
    for (const auto& [b, member] : seen->byteToMember) n += b < kConns;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool all = false;
  // Each round waits up to 2 ms for the 64 clients to be served and, if some are missing, opens
  // one more probe. The arrivals give the siblings fresh occasions to find their own queues empty
  // and look at the stalled one.
  while (!all && std::chrono::steady_clock::now() < until) {
    {
      std::unique_lock g(seen->mu);
      all = seen->cv.wait_for(g, std::chrono::milliseconds(2), [&] { return served() == kConns; });
    }
    // Dials after the lock is released, so the loops can go on recording meanwhile.
    if (!all) dial(kProbe);
  }
  {
    std::lock_guard g(seen->mu);
    EXPECT_EQ(served(), kConns);
    // Member 0 cannot have run at all, so an entry naming it would mean that a connection was
    // credited to the wrong loop.
    for (const auto& [b, member] : seen->byteToMember) EXPECT_NE(member, stalled) << int(b);
    // A taken connection opens on the context of the loop that took it.
    EXPECT_EQ(seen->onOwnContext, seen->accepted);
  }
  // Has to come before the final wait: the loop of member 0 can only notice the close and count
  // itself as ended once its thread runs again.
  releaseOnExit.Now();
  for (int fd : fds) ::close(fd);
  for (const auto& m : *members) EXPECT_FALSE(m.listener->Close());
  std::unique_lock g(seen->mu);
  ASSERT_TRUE(seen->cv.wait_for(g, std::chrono::seconds(20),
                                [&] { return seen->ended == static_cast<int>(members->size()); }));
  for (const auto& e : seen->endErrors) EXPECT_TRUE(Is(e, ErrNetClosing)) << e.Text();
}

// A port held by anyone, a plain listener or another group, fails with the
// plain listener's error; once the group is closed the port opens again.
TEST(ListenGroup, APortInUseIsRefusedAndFreedOnClose) {
  auto plain = ListenConfig().Listen(Background(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(plain.ok());
  // The plain listener picks the port, and the rest of the test reuses this one address, so each
  // refusal and each success concerns the same port.
  const std::string held = "127.0.0.1:" + std::to_string(network::AddrPortOf((*plain)->Addr().get())->Port());
  auto refused = ListenGroup(ListenConfig(), Background(), "tcp4", held);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "listen tcp4 " + held + ": bind: address already in use");
  (void)(*plain)->Close();

  auto group = ListenGroup(ListenConfig(), Background(), "tcp4", held);
  ASSERT_TRUE(group.ok()) << group.error().Text();
  // The members of one group share a port among themselves, yet a second group must not be able to
  // join them and take part of their connections.
  auto second = ListenGroup(ListenConfig(), Background(), "tcp4", held);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "listen tcp4 " + held + ": bind: address already in use");
  auto single = ListenConfig().Listen(Background(), "tcp4", held);
  EXPECT_FALSE(single.ok());
  for (const auto& m : *group) (void)m.listener->Close();
  // Succeeds only if closing the members released the port completely; a single socket left bound
  // would bring back the error above.
  auto again = ListenGroup(ListenConfig(), Background(), "tcp4", held);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  for (const auto& m : *again) (void)m.listener->Close();
}

TEST(Dialer, KeepAliveDefaultsAndOff) {
  auto l = *ListenConfig().Listen(Background(), "tcp4", "127.0.0.1:0");
  auto addr = "127.0.0.1:" + std::to_string(network::AddrPortOf(l->Addr().get())->Port());
  struct Case {
    clock::Duration period;
    KeepAliveConfig cfg;
    // An idle of -2 means that the value is not compared, because with keep-alive off it is of no
    // interest.
    int keepalive, idle;
  } cases[] = {
      {clock::Duration(0), {true, {}, {}, 0}, 1, 15},  // zero idle and interval stand for 15 s
      {clock::Duration(-1), {false, {}, {}, 0}, 0, -2},  // off whatever the period would be
      {std::chrono::seconds(30), {false, {}, {}, 0}, 1, 30},
  };
  for (const auto& k : cases) {
    Dialer d;
    d.KeepAlive = k.period;
    d.KeepAliveCfg = k.cfg;
    int ka = -1, idle = -1, fastOpen = -1;
    d.FastOpen = true;
    // All three options are read in the hook, which shows that the dialer sets them before it
    // connects. For fast open that order is essential, as the option changes what connect itself
    // does.
    d.Control = [&](const std::string&, const std::string&, sockopt::RawConn& c) {
      fastOpen = GetInt(c, IPPROTO_TCP, TCP_FASTOPEN_CONNECT);
      ka = GetInt(c, SOL_SOCKET, SO_KEEPALIVE);
      idle = GetInt(c, IPPROTO_TCP, TCP_KEEPIDLE);
      return Error();
    };
    auto c = runtime::RunSync(d.DialContext(Background(), "tcp", addr));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_EQ(fastOpen, 1);
    EXPECT_EQ(ka, k.keepalive);
    if (k.idle != -2) {
      EXPECT_EQ(idle, k.idle);
    }
    (void)(*c)->Close();
  }
  (void)l->Close();
}

// A stream dialed to this host starts under Reno: chosen before the connect,
// so a pacing system default never sets the socket up.
TEST(Dialer, PeersOnThisHostStartUnderReno) {
  for (const char* family : {"tcp4", "tcp6"}) {
    SCOPED_TRACE(family);
    const bool v4 = std::string(family) == "tcp4";
    auto l = ListenConfig().Listen(Background(), family, v4 ? "127.0.0.1:0" : "[::1]:0");
    // IPv4 comes first in the list, so skipping here for want of IPv6 happens only after the IPv4
    // half has run.
    if (!l.ok() && !v4) GTEST_SKIP() << "no IPv6 loopback: " << l.error().Text();
    ASSERT_TRUE(l.ok()) << l.error().Text();
    auto port = std::to_string(network::AddrPortOf((*l)->Addr().get())->Port());
    auto c = runtime::RunSync(Dialer().DialContext(Background(), "tcp", v4 ? "127.0.0.1:" + port : "[::1]:" + port));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    char name[16] = {};
    socklen_t len = sizeof name;
    auto* tcp = dynamic_cast<network::TCPConn*>(c->get());
    ASSERT_NE(tcp, nullptr);
    tcp->WithFd([&](int fd) {
      // A failed read sets the length to 0, which makes the name below empty and the comparison
      // fail rather than pass on leftover data.
      if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) len = 0;
    });
    // The length is bounded by strnlen because the kernel fills a fixed-size field: the text ends
    // at the first zero byte or at the reported length, whichever comes first.
    EXPECT_EQ(std::string(name, ::strnlen(name, len)), network::kHostCongestion);
    (void)(*c)->Close();
    (void)(*l)->Close();
  }
}

TEST(Dialer, MultipathIsRequestedOrFallsBack) {
  auto l = *ListenConfig().Listen(Background(), "tcp4", "127.0.0.1:0");
  auto addr = "127.0.0.1:" + std::to_string(network::AddrPortOf(l->Addr().get())->Port());
  Dialer d;
  d.MultipathTCP = true;
  int proto = -1;
  d.Control = [&](const std::string&, const std::string&, sockopt::RawConn& c) {
    // Asked in the hook, so this is the protocol the socket was created with, before any
    // negotiation with the peer.
    proto = GetInt(c, SOL_SOCKET, SO_PROTOCOL);
    return Error();
  };
  auto c = runtime::RunSync(d.DialContext(Background(), "tcp", addr));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::ifstream f("/proc/sys/net/mptcp/enabled");
  // Stays 0 when the file cannot be read, as on a kernel without Multipath TCP, and the test then
  // expects the plain TCP fallback.
  int enabled = 0;
  f >> enabled;
  EXPECT_EQ(proto, enabled == 1 ? 262 : IPPROTO_TCP);  // IPPROTO_MPTCP
  (void)(*c)->Close();
  (void)l->Close();
}

// A parsed address gives the target its text would, and mismatches fail alike.
TEST(ParseTarget, ParsedAddressAgreesWithItsText) {
  // Mixes matching and mismatching pairs, since the two ways in must agree on failures as well.
  // The last entry carries an IPv6 zone, which has to survive the trip through the text form.
  struct Case {
    const char* network;
    const char* address;
  } cases[] = {
      {"tcp", "127.0.0.1:80"},         {"tcp", "[::1]:80"},         {"udp", "[::ffff:1.2.3.4]:53"},
      {"tcp6", "[::ffff:1.2.3.4]:53"}, {"tcp4", "[::1]:80"},        {"tcp6", "1.2.3.4:80"},
      {"ip", "1.2.3.4:1"},             {"udp4", "10.0.0.1:65535"},  {"tcp", "[fe80::1%1]:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto ap = netip::ParseAddrPort(c.address);
    ASSERT_TRUE(ap.ok()) << ap.error().Text();
    EXPECT_EQ(AddressText(*ap), c.address);
    auto fromText = ParseTarget(c.network, c.address);
    auto parsed = TargetOf(c.network, *ap);
    ASSERT_EQ(fromText.ok(), parsed.ok());
    if (!parsed.ok()) {
      // Comparing the whole text keeps the two paths from drifting apart in what a user reads.
      EXPECT_EQ(parsed.error().Text(), fromText.error().Text());
      continue;
    }
    EXPECT_EQ(parsed->network, fromText->network);
    EXPECT_EQ(parsed->family, fromText->family);
    EXPECT_EQ(parsed->port, fromText->port);
    ASSERT_TRUE(parsed->addr.has_value());
    EXPECT_EQ(*parsed->addr, *fromText->addr);
  }
  // A default-constructed address has no valid IP; it must give an error instead of a target with
  // a made-up family.
  EXPECT_FALSE(TargetOf("tcp", netip::AddrPort()).ok());
}

// A dial of a parsed address shows the hook and the errors the same text as a
// dial of "ip:port" does.
TEST(Dialer, ParsedAddressIsWrittenForTheHookAndTheErrors) {
  auto l = *ListenConfig().Listen(Background(), "tcp4", "127.0.0.1:0");
  const uint16_t port = network::AddrPortOf(l->Addr().get())->Port();
  const std::string p = std::to_string(port);
  struct Case {
    const char* ip;
    const char* network;
    std::string wantAddress;
  } cases[] = {
      {"127.0.0.1", "tcp4", "127.0.0.1:" + p},
      {"::ffff:127.0.0.1", "tcp4", "[::ffff:127.0.0.1]:" + p},  // a mapped address dials over IPv4
  };
  // The mapped address shows that the two hook arguments are derived separately: the network is
  // "tcp4", the family really used, while the address keeps the text of what was dialed, brackets
  // included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    Dialer d;
    std::string seenNetwork, seenAddress;
    d.Control = [&](const std::string& network, const std::string& address, sockopt::RawConn&) {
      seenNetwork = network;
      seenAddress = address;
      return Error();
    };
    auto conn = runtime::RunSync(d.DialAddrPort(Background(), "tcp", netip::AddrPort(*netip::ParseAddr(c.ip), port)));
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    EXPECT_EQ(seenNetwork, c.network);
    EXPECT_EQ(seenAddress, c.wantAddress);
    (void)(*conn)->Close();
  }
  (void)l->Close();
  // Nothing listens there now: the failure names the address as text.
  auto refused = runtime::RunSync(Dialer().DialAddrPort(Background(), "tcp", *netip::ParseAddrPort("127.0.0.1:" + p)));
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is the system's own wording and is left open.
  EXPECT_EQ(refused.error().Text().rfind("dial tcp 127.0.0.1:" + p + ": connect: ", 0), 0u) << refused.error().Text();
  auto mismatch = runtime::RunSync(Dialer().DialAddrPort(Background(), "tcp6", *netip::ParseAddrPort("1.2.3.4:80")));
  ASSERT_FALSE(mismatch.ok());
  // The address appears twice because the dial prefix is put in front of the complete error from
  // the target check.
  EXPECT_EQ(mismatch.error().Text(), "dial tcp6 1.2.3.4:80: address 1.2.3.4:80: mismatched address family for tcp6");
}

// A write on the dialed side must arrive as one datagram of 2 bytes even though the buffer has
// room for 16, and its source must be the address the connection reports as its own.
TEST(Dialer, UDPIsAConnectedDatagramStream) {
  auto pc = *ListenConfig().ListenPacket(Background(), "udp4", "127.0.0.1:0");
  auto addr = pc->LocalAddr()->String();
  auto c = runtime::RunSync(Dialer().DialContext(Background(), "udp", addr));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  const uint8_t msg[] = {'h', 'i'};
  auto w = runtime::RunSync((*c)->Write(msg));
  EXPECT_FALSE(w.err);
  std::vector<uint8_t> buf(16);
  auto r = runtime::RunSync(pc->ReadFrom(buf));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(r.addr->String(), (*c)->LocalAddr()->String());
  (void)(*c)->Close();
  (void)pc->Close();
}

}  // namespace
}  // namespace core::sysnet

namespace core::sysnet {
namespace defer_test {

// A blocking client socket connected to 127.0.0.1:port; -1 on failure.
int ConnectRaw(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the port in host byte order. The structure starts zeroed, so a failed call yields 0, which
// matches no connected client.
uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A client-first listener hands over a connection once its first bytes are
// in: a client that connected earlier but has said nothing waits (the kernel
// holds it for up to the defer time, far longer than this test), the one that
// spoke is accepted first, with its bytes readable at once.
TEST(ListenConfig, DeferredAcceptWaitsForTheClientsFirstBytes) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "group" : "single");
    ListenConfig lc;
    // Long enough that the kernel does not give up on the silent client and hand it over while the
    // test runs.
    lc.DeferAcceptSeconds = 30;
    int set = 0;
    lc.Control = [&](const std::string&, const std::string&, sockopt::RawConn& c) {
      // Checked only for being positive: Linux stores the time as a number of handshake
      // retransmissions and reports it back rounded, so 30 s reads as 31 (1+2+4+8+16).
      if (GetInt(c, IPPROTO_TCP, TCP_DEFER_ACCEPT) > 0) ++set;
      return Error();
    };
    std::vector<network::ListenerPtr> listeners;
    if (group) {
      auto members = ListenGroup(lc, Background(), "tcp4", "127.0.0.1:0");
      ASSERT_TRUE(members.ok()) << members.error().Text();
      for (auto& m : *members) listeners.push_back(m.listener);
    } else {
      auto l = lc.Listen(Background(), "tcp4", "127.0.0.1:0");
      ASSERT_TRUE(l.ok()) << l.error().Text();
      listeners.push_back(*l);
    }
    // The hook runs once per socket, so a group must have raised the count once for each member,
    // with the option already set every time.
    EXPECT_EQ(set, static_cast<int>(listeners.size()));
    const uint16_t port = network::AddrPortOf(listeners[0]->Addr().get())->Port();
    // The silent client connects first on purpose: an ordinary listener would queue it ahead of
    // the talker and accept it first. Its connect still succeeds, because the client's side of the
    // handshake is complete.
    const int silent = ConnectRaw(port);
    ASSERT_GE(silent, 0);
    const int talker = ConnectRaw(port);
    ASSERT_GE(talker, 0);
    ASSERT_EQ(::send(talker, "hi", 2, MSG_NOSIGNAL), 2);
    Result<network::ConnPtr> a = Errorf("not accepted");
    if (!group) {
      a = runtime::RunSync(listeners[0]->Accept());
    } else {
      // The kernel picks the member: one accept waits on each, the talker's
      // connection comes out of exactly one, and closing ends the others.
      std::mutex mu;
      std::condition_variable cv;
      std::vector<Result<network::ConnPtr>> got;
      std::vector<std::thread> ts;
      for (auto& l : listeners) {
        // The listener is captured by value, as the loop variable changes; the rest is captured by
        // reference and stays alive because the threads are joined in this block.
        ts.emplace_back([&mu, &cv, &got, l] {
          auto r = runtime::RunSync(l->Accept());
          std::lock_guard g(mu);
          got.push_back(std::move(r));
          cv.notify_all();
        });
      }
      {
        std::unique_lock g(mu);
        // EXPECT and not ASSERT: a return here would destroy threads that are still joinable,
        // which terminates the process. On a timeout the close below still ends the accepts.
        EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return !got.empty(); }));
      }
      for (auto& l : listeners) (void)l->Close();
      // After the joins nobody else touches the results, so they are read without the lock.
      for (auto& t : ts) t.join();
      int accepted = 0;
      for (auto& r : got) {
        if (r.ok()) {
          ++accepted;
          a = std::move(r);
        } else {
          EXPECT_TRUE(Is(r.error(), ErrNetClosing)) << r.error().Text();
        }
      }
      // More than one would mean that the silent client was handed over too; none would mean that
      // the talker was never delivered.
      EXPECT_EQ(accepted, 1);
    }
    ASSERT_TRUE(a.ok()) << a.error().Text();
    // The peer's port tells the two clients apart, since both connect from 127.0.0.1.
    EXPECT_EQ(network::AddrPortOf((*a)->RemoteAddr().get())->Port(), LocalPort(talker));
    auto* tcp = dynamic_cast<network::TCPConn*>(a->get());
    ASSERT_NE(tcp, nullptr);
    char buf[4] = {};
    ssize_t n = -1;
    // MSG_DONTWAIT makes the point of the test: the bytes must already be in the socket when
    // Accept returns. If they were still on their way, this would give -1 instead of waiting.
    tcp->WithFd([&](int fd) { n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT); });
    EXPECT_EQ(n, 2);
    // The guard keeps a failed read of -1 from being converted into a huge string length.
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hi");
    (void)(*a)->Close();
    ::close(silent);
    ::close(talker);
    // In the group case these were closed above already, so the result of this second close is
    // ignored.
    for (auto& l : listeners) (void)l->Close();
  }
}

}  // namespace defer_test
}  // namespace core::sysnet
