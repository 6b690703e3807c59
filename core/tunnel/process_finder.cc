#include "core/tunnel/process_finder.h"

#include "core/common/runtime/runtime.h"
#include "core/component/process/process.h"

namespace core::tunnel {
namespace {

class systemProcessFinder final : public ProcessFinder {
 public:
  awaitable<Result<ProcessInfo>> FindProcessName(std::string network, netip::Addr srcIP, uint16_t srcPort) override {
    co_return co_await FindProcessNameTo(std::move(network), srcIP, srcPort, {});
  }
  awaitable<Result<ProcessInfo>> FindProcessNameTo(std::string network, netip::Addr srcIP, uint16_t srcPort,
                                                   netip::AddrPort to) override {
    // A client's next connection is mostly one socket query and one cache check: that is
    // answered here, without the hop to the blocking pool and back.
    if (auto quick = process::tryFindProcessName(network, srcIP, srcPort, to)) {
      if (!*quick) co_return quick->error();
      co_return ProcessInfo{(*quick)->uid, (*quick)->path};
    }
    // Reading the socket tables and /proc blocks: it runs on the blocking pool.
    auto job = [network = std::move(network), srcIP, srcPort, to]() -> Result<process::ProcessInfo> {
      return process::findProcessName(network, srcIP, srcPort, to);
    };
    Result<process::ProcessInfo> found = co_await runtime::Blocking(std::move(job));
    if (!found) co_return found.error();
    co_return ProcessInfo{found->uid, found->path};
  }
  Result<std::string> FindPackageName(const constant::Metadata& metadata) override {
    return process::FindPackageName(metadata);
  }
};

}  // namespace

ProcessFinderPtr NewSystemProcessFinder() { return std::make_shared<systemProcessFinder>(); }

void InstallSystemProcessFinder() { SetProcessFinder(NewSystemProcessFinder()); }

}  // namespace core::tunnel
