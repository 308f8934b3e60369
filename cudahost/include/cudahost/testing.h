#pragma once
// Test hooks of the host stand-in for the CUDA runtime. They are reached from
// C++ tests through this header and from any process through environment
// variables, read once when the stand-in is first used:
//
//   CUDAHOST_DEVICE_MEMORY=<bytes>   total device memory reported by
//                                    cudaMemGetInfo (default 8 GiB); a K, M or
//                                    G suffix multiplies by 2^10, 2^20, 2^30.
//   CUDAHOST_FAIL=<call>:<n>:<code>[,<call>:<n>:<code>...]
//                                    makes the n-th call (from 1) of <call>
//                                    fail with <code> (a number or a name such
//                                    as cudaErrorMemoryAllocation). <call> is a
//                                    runtime function name ("cudaMalloc",
//                                    "cudaHostAlloc", "cudaStreamSynchronize",
//                                    "cudaStreamCreate", ...) or "launch" for
//                                    kernel launches.
//   CUDAHOST_BLOCK_DELAY_US=<n>      every block of every kernel takes n
//                                    microseconds more, one block at a time
//                                    across the process, so a launch lasts
//                                    at least its block count times n
//                                    whatever the number of cores.
//
// A malformed variable is reported on standard error and every runtime call
// then fails with cudaErrorInitializationError.
//
// Failure semantics:
// - An injected failure of an API call returns its code from that call only
//   (and sets the host thread's last error); the call does nothing else.
// - An injected failure of a launch with a launch-time code (for example 1, 2,
//   9 or 701) is a refused launch: nothing runs, cudaGetLastError returns the
//   code. With a kernel-fault code (700, 702, 715 to 720) the kernel does not
//   run and the fault is reported like one the kernel raised.
// - Work on a created stream runs after the call that queued it returns; a
//   kernel fault appears at the next call that synchronises with it (or any
//   later call). A kernel fault (misaligned float4 access, a barrier broken,
//   a pointer argument the device cannot address, an unknown texture object,
//   or an injected one) is sticky as on a GPU: every later runtime call of the
//   process returns it, cudaStreamSynchronize included, and queued work no
//   longer runs, until reset(). Frees still release their memory while a
//   fault is sticky.
// - Faults raised by the stand-in itself, each with a line on standard error
//   naming the kernel:
//   - cudaErrorIllegalInstruction: a barrier reached by a kernel launched as
//     GV_NO_SYNC; threads of a block waiting at different __syncthreads calls,
//     or reaching them a different number of times (a thread returned while
//     others wait); lanes meeting at __syncwarp with different masks, or a
//     mask that leaves out the calling lane.
//   - cudaErrorIllegalAddress: a pointer argument that lies in no live device
//     allocation and no mapped page-locked one (pageable host memory, freed
//     memory); the kernel does not run.
//   - cudaErrorLaunchOutOfResources: the first run of a kernel whose static
//     shared arrays and dynamic shared memory pass 48 KiB (later launches of
//     that kernel with those bytes are refused with cudaErrorInvalidValue).
//   - cudaErrorLaunchFailure: a block whose threads wait at barriers that can
//     never complete.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cudahost/runtime_api.h"

namespace cudahost {
namespace testing {

// One kernel launch as the executor saw it. Refused launches are logged too,
// with the refusal as `result`; `kernel` is the launched expression without
// spaces, e.g. "kernel_focal<5,32,8>".
struct LaunchRecord {
    std::string kernel;
    dim3 grid;
    dim3 block;
    std::size_t shared_bytes;
    cudaStream_t stream;
    bool syncs;  // launched as GV_SYNCS_THREADS
    cudaError_t result;
};

std::vector<LaunchRecord> launch_log();
void clear_launch_log();

// Sets the total device memory; allocations already made keep counting.
void set_device_memory(std::size_t total_bytes);
std::size_t device_memory_in_use();
// Bytes of the live page-locked allocations (cudaHostAlloc, cudaMallocHost).
std::size_t page_locked_bytes_in_use();

// Makes the n-th call of `call` from now on (1 = the next one) fail with `code`.
// Throws std::invalid_argument for an unknown call name or n = 0.
void fail_call(const std::string& call, std::uint64_t nth, cudaError_t code);

// Calls of `call` made since the last reset (refused ones included).
std::uint64_t call_count(const std::string& call);

// Live resources of the runtime, to check that code releases what it made.
struct LiveResources {
    std::size_t device_allocations;
    std::size_t page_locked_allocations;
    std::size_t arrays;
    std::size_t texture_objects;
    std::size_t streams;
    std::size_t events;
};
LiveResources live_resources();

// While held, work queued on a created stream (launches, async copies and
// fills) does not start until a call synchronises with it: a
// cudaStreamSynchronize of its stream, cudaDeviceSynchronize, any call on the
// default stream or without a stream, a free, or an async copy that involves
// pageable host memory. Lets a test show that the host reads nothing of a
// kernel's writes before it synchronises. reset() ends the hold.
void hold_queued_work(bool hold);

// Makes every block of later launches take `microseconds` more, one block at
// a time across the process (0: no delay), for tests that need a long kernel.
void set_block_delay(std::uint64_t microseconds);

// Waits for all queued work, then clears the sticky fault, every last error of the calling thread, the
// failure injections (those from CUDAHOST_FAIL too), the call counts and the
// launch log, and restores the device memory size (CUDAHOST_DEVICE_MEMORY or
// 8 GiB) and the block delay (CUDAHOST_BLOCK_DELAY_US or none). Live allocations, arrays, textures and streams stay valid.
void reset();

}  // namespace testing
}  // namespace cudahost
