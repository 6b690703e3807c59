// Queries per second of the core's DNS server on loopback, for answer-cache hits in
// each enhanced mode (normal, redir-host, and fake-ip for a name that gets its real
// answer) and for fake-IP answers, beside dnsmasq answering the same kind of query from its own
// data, with the same bounded load client.
//
// So that one run can be trusted:
// - the servers and the load client get fixed, disjoint CPU sets (by default the first
//   and the second half of the CPUs this program may use; DNS_BENCH_SERVER_CPUS and
//   DNS_BENCH_CLIENT_CPUS take lists like "2-4"). dnsmasq and the core get the same
//   server set; the core runs one runtime thread per CPU of it;
// - the client runs in a process of its own, with more sockets than the core has
//   threads (the kernel hashes each socket onto one of the core's sockets: with few
//   client sockets some server threads would get none);
// - each measurement is short (a warm-up, then a fixed span) and the three cases are
//   interleaved in several rounds (the order turns each round), so that the load of
//   the rest of the machine falls on all of them alike; the summary gives medians
//   and spread, and the ratio to dnsmasq within each round;
// - all of it runs as SCHED_FIFO (priority 1; DNS_BENCH_SCHED=default, nice or slice
//   for the other kinds, DNS_BENCH_NICE for their nice value): on this shared machine
//   an ordinary thread that wakes up for a datagram waits for the slice of whatever
//   else runs on its CPU, which cut the rates by up to 10x and varied from run to run.
//   The kernel's real-time throttling still leaves the rest of the machine 5% of the
//   bench's CPUs, and every thread of the bench blocks when it has nothing to do;
// - per run it reports the servers' own CPU time (queries per CPU millisecond do not
//   depend on how much of the CPUs the server got) and how busy the server CPUs were
//   with anything else.
//
// Settings (environment): DNS_BENCH_ROUNDS (9), DNS_BENCH_SECONDS (0.4 measured),
// DNS_BENCH_WARMUP (0.1), DNS_BENCH_SOCKETS (16), DNS_BENCH_WINDOW (8 per socket),
// DNS_BENCH_THREADS (the core's runtime threads; default one per server CPU),
// DNS_BENCH_INPROCESS=1 (client threads in this process, unpinned, for comparison).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "bench/dns/loadclient.h"
#include "core/common/runtime/runtime.h"
#include "core/dns/middleware.h"
#include "core/dns/resolver.h"
#include "core/dns/server.h"
#include "core/log/level.h"
#include "tests/dns/peers.h"

namespace {
namespace dns = core::dns;
namespace dnsmsg = core::dnsmsg;

struct Settings {
  int rounds = 9;
  double seconds = 0.4;
  double warmup = 0.1;
  int sockets = 16;
  int window = 8;
  int nice = -10;
  std::string sched;
  bool inProcess = false;
  std::vector<int> serverCpus, clientCpus;
};
Settings cfg;

double EnvDouble(const char* name, double def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atof(v) : def;
}

void LoadSettings() {
  cfg.rounds = std::max(1, static_cast<int>(EnvDouble("DNS_BENCH_ROUNDS", cfg.rounds)));
  cfg.seconds = std::max(0.05, EnvDouble("DNS_BENCH_SECONDS", cfg.seconds));
  cfg.warmup = std::max(0.0, EnvDouble("DNS_BENCH_WARMUP", cfg.warmup));
  cfg.sockets = std::max(1, static_cast<int>(EnvDouble("DNS_BENCH_SOCKETS", cfg.sockets)));
  cfg.window = std::max(1, static_cast<int>(EnvDouble("DNS_BENCH_WINDOW", cfg.window)));
  cfg.nice = static_cast<int>(EnvDouble("DNS_BENCH_NICE", cfg.nice));
  cfg.inProcess = std::getenv("DNS_BENCH_INPROCESS") != nullptr;
  const auto all = dnsbench::AllowedCpus();
  const char* s = std::getenv("DNS_BENCH_SERVER_CPUS");
  const char* c = std::getenv("DNS_BENCH_CLIENT_CPUS");
  if (s != nullptr && c != nullptr) {
    cfg.serverCpus = dnsbench::ParseCpus(s);
    cfg.clientCpus = dnsbench::ParseCpus(c);
  } else if (all.size() >= 2) {
    const auto half = static_cast<std::ptrdiff_t>(all.size() / 2);
    cfg.serverCpus.assign(all.begin(), all.begin() + half);
    cfg.clientCpus.assign(all.begin() + half, all.end());
  }
}

std::vector<uint8_t> Wire(const std::string& name) {
  dnsmsg::Msg q;
  q.SetQuestion(name, dnsmsg::TypeA);
  return *q.Pack();
}

// CPU time of a process (all its threads) in seconds, from the scheduler's account.
double ProcessCpu(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double sum = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    unsigned long long ns = 0;
    if (f >> ns) sum += static_cast<double>(ns) / 1e9;
  }
  ::closedir(d);
  return sum;
}

