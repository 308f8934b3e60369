#pragma once
// Launchers of the stand-in's test kernels (test_kernels.cu). Each takes
// device pointers and sizes and the stream last, like the project's launchers.

#include <cuda_runtime.h>

// Each block reverses its blockDim.x values through a static shared tile.
void launch_reverse_static(const float* in, float* out, int n, int block, cudaStream_t stream);
// The same through dynamic shared memory.
void launch_reverse_dynamic(const float* in, float* out, int n, int block, cudaStream_t stream);
// Blocks of 128 threads: warps 2 and 3 return at once; warps 0 and 1 pass
// three rounds of __syncthreads, each rotating a shared tile of 64 values.
void launch_early_exit_warps(const int* in, int* out, cudaStream_t stream);
// Blocks of 64 threads: each warp stores its lanes' values, synchronises,
// lane 0 sums them while the other lanes return, then lane 0 alone passes
// another __syncwarp.
void launch_warp_sum(const int* in, int* out, cudaStream_t stream);
// Histogram of values mod 16 in shared memory, merged into `bins` with
// global atomics; also adds every value into `total` (float atomicAdd) and
// keeps the minimum and maximum in `extremes` (atomicMin, atomicMax).
void launch_histogram(const int* values, int n, unsigned int* bins, float* total, int* extremes, cudaStream_t stream);
// Writes threadIdx, blockIdx, blockDim and gridDim of every thread, 12 ints
// per thread at its global linear index; syncs selects the fiber executor.
void launch_record_indices(int* out, dim3 grid, dim3 block, bool syncs, cudaStream_t stream);
// out[i] = tex2D<float>(texture, xs[i], ys[i]).
void launch_fetch(cudaTextureObject_t texture, const float* xs, const float* ys, float* out, int n, cudaStream_t stream);
// Copies 4 floats per thread with gv_load_float4 / gv_store_float4.
void launch_copy_float4(const float* in, float* out, int groups, cudaStream_t stream);
// A kernel that calls __syncthreads, launched as GV_NO_SYNC.
void launch_undeclared_sync(float* out, cudaStream_t stream);
// Lanes 0..15 wait at __syncwarp while lanes 16..31 wait at __syncthreads.
void launch_deadlock(float* out, cudaStream_t stream);
// data[i] = data[i] * factor + addend for i < n (template kernel_affine<1>).
void launch_affine(float* data, int n, float factor, float addend, cudaStream_t stream);
// out[t] = base + t, computed by changing the by-value parameter in place.
void launch_param_copies(int* out, int base, cudaStream_t stream);
// out[t] = the bit pattern of the unwritten dynamic shared memory word t.
void launch_read_unwritten_shared(unsigned int* out, cudaStream_t stream);
// Any configuration of a kernel that writes 1 to flag[0].
void launch_flag(int* flag, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream);
// atomicCAS and atomicExch on int, unsigned and unsigned long long.
void launch_exchanges(int* i, unsigned int* u, unsigned long long* ull, cudaStream_t stream);
// Like launch_copy_float4, but every thread passes a __syncthreads first, so
// the fault is raised inside a fiber while other fibers wait at the barrier.
void launch_copy_float4_after_barrier(const float* in, float* out, int groups, cudaStream_t stream);
// Thread t of one block of `threads` writes out[offset + t] after a barrier.
void launch_write_at(float* out, int offset, int threads, cudaStream_t stream);

// Blocks of 32 threads that break a barrier rule, and one that keeps them.
enum class BarrierCase {
    divergent_calls,       // lanes 0..15 and 16..31 wait at different __syncthreads calls
    extra_barrier,         // thread 0 passes one __syncthreads more than the others
    mixed_warp_masks,      // lanes 0..15 pass mask 0xffff, lanes 16..31 the full mask
    return_after_barrier,  // all pass the barrier, then threads 20..31 return; out[t] = 31 - t for t < 20
};
void launch_barrier_case(BarrierCase which, float* out, cudaStream_t stream);
// Block b, thread t: out[32 b + t] = word t of an unwritten static shared
// array, then writes b there.
void launch_read_static_shared(unsigned int* out, int blocks, cudaStream_t stream);
// One block of a kernel with a 32 KiB static shared array; instance 0 or 1
// (two kernels) writes 1 to flags[instance].
void launch_big_static(int instance, int* flags, size_t dynamic_bytes, cudaStream_t stream);
// Every thread adds 1.0 to *sum (double atomicAdd).
void launch_add_ones(double* sum, int blocks, int threads, cudaStream_t stream);
// Every thread adds 1 to *counter through an atomicCAS retry loop.
void launch_cas_increment(unsigned long long* counter, int blocks, int threads, cudaStream_t stream);
// Two one-thread blocks: block 1 sets flags[0]; block 0 waits for it (for a
// few seconds at most) and then sets flags[1].
void launch_wait_for_block_one(int* flags, cudaStream_t stream);
