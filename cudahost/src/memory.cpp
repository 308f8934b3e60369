// Device and page-locked memory, copies and fills. Device memory is ordinary
// host memory (so sanitizers see overruns), filled with a poison pattern when
// allocated because device memory starts uninitialised.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cudahost/src/block_pool.h"
#include "cudahost/src/state.h"
#include "cudahost/src/stream_work.h"

using namespace cudahost::detail;

namespace {

// Emulates device memory, page-locked host memory, copies and fills in ordinary host memory. Each
// allocation comes from posix_memalign, is poisoned by fill and is recorded in the shared
// RuntimeState allocation map. The copy and fill checks consult that map to decide whether an
// address range is device-visible. Each public call first passes begin_call's gate and reports
// failures through finish_call; copies and fills are checked up front, then handed to submit_work
// on a stream. Device allocations are charged to device_used, which cudaMalloc reserves before
// allocating and free_allocation releases after waiting for queued work.
constexpr std::size_t kDeviceAlignment = 256;
constexpr std::size_t kPageSize = 4096;
// Only these bits are accepted by cudaHostAlloc; any other bit makes allocate_page_locked fail
// with cudaErrorInvalidValue.
constexpr unsigned int kHostAllocFlags = cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined;

// The refusal goes through finish_call, so it is recorded as the calling thread's last error like
// any other failure.
cudaError_t refused(const CallGate& gate) { return finish_call(gate.refusal); }

// Large fills run on the block pool: the first touch of fresh pages costs
// more than the stores, and both scale with cores.
constexpr std::size_t kFillPieceBytes = std::size_t{4} << 20;

// Everything a pool piece needs; pieces only read it, and each writes its own disjoint byte range.
struct PoolFill {
    unsigned char* p;
    int value;
    std::size_t size;
};

void fill(void* p, int value, std::size_t size) {
    // Anything under two pieces (8 MiB) is filled inline on this thread; 9 MiB, for example, goes
    // to the pool.
    if (size < 2 * kFillPieceBytes) {
        std::memset(p, value, size);
        return;
    }
    PoolFill job{static_cast<unsigned char*>(p), value, size};
    PoolWork work;
    // Rounds up so the tail is covered: 9 MiB gives 3 pieces, the last one 1 MiB long.
    work.blocks = (size + kFillPieceBytes - 1) / kFillPieceBytes;
    work.context = &job;
    // A fill needs no per-worker setup or teardown.
    work.enter = [](void*) {};
    work.leave = [](void*) {};
    work.run = [](void* context, std::uint64_t first, std::uint64_t last) {
        const auto* f = static_cast<const PoolFill*>(context);
        const std::size_t begin = first * kFillPieceBytes;
        // Clips the last piece to size: with 9 MiB, first 2 and last 3, bytes from 8 MiB up to 9
        // MiB are set.
        const std::size_t end = std::min(f->size, last * kFillPieceBytes);
        std::memset(f->p + begin, f->value, end - begin);
        return true;
    };
    run_on_pool(work);
}

void* allocate_poisoned(std::size_t alignment, std::size_t size) {
    void* p = nullptr;
    // Both alignments used here, 256 and 4096, are powers of two and multiples of sizeof(void*),
    // as posix_memalign requires; a failure yields nullptr.
    if (posix_memalign(&p, alignment, size) != 0) return nullptr;
    // Poisoning the whole block makes reads of never-written bytes show a fixed pattern instead of
    // whatever the heap held.
    fill(p, kPoisonByte, size);
    return p;
}

bool device_range_ok(const void* p, std::size_t size) {
    // Locking wrapper for callers that do not already hold the runtime mutex.
    std::lock_guard<std::mutex> lock(state().mutex);
    return device_range_ok_locked(p, size);
}

struct CopyCheck {
    cudaError_t error = cudaSuccess;
    // Host memory that is not page-locked: an async copy that reads or writes
    // it returns only once the copy has run.
    bool pageable = false;
};

// Every check of a copy under one hold of the runtime's lock.
CopyCheck check_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    // The direction is checked before the size, so a zero-byte copy with a bad kind still fails.
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return {cudaErrorInvalidMemcpyDirection};
    // A zero-byte copy succeeds before the null checks, so null pointers are accepted when count
    // is 0.
    if (count == 0) return {};
    if (dst == nullptr || src == nullptr) return {cudaErrorInvalidValue};
    // cudaMemcpyDefault and cudaMemcpyHostToHost mark neither side as device memory, so they skip
    // both range checks.
    const bool dst_on_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool src_on_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    std::lock_guard<std::mutex> lock(state().mutex);
    if (dst_on_device && !device_range_ok_locked(dst, count)) return {cudaErrorInvalidValue};
    if (src_on_device && !device_range_ok_locked(src, count)) return {cudaErrorInvalidValue};
    // pageable is true when either end lies in no recorded allocation; device and page-locked
    // allocations both count as recorded.
    return {cudaSuccess, find_allocation(dst, 1) == nullptr || find_allocation(src, 1) == nullptr};
}

