// The kernel executor: launch checks, the launch log, shared memory, and
// running blocks on the block pool, either as a plain loop over their threads
// or as cooperative fibers that switch at barriers.
//
// Fibers switch with a few instructions of our own on x86-64 (the callee-saved
// registers and the stack pointer; the floating-point control words are the
// pool thread's for every fiber, so unlike a general context switch they are
// not saved), elsewhere with Boost.Context's fcontext primitives. A fiber
// passes control straight to the next thread of its round; the block's
// scheduler runs between rounds on the pool thread's own stack. The sanitizer
// is told about every switch so that it follows the fiber stacks.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#if !defined(__x86_64__)
#include <boost/context/detail/fcontext.hpp>
#endif

#include "cudahost/src/block_pool.h"
#include "cudahost/src/state.h"
#include "cudahost/src/stream_work.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define CUDAHOST_ASAN 1
#endif

#if defined(__x86_64__)
// cudahost_fiber_switch(void** save, void* target): pushes the callee-saved
// registers, stores the stack pointer in *save, loads `target`, pops the same
// registers from there and returns to the target. Returning (rather than
// jumping) keeps the processor's return predictions paired with its calls:
// fibers suspend at the same calls, so their returns are predicted right.
asm(R"(
    .text
    .p2align 4
    .globl cudahost_fiber_switch
    .hidden cudahost_fiber_switch
    .type cudahost_fiber_switch, @function
cudahost_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size cudahost_fiber_switch, .-cudahost_fiber_switch
)");
extern "C" void cudahost_fiber_switch(void** save, void* target);
#endif

