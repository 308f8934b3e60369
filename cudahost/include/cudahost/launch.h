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

struct LaunchRequest {
    const char* kernel_name;
    const void* kernel;  // identity of the kernel function (its static shared layout)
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
// True for null and for addresses inside a live device allocation or a
// mapped page-locked one (one past the end included).
bool is_device_address(const void* p);

template <class T> void check_pointer_argument(const T& value, int position, BadPointer& bad) {
    if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>) {
        const void* p = const_cast<const void*>(static_cast<const volatile void*>(value));
        if (bad.position == 0 && !is_device_address(p)) bad = BadPointer{position, p};
    } else {
        (void)value, (void)position, (void)bad;
    }
}
}  // namespace detail

template <class... P> class KernelLaunch {
public:
    KernelLaunch(const char* name, dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                 SyncMode mode, void (*kernel)(P...))
        : name_(name), grid_(grid), block_(block), shared_bytes_(shared_bytes), stream_(stream), mode_(mode),
          kernel_(kernel) {}

    template <class... A> void operator()(A&&... args) const {
        static_assert(sizeof...(A) == sizeof...(P), "kernel launched with the wrong number of arguments");
        struct Bound {
            void (*kernel)(P...);
            std::tuple<std::decay_t<P>...> args;
        };
        // The copy lives until the launch has run, however long it waits on its stream.
        auto bound = std::make_shared<const Bound>(Bound{kernel_, std::tuple<std::decay_t<P>...>(std::forward<A>(args)...)});
        BadPointer bad;
        check_pointers(bound->args, bad, std::index_sequence_for<P...>{});
        // Each device thread gets its own copies of the parameters.
        const auto run = [](const void* b) {
            const auto* self = static_cast<const Bound*>(b);
            std::apply(self->kernel, self->args);
        };
        execute_launch(LaunchRequest{name_, reinterpret_cast<const void*>(kernel_), grid_, block_, shared_bytes_,
                                     stream_, mode_, run, std::move(bound), bad});
    }

private:
    template <class Tuple, std::size_t... I>
    static void check_pointers(const Tuple& args, BadPointer& bad, std::index_sequence<I...>) {
        (detail::check_pointer_argument(std::get<I>(args), static_cast<int>(I) + 1, bad), ...);
    }

    const char* name_;
    dim3 grid_;
    dim3 block_;
    std::size_t shared_bytes_;
    cudaStream_t stream_;
    SyncMode mode_;
    void (*kernel_)(P...);
};

template <class... P>
KernelLaunch<P...> make_kernel_launch(const char* name, dim3 grid, dim3 block, std::size_t shared_bytes,
                                      cudaStream_t stream, SyncMode mode, void (*kernel)(P...)) {
    return KernelLaunch<P...>(name, grid, block, shared_bytes, stream, mode, kernel);
}

}  // namespace cudahost
