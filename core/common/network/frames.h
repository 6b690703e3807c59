// Operation blocks of long-lived waits made at their own size.
//
// asio keeps a few freed operation blocks per thread and hands one to the next
// operation that fits in it, however much larger it is. A wait that then lasts
// for hours (an idle relay's receive) would keep the big block of some
// short-lived accept or dial. Calling ReleaseRecycledFrames() just before such
// a wait is started gives it a block of its own size. (Coroutine frames do not
// need it: they come from the runtime's size-classed pool,
// core/common/runtime/frame_pool.h.)
#pragma once

namespace core::network {

// Returns the calling thread's kept operation blocks to the heap (nothing off a runtime
// thread, or when frame recycling is off).
void ReleaseRecycledFrames() noexcept;

}  // namespace core::network
