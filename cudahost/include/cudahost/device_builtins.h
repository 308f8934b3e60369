#pragma once
// Device-side language of the stand-in: qualifiers, the built-in index
// variables, barriers, atomics, bit casts and the fast-math intrinsics, for
// kernel sources compiled by the host C++ compiler.
//
// Execution model: the blocks of one launch run on the process's pool of OS
// threads, one block at a time per OS thread. A kernel launched as syncing
// runs each block's threads as cooperative fibers on one OS thread; the others
// run as a plain loop over the block's threads. Static shared arrays come from
// GV_STATIC_SHARED (kernels/device.h), which gives each block its own copy; a
// bare __shared__ variable cannot be made per block and does not compile.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "cudahost/runtime_api.h"
#include "cudahost/vector_types.h"

#define __global__
#define __device__
#define __host__
#define __constant__
#define __shared__                                                                                     \
    static_assert(false, "a bare __shared__ variable is not per block on the host stand-in: declare it " \
                         "with GV_STATIC_SHARED (kernels/device.h)");
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __align__(n) __attribute__((aligned(n)))
#define __launch_bounds__(...)
// __restrict__ is a keyword of the host compiler already.

// Thread-local variables read by every device thread use the initial-exec
// model: a direct offset from the thread pointer, also inside the Python
// module, instead of a call to __tls_get_addr per read.
#define CUDAHOST_CHEAP_TLS __attribute__((tls_model("initial-exec")))
// Declares that a thread-local variable is initialised by a constant, so that
// other files read it directly instead of through its initialisation
// function (a call per read otherwise).
#if defined(__clang__)
#define CUDAHOST_CONSTANT_INIT [[clang::require_constant_initialization]]
#elif defined(__GNUC__) && __GNUC__ >= 10
#define CUDAHOST_CONSTANT_INIT __constinit
#else
#define CUDAHOST_CONSTANT_INIT
#endif

namespace cudahost {
namespace detail {

struct DeviceState {
    uint3 thread_idx;
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
    unsigned char* dynamic_shared;
};

// The state of the device thread that currently runs on this OS thread; the
// executor rewrites it before it resumes each device thread.
CUDAHOST_CONSTANT_INIT extern thread_local DeviceState device_state CUDAHOST_CHEAP_TLS;

inline const uint3& thread_idx() { return device_state.thread_idx; }
inline const uint3& block_idx() { return device_state.block_idx; }
inline const dim3& block_dim() { return device_state.block_dim; }
inline const dim3& grid_dim() { return device_state.grid_dim; }
inline unsigned char* dynamic_shared() { return device_state.dynamic_shared; }

// One static shared array of a kernel source (GV_STATIC_SHARED).
struct StaticSharedSlot {
    std::size_t bytes;
    std::size_t alignment;
    const char* name;
};

// The running block's copy of a static shared array: placed after the
// dynamic bytes at the offset the kernel gives it, and filled with the poison
// pattern when the block first reaches it. A kernel whose static and dynamic
// bytes pass the block's 48 KiB faults here (and later launches of it are
// refused).
void* static_shared(const StaticSharedSlot& slot);

// The barriers, with the source position of the call: every thread of a
// block must reach the same __syncthreads call.
void sync_threads(const char* file, int line);
void sync_warp(unsigned int mask);

}  // namespace detail

// Ends the running kernel with a fault: the launch stops, the fault is
// reported at the stream's next synchronisation and stays sticky.
[[noreturn]] void raise_kernel_fault(cudaError_t code, const char* what);

inline void check_aligned(const void* p, std::size_t alignment) {
    if (reinterpret_cast<std::uintptr_t>(p) % alignment != 0) {
        raise_kernel_fault(cudaErrorMisalignedAddress, "misaligned address");
    }
}

}  // namespace cudahost

#define threadIdx (::cudahost::detail::thread_idx())
#define blockIdx (::cudahost::detail::block_idx())
#define blockDim (::cudahost::detail::block_dim())
#define gridDim (::cudahost::detail::grid_dim())
constexpr int warpSize = 32;

