// The reconciliation of named inbounds when nothing changed: 200 running entries
// and a freshly parsed table of the same 200, as every reload after an edit of some
// other section gives it. Each entry's record is rendered and compared; nothing
// listens or closes. The entries are port forwards without networks, so the first
// patch opens no socket.
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "core/common/structure/value.h"
#include "core/listener/parse.h"
#include "core/listener/patch.h"
#include "core/log/log.h"

namespace {

using Table = std::map<std::string, core::constant::InboundListenerPtr>;

Table Parse(int n) {
  Table t;
  for (int i = 0; i < n; ++i) {
    const std::string yaml =
        "{type: tunnel, name: fwd-" + std::to_string(i) + ", listen: 127.0.0.1, port: '" + std::to_string(20000 + i) +
        "', network: [], target: '10.0.0." + std::to_string(i % 250) + ":53', proxy: relay-" + std::to_string(i % 7) +
        ", rule: sub-" + std::to_string(i % 3) + "}";
    auto v = core::structure::ParseYAML(yaml);
    auto l = core::listener::ParseListener(*v);
    t[(*l)->Name()] = *l;
  }
  return t;
}

void BM_PatchInboundListenersUnchanged(benchmark::State& state) {
  core::log::SetLevel(core::log::LogLevel::Silent);
  const int n = static_cast<int>(state.range(0));
  core::listener::Inbounds inbounds;
  inbounds.PatchInboundListeners(Parse(n), nullptr, true);
  const Table again = Parse(n);
  for (auto _ : state) inbounds.PatchInboundListeners(again, nullptr, true);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PatchInboundListenersUnchanged)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
