#pragma once
// The process-wide pool of OS threads, one per core, that runs the blocks of
// every launch. Launches made from several OS threads at once share it: their
// blocks queue, first come first served, so the process never runs more
// blocks at once than it has cores.

#include <cstdint>

namespace cudahost {
namespace detail {

// The blocks of one launch, as the pool sees them. A pool thread calls enter
// when it joins the work, run for each batch of blocks [first, last) that it
// claims, and leave before it moves on; once run returns false no further
// batch is handed out.
struct PoolWork {
    std::uint64_t blocks = 0;
    void* context = nullptr;
    void (*enter)(void* context) = nullptr;
    bool (*run)(void* context, std::uint64_t first, std::uint64_t last) = nullptr;
    void (*leave)(void* context) = nullptr;
};

// Runs the work on the pool and returns once every claimed batch has ended
// and no pool thread touches it any more. The calling thread only waits.
void run_on_pool(const PoolWork& work);

}  // namespace detail
}  // namespace cudahost
