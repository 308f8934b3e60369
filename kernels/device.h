#pragma once
// The portable device layer: what a kernel source needs beyond the device
// language to compile both under nvcc and, against the host stand-in, under
// the host C++ compiler.
//
//   GV_LAUNCH(grid, block, shared_bytes, stream, syncs, kernel...)(args...);
//     Launches a kernel; `kernel` comes last so that a template instance such
//     as kernel_focal<5,32,8> passes through. `syncs` is GV_SYNCS_THREADS for
//     a kernel that calls __syncthreads or __syncwarp and GV_NO_SYNC for one
//     that never does (the host stand-in runs the latter as a plain loop and
//     faults if it reaches a barrier).
//   GV_STATIC_SHARED(type, name, dims);
//     Declares a static shared array inside a kernel or device function, e.g.
//     GV_STATIC_SHARED(float, tile, [18][34]);
//     use it rather than a bare __shared__ array (which the host stand-in
//     refuses to compile) so that each block gets its own poisoned copy there.
//   GV_DYNAMIC_SHARED(type, name);
//     Declares `type* name`, the block's dynamic shared memory (16-byte aligned).
//   gv_load_float4(p) / gv_store_float4(p, v)
//     16-byte accesses; p must be 16-byte aligned. On the host a misaligned
//     address is a kernel fault "misaligned address", as on the device.

#include <cuda_runtime.h>

// Blocks of per_block threads that cover n items; none for n <= 0.
inline int blocks_for(int n, int per_block) {
  return n <= 0 ? 0 : (n + per_block - 1) / per_block;
}

// v clamped into [0, hi]: the edge-repeating index of tiles and windows.
__device__ __forceinline__ int clamp_index(int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); }
// The same for a position that a radius or window can carry past 32 bits.
__device__ __forceinline__ int clamp_index(long long v, int hi) {
  return v < 0 ? 0 : (v > hi ? hi : static_cast<int>(v));
}

// Classes of a float read from its bit pattern (exponent all ones: infinite
// or NaN). Fast math may assume that no value is NaN or infinite and fold
// isnan, isinf or v != v to false; an integer test stays.
__device__ __forceinline__ bool gv_is_nan(float v) {
  return (__float_as_uint(v) & 0x7fffffffu) > 0x7f800000u;
}
__device__ __forceinline__ bool gv_is_finite(float v) {
  return (__float_as_uint(v) & 0x7f800000u) != 0x7f800000u;
}
__device__ __forceinline__ bool gv_is_plus_infinity(float v) {
  return __float_as_uint(v) == 0x7f800000u;
}

#ifdef __CUDACC__

#define GV_SYNCS_THREADS 1
#define GV_NO_SYNC 0
#define GV_LAUNCH(grid, block, shared_bytes, stream, syncs, ...) \
    __VA_ARGS__<<<grid, block, shared_bytes, stream>>>
#define GV_STATIC_SHARED(type, name, dims) __shared__ type name dims
#define GV_DYNAMIC_SHARED(type, name)                                     \
    extern __shared__ __align__(16) unsigned char gv_dynamic_shared_raw[]; \
    type* name = reinterpret_cast<type*>(gv_dynamic_shared_raw)

__device__ __forceinline__ float4 gv_load_float4(const float* p) {
    return __ldg(reinterpret_cast<const float4*>(p));
}
__device__ __forceinline__ void gv_store_float4(float* p, float4 v) {
    *reinterpret_cast<float4*>(p) = v;
}

#else

#define GV_SYNCS_THREADS ::cudahost::SyncMode::fibers
#define GV_NO_SYNC ::cudahost::SyncMode::plain_loop
// The kernel's entry is looked up once per launch site.
#define GV_LAUNCH(grid, block, shared_bytes, stream, syncs, ...)                                          \
    ::cudahost::make_kernel_launch(                                                                       \
        [] {                                                                                              \
            static const ::cudahost::KernelEntry* const gv_kernel_entry =                                 \
                ::cudahost::kernel_entry(#__VA_ARGS__, reinterpret_cast<const void*>(&__VA_ARGS__));      \
            return gv_kernel_entry;                                                                       \
        }(),                                                                                              \
        ::dim3(grid), ::dim3(block), static_cast<::std::size_t>(shared_bytes), (stream), (syncs), __VA_ARGS__)
// Each block gets its own poisoned copy, counted with the dynamic bytes
// toward the block's 48 KiB.
#define GV_STATIC_SHARED(type, name, dims)                                                          \
    static constexpr ::cudahost::detail::StaticSharedSlot gv_static_shared_##name{                   \
        sizeof(type dims), alignof(type dims), #name};                                               \
    type(&name) dims = *static_cast<type(*) dims>(::cudahost::detail::static_shared(gv_static_shared_##name))
#define GV_DYNAMIC_SHARED(type, name) \
    type* name = reinterpret_cast<type*>(::cudahost::detail::dynamic_shared())

inline float4 gv_load_float4(const float* p) {
    ::cudahost::check_aligned(p, 16);
    float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void gv_store_float4(float* p, float4 v) {
    ::cudahost::check_aligned(p, 16);
    std::memcpy(p, &v, sizeof v);
}

#endif
