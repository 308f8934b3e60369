// The stand-in's process-wide state, the environment test hooks and the entry
// check every API call makes.

#include "cudahost/src/state.h"

#include "cudahost/src/stream_work.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace cudahost {
namespace detail {
namespace {

// Holds the runtime's process-wide state, created on first use and configured from environment
// variables, and the gate every API call passes. begin_call decides whether a call may proceed: it
// refuses after fork, on a configuration error, while a kernel fault is sticky, or when
// CUDAHOST_FAIL names this call's number. finish_call then records any failure as the calling
// thread's last error. Allocation lookup reads the shared map without locking, so callers hold the
// state mutex. cudaGetLastError and cudaPeekAtLastError combine the thread's error with the
// process-wide init and sticky errors.
thread_local cudaError_t last_error = cudaSuccess;
// Set by the pthread_atfork child handler that state() registers, and read by begin_call without
// the mutex.
std::atomic<bool> forked_child{false};  // this process was forked after the stand-in was first used

// Names CUDAHOST_FAIL may target; launch is accepted alongside the API call names.
const char* const kKnownCalls[] = {
    "launch",
    "cudaGetDeviceCount", "cudaGetDevice", "cudaSetDevice", "cudaDeviceSynchronize", "cudaMemGetInfo",
    "cudaMalloc", "cudaFree", "cudaHostAlloc", "cudaMallocHost", "cudaHostGetDevicePointer", "cudaFreeHost",
    "cudaMemcpy", "cudaMemcpyAsync", "cudaMemset", "cudaMemsetAsync",
    "cudaMallocArray", "cudaFreeArray", "cudaMemcpy2DToArray", "cudaMemcpy2DToArrayAsync",
    "cudaCreateTextureObject", "cudaDestroyTextureObject",
    "cudaStreamCreate", "cudaStreamCreateWithFlags", "cudaStreamSynchronize", "cudaStreamDestroy",
    "cudaStreamQuery", "cudaEventCreate", "cudaEventCreateWithFlags", "cudaEventRecord", "cudaEventQuery",
    "cudaEventSynchronize", "cudaEventDestroy",
};

bool parse_size(const std::string& text, std::size_t* bytes) {
    // Rejects empty text and text that does not start with a digit, such as "K" or "-1".
    if (text.empty()) return false;
    std::size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0) return false;
    std::string suffix = digits == std::string::npos ? "" : text.substr(digits);
    unsigned shift = 0;
    // Suffixes are binary multiples and case-sensitive; anything else after the digits fails.
    if (suffix == "K") shift = 10;
    else if (suffix == "M") shift = 20;
    else if (suffix == "G") shift = 30;
    else if (!suffix.empty()) return false;
    const std::string number = text.substr(0, digits);
    // Any number of at most 19 digits fits in unsigned long long, so stoull cannot throw for
    // range.
    if (number.size() > 19) return false;
    const unsigned long long value = std::stoull(number);
    // Refuses values whose shift would drop bits: for G, anything above 2^34 - 1; "4G" gives 4 <<
    // 30 = 4294967296 bytes.
    if (shift && value > (~0ull >> shift)) return false;
    *bytes = static_cast<std::size_t>(value << shift);
    return true;
}

void refuse_environment(RuntimeState& s, const char* variable, const std::string& problem) {
    // Reports the problem on stderr and sets init_error, so begin_call refuses every later call.
    std::fprintf(stderr, "cudahost: %s: %s; every CUDA call will fail with \"initialization error\"\n", variable,
                 problem.c_str());
    s.init_error = cudaErrorInitializationError;
}

// CUDAHOST_FAIL entries: <call>:<n>:<code>, separated by commas.
void read_failures(RuntimeState& s, const std::string& text) {
    std::size_t start = 0;
    // Uses <= so a trailing empty field is still visited; an empty field at the end stops the
    // loop, while one in the middle, as in "a,,b", is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) {
            if (end == text.size()) break;
            continue;
        }
        // Only the first two colons split the entry; any later colon stays in the code text.
        const std::size_t c1 = entry.find(':');
        const std::size_t c2 = c1 == std::string::npos ? c1 : entry.find(':', c1 + 1);
        if (c2 == std::string::npos) {
            refuse_environment(s, "CUDAHOST_FAIL", "entry '" + entry + "' is not <call>:<n>:<code>");
            return;
        }
        const std::string call = entry.substr(0, c1);
        const std::string nth = entry.substr(c1 + 1, c2 - c1 - 1);
        cudaError_t code;
        // The first bad entry sets the initialization error and stops parsing; earlier entries
        // stay recorded, but every call is refused anyway.
        if (!is_known_call(call)) {
            refuse_environment(s, "CUDAHOST_FAIL", "unknown call '" + call + "' in entry '" + entry + "'");
            return;
        }
        // At most 18 digits, so stoull cannot throw; 0 is refused because call counts start at 1.
        if (nth.empty() || nth.size() > 18 || nth.find_first_not_of("0123456789") != std::string::npos ||
            std::stoull(nth) == 0) {
            refuse_environment(s, "CUDAHOST_FAIL", "call number '" + nth + "' in entry '" + entry +
                                                       "' is not a positive integer");
            return;
        }
        if (!parse_error_code(entry.substr(c2 + 1), &code)) {
            refuse_environment(s, "CUDAHOST_FAIL", "error code '" + entry.substr(c2 + 1) + "' in entry '" + entry +
                                                       "' is neither a number nor an error name");
            return;
        }
        // For example, cudaMalloc:3:cudaErrorMemoryAllocation makes the third cudaMalloc call fail
        // with that code.
        s.injections[call].push_back(Injection{std::stoull(nth), code});
    }
}

