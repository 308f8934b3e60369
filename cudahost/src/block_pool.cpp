// The block pool: threads started on first use and kept for the life of the
// process (never joined: the pool outlives static destructors that may free
// device memory).

#include "cudahost/src/block_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace cudahost {
namespace detail {
namespace {

struct Job {
    const PoolWork* work;
    std::uint64_t batch;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stopped{false};
    unsigned int attached = 0;  // pool threads inside the job; guarded by the pool mutex
    bool exhausted = false;     // taken off the queue; guarded by the pool mutex
    std::condition_variable finished;
};

struct Pool {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<Job*> queue;
    unsigned int size = 1;
};

void serve(Pool& pool);

Pool& pool() {
    static Pool* instance = [] {
        auto* p = new Pool;
        p->size = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned int i = 0; i < p->size; ++i) std::thread([p] { serve(*p); }).detach();
        return p;
    }();
    return *instance;
}

void run_batches(Job& job) {
    const PoolWork& w = *job.work;
    for (;;) {
        if (job.stopped.load(std::memory_order_relaxed)) return;
        const std::uint64_t first = job.next.fetch_add(job.batch, std::memory_order_relaxed);
        if (first >= w.blocks) return;
        const std::uint64_t last = std::min(w.blocks, first + job.batch);
        if (!w.run(w.context, first, last)) {
            job.stopped.store(true, std::memory_order_relaxed);
            return;
        }
    }
}

void serve(Pool& pool) {
    std::unique_lock<std::mutex> lock(pool.mutex);
    for (;;) {
        pool.work_ready.wait(lock, [&] { return !pool.queue.empty(); });
        Job* job = pool.queue.front();
        ++job->attached;
        lock.unlock();
        job->work->enter(job->work->context);
        run_batches(*job);
        job->work->leave(job->work->context);
        lock.lock();
        // Every block is handed out (or the job stopped): no thread may join it again.
        if (!job->exhausted) {
            job->exhausted = true;
            pool.queue.erase(std::find(pool.queue.begin(), pool.queue.end(), job));
        }
        if (--job->attached == 0) job->finished.notify_all();
    }
}

}  // namespace

void run_on_pool(const PoolWork& work) {
    Pool& p = pool();
    Job job;
    job.work = &work;
    // Batches small enough to balance uneven blocks, large enough that the
    // shared counter is not touched per block.
    job.batch = std::max<std::uint64_t>(1, std::min<std::uint64_t>(64, work.blocks / (8 * p.size)));
    // Wake only as many pool threads as there are batches to hand out: one
    // for a one-block launch.
    const std::uint64_t batches = (work.blocks + job.batch - 1) / job.batch;
    std::unique_lock<std::mutex> lock(p.mutex);
    p.queue.push_back(&job);
    if (batches >= p.size) {
        p.work_ready.notify_all();
    } else {
        for (std::uint64_t i = 0; i < batches; ++i) p.work_ready.notify_one();
    }
    job.finished.wait(lock, [&] { return job.exhausted && job.attached == 0; });
}

}  // namespace detail
}  // namespace cudahost
