// Where work runs. The pool is one io_context per thread, each run by that
// thread alone: a completion, a post or a strand hop made on a thread stays on
// it, and an object's sockets and strand share one reactor.
//   - On a runtime thread, GetExecutor / IoContext / Spawn(task) use that
//     thread's own context: a task spawned by a task runs beside it.
//   - Elsewhere they, MakeStrand() and NextExecutor() take the contexts in turn.
//   - MakeStrandBeside(ex) puts an object's strand where its socket lives.
// Nothing may block a runtime thread waiting for another task: that task may
// be queued on the very same thread.
#pragma once

#include <vector>

#include "core/common/runtime/runtime.h"

namespace core::runtime {

// The contexts in turn, from any thread: for work that should spread over the
// pool (workers started in a loop, accepted connections).
Executor NextExecutor();
// A strand on the same context as `near` (a socket's executor, say), so the
// object's tasks run where its completions arrive. Another kind of executor
// gets MakeStrand().
Strand MakeStrandBeside(const Executor& near);
// One executor per context of the pool, in the pool's order: for objects made
// once per thread (a listening socket each, say).
std::vector<Executor> EachExecutor();

}  // namespace core::runtime