// The pid of this process's child running `comm` (0 when none).
pid_t ChildNamed(const std::string& comm) {
  const std::string dir = "/proc/self/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  pid_t found = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || found != 0) continue;
    std::ifstream f(dir + "/" + e->d_name + "/children");
    pid_t pid = 0;
    while (f >> pid) {
      std::ifstream c("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (c >> name && name == comm) {
        found = pid;
        break;
      }
    }
  }
  ::closedir(d);
  return found;
}

// Busy and steal time of a set of CPUs, in seconds (from /proc/stat).
struct CpuTimes {
  double busy = 0, steal = 0;
};
CpuTimes ReadCpus(const std::vector<int>& cpus) {
  CpuTimes t;
  std::ifstream f("/proc/stat");
  std::string line;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (std::getline(f, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream in(line.substr(3));
    int n = -1;
    unsigned long long user = 0, nice = 0, sys = 0, idle = 0, iowait = 0, irq = 0, soft = 0, steal = 0;
    in >> n >> user >> nice >> sys >> idle >> iowait >> irq >> soft >> steal;
    if (std::find(cpus.begin(), cpus.end(), n) == cpus.end()) continue;
    t.busy += static_cast<double>(user + nice + sys + irq + soft) / tick;
    t.steal += static_cast<double>(steal) / tick;
  }
  return t;
}

enum Case { kDnsmasq, kCache, kRedirCache, kFakeModeCache, kFake, kCases };
const char* const kCaseName[kCases] = {"dnsmasq", "cache normal", "cache redir", "cache fake-ip", "fake-ip answer"};
const char* const kBenchName[kCases] = {"BM_Dnsmasq", "BM_CoreCacheHit", "BM_CoreCacheHitRedirHost",
                                        "BM_CoreCacheHitFakeIPMode", "BM_CoreFakeIP"};

struct Sample {
  double qps = 0;
  double perCpuMs = 0;   // answers per millisecond of the server's own CPU time
  double otherBusy = 0;  // share of the server CPUs busy with anything but the server
  double steal = 0;      // share of the server CPUs' time stolen by the host
  int64_t lost = 0, bad = 0;
  bool ok = false;
};
std::map<int, Sample> samples[kCases];  // by round

struct Rig {
  std::unique_ptr<dnstest::Server> dnsmasq;
  // The upstream that fills the core's cache (dnsmasq gives its own names TTL 0,
  // which is never cached).
  std::unique_ptr<dnstest::Server> unbound;
  // One service per core case, all over the same resolver (and so the same cache).
  std::shared_ptr<core::resolver::Service> services[kCases];
  pid_t dnsmasqPid = 0;
  uint16_t corePort = 0;
  bool ok = false;
  Rig() {
    if (!dnstest::Have("dnsmasq") || !dnstest::Have("unbound")) return;
    dnsmasq = std::make_unique<dnstest::Server>(dnstest::Server::Kind::kDnsmasq);
    unbound = std::make_unique<dnstest::Server>(dnstest::Server::Kind::kUnbound);
    if (!dnsmasq->Ok() || !unbound->Ok()) return;
    dnsmasqPid = ChildNamed("dnsmasq");
    dns::Config rc;
    rc.Main = {{"", "127.0.0.1:" + std::to_string(unbound->Port()), "", {}, false, nullptr}};
    auto rs = std::make_shared<dns::Resolvers>(dns::NewResolver(rc));
    // Normal mode: the resolver alone behind the chain.
    services[kCache] = dns::NewService(dns::newHandler(rs, *dns::NewEnhancer(dns::EnhancerConfig{})));
    // Redir-host: hits record their addresses in the host mapping.
    dns::EnhancerConfig redir;
    redir.EnhancedMode = dns::DNSMode::RedirHost;
    services[kRedirCache] = dns::NewService(dns::newHandler(rs, *dns::NewEnhancer(redir)));
    auto pool = [] { return *core::fakeip::Pool::New(*core::netip::ParsePrefix("198.18.0.1/16"), 0, false); };
    // Fake-ip with every name skipped (a white list of none): real answers from the
    // cache, through the skipper and the mapping.
    dns::EnhancerConfig real;
    real.EnhancedMode = dns::DNSMode::FakeIP;
    real.FakeIPPool = pool();
    auto all = std::make_shared<core::fakeip::Skipper>();
    all->Mode = core::fakeip::FilterMode::Whitelist;
    real.FakeIPSkipper = all;
    real.FakeIPTTL = 1;
    services[kFakeModeCache] = dns::NewService(dns::newHandler(rs, *dns::NewEnhancer(real)));
    dns::EnhancerConfig ec;
    ec.EnhancedMode = dns::DNSMode::FakeIP;
    ec.FakeIPPool = pool();
    ec.FakeIPSkipper = std::make_shared<core::fakeip::Skipper>();
    ec.FakeIPTTL = 1;
    services[kFake] = dns::NewService(dns::newHandler(nullptr, *dns::NewEnhancer(ec)));
    corePort = dnstest::FreePort();
    dns::ReCreateServer(Addr(), services[kCache]);
    // Warm the cache.
    auto warm = dnstest::UdpExchange(corePort, Wire("a.test."), 5000);
    ok = warm.has_value();
  }
  ~Rig() { dns::ReCreateServer("", nullptr); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(corePort); }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void RunCase(benchmark::State& state, Case c, int round) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("dnsmasq or unbound is not available");
    return;
  }
  dnsbench::LoadSpec spec;
  spec.sockets = cfg.sockets;
  spec.window = cfg.window;
  spec.threads = std::max<int>(1, static_cast<int>(cfg.clientCpus.size()));
  spec.warmupSeconds = cfg.warmup;
  spec.seconds = cfg.seconds;
  spec.cpus = cfg.clientCpus;
  // Whose CPU time is the server's (none in-process: the client's threads are there too).
  pid_t server = cfg.inProcess ? 0 : ::getpid();
  if (c == kDnsmasq) {
    spec.port = rig.dnsmasq->Port();
    spec.query = Wire("a.test.");
    server = rig.dnsmasqPid;
  } else {
    // Same address, other service: the chain is switched on the sockets already open.
    dns::ReCreateServer(rig.Addr(), rig.services[c]);
    spec.port = rig.corePort;
    spec.query = Wire(c == kFake ? "fake.example." : "a.test.");
  }
  dnsbench::LoadResult r;
  double cpu = 0, wall = 0;
  CpuTimes busy;
  for (auto _ : state) {
    const double cpu0 = server > 0 ? ProcessCpu(server) : 0;
    const CpuTimes b0 = ReadCpus(cfg.serverCpus);
    const auto t0 = std::chrono::steady_clock::now();
    if (cfg.inProcess) {
      dnsbench::LoadSpec local = spec;
      local.cpus.clear();
      r = dnsbench::RunLoad(local);
    } else {
      r = dnsbench::RunLoadInChild(spec);
    }
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const CpuTimes b1 = ReadCpus(cfg.serverCpus);
    cpu = server > 0 ? ProcessCpu(server) - cpu0 : 0;
    busy = CpuTimes{b1.busy - b0.busy, b1.steal - b0.steal};
  }
  if (!r.ok) {
    state.SkipWithError("the load client did not run");
    return;
  }
  Sample s;
  s.ok = true;
  s.qps = r.Qps();
  s.lost = r.lost;
  s.bad = r.bad;
  if (cpu > 0) s.perCpuMs = static_cast<double>(r.total) / (cpu * 1000);
  const double span = wall * static_cast<double>(std::max<size_t>(1, cfg.serverCpus.size()));
  if (span > 0 && !cfg.serverCpus.empty()) {
    s.otherBusy = std::max(0.0, busy.busy - cpu) / span;
    s.steal = busy.steal / span;
  }
  samples[c][round] = s;
  state.counters["qps"] = s.qps;
  state.counters["lost"] = static_cast<double>(s.lost);
  state.counters["bad"] = static_cast<double>(s.bad);
  state.counters["per_cpu_ms"] = s.perCpuMs;
  state.counters["other_busy"] = s.otherBusy;
  if (!cfg.clientCpus.empty() && r.seconds > 0)
    state.counters["client_busy"] = r.clientCpu / ((cfg.warmup + cfg.seconds) * static_cast<double>(cfg.clientCpus.size()));
  if (c != kDnsmasq) {
    auto m = samples[kDnsmasq].find(round);
    if (m != samples[kDnsmasq].end() && m->second.qps > 0) state.counters["x_dnsmasq"] = s.qps / m->second.qps;
  }
}

