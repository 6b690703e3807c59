#include "core/tunnel/services.h"

#include <random>

#include "core/common/atomic/atomic.h"

namespace core::tunnel {

const Error ErrNoProcessFinder = Error::New("process lookup is not available");

netip::Addr HostValue::RandIP() const {
  if (IPs.empty()) return {};
  thread_local std::mt19937 gen{std::random_device{}()};
  return IPs[std::uniform_int_distribution<size_t>(0, IPs.size() - 1)(gen)];
}

namespace {
atomic::TypedValue<ResolverFrontPtr>& Front() {
  static atomic::TypedValue<ResolverFrontPtr> v;
  return v;
}
atomic::TypedValue<ProcessFinderPtr>& Finder() {
  static atomic::TypedValue<ProcessFinderPtr> v;
  return v;
}
}  // namespace

void SetResolverFront(ResolverFrontPtr front) { Front().Store(std::move(front)); }
ResolverFrontPtr GetResolverFront() { return Front().Load(); }
void SetProcessFinder(ProcessFinderPtr finder) { Finder().Store(std::move(finder)); }
ProcessFinderPtr GetProcessFinder() { return Finder().Load(); }

}  // namespace core::tunnel