void read_environment(RuntimeState& s) {
    // Each variable is read on its own, so one bad value does not stop the others from being
    // parsed.
    if (const char* memory = std::getenv("CUDAHOST_DEVICE_MEMORY")) {
        std::size_t bytes = 0;
        if (!parse_size(memory, &bytes)) {
            refuse_environment(s, "CUDAHOST_DEVICE_MEMORY",
                               std::string("'") + memory + "' is not a byte count (digits, optional K, M or G)");
        } else {
            // The default copy is kept alongside the live total.
            s.device_total = s.device_total_default = bytes;
        }
    }
    if (const char* failures = std::getenv("CUDAHOST_FAIL")) read_failures(s, failures);
    if (const char* delay = std::getenv("CUDAHOST_BLOCK_DELAY_US")) {
        const std::string text = delay;
        // At most 12 digits, so stoull stays in range.
        if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
            refuse_environment(s, "CUDAHOST_BLOCK_DELAY_US", "'" + text + "' is not a whole number of microseconds");
        } else {
            s.block_delay_default_us = std::stoull(text);
            // The delay is also stored in an atomic, so it can be read without the state mutex.
            s.block_delay_us.store(s.block_delay_default_us);
        }
    }
}

}  // namespace

RuntimeState& state() {
    // Never destroyed: kernels and frees may run from static destructors.
    static RuntimeState* instance = [] {
        auto* s = new RuntimeState;
        read_environment(*s);
        // Only a child handler is installed; the parent process is unaffected by a fork.
        pthread_atfork(nullptr, nullptr, [] { forked_child.store(true); });
        return s;
    }();
    return *instance;
}

bool is_known_call(const std::string& name) {
    for (const char* known : kKnownCalls) {
        if (name == known) return true;
    }
    return false;
}

