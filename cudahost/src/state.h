#pragma once
// Process-wide state of the stand-in: the device memory budget, the
// allocation registry, failure injection, the sticky fault and the per host
// thread last error. Every API call passes through begin_call first.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <cuda_runtime.h>

#include "cudahost/testing.h"

struct cudaArray {
    cudaChannelFormatDesc desc;
    std::size_t width = 0;
    std::size_t height = 0;  // 1 for a one-dimensional array
    std::size_t element_bytes = 0;
    unsigned char* data = nullptr;
    std::size_t bytes() const { return width * height * element_bytes; }
};

namespace cudahost {
namespace detail {

constexpr std::size_t kDefaultDeviceMemory = std::size_t{8} << 30;
constexpr unsigned char kPoisonByte = 0xFF;  // 0xFFFFFFFF is a NaN as a float

enum class AllocationKind { device, page_locked };

struct Allocation {
    std::size_t size;
    AllocationKind kind;
    unsigned int flags;  // cudaHostAlloc flags of page-locked memory
};

struct Injection {
    std::uint64_t call_number;  // fails when the call's count reaches this
    cudaError_t code;
};

struct RuntimeState {
    std::mutex mutex;
    cudaError_t init_error = cudaSuccess;  // a malformed environment refuses every call
    cudaError_t sticky = cudaSuccess;      // a kernel fault, until reset
    std::size_t device_total = kDefaultDeviceMemory;
    std::size_t device_total_default = kDefaultDeviceMemory;
    std::size_t device_used = 0;
    std::map<std::uintptr_t, Allocation> allocations;  // by start address
    std::set<cudaArray_t> arrays;
    std::map<std::string, std::uint64_t> call_counts;
    std::map<std::string, std::vector<Injection>> injections;
    std::vector<testing::LaunchRecord> launch_log;
    std::atomic<std::uint64_t> block_delay_us{0};  // read by blocks without the mutex
    std::uint64_t block_delay_default_us = 0;
};

// The state, with the environment read on first use.
RuntimeState& state();

// Outcome of the entry check of an API call.
struct CallGate {
    cudaError_t refusal = cudaSuccess;  // success: go ahead
    bool sticky = false;                // the refusal is the sticky fault
};

// Counts the call under `name` and says whether it must fail: a malformed
// environment, the sticky fault, or an injected failure of this call.
CallGate begin_call(const char* name);

// Records a result other than success and not-ready as the host thread's
// last error; returns it.
cudaError_t finish_call(cudaError_t result);

// Makes `code` the process's sticky fault (the first one wins).
void record_kernel_fault(cudaError_t code);
// The sticky fault, or success.
cudaError_t sticky_fault();

// True for the stream handles that name the default stream.
bool is_default_stream(cudaStream_t stream);
// True for the default stream and every live created stream.
bool is_valid_stream(cudaStream_t stream);

// The allocation that holds [p, p + size), or nullptr (size 0: p may be one
// past the end). Caller holds the mutex.
const Allocation* find_allocation(const void* p, std::size_t size);
// True when the device can address all of [p, p + size): a device allocation
// or mapped page-locked host memory (size 0: p may be one past the end).
// Caller holds the mutex.
bool device_range_ok_locked(const void* p, std::size_t size);

bool is_fault_code(cudaError_t code);
bool parse_error_code(const std::string& text, cudaError_t* code);
bool is_known_call(const std::string& name);

}  // namespace detail
}  // namespace cudahost

namespace cudahost {
namespace detail {
// Clears the calling host thread's last error.
void reset_thread_error();
}  // namespace detail
}  // namespace cudahost
