/*
 * Keeps the installed resolver front and process finder in two process-wide atomic slots, which
 * the setters replace and the getters load.
 */
#include "core/tunnel/services.h"

#include "core/common/atomic/atomic.h"

namespace core::tunnel {

const Error ErrNoProcessFinder = Error::New("process lookup is not available");

namespace {
// Being a function-local static, the slot is constructed on first use, whichever file's
// initialisation gets there first.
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