CallGate begin_call(const char* name) {
    // The flag only ever goes from false to true, and the child handler sets it before fork
    // returns in the child.
    if (forked_child.load(std::memory_order_relaxed)) {
        // The block pool and the stream workers stayed in the parent (and a
        // lock may have been held there), so nothing could run: refuse, as the
        // runtime refuses a child forked after it was initialised.
        return CallGate{cudaErrorInitializationError, false};
    }
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A configuration error refuses the call without counting it.
    if (s.init_error != cudaSuccess) return CallGate{s.init_error, false};
    // Calls are counted even while a fault is sticky, so an injection's number counts every call
    // that passed the configuration check.
    const std::uint64_t number = ++s.call_counts[name];
    // Marked sticky so free_allocation can still release memory.
    if (s.sticky != cudaSuccess) return CallGate{s.sticky, true};
    auto it = s.injections.find(name);
    if (it != s.injections.end()) {
        for (const Injection& injection : it->second) {
            // The count only grows, so each injection fires at most once; among duplicates for one
            // number, the first listed wins.
            if (injection.call_number == number) return CallGate{injection.code, false};
        }
    }
    return CallGate{};
}

// Returns result unchanged; the thread keeps the newest failure until cudaGetLastError clears it.
cudaError_t finish_call(cudaError_t result) {
    // Not ready is a state, not an error.
    if (result != cudaSuccess && result != cudaErrorNotReady) last_error = result;
    return result;
}

void record_kernel_fault(cudaError_t code) {
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the first fault is kept; later ones do not overwrite it.
    if (s.sticky == cudaSuccess) s.sticky = code;
}

cudaError_t sticky_fault() {
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.sticky;
}

bool is_default_stream(cudaStream_t stream) {
    // Handles are compared as integers; null is the default stream.
    const auto value = reinterpret_cast<std::uintptr_t>(stream);
    return value == 0 || value == 1 || value == 2;  // default, legacy and per-thread default streams
}

bool is_valid_stream(cudaStream_t stream) {
    return is_default_stream(stream) || is_live_stream(stream);
}

const Allocation* find_allocation(const void* p, std::size_t size) {
    RuntimeState& s = state();
    // Callers must already hold state().mutex; the map is read without locking here.
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    // upper_bound finds the first allocation starting after p, so the one before it is the only
    // candidate that can contain p.
    auto it = s.allocations.upper_bound(address);
    if (it == s.allocations.begin()) return nullptr;
    --it;
    const std::uintptr_t begin = it->first;
    const std::size_t length = it->second.size;
    // Offset arithmetic is unsigned; for a block at 0x1000 of 256 bytes, p 0x10F0 with size 16
    // gives offset 240 and passes, size 17 fails, and an address one past the end passes only with
    // size 0.
    if (address - begin > length || size > length - (address - begin)) return nullptr;
    return &it->second;
}

bool device_range_ok_locked(const void* p, std::size_t size) {
    const Allocation* a = find_allocation(p, size);
    // Mapped page-locked memory counts as device memory because its device alias is its own
    // address.
    return a != nullptr && (a->kind == AllocationKind::device || (a->flags & cudaHostAllocMapped) != 0);
}

void reset_thread_error() { last_error = cudaSuccess; }

BadPointer first_bad_pointer(const void* const* pointers, const int* positions, std::size_t count) {
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (std::size_t i = 0; i < count; ++i) {
        const void* p = pointers[i];
        if (p == nullptr) continue;
        // Size 0 only asks that the pointer lie within, or just past the end of, a device-visible
        // allocation; null pointers are skipped.
        if (!device_range_ok_locked(p, 0)) return BadPointer{positions[i], p};
    }
    // A default BadPointer means every pointer passed.
    return BadPointer{};
}

}  // namespace detail
}  // namespace cudahost

cudaError_t cudaGetLastError() {
    using namespace cudahost::detail;
    // Reads and clears only this thread's error.
    cudaError_t result = last_error;
    last_error = cudaSuccess;
    // With no thread error, reports the process-wide init error or sticky fault, neither of which
    // is cleared here.
    if (result == cudaSuccess) {
        RuntimeState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        result = s.init_error != cudaSuccess ? s.init_error : s.sticky;
    }
    return result;
}

cudaError_t cudaPeekAtLastError() {
    using namespace cudahost::detail;
    // Same lookup as cudaGetLastError, but the thread's error is left in place.
    cudaError_t result = last_error;
    if (result == cudaSuccess) {
        RuntimeState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        result = s.init_error != cudaSuccess ? s.init_error : s.sticky;
    }
    return result;
}
