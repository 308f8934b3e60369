// The kernel executor: launch checks, the launch log, and running blocks,
// either as a plain loop over their threads or as cooperative fibers that
// switch at barriers.
//
// Fibers use Boost.Context's fcontext primitives (a switch costs a few
// nanoseconds). Every switch goes through the block's scheduler, which runs
// on the launching OS thread's own stack. The sanitizer is told about every
// switch so that it follows the fiber stacks.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

#include "cudahost/src/state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define CUDAHOST_ASAN 1
#endif

namespace cudahost {
namespace detail {

thread_local DeviceState device_state{};

namespace {

namespace ctx = boost::context::detail;

#if defined(CUDAHOST_ASAN)
// Sanitizer frames are larger.
constexpr std::size_t kFiberStackBytes = 256 * 1024;
#else
constexpr std::size_t kFiberStackBytes = 64 * 1024;
#endif
constexpr std::size_t kMaxThreadsPerBlock = 1024;
constexpr std::size_t kMaxDynamicSharedBytes = 48 * 1024;
constexpr unsigned int kMaxGridX = 0x7fffffffu;
constexpr unsigned int kMaxGridYZ = 65535;
constexpr unsigned int kWarpSize = 32;

struct KernelFaultSignal {
    cudaError_t code;
};

// ---- Fiber stacks: allocated once per OS thread and reused by every block.

struct FiberStack {
    unsigned char* mapping = nullptr;  // guard page first, then the usable stack
    std::size_t mapping_bytes = 0;
    unsigned char* bottom() const { return mapping + page_bytes(); }
    std::size_t size() const { return mapping_bytes - page_bytes(); }
    void* top() const { return mapping + mapping_bytes; }
    static std::size_t page_bytes() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
};

struct StackPool {
    std::vector<FiberStack> stacks;
    ~StackPool() {
        for (FiberStack& s : stacks) munmap(s.mapping, s.mapping_bytes);
    }
    bool ensure(std::size_t count) {
        while (stacks.size() < count) {
            FiberStack s;
            s.mapping_bytes = kFiberStackBytes + FiberStack::page_bytes();
            void* p = mmap(nullptr, s.mapping_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
            if (p == MAP_FAILED) return false;
            s.mapping = static_cast<unsigned char*>(p);
            mprotect(s.mapping, FiberStack::page_bytes(), PROT_NONE);  // an overflow faults instead of corrupting
            stacks.push_back(s);
        }
        return true;
    }
};

thread_local StackPool stack_pool;

// ---- One block run as fibers.

enum class Wait { runnable, block_barrier, warp_barrier, done };

struct FiberThread {
    ctx::fcontext_t context = nullptr;
    uint3 index{};
    unsigned int lane = 0;
    unsigned int warp = 0;
    unsigned int warp_mask = 0;
    Wait wait = Wait::runnable;
    bool started = false;
};

struct BlockScheduler {
    const LaunchRequest* request = nullptr;
    std::vector<FiberThread> threads;
    std::vector<unsigned int> runnable;
    std::vector<unsigned int> warp_waiting;  // threads of each warp waiting at __syncwarp
    ctx::fcontext_t scheduler_context = nullptr;
    FiberThread* current = nullptr;
    unsigned int live = 0;
    unsigned int at_block_barrier = 0;
    cudaError_t fault = cudaSuccess;
    const void* scheduler_stack_bottom = nullptr;
    std::size_t scheduler_stack_size = 0;
};

// The scheduler of the block that runs on this OS thread; null outside a
// fiber launch.
thread_local BlockScheduler* active_scheduler = nullptr;
// The kernel that runs on this OS thread, for diagnostics.
thread_local const char* active_kernel = nullptr;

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

// Runs the kernel for the scheduler's current thread; returns normally, so
// every frame above the fiber entry is unwound (and unpoisoned) on the way.
__attribute__((noinline)) void run_fiber_body(BlockScheduler* s) {
    try {
        s->request->run_thread(s->request->bound);
    } catch (const KernelFaultSignal& f) {
        if (s->fault == cudaSuccess) s->fault = f.code;
    } catch (...) {
        report("the kernel threw an exception");
        if (s->fault == cudaSuccess) s->fault = cudaErrorLaunchFailure;
    }
}

void fiber_entry(ctx::transfer_t from) {
    BlockScheduler* s = active_scheduler;
    s->scheduler_context = from.fctx;
    sanitizer_finish_switch(nullptr, &s->scheduler_stack_bottom, &s->scheduler_stack_size);
    run_fiber_body(s);
    FiberThread* self = s->current;
    self->wait = Wait::done;
    --s->live;
    sanitizer_start_switch(nullptr, s->scheduler_stack_bottom, s->scheduler_stack_size);  // this fiber ends
    ctx::jump_fcontext(s->scheduler_context, nullptr);
    std::abort();  // a finished fiber is never resumed
}

// Suspends the current fiber until the scheduler resumes it.
void yield_to_scheduler(BlockScheduler* s) {
    void* fake_stack = nullptr;
    sanitizer_start_switch(&fake_stack, s->scheduler_stack_bottom, s->scheduler_stack_size);
    ctx::transfer_t back = ctx::jump_fcontext(s->scheduler_context, nullptr);
    s->scheduler_context = back.fctx;
    sanitizer_finish_switch(fake_stack, nullptr, nullptr);
}

void resume(BlockScheduler* s, unsigned int t) {
    FiberThread& f = s->threads[t];
    const FiberStack& stack = stack_pool.stacks[t];
    s->current = &f;
    f.wait = Wait::runnable;
    device_state.thread_idx = f.index;
    void* fake_stack = nullptr;
    sanitizer_start_switch(&fake_stack, stack.bottom(), stack.size());
    ctx::transfer_t back = ctx::jump_fcontext(f.context, nullptr);
    sanitizer_finish_switch(fake_stack, nullptr, nullptr);
    f.context = back.fctx;
}

// Puts every thread whose barrier has completed on the runnable list.
void release_barriers(BlockScheduler* s) {
    // __syncwarp: a waiting lane goes on once every lane of its mask that has
    // not returned waits at a __syncwarp too.
    const unsigned int n = static_cast<unsigned int>(s->threads.size());
    for (unsigned int w = 0; w < s->warp_waiting.size(); ++w) {
        if (s->warp_waiting[w] == 0) continue;
        const unsigned int first = w * kWarpSize;
        const unsigned int last = std::min(n, first + kWarpSize);
        unsigned int waiting = 0, done = 0;
        for (unsigned int t = first; t < last; ++t) {
            if (s->threads[t].wait == Wait::warp_barrier) waiting |= 1u << (t - first);
            if (s->threads[t].wait == Wait::done) done |= 1u << (t - first);
        }
        const unsigned int exists = last - first == 32 ? ~0u : (1u << (last - first)) - 1u;
        unsigned int released = 0;
        for (unsigned int t = first; t < last; ++t) {
            const FiberThread& f = s->threads[t];
            if (f.wait != Wait::warp_barrier) continue;
            const unsigned int needed = f.warp_mask & exists & ~done;
            if ((needed & ~waiting) == 0) released |= 1u << (t - first);
        }
        for (unsigned int t = first; t < last; ++t) {
            if (released & (1u << (t - first))) {
                s->threads[t].wait = Wait::runnable;
                --s->warp_waiting[w];
                s->runnable.push_back(t);
            }
        }
    }
    // __syncthreads: one barrier per block, as on current hardware; it
    // completes when every thread that has not returned waits at it.
    if (s->runnable.empty() && s->live > 0 && s->at_block_barrier == s->live) {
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
    const dim3 b = s.request->block;
    s.runnable.clear();
    for (unsigned int t = 0; t < n; ++t) {
        FiberThread& f = s.threads[t];
        f.index = uint3{t % b.x, (t / b.x) % b.y, t / (b.x * b.y)};
        f.lane = t % kWarpSize;
        f.warp = t / kWarpSize;
        f.wait = Wait::runnable;
        f.context = ctx::make_fcontext(stack_pool.stacks[t].top(), stack_pool.stacks[t].size(), fiber_entry);
        s.runnable.push_back(t);
    }
    std::fill(s.warp_waiting.begin(), s.warp_waiting.end(), 0u);
    s.live = n;
    s.at_block_barrier = 0;
    s.fault = cudaSuccess;
    std::vector<unsigned int> round;
    for (;;) {
        round.swap(s.runnable);
        s.runnable.clear();
        for (unsigned int t : round) {
            resume(&s, t);
            if (s.fault != cudaSuccess) {
                unpoison_stacks(n);
                return s.fault;
            }
        }
        if (s.live == 0) return cudaSuccess;
        release_barriers(&s);
        if (s.runnable.empty()) {
            unsigned int at_warp = 0;
            for (unsigned int w : s.warp_waiting) at_warp += w;
            const std::string what = "deadlock: " + std::to_string(s.at_block_barrier) +
                                     " threads wait at __syncthreads and " + std::to_string(at_warp) +
                                     " at __syncwarp, and no barrier can complete";
            std::fprintf(stderr, "cudahost: kernel '%s' block %s: %s\n", active_kernel,
                         dims(device_state.block_idx).c_str(), what.c_str());
            unpoison_stacks(n);
            return cudaErrorLaunchFailure;
        }
    }
}

// ---- Launch checks and the log.

cudaError_t check_configuration(const LaunchRequest& r) {
    const dim3 g = r.grid, b = r.block;
    if (g.x == 0 || g.y == 0 || g.z == 0 || b.x == 0 || b.y == 0 || b.z == 0) return cudaErrorInvalidConfiguration;
    if (b.x > 1024 || b.y > 1024 || b.z > 64) return cudaErrorInvalidConfiguration;
    if (static_cast<unsigned long long>(b.x) * b.y * b.z > kMaxThreadsPerBlock) return cudaErrorInvalidConfiguration;
    if (g.x > kMaxGridX || g.y > kMaxGridYZ || g.z > kMaxGridYZ) return cudaErrorInvalidConfiguration;
    if (r.shared_bytes > kMaxDynamicSharedBytes) return cudaErrorInvalidValue;
    if (!is_valid_stream(r.stream)) return cudaErrorInvalidResourceHandle;
    return cudaSuccess;
}

void log_launch(const LaunchRequest& r, cudaError_t result) {
    testing::LaunchRecord record;
    for (const char* c = r.kernel_name; *c; ++c) {
        if (*c != ' ' && *c != '\t' && *c != '\n') record.kernel.push_back(*c);
    }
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

struct SharedBuffer {
    unsigned char* data;
    explicit SharedBuffer(std::size_t bytes)
        : data(static_cast<unsigned char*>(::operator new[](bytes == 0 ? 1 : bytes, std::align_val_t(16)))) {}
    ~SharedBuffer() { ::operator delete[](data, std::align_val_t(16)); }
    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;
};

// Restores the OS thread's device state when a launch ends, so a launch made
// from host code that a test runs inside a kernel thread cannot corrupt it.
struct ActiveLaunch {
    DeviceState saved = device_state;
    BlockScheduler* saved_scheduler = active_scheduler;
    const char* saved_kernel = active_kernel;
    ~ActiveLaunch() {
        device_state = saved;
        active_scheduler = saved_scheduler;
        active_kernel = saved_kernel;
    }
};

cudaError_t run_blocks(const LaunchRequest& r, const std::string& name) {
    ActiveLaunch restore;
    SharedBuffer shared(r.shared_bytes);
    const unsigned int threads = r.block.x * r.block.y * r.block.z;
    device_state.block_dim = r.block;
    device_state.grid_dim = r.grid;
    device_state.dynamic_shared = shared.data;
    active_kernel = name.c_str();

    BlockScheduler scheduler;
    if (r.mode == SyncMode::fibers) {
        if (!stack_pool.ensure(threads)) return cudaErrorLaunchOutOfResources;
        scheduler.request = &r;
        scheduler.threads.resize(threads);
        scheduler.warp_waiting.resize((threads + kWarpSize - 1) / kWarpSize);
        scheduler.runnable.reserve(threads);
        active_scheduler = &scheduler;
    } else {
        active_scheduler = nullptr;
    }

    for (unsigned int bz = 0; bz < r.grid.z; ++bz) {
        for (unsigned int by = 0; by < r.grid.y; ++by) {
            for (unsigned int bx = 0; bx < r.grid.x; ++bx) {
                device_state.block_idx = uint3{bx, by, bz};
                // Shared memory starts undefined in every block.
                std::memset(shared.data, kPoisonByte, r.shared_bytes);
                if (r.mode == SyncMode::fibers) {
                    const cudaError_t fault = run_block_fibers(scheduler);
                    if (fault != cudaSuccess) return fault;
                    continue;
                }
                try {
                    for (unsigned int tz = 0; tz < r.block.z; ++tz) {
                        for (unsigned int ty = 0; ty < r.block.y; ++ty) {
                            for (unsigned int tx = 0; tx < r.block.x; ++tx) {
                                device_state.thread_idx = uint3{tx, ty, tz};
                                r.run_thread(r.bound);
                            }
                        }
                    }
                } catch (const KernelFaultSignal& f) {
                    return f.code;
                } catch (...) {
                    report("the kernel threw an exception");
                    return cudaErrorLaunchFailure;
                }
            }
        }
    }
    return cudaSuccess;
}

}  // namespace

}  // namespace detail

void raise_kernel_fault(cudaError_t code, const char* what) {
    detail::report(what);
    throw detail::KernelFaultSignal{code};
}

void execute_launch(const LaunchRequest& request) {
    using namespace detail;
    const CallGate gate = begin_call("launch");
    cudaError_t refusal = gate.refusal;
    if (refusal == cudaSuccess && active_kernel != nullptr) {
        // Launching from device code would reuse the running block's fiber stacks.
        report("kernel launch from inside a kernel");
        refusal = cudaErrorLaunchFailure;
    }
    if (refusal == cudaSuccess) refusal = check_configuration(request);
    log_launch(request, refusal);
    if (refusal != cudaSuccess) {
        if (!gate.sticky && is_fault_code(refusal)) {
            record_kernel_fault(refusal);  // an injected fault: as if the kernel had raised it
        } else {
            finish_call(refusal);
        }
        return;
    }
    std::string name;
    for (const char* c = request.kernel_name; *c; ++c) {
        if (*c != ' ') name.push_back(*c);
    }
    const cudaError_t fault = run_blocks(request, name);
    if (fault != cudaSuccess) record_kernel_fault(fault);
}

}  // namespace cudahost

using cudahost::detail::active_scheduler;
using cudahost::detail::BlockScheduler;
using cudahost::detail::Wait;

void __syncthreads() {
    BlockScheduler* s = active_scheduler;
    if (s == nullptr) {
        cudahost::raise_kernel_fault(cudaErrorIllegalInstruction,
                                     "__syncthreads() in a kernel launched as GV_NO_SYNC; launch it with "
                                     "GV_SYNCS_THREADS");
    }
    s->current->wait = Wait::block_barrier;
    ++s->at_block_barrier;
    cudahost::detail::yield_to_scheduler(s);
}

void __syncwarp(unsigned int mask) {
    BlockScheduler* s = active_scheduler;
    if (s == nullptr) {
        cudahost::raise_kernel_fault(cudaErrorIllegalInstruction,
                                     "__syncwarp() in a kernel launched as GV_NO_SYNC; launch it with "
                                     "GV_SYNCS_THREADS");
    }
    cudahost::detail::FiberThread* self = s->current;
    if ((mask & (1u << self->lane)) == 0) {
        cudahost::raise_kernel_fault(cudaErrorIllegalInstruction, "__syncwarp() with a mask that leaves out the calling lane");
    }
    self->wait = Wait::warp_barrier;
    self->warp_mask = mask;
    ++s->warp_waiting[self->warp];
    cudahost::detail::yield_to_scheduler(s);
}