// Checks a copy and queues it; the default stream runs it before returning.
cudaError_t queue_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    const CopyCheck check = check_copy(dst, src, count, kind);
    // Zero-byte copies return here without queueing anything.
    if (check.error != cudaSuccess || count == 0) return check.error;
    // The bytes are read when the stream runs the work, so both ranges must stay valid until then.
    submit_work(stream, [dst, src, count] { std::memcpy(dst, src, count); }, check.pageable);
    return cudaSuccess;
}

cudaError_t queue_fill(void* p, int value, std::size_t count, cudaStream_t stream) {
    if (count == 0) return cudaSuccess;
    // Uses the same test as the device side of a copy: all count bytes must lie inside one device
    // or mapped page-locked allocation.
    if (p == nullptr || !device_range_ok(p, count)) return cudaErrorInvalidValue;
    // Fills of 8 MiB or more still split across the block pool when the stream runs them.
    submit_work(stream, [p, value, count] { fill(p, value, count); });
    return cudaSuccess;
}

}  // namespace

// Reports exactly one device; on success finish_call is skipped because it records nothing for
// cudaSuccess.
cudaError_t cudaGetDeviceCount(int* count) {
    const CallGate gate = begin_call("cudaGetDeviceCount");
    if (gate.refusal) return refused(gate);
    if (count == nullptr) return finish_call(cudaErrorInvalidValue);
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    const CallGate gate = begin_call("cudaGetDevice");
    if (gate.refusal) return refused(gate);
    if (device == nullptr) return finish_call(cudaErrorInvalidValue);
    *device = 0;
    return cudaSuccess;
}

// Device 0 is the only valid ordinal.
cudaError_t cudaSetDevice(int device) {
    const CallGate gate = begin_call("cudaSetDevice");
    if (gate.refusal) return refused(gate);
    return finish_call(device == 0 ? cudaSuccess : cudaErrorInvalidDevice);
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
    const CallGate gate = begin_call("cudaMemGetInfo");
    if (gate.refusal) return refused(gate);
    if (free == nullptr || total == nullptr) return finish_call(cudaErrorInvalidValue);
    RuntimeState& s = state();
    // Total and used are read under one lock so they form a consistent pair; free is clamped to 0
    // instead of wrapping when used exceeds total.
    std::lock_guard<std::mutex> lock(s.mutex);
    *total = s.device_total;
    *free = s.device_used < s.device_total ? s.device_total - s.device_used : 0;
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    const CallGate gate = begin_call("cudaMalloc");
    if (gate.refusal) return refused(gate);
    if (devPtr == nullptr) return finish_call(cudaErrorInvalidValue);
    // A zero-byte request succeeds with a null pointer and charges nothing.
    if (size == 0) {
        *devPtr = nullptr;
        return cudaSuccess;
    }
    RuntimeState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The first test keeps the subtraction from wrapping; with total 100, used 60 and size 50,
        // 50 > 40 refuses the request.
        if (s.device_used > s.device_total || size > s.device_total - s.device_used) {
            return finish_call(cudaErrorMemoryAllocation);
        }
        s.device_used += size;  // reserved before the host allocation, so racing calls cannot overshoot
    }
    // The lock is not held while allocating and poisoning, which can take long for big sizes.
    void* p = allocate_poisoned(kDeviceAlignment, size);
    std::lock_guard<std::mutex> lock(s.mutex);
    // A failed allocation hands its reservation back before reporting the error.
    if (p == nullptr) {
        s.device_used -= size;
        return finish_call(cudaErrorMemoryAllocation);
    }
    // Keyed by start address so find_allocation can locate interior pointers; the kind stops
    // cudaFreeHost from releasing it.
    s.allocations[reinterpret_cast<std::uintptr_t>(p)] = Allocation{size, AllocationKind::device, 0};
    *devPtr = p;
    return cudaSuccess;
}

