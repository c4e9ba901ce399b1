#pragma once
// Spreading independent pieces of CPU work over the machine's cores.
#include <cstddef>
#include <functional>

namespace zel {

// Runs fn(i) for every i in [0, n), on the calling thread and on worker threads, and returns
// when every call has returned. fn must be safe to call concurrently for different i. When
// calls throw, the exception of the lowest index is rethrown once all calls have ended.
// Small n runs on the calling thread alone.
void parallelFor(size_t n, const std::function<void(size_t)>& fn);

// Runs job on one of the same worker threads, some time later, and forgets it. Freeing a
// large tree of values costs about as much as building it: a thread that must stay quick
// hands such garbage over, `[g = std::move(garbage)] {}`, and goes on.
void runInBackground(std::function<void()> job);

}  // namespace zel
