// Test kernels of the host stand-in, written and launched like the project's
// own device sources.

#include "kernels/device.h"
#include "tests/cpp/cudahost/test_kernels.h"

__global__ void kernel_reverse_static(const float* in, float* out, int n) {
    GV_STATIC_SHARED(float, tile, [1024]);
    const int t = threadIdx.x;
    const int i = blockIdx.x * blockDim.x + t;
    if (i < n) tile[t] = in[i];
    __syncthreads();
    const int mirror = blockIdx.x * blockDim.x + (blockDim.x - 1 - t);
    if (i < n && mirror < n) out[i] = tile[blockDim.x - 1 - t];
}

__global__ void kernel_reverse_dynamic(const float* in, float* out, int n) {
    GV_DYNAMIC_SHARED(float, tile);
    const int t = threadIdx.x;
    const int i = blockIdx.x * blockDim.x + t;
    tile[t] = i < n ? in[i] : 0.0f;
    __syncthreads();
    if (i < n) out[i] = tile[blockDim.x - 1 - t];
}

__global__ void kernel_early_exit_warps(const int* in, int* out) {
    GV_STATIC_SHARED(int, tile, [64]);
    const int t = threadIdx.x;
    if (t >= 64) return;  // warps 2 and 3 leave before any barrier
    int value = in[blockIdx.x * 64 + t];
    for (int round = 0; round < 3; ++round) {
        tile[t] = value;
        __syncthreads();
        value = tile[(t + 1) % 64];
        __syncthreads();
    }
    out[blockIdx.x * 64 + t] = value;
}

__global__ void kernel_warp_sum(const int* in, int* out) {
    GV_STATIC_SHARED(int, lanes, [64]);
    const int t = threadIdx.x;
    const int lane = t % 32;
    const int warp = t / 32;
    lanes[t] = in[blockIdx.x * 64 + t];
    __syncwarp();
    if (lane != 0) return;
    int sum = 0;
    for (int l = 0; l < 32; ++l) sum += lanes[warp * 32 + l];
    __syncwarp();  // the other lanes have returned: lane 0 passes alone
    out[blockIdx.x * 2 + warp] = sum;
}

__global__ void kernel_histogram(const int* values, int n, unsigned int* bins, float* total, int* extremes) {
    GV_STATIC_SHARED(unsigned int, local, [16]);
    const int t = threadIdx.x;
    if (t < 16) local[t] = 0;
    __syncthreads();
    const int i = blockIdx.x * blockDim.x + t;
    if (i < n) {
        const int v = values[i];
        atomicAdd(&local[v % 16], 1u);
        atomicAdd(total, static_cast<float>(v));
        atomicMin(&extremes[0], v);
        atomicMax(&extremes[1], v);
    }
    __syncthreads();
    if (t < 16) atomicAdd(&bins[t], local[t]);
}

__global__ void kernel_record_indices(int* out) {
    const unsigned int block_linear = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
    const unsigned int thread_linear = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    int* o = out + 12 * (block_linear * blockDim.x * blockDim.y * blockDim.z + thread_linear);
    o[0] = threadIdx.x; o[1] = threadIdx.y; o[2] = threadIdx.z;
    o[3] = blockIdx.x; o[4] = blockIdx.y; o[5] = blockIdx.z;
    o[6] = blockDim.x; o[7] = blockDim.y; o[8] = blockDim.z;
    o[9] = gridDim.x; o[10] = gridDim.y; o[11] = gridDim.z;
}

__global__ void kernel_fetch(cudaTextureObject_t texture, const float* xs, const float* ys, float* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = tex2D<float>(texture, xs[i], ys[i]);
}

__global__ void kernel_copy_float4(const float* in, float* out, int groups) {
    const int g = blockIdx.x * blockDim.x + threadIdx.x;
    if (g < groups) gv_store_float4(out + 4 * g, gv_load_float4(in + 4 * g));
}

__global__ void kernel_undeclared_sync(float* out) {
    out[threadIdx.x] = 1.0f;
    __syncthreads();
    out[threadIdx.x] = 2.0f;
}

__global__ void kernel_deadlock(float* out) {
    if (threadIdx.x < 16) {
        __syncwarp();
    } else {
        __syncthreads();
    }
    out[threadIdx.x] = 1.0f;
}

template <int Step>
__global__ void kernel_affine(float* data, int n, float factor, float addend) {
    const int i = (blockIdx.x * blockDim.x + threadIdx.x) * Step;
    if (i < n) data[i] = data[i] * factor + addend;
}

__global__ void kernel_param_copies(int* out, int base) {
    base += threadIdx.x;  // each device thread owns its parameters
    out[threadIdx.x] = base;
}

__global__ void kernel_read_unwritten_shared(unsigned int* out) {
    GV_DYNAMIC_SHARED(unsigned int, words);
    out[threadIdx.x] = words[threadIdx.x];
}

__global__ void kernel_flag(int* flag) { flag[0] = 1; }

