// Coroutine frames of long-lived tasks made at their own size.
//
// asio keeps a few freed coroutine frames per thread and hands one to the next
// coroutine that fits in it, however much larger it is. A task that then waits
// for hours (an idle relay, its accept-to-tunnel chain) would keep the big
// frame of some short-lived dial or handshake step. Calling
// ReleaseRecycledFrames() just before such a coroutine is made gives it a frame
// of its own size.
#pragma once

namespace core::network {

// Returns the calling thread's kept frames to the heap (nothing off a runtime
// thread, or when frame recycling is off).
void ReleaseRecycledFrames() noexcept;

}  // namespace core::network