namespace {

// Frees an allocation of the given kind; an unknown pointer or one of another
// kind gives `not_found`. Frees still release memory while a fault is sticky.
cudaError_t free_allocation(const char* call, void* ptr, AllocationKind kind,
                            cudaError_t not_found) {
    const CallGate gate = begin_call(call);
    // A sticky fault does not stop the free; any other refusal does.
    if (gate.refusal && !gate.sticky) return refused(gate);
    // Freeing null does nothing and returns the sticky code, or success when no fault is set.
    if (ptr == nullptr) return finish_call(gate.refusal);
    wait_for_device();  // queued work may still use the memory, as on a device
    RuntimeState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.allocations.find(reinterpret_cast<std::uintptr_t>(ptr));
        // Only exact start addresses are keys, so a pointer into the middle of an allocation is
        // not found.
        if (it == s.allocations.end() || it->second.kind != kind) {
            return finish_call(gate.refusal ? gate.refusal : not_found);
        }
        // Only device memory is charged to device_used, matching cudaMalloc's reservation.
        if (kind == AllocationKind::device) s.device_used -= it->second.size;
        s.allocations.erase(it);
    }
    // Released outside the lock; the entry is already erased, so no other call can find it.
    std::free(ptr);
    // Even after a successful free, the caller sees the sticky code if one is set.
    return finish_call(gate.refusal);
}

}  // namespace

cudaError_t cudaFree(void* devPtr) {
    // An unknown or page-locked pointer gives cudaErrorInvalidDevicePointer.
    return free_allocation("cudaFree", devPtr, AllocationKind::device, cudaErrorInvalidDevicePointer);
}

namespace {

// Page-locked host memory for cudaHostAlloc and cudaMallocHost, counted
// under the name of the call that asked for it.
cudaError_t allocate_page_locked(const char* call, void** pHost, size_t size, unsigned int flags) {
    const CallGate gate = begin_call(call);
    if (gate.refusal) return refused(gate);
    // Flags are checked before the size, so a zero-byte request with bad flags still fails.
    if (pHost == nullptr || (flags & ~kHostAllocFlags) != 0) return finish_call(cudaErrorInvalidValue);
    if (size == 0) {
        *pHost = nullptr;
        return cudaSuccess;
    }
    // Page-aligned and poisoned like device memory, but not charged against device_used.
    void* p = allocate_poisoned(kPageSize, size);
    if (p == nullptr) return finish_call(cudaErrorMemoryAllocation);
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The flags are kept so cudaHostGetDevicePointer and the device range checks can tell whether
    // the block is mapped.
    s.allocations[reinterpret_cast<std::uintptr_t>(p)] = Allocation{size, AllocationKind::page_locked, flags};
    *pHost = p;
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
    return allocate_page_locked("cudaHostAlloc", pHost, size, flags);
}

cudaError_t cudaMallocHost(void** ptr, size_t size) {
    // Zero flags leave the block unmapped, so it is never accepted as device memory.
    return allocate_page_locked("cudaMallocHost", ptr, size, 0);
}

cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags) {
    const CallGate gate = begin_call("cudaHostGetDevicePointer");
    if (gate.refusal) return refused(gate);
    // Only flags 0 is accepted.
    if (pDevice == nullptr || pHost == nullptr || flags != 0) return finish_call(cudaErrorInvalidValue);
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Any address inside a mapped allocation has a device alias; it is the
    // host address itself, as with unified addressing.
    const Allocation* a = find_allocation(pHost, 1);
    // Memory from cudaMallocHost, or from cudaHostAlloc without cudaHostAllocMapped, has no device
    // alias and is refused.
    if (a == nullptr || a->kind != AllocationKind::page_locked || (a->flags & cudaHostAllocMapped) == 0) {
        return finish_call(cudaErrorInvalidValue);
    }
    *pDevice = pHost;
    return cudaSuccess;
}

cudaError_t cudaFreeHost(void* ptr) {
    // Passing device memory here gives cudaErrorInvalidValue and frees nothing.
    return free_allocation("cudaFreeHost", ptr, AllocationKind::page_locked, cudaErrorInvalidValue);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    const CallGate gate = begin_call("cudaMemcpy");
    if (gate.refusal) return refused(gate);
    // nullptr is one of the handle values is_default_stream accepts.
    return finish_call(queue_copy(dst, src, count, kind, nullptr));
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    const CallGate gate = begin_call("cudaMemcpyAsync");
    if (gate.refusal) return refused(gate);
    // The stream handle is validated before the copy arguments, so a bad handle is reported ahead
    // of any bad copy argument.
    if (!is_valid_stream(stream)) return finish_call(cudaErrorInvalidResourceHandle);
    return finish_call(queue_copy(dst, src, count, kind, stream));
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
    const CallGate gate = begin_call("cudaMemset");
    if (gate.refusal) return refused(gate);
    // Same checks and queueing as cudaMemsetAsync, with nullptr as the stream.
    return finish_call(queue_fill(devPtr, value, count, nullptr));
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
    const CallGate gate = begin_call("cudaMemsetAsync");
    if (gate.refusal) return refused(gate);
    // Stream validity is checked before the pointer range.
    if (!is_valid_stream(stream)) return finish_call(cudaErrorInvalidResourceHandle);
    return finish_call(queue_fill(devPtr, value, count, stream));
}