struct Spread {
  double median = 0, lo = 0, hi = 0;
  size_t n = 0;
};
Spread Of(std::vector<double> v) {
  Spread s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.lo = v.front();
  s.hi = v.back();
  return s;
}

// The summary: per case the median and range of the rates over the rounds, and per
// core case the ratio to dnsmasq within each round.
void PrintSummary() {
  std::printf("\nDNS server, %d rounds of %.2f s (+%.2f s warm-up) per case; servers on CPUs %s, client on %s; "
              "%d sockets x window %d; scheduling %s\n",
              cfg.rounds, cfg.seconds, cfg.warmup, dnsbench::JoinCpus(cfg.serverCpus).c_str(),
              dnsbench::JoinCpus(cfg.clientCpus).c_str(), cfg.sockets, cfg.window, cfg.sched.c_str());
  std::printf("%-15s %9s %9s %9s %10s %11s %6s %9s %9s %7s %6s\n", "case", "median", "min", "max", "x dnsmasq",
              "(min-max)", ">=2x", "q/cpu-ms", "x cpu", "other%", "lost");
  for (int c = 0; c < kCases; ++c) {
    std::vector<double> qps, ratio, eff, effRatio, other;
    int64_t lost = 0;
    for (const auto& [round, s] : samples[c]) {
      if (!s.ok) continue;
      qps.push_back(s.qps);
      if (s.perCpuMs > 0) eff.push_back(s.perCpuMs);
      other.push_back(s.otherBusy * 100);
      lost += s.lost;
      auto m = samples[kDnsmasq].find(round);
      if (c != kDnsmasq && m != samples[kDnsmasq].end() && m->second.qps > 0) ratio.push_back(s.qps / m->second.qps);
      if (c != kDnsmasq && m != samples[kDnsmasq].end() && m->second.perCpuMs > 0 && s.perCpuMs > 0)
        effRatio.push_back(s.perCpuMs / m->second.perCpuMs);
    }
    const Spread q = Of(qps), r = Of(ratio), e = Of(eff), er = Of(effRatio), o = Of(other);
    char rs[64] = "", rr[64] = "", r2[64] = "", ers[64] = "";
    if (er.n > 0) std::snprintf(ers, sizeof ers, "%.2f", er.median);
    if (r.n > 0) {
      std::snprintf(rs, sizeof rs, "%.2f", r.median);
      std::snprintf(rr, sizeof rr, "%.2f-%.2f", r.lo, r.hi);
      const auto atLeast2 = std::count_if(ratio.begin(), ratio.end(), [](double x) { return x >= 2; });
      std::snprintf(r2, sizeof r2, "%d/%zu", static_cast<int>(atLeast2), ratio.size());
    }
    std::printf("%-15s %8.0fk %8.0fk %8.0fk %10s %11s %6s %9.0f %9s %7.0f %6lld\n", kCaseName[c], q.median / 1e3,
                q.lo / 1e3, q.hi / 1e3, rs, rr, r2, e.median, ers, o.median, static_cast<long long>(lost));
  }
  std::vector<double> steal;
  for (int c = 0; c < kCases; ++c) {
    for (const auto& [round, s] : samples[c]) steal.push_back(s.steal);
  }
  const Spread st = Of(steal);
  std::printf("(medians over the rounds; x dnsmasq: against dnsmasq in the same round; >=2x: rounds with a ratio of\n"
              " at least 2; q/cpu-ms: answers per ms of the server's own CPU time; x cpu: q/cpu-ms against dnsmasq's in the same\n"
              " round; other%%: server CPUs busy with anything else; host steal: median %.1f%%, "
              "max %.1f%%)\n",
              st.median * 100, st.hi * 100);
}

