// A large configuration through the whole loader: 10 000 proxies, 100 000 rules and 50
// groups of 200 members each (the proxies are the test doubles, so the figure is the
// loader's own cost: YAML, records, group ordering, rule building). Peak memory is the
// process's high-water mark after the runs (VmHWM), reported as a counter.
// With SMOKE=1 (CI's smoke run, bench/lib/smoke.h) every input is a hundredth of that
// (100 proxies, 1 000 rules, 1 000 hosts, 100 subscription lines): each benchmark runs
// once on a small input.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench/lib/smoke.h"
#include "core/common/convert/convert.h"
#include "core/common/utils/base64.h"
#include "core/config/config.h"
#include "core/config/testing.h"
#include "core/log/log.h"

namespace {

std::string BigConfig(int proxies, int rules, int groups) {
  std::string s;
  s.reserve(static_cast<size_t>(proxies) * 100 + static_cast<size_t>(rules) * 40);
  s += "mixed-port: 7890\nproxies:\n";
  for (int i = 0; i < proxies; ++i) {
    s += "  - {name: p" + std::to_string(i) + ", type: ss, server: 127.0.0.1, port: " + std::to_string(1000 + i % 60000) +
         ", cipher: aes-128-gcm, password: pw" + std::to_string(i) + "}\n";
  }
  s += "proxy-groups:\n";
  const int per = proxies / groups;
  for (int g = 0; g < groups; ++g) {
    s += "  - {name: g" + std::to_string(g) + ", type: select, proxies: [";
    if (g + 1 < groups) s += "g" + std::to_string(g + 1) + ", ";
    for (int k = 0; k < per; ++k) {
      if (k) s += ", ";
      s += "p" + std::to_string(g * per + k);
    }
    s += "]}\n";
  }
  s += "rules:\n";
  static const char* const kinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "DST-PORT"};
  for (int i = 0; i < rules - 1; ++i) {
    const char* kind = kinds[i % 4];
    const std::string payload = i % 4 == 3 ? std::to_string(1 + i % 65000) : "site" + std::to_string(i) + ".example";
    s += std::string("  - ") + kind + "," + payload + ",g" + std::to_string(i % groups) + "\n";
  }
  s += "  - MATCH,DIRECT\n";
  return s;
}

long PeakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_ParseLargeConfig(benchmark::State& state) {
  core::log::SetLevel(core::log::LogLevel::Silent);
  config_testing::ScopedFakeBuilders fakes;
  const std::string text = BigConfig(benchlib::SmokeOr(100, 10000), benchlib::SmokeOr(1000, 100000), 50);
  for (auto _ : state) {
    auto cfg = core::config::Parse(text);
    if (!cfg) {
      state.SkipWithError(std::string(cfg.error().Text()).c_str());
      break;
    }
    benchmark::DoNotOptimize(cfg);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["peak_KiB"] = static_cast<double>(PeakKiB());
}
BENCHMARK(BM_ParseLargeConfig)->Unit(benchmark::kMillisecond);

// The reading step alone (YAML over the defaults), to tell it from the building.
void BM_ReadLargeConfig(benchmark::State& state) {
  const std::string text = BigConfig(benchlib::SmokeOr(100, 10000), benchlib::SmokeOr(1000, 100000), 50);
  for (auto _ : state) {
    auto raw = core::config::UnmarshalRawConfig(text);
    benchmark::DoNotOptimize(raw);
  }
}
BENCHMARK(BM_ReadLargeConfig)->Unit(benchmark::kMillisecond);

// The YAML reader alone (the value tree, no record).
void BM_YAMLTreeOfLargeConfig(benchmark::State& state) {
  const std::string text = BigConfig(benchlib::SmokeOr(100, 10000), benchlib::SmokeOr(1000, 100000), 50);
  for (auto _ : state) {
    auto tree = core::structure::ParseYAML(text);
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_YAMLTreeOfLargeConfig)->Unit(benchmark::kMillisecond);

// A "hosts" section of 100 000 entries: one mapping with that many keys, where the
// repeated-key check must stay linear.
std::string HostsConfig(int entries) {
  std::string s;
  s.reserve(static_cast<size_t>(entries) * 40);
  s += "mixed-port: 7890\nhosts:\n";
  for (int i = 0; i < entries; ++i) {
    s += "  host" + std::to_string(i) + ".example: 10." + std::to_string((i >> 16) & 255) + "." +
         std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + "\n";
  }
  return s;
}

void BM_YAMLTreeOfHostsMap(benchmark::State& state) {
  const std::string text = HostsConfig(benchlib::SmokeOr(1000, 100000));
  for (auto _ : state) {
    auto tree = core::structure::ParseYAML(text);
    if (!tree) {
      state.SkipWithError(std::string(tree.error().Text()).c_str());
      break;
    }
    benchmark::DoNotOptimize(tree);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_YAMLTreeOfHostsMap)->Unit(benchmark::kMillisecond);

// A share-link subscription of 10 000 lines of mixed schemes, base64 as a whole (with
// the usual CRLF wrapping), converted into proxy maps.
std::string Subscription(int lines) {
  auto b64 = [](std::string_view in, bool wrap) {
    const std::string flat = core::utils::EncodeBase64(in);
    if (!wrap) return flat;
    std::string out;
    for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
    return out;
  };
  std::string text;
  for (int i = 0; i < lines; ++i) {
    const std::string n = std::to_string(i);
    const std::string port = std::to_string(1000 + i % 60000);
    switch (i % 8) {
      case 0: text += "ss://" + b64("aes-256-gcm:password" + n, false) + "@10.0.0.1:" + port + "#ss%20" + n; break;
      case 1: text += "trojan://pw" + n + "@t.example:" + port + "?sni=s.example&type=ws&path=%2Fws#tr-" + n; break;
      case 2:
        text += "vless://11111111-2222-3333-4444-" + std::string(12 - n.size(), '0') + n + "@v.example:" + port +
                "?security=reality&pbk=PUBKEY&sid=0a&type=grpc&serviceName=gs&flow=xtls-rprx-vision#vl-" + n;
        break;
      case 3:
        text += "vmess://" + b64(R"({"v":"2","ps":"vm-)" + n + R"(","add":"m.example","port":)" + port +
                                 R"(,"id":"11111111-2222-3333-4444-555555555555","aid":0,"net":"ws","path":"/ray?ed=2048","tls":"tls"})",
                                 false);
        break;
      case 4: text += "hy2://pw" + n + "@h.example:" + port + "?sni=s.example&obfs=salamander&obfs-password=x#hy-" + n; break;
      case 5: text += "tuic://uuid:pw@u.example:" + port + "?congestion_control=bbr&alpn=h3#tu-" + n; break;
      case 6: text += "socks5://" + b64("user:pw" + n, false) + "@s.example:" + port + "#so-" + n; break;
      default: text += "anytls://pw@a.example:" + port + "?sni=s.example#any-" + n; break;
    }
    text += "\r\n";
  }
  return b64(text, true);
}

void BM_ConvertSubscription(benchmark::State& state) {
  const int lines = benchlib::SmokeOr(100, 10000);
  const std::string body = Subscription(lines);
  for (auto _ : state) {
    auto maps = core::convert::ConvertsV2Ray(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (!maps || maps->size() != static_cast<size_t>(lines)) {
      state.SkipWithError("the subscription did not give a map per line");
      break;
    }
    benchmark::DoNotOptimize(maps);
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ConvertSubscription)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