namespace cudahost {
namespace detail {

CUDAHOST_CONSTANT_INIT thread_local DeviceState device_state CUDAHOST_CHEAP_TLS{};

namespace {

using FiberContext = void*;
void fiber_start();

#if defined(__x86_64__)
// A new fiber's stack as a switch leaves it: six register slots (only the
// frame pointer matters: null, so that frame-pointer walks stop there), then
// fiber_start as the resume address, then a null return address, so that
// fiber_start begins with the stack aligned as after a call.
FiberContext make_context(void* top) {
    auto* slots = static_cast<std::uintptr_t*>(top) - 8;
    slots[5] = 0;  // rbp: frame-pointer walks end here
    slots[6] = reinterpret_cast<std::uintptr_t>(&fiber_start);
    slots[7] = 0;
    return slots;
}

inline void switch_context(FiberContext* save, FiberContext target) { cudahost_fiber_switch(save, target); }
#else
namespace ctx = boost::context::detail;

void boost_fiber_start(ctx::transfer_t from) {
    *static_cast<FiberContext*>(from.data) = from.fctx;
    fiber_start();
}

FiberContext make_context(void* top, std::size_t size) { return ctx::make_fcontext(top, size, boost_fiber_start); }

inline void switch_context(FiberContext* save, FiberContext target) {
    const ctx::transfer_t back = ctx::jump_fcontext(static_cast<ctx::fcontext_t>(target), save);
    *static_cast<FiberContext*>(back.data) = back.fctx;
}
#endif

#if defined(CUDAHOST_ASAN)
// Sanitizer frames are larger.
constexpr std::size_t kFiberStackBytes = 256 * 1024;
#else
constexpr std::size_t kFiberStackBytes = 64 * 1024;
#endif
constexpr std::size_t kMaxThreadsPerBlock = 1024;
constexpr std::size_t kMaxSharedBytes = 48 * 1024;  // static and dynamic together
constexpr std::size_t kSharedAlignment = 16;
constexpr unsigned int kMaxGridX = 0x7fffffffu;
constexpr unsigned int kMaxGridYZ = 65535;
constexpr unsigned int kWarpSize = 32;

const std::size_t kPageBytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

struct KernelFaultSignal {
    cudaError_t code;
};

std::size_t align_up(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

// ---- Static shared layout of each kernel, learnt as its blocks first reach
// each array; entries live for the process.

struct KernelStatics {
    std::mutex mutex;
    std::vector<std::pair<const StaticSharedSlot*, std::size_t>> offsets;
    std::atomic<std::size_t> bytes{0};

    std::size_t offset_of(const StaticSharedSlot& slot) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : offsets) {
            if (entry.first == &slot) return entry.second;
        }
        const std::size_t offset = align_up(bytes.load(std::memory_order_relaxed), std::max<std::size_t>(slot.alignment, 1));
        offsets.emplace_back(&slot, offset);
        bytes.store(offset + slot.bytes, std::memory_order_relaxed);
        return offset;
    }
};

// ---- Fiber stacks: allocated once per pool thread and reused by every block.

// Stack tops are staggered by a different multiple of a cache line within
// 64 KiB, so that the frames of a block's fibers do not all fall into the same
// cache sets (mappings are page aligned, and the sets repeat every 64 KiB).
// The stagger costs address space only: the pages below it are never touched.
constexpr std::size_t kStackStaggerRange = 64 * 1024;
constexpr std::size_t kStackStaggerStep = 17 * 64;  // odd multiple of 64: 1024 distinct offsets

struct FiberStack {
    unsigned char* mapping = nullptr;  // guard page first, then the usable stack
    std::size_t mapping_bytes = 0;
    std::size_t stagger = 0;
    unsigned char* bottom() const { return mapping + kPageBytes; }
    std::size_t size() const { return mapping_bytes - kPageBytes - stagger; }
    void* top() const { return mapping + mapping_bytes - stagger; }
};

struct StackPool {
    std::vector<FiberStack> stacks;
    ~StackPool() {
        for (FiberStack& s : stacks) munmap(s.mapping, s.mapping_bytes);
    }
    bool ensure(std::size_t count) {
        while (stacks.size() < count) {
            FiberStack s;
            s.mapping_bytes = kFiberStackBytes + kStackStaggerRange + kPageBytes;
            s.stagger = (stacks.size() * kStackStaggerStep) % kStackStaggerRange;
            void* p = mmap(nullptr, s.mapping_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
            if (p == MAP_FAILED) return false;
            s.mapping = static_cast<unsigned char*>(p);
            mprotect(s.mapping, kPageBytes, PROT_NONE);  // an overflow faults instead of corrupting
            stacks.push_back(s);
        }
        return true;
    }
};

thread_local StackPool stack_pool;

// ---- One block run as fibers.

enum class Wait { runnable, block_barrier, warp_barrier, done };

constexpr int kScheduler = -1;

struct BarrierSite {
    const char* file = nullptr;
    int line = 0;
    bool operator==(const BarrierSite& o) const {
        return line == o.line && (file == o.file || std::strcmp(file, o.file) == 0);
    }
};

// The lanes of one warp that wait at a __syncwarp, and the mask they passed
// while they all passed one (mixed: disjoint groups with different masks).
struct WarpWait {
    unsigned int lanes = 0;
    unsigned int mask = 0;
    bool mixed = false;
    unsigned int returned = 0;  // lanes whose thread has returned
};

struct alignas(64) FiberThread {  // one cache line each
    FiberContext context = nullptr;
    uint3 index{};
    unsigned int lane = 0;
    unsigned int warp = 0;
    unsigned int warp_mask = 0;
    BarrierSite site;
    Wait wait = Wait::runnable;
};

struct BlockScheduler {
    const LaunchRequest* request = nullptr;
    dim3 shape{0, 0, 0};  // the block shape `threads` was laid out for
    std::vector<FiberThread> threads;
    std::vector<unsigned int> runnable;
    std::vector<unsigned int> round;
    std::vector<WarpWait> warp_waiting;
    std::size_t round_position = 0;          // next thread of `round` to run
    FiberContext scheduler_context = nullptr;
    FiberThread* current = nullptr;
    int from = kScheduler;  // who made the last switch: a thread index or kScheduler
    unsigned int live = 0;
    unsigned int at_block_barrier = 0;
    cudaError_t fault = cudaSuccess;
    const void* scheduler_stack_bottom = nullptr;
    std::size_t scheduler_stack_size = 0;
};

// The scheduler of the block that runs on this OS thread; null outside a
// fiber launch.
thread_local BlockScheduler* active_scheduler CUDAHOST_CHEAP_TLS = nullptr;
// The kernel that runs on this OS thread, for diagnostics; null outside one.
thread_local const char* active_kernel = nullptr;

// ---- Shared memory of the block that runs on this OS thread.

struct SharedCacheEntry {
    const StaticSharedSlot* slot;
    void* address;
};

struct BlockShared {
    unsigned char* memory = nullptr;  // kMaxSharedBytes, dynamic bytes first
    std::size_t dynamic_bytes = 0;
    std::size_t static_base = 0;  // the dynamic bytes rounded up
    KernelStatics* statics = nullptr;
    SharedCacheEntry cache[64];
    unsigned int cached = 0;  // arrays this block has reached
};

thread_local BlockShared* active_shared CUDAHOST_CHEAP_TLS = nullptr;

inline void sanitizer_start_switch(void** fake_stack, const void* bottom, std::size_t size) {
#if defined(CUDAHOST_ASAN)
    __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#else
    (void)fake_stack, (void)bottom, (void)size;
#endif
}

inline void sanitizer_finish_switch(void* fake_stack, const void** old_bottom, std::size_t* old_size) {
#if defined(CUDAHOST_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack, old_bottom, old_size);
#else
    (void)fake_stack, (void)old_bottom, (void)old_size;
#endif
}

std::string dims(const uint3& v) {
    return "(" + std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.z) + ")";
}

void report(const char* what) {
    const DeviceState& d = device_state;
    std::fprintf(stderr, "cudahost: kernel '%s' block %s thread %s: %s\n", active_kernel ? active_kernel : "?",
                 dims(d.block_idx).c_str(), dims(d.thread_idx).c_str(), what);
}

void report_block(const std::string& what) {
    std::fprintf(stderr, "cudahost: kernel '%s' block %s: %s\n", active_kernel ? active_kernel : "?",
                 dims(device_state.block_idx).c_str(), what.c_str());
}

// Runs the kernel for the scheduler's current thread; returns normally, so
// every frame above the fiber entry is unwound (and unpoisoned) on the way.
__attribute__((noinline)) void run_fiber_body(BlockScheduler* s) {
    try {
        s->request->run_thread(s->request->bound.get());
    } catch (const KernelFaultSignal& f) {
        if (s->fault == cudaSuccess) s->fault = f.code;
    } catch (...) {
        report("the kernel threw an exception");
        if (s->fault == cudaSuccess) s->fault = cudaErrorLaunchFailure;
    }
}

// Where the context of `who` is kept while it is switched out.
FiberContext& context_of(BlockScheduler* s, int who) {
    return who == kScheduler ? s->scheduler_context : s->threads[who].context;
}

// Switches from `from` to `to` (thread indices or kScheduler) and returns
// once someone switches back. Fibers pass control straight to the next
// thread of the round, so a barrier costs one switch per thread; the
// scheduler only runs between rounds.
void switch_to(BlockScheduler* s, int from, int to, bool from_ends = false) {
    s->from = from;
    void* fake_stack = nullptr;
    if (to == kScheduler) {
        s->current = nullptr;
        sanitizer_start_switch(from_ends ? nullptr : &fake_stack, s->scheduler_stack_bottom, s->scheduler_stack_size);
    } else {
        FiberThread& f = s->threads[to];
        s->current = &f;
        f.wait = Wait::runnable;
        device_state.thread_idx = f.index;
        const FiberStack& stack = stack_pool.stacks[to];
        sanitizer_start_switch(from_ends ? nullptr : &fake_stack, stack.bottom(), stack.size());
    }
    switch_context(&context_of(s, from), context_of(s, to));
    sanitizer_finish_switch(fake_stack, nullptr, nullptr);
}

// The next thread of the round, or the scheduler when the round is over or
// the block has faulted.
int next_after(BlockScheduler* s) {
    if (s->fault != cudaSuccess || s->round_position == s->round.size()) return kScheduler;
    return static_cast<int>(s->round[s->round_position++]);
}

int index_of(BlockScheduler* s, const FiberThread* f) { return static_cast<int>(f - s->threads.data()); }

void fiber_start() {
    BlockScheduler* s = active_scheduler;
    if (s->from == kScheduler) {
        sanitizer_finish_switch(nullptr, &s->scheduler_stack_bottom, &s->scheduler_stack_size);
    } else {
        sanitizer_finish_switch(nullptr, nullptr, nullptr);
    }
    run_fiber_body(s);
    FiberThread* self = s->current;
    self->wait = Wait::done;
    s->warp_waiting[self->warp].returned |= 1u << self->lane;
    --s->live;
    switch_to(s, index_of(s, self), next_after(s), true);
    std::abort();  // a finished fiber is never resumed
}

// Suspends the current fiber (it waits at a barrier) until it is resumed.
void suspend_current(BlockScheduler* s) {
    switch_to(s, index_of(s, s->current), next_after(s));
}

std::string site_text(const BarrierSite& site) { return std::string(site.file) + ":" + std::to_string(site.line); }

// Puts every thread whose barrier has completed on the runnable list; a
// barrier that completes against the rules is the block's fault.
void release_barriers(BlockScheduler* s) {
    // __syncwarp: a waiting lane goes on once every lane of its mask that has
    // not returned waits at a __syncwarp too.
    const unsigned int n = static_cast<unsigned int>(s->threads.size());
    for (unsigned int w = 0; w < s->warp_waiting.size(); ++w) {
        WarpWait& warp = s->warp_waiting[w];
        if (warp.lanes == 0) continue;
        const unsigned int first = w * kWarpSize;
        const unsigned int count = std::min(n - first, kWarpSize);
        const unsigned int exists = count == 32 ? ~0u : (1u << count) - 1u;
        unsigned int released = 0;
        for (unsigned int waiting = warp.lanes; waiting != 0; waiting &= waiting - 1) {
            const unsigned int lane = static_cast<unsigned int>(__builtin_ctz(waiting));
            const unsigned int needed = s->threads[first + lane].warp_mask & exists & ~warp.returned;
            if ((needed & ~warp.lanes) == 0) released |= 1u << lane;
        }
        warp.lanes &= ~released;
        for (; released != 0; released &= released - 1) {
            const unsigned int t = first + static_cast<unsigned int>(__builtin_ctz(released));
            s->threads[t].wait = Wait::runnable;
            s->runnable.push_back(t);
        }
    }
    // __syncthreads: one barrier per block; it completes when every thread
    // that has not returned waits at it.
    if (s->runnable.empty() && s->live > 0 && s->at_block_barrier == s->live) {
        const FiberThread* first = nullptr;
        for (unsigned int t = 0; t < n; ++t) {
            const FiberThread& f = s->threads[t];
            if (f.wait != Wait::block_barrier) continue;
            if (first == nullptr) {
                first = &f;
            } else if (!(f.site == first->site)) {
                report_block("threads " + dims(first->index) + " and " + dims(f.index) +
                             " wait at different __syncthreads() calls (" + site_text(first->site) + " and " +
                             site_text(f.site) + ")");
                s->fault = cudaErrorIllegalInstruction;
                return;
            }
        }
        if (s->live < n) {
            report_block(std::to_string(n - s->live) + " threads returned while the others wait at __syncthreads() (" +
                         site_text(first->site) + "): the block's threads reach barriers a different number of times");
            s->fault = cudaErrorIllegalInstruction;
            return;
        }
        for (unsigned int t = 0; t < n; ++t) {
            if (s->threads[t].wait == Wait::block_barrier) s->runnable.push_back(t);
        }
        s->at_block_barrier = 0;
    }
}

void unpoison_stacks(std::size_t count) {
#if defined(CUDAHOST_ASAN)
    // Fibers abandoned at a barrier leave their frames' redzones behind.
    for (std::size_t t = 0; t < count; ++t) {
        __asan_unpoison_memory_region(stack_pool.stacks[t].bottom(), stack_pool.stacks[t].size());
    }
#else
    (void)count;
#endif
}

// Runs one block as fibers; returns the block's fault, or success.
cudaError_t run_block_fibers(BlockScheduler& s) {
    const unsigned int n = static_cast<unsigned int>(s.threads.size());
    s.runnable.clear();
    for (unsigned int t = 0; t < n; ++t) {
        FiberThread& f = s.threads[t];
        f.wait = Wait::runnable;
#if defined(__x86_64__)
        f.context = make_context(stack_pool.stacks[t].top());
#else
        f.context = make_context(stack_pool.stacks[t].top(), stack_pool.stacks[t].size());
#endif
        s.runnable.push_back(t);
    }
    std::fill(s.warp_waiting.begin(), s.warp_waiting.end(), WarpWait{});
    s.live = n;
    s.at_block_barrier = 0;
    s.fault = cudaSuccess;
    for (;;) {
        s.round.swap(s.runnable);
        s.runnable.clear();
        s.round_position = 0;
        switch_to(&s, kScheduler, next_after(&s));  // back when the round is over
        if (s.fault != cudaSuccess) {
            unpoison_stacks(n);
            return s.fault;
        }
        if (s.live == 0) return cudaSuccess;
        release_barriers(&s);
        if (s.fault != cudaSuccess) {
            unpoison_stacks(n);
            return s.fault;
        }
        if (s.runnable.empty()) {
            unsigned int at_warp = 0;
            for (const WarpWait& w : s.warp_waiting) at_warp += static_cast<unsigned int>(__builtin_popcount(w.lanes));
            report_block("deadlock: " + std::to_string(s.at_block_barrier) + " threads wait at __syncthreads and " +
                         std::to_string(at_warp) + " at __syncwarp, and no barrier can complete");
            unpoison_stacks(n);
            return cudaErrorLaunchFailure;
        }
    }
}

// ---- One launch on the pool.

struct LaunchJob {
    const LaunchRequest* request;
    const char* name;
    KernelStatics* statics;
    std::mutex mutex;
    cudaError_t fault = cudaSuccess;  // the first block's fault
};

// What a pool thread keeps while it works on one launch.
struct PoolThreadLaunch {
    alignas(64) unsigned char shared_memory[kMaxSharedBytes];
    BlockShared shared;
    BlockScheduler scheduler;
};

thread_local std::unique_ptr<PoolThreadLaunch> pool_thread_launch;

void enter_launch(void* context) {
    auto* job = static_cast<LaunchJob*>(context);
    const LaunchRequest& r = *job->request;
    if (!pool_thread_launch) pool_thread_launch = std::make_unique<PoolThreadLaunch>();
    PoolThreadLaunch& p = *pool_thread_launch;
    p.shared.memory = p.shared_memory;
    p.shared.dynamic_bytes = r.shared_bytes;
    p.shared.static_base = align_up(r.shared_bytes, kSharedAlignment);
    p.shared.statics = job->statics;
    active_shared = &p.shared;
    device_state.block_dim = r.block;
    device_state.grid_dim = r.grid;
    device_state.dynamic_shared = p.shared_memory;
    active_kernel = job->name;
    active_scheduler = nullptr;
    if (r.mode == SyncMode::fibers) {
        const unsigned int threads = r.block.x * r.block.y * r.block.z;
        BlockScheduler& s = p.scheduler;
        s.request = &r;
        // The fiber table depends on the block's shape only: every block
        // resets what it changes (its contexts, waits and warp barriers).
        if (!(s.shape.x == r.block.x && s.shape.y == r.block.y && s.shape.z == r.block.z)) {
            s.threads.assign(threads, FiberThread{});
            for (unsigned int t = 0; t < threads; ++t) {
                FiberThread& f = s.threads[t];
                f.index = uint3{t % r.block.x, (t / r.block.x) % r.block.y, t / (r.block.x * r.block.y)};
                f.lane = t % kWarpSize;
                f.warp = t / kWarpSize;
            }
            s.warp_waiting.assign((threads + kWarpSize - 1) / kWarpSize, WarpWait{});
            s.shape = r.block;
        }
        s.runnable.reserve(threads);
        s.round.reserve(threads);
        active_scheduler = &s;
    }
}

void leave_launch(void*) {
    active_shared = nullptr;
    active_scheduler = nullptr;
    active_kernel = nullptr;
}

cudaError_t run_block_loop(const LaunchRequest& r) {
    try {
        for (unsigned int tz = 0; tz < r.block.z; ++tz) {
            for (unsigned int ty = 0; ty < r.block.y; ++ty) {
                for (unsigned int tx = 0; tx < r.block.x; ++tx) {
                    device_state.thread_idx = uint3{tx, ty, tz};
                    r.run_thread(r.bound.get());
                }
            }
        }
    } catch (const KernelFaultSignal& f) {
        return f.code;
    } catch (...) {
        report("the kernel threw an exception");
        return cudaErrorLaunchFailure;
    }
    return cudaSuccess;
}

// The test hook that makes blocks slow: one delayed block at a time across
// the process, so a launch's length does not depend on the core count.
void delay_block(std::uint64_t microseconds) {
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> lock(one_at_a_time);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

bool run_launch_blocks(void* context, std::uint64_t first, std::uint64_t last) {
    auto* job = static_cast<LaunchJob*>(context);
    const LaunchRequest& r = *job->request;
    PoolThreadLaunch& p = *pool_thread_launch;
    if (r.mode == SyncMode::fibers && !stack_pool.ensure(p.scheduler.threads.size())) {
        std::lock_guard<std::mutex> lock(job->mutex);
        if (job->fault == cudaSuccess) job->fault = cudaErrorLaunchOutOfResources;
        return false;
    }
    const std::uint64_t gx = r.grid.x, gxy = gx * r.grid.y;
    const std::uint64_t delay = state().block_delay_us.load(std::memory_order_relaxed);
    for (std::uint64_t b = first; b < last; ++b) {
        device_state.block_idx = uint3{static_cast<unsigned int>(b % gx), static_cast<unsigned int>((b / gx) % r.grid.y),
                                       static_cast<unsigned int>(b / gxy)};
        // Shared memory starts undefined in every block; static arrays are
        // poisoned as the block reaches them.
        std::memset(p.shared_memory, kPoisonByte, r.shared_bytes);
        p.shared.cached = 0;
        const cudaError_t fault = r.mode == SyncMode::fibers ? run_block_fibers(p.scheduler) : run_block_loop(r);
        if (delay != 0) delay_block(delay);
        if (fault != cudaSuccess) {
            std::lock_guard<std::mutex> lock(job->mutex);
            if (job->fault == cudaSuccess) job->fault = fault;
            return false;
        }
    }
    return true;
}

// Runs every block of a launch that passed its checks; returns its fault.
cudaError_t run_launch(const LaunchRequest& r, const std::string& name, KernelStatics& statics) {
    LaunchJob job{&r, name.c_str(), &statics};
    PoolWork work;
    work.blocks = std::uint64_t{r.grid.x} * r.grid.y * r.grid.z;
    work.context = &job;
    work.enter = enter_launch;
    work.run = run_launch_blocks;
    work.leave = leave_launch;
    run_on_pool(work);
    return job.fault;
}

// ---- Launch checks and the log.

cudaError_t check_configuration(const LaunchRequest& r, const KernelStatics& statics) {
    const dim3 g = r.grid, b = r.block;
    if (g.x == 0 || g.y == 0 || g.z == 0 || b.x == 0 || b.y == 0 || b.z == 0) return cudaErrorInvalidConfiguration;
    if (b.x > 1024 || b.y > 1024 || b.z > 64) return cudaErrorInvalidConfiguration;
    if (static_cast<unsigned long long>(b.x) * b.y * b.z > kMaxThreadsPerBlock) return cudaErrorInvalidConfiguration;
    if (g.x > kMaxGridX || g.y > kMaxGridYZ || g.z > kMaxGridYZ) return cudaErrorInvalidConfiguration;
    if (r.shared_bytes > kMaxSharedBytes) return cudaErrorInvalidValue;
    const std::size_t static_bytes = statics.bytes.load(std::memory_order_relaxed);
    if (static_bytes > 0 && align_up(r.shared_bytes, kSharedAlignment) + static_bytes > kMaxSharedBytes) {
        return cudaErrorInvalidValue;
    }
    if (!is_valid_stream(r.stream)) return cudaErrorInvalidResourceHandle;
    return cudaSuccess;
}

std::string without_spaces(const char* text) {
    std::string out;
    for (const char* c = text; *c; ++c) {
        if (*c != ' ' && *c != '\t' && *c != '\n') out.push_back(*c);
    }
    return out;
}

void log_launch(const LaunchRequest& r, const std::string& name, cudaError_t result) {
    testing::LaunchRecord record;
    record.kernel = name;
    record.grid = r.grid;
    record.block = r.block;
    record.shared_bytes = r.shared_bytes;
    record.stream = r.stream;
    record.syncs = r.mode == SyncMode::fibers;
    record.result = result;
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.launch_log.push_back(std::move(record));
}

}  // namespace

void* static_shared(const StaticSharedSlot& slot) {
    BlockShared* b = active_shared;
    if (b == nullptr) raise_kernel_fault(cudaErrorIllegalInstruction, "static shared array used outside a kernel");
    for (unsigned int i = 0; i < b->cached; ++i) {
        if (b->cache[i].slot == &slot) return b->cache[i].address;
    }
    if (b->cached == sizeof b->cache / sizeof b->cache[0]) {
        // The block must remember every array it has poisoned, or a later
        // thread would poison it again over what earlier threads wrote.
        raise_kernel_fault(cudaErrorLaunchOutOfResources, "more than 64 static shared arrays in one kernel");
    }
    const std::size_t offset = b->statics->offset_of(slot);
    if (b->static_base + offset + slot.bytes > kMaxSharedBytes) {
        const std::string what = "static shared array '" + std::string(slot.name) + "' ends at byte " +
                                 std::to_string(b->static_base + offset + slot.bytes) + " of shared memory (" +
                                 std::to_string(b->dynamic_bytes) +
                                 " dynamic bytes first), past the block's 49152 bytes";
        raise_kernel_fault(cudaErrorLaunchOutOfResources, what.c_str());
    }
    void* address = b->memory + b->static_base + offset;
    std::memset(address, kPoisonByte, slot.bytes);
    b->cache[b->cached++] = SharedCacheEntry{&slot, address};
    return address;
}

}  // namespace detail

void raise_kernel_fault(cudaError_t code, const char* what) {
    detail::report(what);
    throw detail::KernelFaultSignal{code};
}

struct KernelEntry {
    std::string name;
    detail::KernelStatics statics;
};

const KernelEntry* kernel_entry(const char* expression, const void* kernel) {
    // Entries live for the process; one per kernel however many sites launch it.
    static std::mutex mutex;
    static auto* entries = new std::map<const void*, std::unique_ptr<KernelEntry>>;
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<KernelEntry>& entry = (*entries)[kernel];
    if (!entry) {
        entry = std::make_unique<KernelEntry>();
        entry->name = detail::without_spaces(expression);
    }
    return entry.get();
}

void execute_launch(LaunchRequest request) {
    using namespace detail;
    const CallGate gate = begin_call("launch");
    const std::string& name = request.entry->name;
    KernelStatics& statics = const_cast<KernelEntry*>(request.entry)->statics;
    cudaError_t refusal = gate.refusal;
    if (refusal == cudaSuccess && active_kernel != nullptr) {
        // A pool thread that waited for a launch could starve the pool.
        report("kernel launch from inside a kernel");
        refusal = cudaErrorLaunchFailure;
    }
    if (refusal == cudaSuccess) refusal = check_configuration(request, statics);
    log_launch(request, name, refusal);
    if (refusal != cudaSuccess) {
        if (!gate.sticky && is_fault_code(refusal)) {
            record_kernel_fault(refusal);  // an injected fault: as if the kernel had raised it
        } else {
            finish_call(refusal);
        }
        return;
    }
    const cudaStream_t stream = request.stream;
    submit_work(stream, [request = std::move(request), &name, &statics] {
        if (request.bad_pointer.position != 0) {
            char address[32];
            std::snprintf(address, sizeof address, "%p", request.bad_pointer.value);
            std::fprintf(stderr,
                         "cudahost: kernel '%s' argument %d (%s) is not a device address: it lies in no live device "
                         "allocation and no mapped page-locked one; the kernel did not run\n",
                         name.c_str(), request.bad_pointer.position, address);
            record_kernel_fault(cudaErrorIllegalAddress);
            return;
        }
        const cudaError_t fault = run_launch(request, name, statics);
        if (fault != cudaSuccess) record_kernel_fault(fault);
    });
}

}  // namespace cudahost