__global__ void kernel_exchanges(int* i, unsigned int* u, unsigned long long* ull) {
    const int a = atomicCAS(&i[0], 5, 6);          // swaps: i[0] 5 -> 6
    const int b = atomicCAS(&i[1], 99, 7);         // no swap
    const int c = atomicExch(&i[2], 42);
    i[3] = a; i[4] = b; i[5] = c;
    u[1] = atomicCAS(&u[0], 3u, 4u);
    u[2] = atomicExch(&u[3], 11u);
    ull[1] = atomicCAS(&ull[0], 1ull << 40, 2ull << 40);
    ull[2] = atomicAdd(&ull[3], 1ull << 33);
}

void launch_reverse_static(const float* in, float* out, int n, int block, cudaStream_t stream) {
    GV_LAUNCH((n + block - 1) / block, block, 0, stream, GV_SYNCS_THREADS, kernel_reverse_static)(in, out, n);
}

void launch_reverse_dynamic(const float* in, float* out, int n, int block, cudaStream_t stream) {
    GV_LAUNCH((n + block - 1) / block, block, block * sizeof(float), stream, GV_SYNCS_THREADS,
              kernel_reverse_dynamic)(in, out, n);
}

void launch_early_exit_warps(const int* in, int* out, cudaStream_t stream) {
    GV_LAUNCH(2, 128, 0, stream, GV_SYNCS_THREADS, kernel_early_exit_warps)(in, out);
}

void launch_warp_sum(const int* in, int* out, cudaStream_t stream) {
    GV_LAUNCH(3, 64, 0, stream, GV_SYNCS_THREADS, kernel_warp_sum)(in, out);
}

void launch_histogram(const int* values, int n, unsigned int* bins, float* total, int* extremes, cudaStream_t stream) {
    GV_LAUNCH((n + 255) / 256, 256, 0, stream, GV_SYNCS_THREADS, kernel_histogram)(values, n, bins, total, extremes);
}

void launch_record_indices(int* out, dim3 grid, dim3 block, bool syncs, cudaStream_t stream) {
    if (syncs) {
        GV_LAUNCH(grid, block, 0, stream, GV_SYNCS_THREADS, kernel_record_indices)(out);
    } else {
        GV_LAUNCH(grid, block, 0, stream, GV_NO_SYNC, kernel_record_indices)(out);
    }
}

void launch_fetch(cudaTextureObject_t texture, const float* xs, const float* ys, float* out, int n, cudaStream_t stream) {
    GV_LAUNCH((n + 63) / 64, 64, 0, stream, GV_NO_SYNC, kernel_fetch)(texture, xs, ys, out, n);
}

void launch_copy_float4(const float* in, float* out, int groups, cudaStream_t stream) {
    GV_LAUNCH((groups + 31) / 32, 32, 0, stream, GV_NO_SYNC, kernel_copy_float4)(in, out, groups);
}

void launch_undeclared_sync(float* out, cudaStream_t stream) {
    GV_LAUNCH(1, 32, 0, stream, GV_NO_SYNC, kernel_undeclared_sync)(out);
}

void launch_deadlock(float* out, cudaStream_t stream) {
    GV_LAUNCH(1, 32, 0, stream, GV_SYNCS_THREADS, kernel_deadlock)(out);
}

void launch_affine(float* data, int n, float factor, float addend, cudaStream_t stream) {
    GV_LAUNCH((n + 127) / 128, 128, 0, stream, GV_NO_SYNC, kernel_affine<1>)(data, n, factor, addend);
}

void launch_param_copies(int* out, int base, cudaStream_t stream) {
    GV_LAUNCH(1, 64, 0, stream, GV_NO_SYNC, kernel_param_copies)(out, base);
}

void launch_read_unwritten_shared(unsigned int* out, cudaStream_t stream) {
    GV_LAUNCH(1, 32, 32 * sizeof(unsigned int), stream, GV_NO_SYNC, kernel_read_unwritten_shared)(out);
}

void launch_flag(int* flag, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream) {
    GV_LAUNCH(grid, block, shared_bytes, stream, GV_NO_SYNC, kernel_flag)(flag);
}

void launch_exchanges(int* i, unsigned int* u, unsigned long long* ull, cudaStream_t stream) {
    GV_LAUNCH(1, 1, 0, stream, GV_NO_SYNC, kernel_exchanges)(i, u, ull);
}

__global__ void kernel_copy_float4_after_barrier(const float* in, float* out, int groups) {
    float local[64];  // a frame with a sanitizer redzone, left on the abandoned fiber stacks
    local[threadIdx.x % 64] = 0.0f;
    __syncthreads();
    const int g = blockIdx.x * blockDim.x + threadIdx.x;
    if (g < groups) gv_store_float4(out + 4 * g, gv_load_float4(in + 4 * g));
    __syncthreads();
    out[0] += local[threadIdx.x % 64];
}

__global__ void kernel_write_at(float* out, int offset) {
    __syncthreads();
    out[offset + threadIdx.x] = 1.0f;
}

