#pragma once
// Kernel launches of the stand-in. A launch binds the kernel's arguments once
// (converted to the kernel's parameter types, as a device launch does) and
// hands the executor a type-erased entry that runs one device thread.

#include <cstddef>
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

struct LaunchRequest {
    const char* kernel_name;
    dim3 grid;
    dim3 block;
    std::size_t shared_bytes;
    cudaStream_t stream;
    SyncMode mode;
    void (*run_thread)(const void* bound);  // runs the kernel for the current device thread
    const void* bound;                      // the kernel and its bound arguments
};

// Checks the configuration like the device does (a refusal becomes the host
// thread's last launch error and nothing runs), logs the launch and runs
// every block on the calling OS thread.
void execute_launch(const LaunchRequest& request);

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
        const Bound bound{kernel_, std::tuple<std::decay_t<P>...>(std::forward<A>(args)...)};
        // Each device thread gets its own copies of the parameters.
        const auto run = [](const void* b) {
            const auto* self = static_cast<const Bound*>(b);
            std::apply(self->kernel, self->args);
        };
        execute_launch(LaunchRequest{name_, grid_, block_, shared_bytes_, stream_, mode_, run, &bound});
    }

private:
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