// Barriers. They are real calls into the executor (never inlined), so the
// compiler reloads memory across them. __syncthreads is one barrier per block:
// it completes once every thread of the block waits at the same __syncthreads
// call; threads that wait at different calls, or a thread that has returned
// while others wait (they reach barriers a different number of times), are an
// illegal instruction. __syncwarp(mask) completes for a lane once every lane
// of its mask that has not returned waits at a __syncwarp; the mask must hold
// the calling lane, and lanes that meet must pass the same mask. Both are
// faults in a kernel launched as GV_NO_SYNC, and a block whose waiting threads
// can never go on is a fault.
#define __syncthreads() ::cudahost::detail::sync_threads(__FILE__, __LINE__)
inline void __syncwarp(unsigned int mask = 0xffffffffu) { ::cudahost::detail::sync_warp(mask); }
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---- Atomics: real atomics, since several OS threads may run kernels at once.

namespace cudahost {
namespace detail {

template <class T> inline T atomic_fetch_add(T* p, T v) {
    check_aligned(p, sizeof(T));
    return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}

template <class T> inline T atomic_cas(T* p, T compare, T value) {
    check_aligned(p, sizeof(T));
    __atomic_compare_exchange_n(p, &compare, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return compare;  // holds the old value whether or not the swap happened
}

template <class T> inline T atomic_exchange(T* p, T v) {
    check_aligned(p, sizeof(T));
    return __atomic_exchange_n(p, v, __ATOMIC_RELAXED);
}

template <class T, class Pick> inline T atomic_update(T* p, T v, Pick pick) {
    check_aligned(p, sizeof(T));
    T old = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(p, &old, pick(old, v), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}

}  // namespace detail
}  // namespace cudahost

inline int atomicAdd(int* p, int v) { return cudahost::detail::atomic_fetch_add(p, v); }
inline unsigned int atomicAdd(unsigned int* p, unsigned int v) { return cudahost::detail::atomic_fetch_add(p, v); }
inline unsigned long long atomicAdd(unsigned long long* p, unsigned long long v) {
    return cudahost::detail::atomic_fetch_add(p, v);
}
namespace cudahost {
namespace detail {
// Floating-point add as a compare-and-swap on the bit pattern (Bits has the
// value's size), retried until no other thread wrote in between.
template <class T, class Bits> inline T atomic_float_add(T* p, T v) {
    cudahost::check_aligned(p, sizeof(T));
    auto* bits = reinterpret_cast<Bits*>(p);
    Bits old = __atomic_load_n(bits, __ATOMIC_RELAXED);
    for (;;) {
        T current;
        std::memcpy(&current, &old, sizeof current);
        const T sum = current + v;
        Bits next;
        std::memcpy(&next, &sum, sizeof next);
        if (__atomic_compare_exchange_n(bits, &old, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            return current;
        }
    }
}
}  // namespace detail
}  // namespace cudahost

inline float atomicAdd(float* p, float v) { return cudahost::detail::atomic_float_add<float, std::uint32_t>(p, v); }
inline double atomicAdd(double* p, double v) {
    return cudahost::detail::atomic_float_add<double, std::uint64_t>(p, v);
}
inline int atomicCAS(int* p, int compare, int v) { return cudahost::detail::atomic_cas(p, compare, v); }
inline unsigned int atomicCAS(unsigned int* p, unsigned int compare, unsigned int v) {
    return cudahost::detail::atomic_cas(p, compare, v);
}
inline unsigned long long atomicCAS(unsigned long long* p, unsigned long long compare, unsigned long long v) {
    return cudahost::detail::atomic_cas(p, compare, v);
}
inline int atomicExch(int* p, int v) { return cudahost::detail::atomic_exchange(p, v); }
inline unsigned int atomicExch(unsigned int* p, unsigned int v) { return cudahost::detail::atomic_exchange(p, v); }
inline unsigned long long atomicExch(unsigned long long* p, unsigned long long v) {
    return cudahost::detail::atomic_exchange(p, v);
}
inline float atomicExch(float* p, float v) {
    cudahost::check_aligned(p, sizeof(float));
    std::uint32_t next;
    std::memcpy(&next, &v, sizeof next);
    const std::uint32_t old = __atomic_exchange_n(reinterpret_cast<std::uint32_t*>(p), next, __ATOMIC_RELAXED);
    float result;
    std::memcpy(&result, &old, sizeof result);
    return result;
}
inline int atomicMin(int* p, int v) {
    return cudahost::detail::atomic_update(p, v, [](int a, int b) { return b < a ? b : a; });
}
inline int atomicMax(int* p, int v) {
    return cudahost::detail::atomic_update(p, v, [](int a, int b) { return b > a ? b : a; });
}
inline unsigned int atomicMin(unsigned int* p, unsigned int v) {
    return cudahost::detail::atomic_update(p, v, [](unsigned int a, unsigned int b) { return b < a ? b : a; });
}
inline unsigned int atomicMax(unsigned int* p, unsigned int v) {
    return cudahost::detail::atomic_update(p, v, [](unsigned int a, unsigned int b) { return b > a ? b : a; });
}

// ---- Bit casts and integer intrinsics.

inline int __float_as_int(float f) { int i; std::memcpy(&i, &f, sizeof i); return i; }
inline unsigned int __float_as_uint(float f) { unsigned int i; std::memcpy(&i, &f, sizeof i); return i; }
inline float __int_as_float(int i) { float f; std::memcpy(&f, &i, sizeof f); return f; }
inline float __uint_as_float(unsigned int i) { float f; std::memcpy(&f, &i, sizeof f); return f; }
inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x)); }

