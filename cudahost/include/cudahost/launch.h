#pragma once
// Kernel launches of the stand-in. A launch binds a copy of the kernel's
// arguments (converted to the kernel's parameter types, as a device launch
// does) when it is queued, checks every pointer argument against the live
// device allocations, and hands the executor a type-erased entry that runs
// one device thread.

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cudahost/runtime_api.h"
#include "cudahost/vector_types.h"

namespace cudahost {

// How the executor runs a block's threads. plain_loop calls them one after
// another; a kernel that reaches a barrier there is a fault. fibers runs them
// as cooperative fibers that switch at __syncthreads and __syncwarp.
enum class SyncMode { plain_loop, fibers };

// The first pointer argument that the device could not address.
struct BadPointer {
    int position = 0;  // 1-based argument position; 0: every pointer is fine
    const void* value = nullptr;
};

// The executor's record of one kernel: its name as the launch log shows it
// and its static shared layout. Made once per launch site, never per launch.
struct KernelEntry;
const KernelEntry* kernel_entry(const char* expression, const void* kernel);

struct LaunchRequest {
    const KernelEntry* entry;
    dim3 grid;
    dim3 block;
    std::size_t shared_bytes;
    cudaStream_t stream;
    SyncMode mode;
    void (*run_thread)(const void* bound);  // runs the kernel for the current device thread
    std::shared_ptr<const void> bound;      // the kernel and its bound arguments
    BadPointer bad_pointer;
};

// Checks the configuration like the device does (a refusal becomes the host
// thread's last launch error and nothing runs), logs the launch and queues it
// on its stream; the blocks run on the process's block pool.
void execute_launch(LaunchRequest request);

namespace detail {
// The first of `count` pointer arguments that is neither null nor inside a
// live device allocation or a mapped page-locked one (one past the end
// included), all checked under one hold of the runtime's lock.
BadPointer first_bad_pointer(const void* const* pointers, const int* positions, std::size_t count);

template <class T> void collect_pointer_argument(const T& value, int position, const void** pointers, int* positions,
                                                 std::size_t& count) {
    if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>) {
        pointers[count] = const_cast<const void*>(static_cast<const volatile void*>(value));
        positions[count++] = position;
    } else {
        (void)value, (void)position, (void)pointers, (void)positions, (void)count;
    }
}
}  // namespace detail

template <class... P> class KernelLaunch {
public:
    KernelLaunch(const KernelEntry* entry, dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                 SyncMode mode, void (*kernel)(P...))
        : entry_(entry), grid_(grid), block_(block), shared_bytes_(shared_bytes), stream_(stream), mode_(mode),
          kernel_(kernel) {}

    template <class... A> void operator()(A&&... args) const {
        static_assert(sizeof...(A) == sizeof...(P), "kernel launched with the wrong number of arguments");
        struct Bound {
            void (*kernel)(P...);
            std::tuple<std::decay_t<P>...> args;
        };
        // The copy lives until the launch has run, however long it waits on its stream.
        auto bound = std::make_shared<const Bound>(Bound{kernel_, std::tuple<std::decay_t<P>...>(std::forward<A>(args)...)});
        const void* pointers[sizeof...(P) + 1];
        int positions[sizeof...(P) + 1];
        std::size_t count = 0;
        collect_pointers(bound->args, pointers, positions, count, std::index_sequence_for<P...>{});
        const BadPointer bad = count == 0 ? BadPointer{} : detail::first_bad_pointer(pointers, positions, count);
        // Each device thread gets its own copies of the parameters.
        const auto run = [](const void* b) {
            const auto* self = static_cast<const Bound*>(b);
            std::apply(self->kernel, self->args);
        };
        execute_launch(LaunchRequest{entry_, grid_, block_, shared_bytes_, stream_, mode_, run, std::move(bound), bad});
    }

private:
    template <class Tuple, std::size_t... I>
    static void collect_pointers(const Tuple& args, const void** pointers, int* positions, std::size_t& count,
                                 std::index_sequence<I...>) {
        (detail::collect_pointer_argument(std::get<I>(args), static_cast<int>(I) + 1, pointers, positions, count),
         ...);
    }

    const KernelEntry* entry_;
    dim3 grid_;
    dim3 block_;
    std::size_t shared_bytes_;
    cudaStream_t stream_;
    SyncMode mode_;
    void (*kernel_)(P...);
};

template <class... P>
KernelLaunch<P...> make_kernel_launch(const KernelEntry* entry, dim3 grid, dim3 block, std::size_t shared_bytes,
                                      cudaStream_t stream, SyncMode mode, void (*kernel)(P...)) {
    return KernelLaunch<P...>(entry, grid, block, shared_bytes, stream, mode, kernel);
}

}  // namespace cudahost
