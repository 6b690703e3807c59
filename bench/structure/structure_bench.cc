// Option decoding: 10 000 proxy option maps, as a large subscription gives them.
// With SMOKE=1 (CI's smoke run, bench/lib/smoke.h) both benchmarks take 500.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/lib/smoke.h"
#include "core/common/structure/structure.h"
#include "core/common/structure/testing.h"

namespace {

using core::structure::FieldList;
using core::structure::Value;

using core::structure::testing::WSOptions;

// DescribeFields ties a member to its name and to a tag holding the map's key. The maps built
// below carry none of these three keys, so a decode meets them as absent.
struct BasicOption {
  std::string Interface;
  int RoutingMark = 0;
  std::string IPVersion;
  static void DescribeFields(FieldList<BasicOption>& f) {
    f.Add("Interface", R"(proxy:"interface-name,omitempty")", &BasicOption::Interface);
    f.Add("RoutingMark", R"(proxy:"routing-mark,omitempty")", &BasicOption::RoutingMark);
    f.Add("IPVersion", R"(proxy:"ip-version,omitempty")", &BasicOption::IPVersion);
  }
};

// A mix of field kinds for one decode: an embedded struct, strings, ints, bools, a list and an
// optional nested struct.
struct VmessOption {
  BasicOption Basic;
  std::string Name, Server, UUID, Cipher, Network, ServerName;
  int Port = 0, AlterID = 0;
  bool UDP = false, TLS = false, SkipCertVerify = false;
  std::vector<std::string> ALPN;
  std::optional<WSOptions> WSOpts;
  static void DescribeFields(FieldList<VmessOption>& f) {
    // Embed is given no tag, unlike the Add calls, so no key is named here for the embedded
    // struct.
    f.Embed("BasicOption", &VmessOption::Basic);
    f.Add("Name", R"(proxy:"name")", &VmessOption::Name);
    f.Add("Server", R"(proxy:"server")", &VmessOption::Server);
    f.Add("Port", R"(proxy:"port")", &VmessOption::Port);
    f.Add("UUID", R"(proxy:"uuid")", &VmessOption::UUID);
    f.Add("AlterID", R"(proxy:"alterId")", &VmessOption::AlterID);
    f.Add("Cipher", R"(proxy:"cipher")", &VmessOption::Cipher);
    f.Add("UDP", R"(proxy:"udp,omitempty")", &VmessOption::UDP);
    f.Add("Network", R"(proxy:"network,omitempty")", &VmessOption::Network);
    f.Add("TLS", R"(proxy:"tls,omitempty")", &VmessOption::TLS);
    f.Add("ALPN", R"(proxy:"alpn,omitempty")", &VmessOption::ALPN);
    f.Add("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")", &VmessOption::SkipCertVerify);
    f.Add("ServerName", R"(proxy:"servername,omitempty")", &VmessOption::ServerName);
    f.Add("WSOpts", R"(proxy:"ws-opts,omitempty")", &VmessOption::WSOpts);
  }
};

// Builds the input by way of YAML text, so the values have the types a parsed file gives them
// rather than hand-made ones.
std::vector<Value> Maps(int n) {
  std::string yaml = "proxies:\n";
  for (int i = 0; i < n; ++i) {
    // The port is quoted, so it comes as a string for an int field, and skip_cert_verify has
    // underscores where the tag has hyphens; `type` has no field here. The remainder keeps ports
    // within 1000 to 60999: i = 9999 gives 10999, i = 60000 gives 1000 again.
    yaml += core::Sprintf(
        "  - {name: node-%d, type: vmess, server: s%d.example, port: '%d', uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
        "alterId: 0, cipher: auto, udp: true, network: ws, tls: true, skip_cert_verify: true, "
        "servername: s%d.example, alpn: [h2, http/1.1], ws-opts: {path: /ws, headers: {Host: s%d.example}}}\n",
        i, i, 1000 + i % 60000, i, i);
  }
  auto doc = core::structure::ParseYAML(yaml);
  return doc->Find("proxies")->AsList();
}

void BM_Decode10kProxyMaps(benchmark::State& state) {
  // Parsed once before the loop, so only the decoding is timed.
  const std::vector<Value> maps = Maps(benchlib::SmokeOr(500, 10000));
  for (auto _ : state) {
    for (const Value& m : maps) {
      // A new option for each map, so nothing is left over from the one before; its construction
      // and destruction are timed as well.
      VmessOption o;
      core::Error e = core::structure::ProxyDecoder().Decode(m, &o);
      benchmark::DoNotOptimize(e);
      benchmark::DoNotOptimize(o);
    }
  }
  // One iteration is a pass over the whole list, so items are iterations times maps: 3 passes over
  // 10000 maps count as 30000.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(maps.size()));
}
BENCHMARK(BM_Decode10kProxyMaps)->Unit(benchmark::kMillisecond);

// Times the parsing that the decode benchmark leaves out; the text is built before the loop.
void BM_ParseYAML10kProxies(benchmark::State& state) {
  std::string yaml = "proxies:\n";
  const int proxies = benchlib::SmokeOr(500, 10000);
  for (int i = 0; i < proxies; ++i) {
    yaml += core::Sprintf("  - {name: node-%d, type: ss, server: s%d.example, port: %d, cipher: aes-128-gcm, password: p}\n",
                          i, i, 1000 + i);
  }
  for (auto _ : state) {
    // `doc` ends with the loop body, so freeing the parsed tree is timed too.
    auto doc = core::structure::ParseYAML(yaml);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ParseYAML10kProxies)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