// ---- Read-only cache loads: plain loads on the host.

template <class T> inline T __ldg(const T* p) { return *p; }

// ---- Fast-math intrinsics as plain float math (host kernels keep IEEE rules).

inline float __fdividef(float a, float b) { return a / b; }
inline float __expf(float x) { return std::exp(x); }
inline float __exp10f(float x) { return std::pow(10.0f, x); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __log10f(float x) { return std::log10(x); }
inline float __powf(float a, float b) { return std::pow(a, b); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __tanf(float x) { return std::tan(x); }
inline void __sincosf(float x, float* s, float* c) { *s = std::sin(x); *c = std::cos(x); }
inline float __saturatef(float x) { return x >= 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f); }  // NaN gives 0
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline float __frsqrt_rn(float x) { return 1.0f / std::sqrt(x); }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline int __float2int_rn(float x) { return static_cast<int>(std::nearbyint(x)); }
inline int __float2int_rz(float x) { return static_cast<int>(x); }
inline int __float2int_rd(float x) { return static_cast<int>(std::floor(x)); }
inline float __int2float_rn(int x) { return static_cast<float>(x); }

// ---- min and max as the device defines them: the float forms return the
// other operand when one is NaN (like fminf and fmaxf).

inline int min(int a, int b) { return b < a ? b : a; }
inline int max(int a, int b) { return b > a ? b : a; }
inline unsigned int min(unsigned int a, unsigned int b) { return b < a ? b : a; }
inline unsigned int max(unsigned int a, unsigned int b) { return b > a ? b : a; }
inline unsigned int min(int a, unsigned int b) { return min(static_cast<unsigned int>(a), b); }
inline unsigned int max(int a, unsigned int b) { return max(static_cast<unsigned int>(a), b); }
inline unsigned int min(unsigned int a, int b) { return min(a, static_cast<unsigned int>(b)); }
inline unsigned int max(unsigned int a, int b) { return max(a, static_cast<unsigned int>(b)); }
inline long long min(long long a, long long b) { return b < a ? b : a; }
inline long long max(long long a, long long b) { return b > a ? b : a; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return b < a ? b : a; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return b > a ? b : a; }
inline long min(long a, long b) { return b < a ? b : a; }
inline long max(long a, long b) { return b > a ? b : a; }
inline unsigned long min(unsigned long a, unsigned long b) { return b < a ? b : a; }
inline unsigned long max(unsigned long a, unsigned long b) { return b > a ? b : a; }
inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
