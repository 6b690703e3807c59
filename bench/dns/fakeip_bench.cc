// The fake-IP pool: lookups of names already mapped (one hot name, and 1024 names
// asked at random, from one thread and from several at once) and of new names, for the
// memory pool and for the persistent one on the cache file; the cache file's writer
// (mappings committed per second) and a dashboard write into a full storage bucket.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "core/component/fakeip/fakeip.h"
#include "core/component/profile/cachefile/cachefile.h"

namespace {
namespace fakeip = core::fakeip;
namespace cachefile = core::cachefile;
namespace fs = std::filesystem;

// A cache file in a fresh folder of its own, removed at exit.
std::shared_ptr<cachefile::CacheFile> NewFile(const std::string& name) {
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("fakeip-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("fakeip-bench-" + std::to_string(::getpid())), ec);
    });
    return p;
  }();
  fs::remove(root / name);
  fs::remove(root / (name + "-lock"));
  const std::string path = (root / name).string();
  return std::make_shared<cachefile::CacheFile>([path] { return path; });
}

// range(0): 0 = the memory pool, 1 = the persistent pool.
std::shared_ptr<fakeip::Pool> NewPool(bool persistent, const std::string& file) {
  const auto prefix = *core::netip::ParsePrefix("198.18.0.1/16");
  if (!persistent) return *fakeip::Pool::New(prefix, 65535, false);
  static std::vector<std::shared_ptr<cachefile::CacheFile>> files;  // kept open for the run
  files.push_back(NewFile(file));
  return *fakeip::Pool::NewWithStore(prefix, std::make_unique<fakeip::cachefileStore>(files.back()->FakeIpStore()));
}

std::shared_ptr<fakeip::Pool> MappedPool(bool persistent) {
  static std::shared_ptr<fakeip::Pool> pools[2];
  auto& p = pools[persistent ? 1 : 0];
  if (!p) {
    p = NewPool(persistent, "mapped.db");
    for (int i = 0; i < 1024; ++i) p->Lookup("name" + std::to_string(i) + ".example.com");
    p->Lookup("Hot.Example.com");
  }
  return p;
}

const char* Label(const benchmark::State& s) { return s.range(0) ? "persistent" : "memory"; }

void BM_FakeIPLookupHot(benchmark::State& state) {
  auto pool = MappedPool(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(pool->Lookup("Hot.Example.com"));
  state.SetLabel(Label(state));
}
BENCHMARK(BM_FakeIPLookupHot)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

void BM_FakeIPLookupMany(benchmark::State& state) {
  auto pool = MappedPool(state.range(0) != 0);
  std::vector<std::string> names;
  for (int i = 0; i < 1024; ++i) names.push_back("name" + std::to_string(i) + ".example.com");
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()));
  for (auto _ : state) benchmark::DoNotOptimize(pool->Lookup(names[rng() % names.size()]));
  state.SetLabel(Label(state));
}
BENCHMARK(BM_FakeIPLookupMany)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

// Names never seen: each one allocates (and, past the range's end, recycles) an address.
void BM_FakeIPLookupNew(benchmark::State& state) {
  auto pool = NewPool(state.range(0) != 0, "new.db");
  std::vector<std::string> names;
  for (int i = 0; i < 4096; ++i) names.push_back("fresh" + std::to_string(i) + ".example.com");
  uint64_t n = 0;
  for (auto _ : state) {
    std::string& name = names[n % names.size()];
    name.back() = static_cast<char>('a' + (n / names.size()) % 26);  // a new name each round
    benchmark::DoNotOptimize(pool->Lookup(name));
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(Label(state));
}
BENCHMARK(BM_FakeIPLookupNew)->Arg(0)->Arg(1)->UseRealTime();

// Mappings queued and committed: items per second is the writer's rate.
void BM_CacheFileWriterCommits(benchmark::State& state) {
  auto file = NewFile("writer.db");
  auto view = file->FakeIpStore();
  uint32_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1000; ++k, ++i) {
      const auto ip = core::netip::Addr::From4({10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                                static_cast<uint8_t>(i)});
      view->PutByIP(ip, "w" + std::to_string(i % 65536));
    }
    file->Drain();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CacheFileWriterCommits)->UseRealTime()->Unit(benchmark::kMillisecond);

// One dashboard write into a bucket of 16384 entries: the whole bucket is read and the
// oldest entry evicted, inside one transaction that is then committed.
void BM_CacheFileSetStorageFullBucket(benchmark::State& state) {
  auto file = NewFile("storage.db");
  // Filled in one transaction before the cache file opens it.
  {
    const std::string path = file->Path();
    (void)file->Close();
    MDB_env* env = nullptr;
    mdb_env_create(&env);
    mdb_env_set_maxdbs(env, 8);
    mdb_env_set_mapsize(env, size_t{1} << 30);
    mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600);
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, 0, &txn);
    MDB_dbi dbi;
    mdb_dbi_open(txn, "storage", MDB_CREATE, &dbi);
    const std::string rec = cachefile::EncodeStorageData({std::vector<uint8_t>{'1'}, core::clock::Now()});
    for (size_t k = 0; k < cachefile::kStorageEntriesMax; ++k) {
      const std::string key = "k" + std::to_string(k);
      MDB_val kv{key.size(), const_cast<char*>(key.data())}, vv{rec.size(), const_cast<char*>(rec.data())};
      mdb_put(txn, dbi, &kv, &vv, 0);
    }
    mdb_txn_commit(txn);
    mdb_env_close(env);
    file = std::make_shared<cachefile::CacheFile>([path] { return path; });
  }
  uint64_t n = 0;
  for (auto _ : state) core::runtime::RunSync(file->SetStorage("new" + std::to_string(n++), {'2'}));
}
BENCHMARK(BM_CacheFileSetStorageFullBucket)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