void cudahost::detail::sync_threads(const char* file, int line) {
    BlockScheduler* s = active_scheduler;
    if (s == nullptr) {
        raise_kernel_fault(cudaErrorIllegalInstruction,
                           "__syncthreads() in a kernel launched as GV_NO_SYNC; launch it with GV_SYNCS_THREADS");
    }
    FiberThread* self = s->current;
    self->wait = Wait::block_barrier;
    self->site = BarrierSite{file, line};
    ++s->at_block_barrier;
    suspend_current(s);
}

void cudahost::detail::sync_warp(unsigned int mask) {
    BlockScheduler* s = active_scheduler;
    if (s == nullptr) {
        raise_kernel_fault(cudaErrorIllegalInstruction,
                           "__syncwarp() in a kernel launched as GV_NO_SYNC; launch it with GV_SYNCS_THREADS");
    }
    FiberThread* self = s->current;
    if ((mask & (1u << self->lane)) == 0) {
        raise_kernel_fault(cudaErrorIllegalInstruction, "__syncwarp() with a mask that leaves out the calling lane");
    }
    // Lanes that meet at a __syncwarp must name the same lanes.
    WarpWait& w = s->warp_waiting[self->warp];
    const unsigned int met = w.lanes & mask;
    if (met != 0 && (w.mixed || w.mask != mask)) {
        const unsigned int first = self->warp * kWarpSize;
        for (unsigned int lane = 0; lane < kWarpSize; ++lane) {
            if ((met & (1u << lane)) == 0 || s->threads[first + lane].warp_mask == mask) continue;
            char what[160];
            std::snprintf(what, sizeof what,
                          "__syncwarp(0x%08x) meets lane %u waiting at __syncwarp(0x%08x): lanes pass different masks",
                          mask, lane, s->threads[first + lane].warp_mask);
            raise_kernel_fault(cudaErrorIllegalInstruction, what);
        }
    }
    if (w.lanes == 0) {
        w.mask = mask;
        w.mixed = false;
    } else if (w.mask != mask) {
        w.mixed = true;
    }
    w.lanes |= 1u << self->lane;
    self->wait = Wait::warp_barrier;
    self->warp_mask = mask;
    suspend_current(s);
}