// The kernel's sched_attr (its header clashes with the C library's sched.h).
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime, sched_deadline, sched_period;
};

// How the bench's threads and children compete with the rest of the machine.
void SetScheduling() {
  const char* mode = std::getenv("DNS_BENCH_SCHED");
  cfg.sched = mode != nullptr && *mode != '\0' ? mode : "fifo";
  bool ok = true;
  if (cfg.sched == "fifo") {
    sched_param sp{};
    sp.sched_priority = 1;
    ok = ::sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
  } else if (cfg.sched == "slice") {
    SchedAttr a{};
    a.size = sizeof a;
    a.sched_policy = SCHED_OTHER;
    a.sched_nice = cfg.nice;
    a.sched_runtime = 100000;  // ns: the shortest slice, so that a wake-up preempts
    ok = ::syscall(SYS_sched_setattr, 0, &a, 0) == 0;
  } else if (cfg.sched == "nice") {
    ok = ::setpriority(PRIO_PROCESS, 0, cfg.nice) == 0;
  } else {
    cfg.sched = "default";
  }
  if (!ok) {
    std::fprintf(stderr, "dns_server_bench: cannot set scheduling %s, running with the default\n", cfg.sched.c_str());
    cfg.sched = "default";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = dnsbench::LoadClientMain(argc, argv); rc >= 0) return rc;
  LoadSettings();
  // Before any thread or child: they all inherit the scheduling and the CPU set.
  SetScheduling();
  if (!cfg.inProcess) dnsbench::Pin(cfg.serverCpus);
  const int threads = static_cast<int>(EnvDouble("DNS_BENCH_THREADS", static_cast<double>(cfg.serverCpus.size())));
  core::runtime::Start(static_cast<size_t>(std::max(0, threads)));
  core::log::SetLevel(core::log::LogLevel::Warning);
  benchmark::Initialize(&argc, argv);
  for (int round = 1; round <= cfg.rounds; ++round) {
    for (int k = 0; k < kCases; ++k) {
      // The order turns from round to round.
      const Case c = static_cast<Case>((k + round) % kCases);
      const std::string name = std::string(kBenchName[c]) + "/round:" + std::to_string(round);
      benchmark::RegisterBenchmark(name.c_str(), [c, round](benchmark::State& st) { RunCase(st, c, round); })
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