void launch_copy_float4_after_barrier(const float* in, float* out, int groups, cudaStream_t stream) {
    GV_LAUNCH((groups + 31) / 32, 32, 0, stream, GV_SYNCS_THREADS, kernel_copy_float4_after_barrier)(in, out, groups);
}

void launch_write_at(float* out, int offset, int threads, cudaStream_t stream) {
    GV_LAUNCH(1, threads, 0, stream, GV_SYNCS_THREADS, kernel_write_at)(out, offset);
}

// ---- Barrier rules.

__global__ void kernel_divergent_barriers(float* out) {
    if (threadIdx.x < 16) {
        __syncthreads();
    } else {
        __syncthreads();
    }
    out[threadIdx.x] = 1.0f;
}

__global__ void kernel_extra_barrier(float* out) {
    __syncthreads();
    if (threadIdx.x == 0) __syncthreads();
    out[threadIdx.x] = 1.0f;
}

__global__ void kernel_mixed_warp_masks(float* out) {
    if (threadIdx.x < 16) {
        __syncwarp(0x0000ffffu);
    } else {
        __syncwarp();
    }
    out[threadIdx.x] = 1.0f;
}

// The usual tile kernel: every thread loads and passes the barrier, then the
// threads past the end return.
__global__ void kernel_return_after_barrier(float* out) {
    GV_STATIC_SHARED(float, tile, [32]);
    tile[threadIdx.x] = static_cast<float>(threadIdx.x);
    __syncthreads();
    if (threadIdx.x >= 20) return;
    __syncwarp(0x000fffffu);
    out[threadIdx.x] = tile[31 - threadIdx.x];
}

void launch_barrier_case(BarrierCase which, float* out, cudaStream_t stream) {
    switch (which) {
        case BarrierCase::divergent_calls:
            GV_LAUNCH(1, 32, 0, stream, GV_SYNCS_THREADS, kernel_divergent_barriers)(out);
            break;
        case BarrierCase::extra_barrier:
            GV_LAUNCH(1, 32, 0, stream, GV_SYNCS_THREADS, kernel_extra_barrier)(out);
            break;
        case BarrierCase::mixed_warp_masks:
            GV_LAUNCH(1, 32, 0, stream, GV_SYNCS_THREADS, kernel_mixed_warp_masks)(out);
            break;
        case BarrierCase::return_after_barrier:
            GV_LAUNCH(1, 32, 0, stream, GV_SYNCS_THREADS, kernel_return_after_barrier)(out);
            break;
    }
}

// ---- Static shared memory.

__global__ void kernel_read_static_shared(unsigned int* out) {
    GV_STATIC_SHARED(unsigned int, words, [32]);
    out[blockIdx.x * 32 + threadIdx.x] = words[threadIdx.x];
    words[threadIdx.x] = blockIdx.x;  // what a later block must not see
}

void launch_read_static_shared(unsigned int* out, int blocks, cudaStream_t stream) {
    GV_LAUNCH(blocks, 32, 0, stream, GV_NO_SYNC, kernel_read_static_shared)(out);
}

template <int Instance>
__global__ void kernel_big_static(int* flag) {
    GV_STATIC_SHARED(float, big, [8192]);  // 32 KiB
    big[threadIdx.x] = 1.0f;
    if (threadIdx.x == 0) flag[Instance] = static_cast<int>(big[0]);
}

void launch_big_static(int instance, int* flags, size_t dynamic_bytes, cudaStream_t stream) {
    if (instance == 0) {
        GV_LAUNCH(1, 32, dynamic_bytes, stream, GV_NO_SYNC, kernel_big_static<0>)(flags);
    } else {
        GV_LAUNCH(1, 32, dynamic_bytes, stream, GV_NO_SYNC, kernel_big_static<1>)(flags);
    }
}

// ---- Atomics under contention between blocks.

__global__ void kernel_add_ones(double* sum) { atomicAdd(sum, 1.0); }

void launch_add_ones(double* sum, int blocks, int threads, cudaStream_t stream) {
    GV_LAUNCH(blocks, threads, 0, stream, GV_NO_SYNC, kernel_add_ones)(sum);
}

__global__ void kernel_cas_increment(unsigned long long* counter) {
    unsigned long long seen = *counter;
    for (;;) {
        const unsigned long long old = atomicCAS(counter, seen, seen + 1);
        if (old == seen) break;
        seen = old;
    }
}

void launch_cas_increment(unsigned long long* counter, int blocks, int threads, cudaStream_t stream) {
    GV_LAUNCH(blocks, threads, 0, stream, GV_NO_SYNC, kernel_cas_increment)(counter);
}

__global__ void kernel_wait_for_block_one(int* flags) {
    if (blockIdx.x == 1) {
        atomicExch(&flags[0], 1);
        return;
    }
    for (long long spin = 0; spin < 2000000000LL; ++spin) {
        if (atomicAdd(&flags[0], 0) == 1) {
            flags[1] = 1;
            return;
        }
    }
}

void launch_wait_for_block_one(int* flags, cudaStream_t stream) {
    GV_LAUNCH(2, 1, 0, stream, GV_NO_SYNC, kernel_wait_for_block_one)(flags);
}
