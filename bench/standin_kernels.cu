// Cost of the host stand-in against an OpenMP loop of the same arithmetic, on
// every core for both: band math over 64 Mpix (the project's own launcher), a
// 3 x 3 mean through a shared tile with one barrier per block over
// 8000 x 8000, and a four-warp kernel whose warps count levels in per-warp
// shared histograms with shared atomics between __syncwarp calls. Prints wall
// times, the stand-in's cost per device thread and the ratio; each result is
// compared with the loop's. Not part of the test suite.
//
// Also the cost of an empty one-block launch, queued back to back and
// launched then waited for one at a time, as sliced chunk work does.
//
//   build/bench/bench/gv_bench_standin [repeats [only]]   (only: band, mean, warp or empty)

#include <omp.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kernels/device.h"
#include "kernels/launchers.h"

namespace {

constexpr int kTileWidth = 32;
constexpr int kTileHeight = 8;
constexpr int kWarpBlock = 128;  // four warps
constexpr int kLevels = 16;
constexpr float kDivisionGuard = 1e-6f;

// Output (x, y) is the mean of the 3 x 3 window, columns and rows clamped.
__global__ void kernel_box_mean(const float* in, float* out, int width, int height) {
    GV_STATIC_SHARED(float, tile, [kTileHeight + 2][kTileWidth + 2]);
    const int x0 = blockIdx.x * kTileWidth - 1, y0 = blockIdx.y * kTileHeight - 1;
    const int t = threadIdx.y * kTileWidth + threadIdx.x;
    for (int i = t; i < (kTileHeight + 2) * (kTileWidth + 2); i += kTileWidth * kTileHeight) {
        const int tx = i % (kTileWidth + 2), ty = i / (kTileWidth + 2);
        const int x = min(max(x0 + tx, 0), width - 1), y = min(max(y0 + ty, 0), height - 1);
        tile[ty][tx] = in[static_cast<unsigned long>(y) * width + x];
    }
    __syncthreads();
    const int x = x0 + 1 + threadIdx.x, y = y0 + 1 + threadIdx.y;
    if (x >= width || y >= height) return;
    float sum = 0.0f;
    for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 3; ++dx) sum += tile[threadIdx.y + dy][threadIdx.x + dx];
    out[static_cast<unsigned long>(y) * width + x] = sum / 9.0f;
}

__device__ __forceinline__ int level_of(float v) { return min(max(static_cast<int>(v * kLevels), 0), kLevels - 1); }

// Pixel i gets the number of pixels of its group of 32 whose level is its own.
__global__ void kernel_warp_levels(const float* in, float* out, unsigned long n) {
    GV_STATIC_SHARED(unsigned int, counts, [kWarpBlock / 32][kLevels]);
    const int lane = threadIdx.x % 32, warp = threadIdx.x / 32;
    const unsigned long i = static_cast<unsigned long>(blockIdx.x) * kWarpBlock + threadIdx.x;
    if (lane < kLevels) counts[warp][lane] = 0;
    __syncwarp();
    const int level = i < n ? level_of(in[i]) : 0;
    if (i < n) atomicAdd(&counts[warp][level], 1u);
    __syncwarp();
    if (i < n) out[i] = static_cast<float>(counts[warp][level]);
}

__global__ void kernel_empty() {}

void launch_empty(cudaStream_t stream) { GV_LAUNCH(1, 32, 0, stream, GV_NO_SYNC, kernel_empty)(); }

void launch_box_mean(const float* in, float* out, int width, int height) {
    const dim3 block(kTileWidth, kTileHeight);
    const dim3 grid((width + kTileWidth - 1) / kTileWidth, (height + kTileHeight - 1) / kTileHeight);
    GV_LAUNCH(grid, block, 0, 0, GV_SYNCS_THREADS, kernel_box_mean)(in, out, width, height);
}

void launch_warp_levels(const float* in, float* out, unsigned long n) {
    const unsigned int blocks = static_cast<unsigned int>((n + kWarpBlock - 1) / kWarpBlock);
    GV_LAUNCH(blocks, kWarpBlock, 0, 0, GV_SYNCS_THREADS, kernel_warp_levels)(in, out, n);
}

// ---- The same arithmetic as OpenMP loops.

void omp_band_math(const float* a, const float* b, float* out, long n) {
#pragma omp parallel for schedule(static)
    for (long i = 0; i < n; ++i) out[i] = (a[i] - b[i]) / ((a[i] + b[i]) + kDivisionGuard);
}

void omp_box_mean(const float* in, float* out, int width, int height) {
#pragma omp parallel for schedule(static)
    for (int y = 0; y < height; ++y) {
        const float* rows[3];
        for (int d = 0; d < 3; ++d) rows[d] = in + static_cast<long>(std::min(std::max(y + d - 1, 0), height - 1)) * width;
        for (int x = 0; x < width; ++x) {
            const int xs[3] = {std::max(x - 1, 0), x, std::min(x + 1, width - 1)};
            float sum = 0.0f;
            for (int d = 0; d < 3; ++d)
                for (int k = 0; k < 3; ++k) sum += rows[d][xs[k]];
            out[static_cast<long>(y) * width + x] = sum / 9.0f;
        }
    }
}

void omp_warp_levels(const float* in, float* out, long n) {
#pragma omp parallel for schedule(static)
    for (long g = 0; g < (n + 31) / 32; ++g) {
        unsigned int counts[kLevels] = {};
        const long end = std::min(n, 32 * g + 32);
        for (long i = 32 * g; i < end; ++i) ++counts[level_of(in[i])];
        for (long i = 32 * g; i < end; ++i) out[i] = static_cast<float>(counts[level_of(in[i])]);
    }
}

void check(cudaError_t code, const char* what) {
    if (code != cudaSuccess) {
        std::fprintf(stderr, "%s: %s\n", what, cudaGetErrorString(code));
        std::exit(1);
    }
}

template <class T> T* device_array(std::size_t n) {
    void* p = nullptr;
    check(cudaMalloc(&p, n * sizeof(T)), "cudaMalloc");
    return static_cast<T*>(p);
}

struct Timing {
    double wall_ms = 1e300;
    double cpu_ms = 0.0;  // CPU time of the whole process during that run
};

double process_cpu_ms() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The run with the best wall time of `repeats`.
Timing best_of(int repeats, const std::function<void()>& run) {
    Timing best;
    for (int r = 0; r < repeats; ++r) {
        const double cpu_start = process_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        run();
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (wall < best.wall_ms) best = Timing{wall, process_cpu_ms() - cpu_start};
    }
    return best;
}

double max_difference(const float* a, const float* b, std::size_t n) {
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
    return worst;
}

// Wall times, the ratio of wall times, and the stand-in's cost per device
// thread: wall time, and CPU time over all cores (what the wall time would
// be per core if the machine were not shared).
void print_row(const char* name, double threads, const Timing& standin, const Timing& omp, double difference) {
    std::printf("%-32s %10.0f %10.1f %9.1f %8.2fx %9.2f %9.1f %9.2g\n", name, threads, standin.wall_ms, omp.wall_ms,
                standin.wall_ms / omp.wall_ms, standin.wall_ms * 1e6 / threads, standin.cpu_ms * 1e6 / threads,
                difference);
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string only = argc > 2 ? argv[2] : "";
    const auto wanted = [&](const char* name) { return only.empty() || only == name; };
    const long pixels = 64L << 20;  // 64 Mpix
    const int side = 8000;
    const long grid_pixels = static_cast<long>(side) * side;

    float* a = device_array<float>(pixels);
    float* b = device_array<float>(pixels);
    float* out = device_array<float>(pixels);
    std::vector<float> reference(pixels);
#pragma omp parallel for
    for (long i = 0; i < pixels; ++i) {
        a[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
        b[i] = static_cast<float>((i * 104729) % 1000) / 1000.0f;
    }

    std::printf("%d OS threads (OpenMP and the stand-in's pool); best wall time of %d runs\n", omp_get_max_threads(),
                repeats);
    std::printf("%-32s %10s %10s %9s %9s %9s %9s %9s\n", "kernel", "threads", "stand-in", "OpenMP", "ratio",
                "wall ns", "CPU ns", "max diff");
    std::printf("%-32s %10s %10s %9s %9s %9s %9s %9s\n", "", "", "ms", "ms", "", "/thread", "/thread", "");

    // Band math: (B1 - B2) / (B1 + B2) through the project's launcher.
    const std::vector<Instruction> program{{LOAD_BAND, 0.0f, 0}, {LOAD_BAND, 0.0f, 1}, {SUB, 0.0f, -1},
                                           {LOAD_BAND, 0.0f, 0}, {LOAD_BAND, 0.0f, 1}, {ADD, 0.0f, -1},
                                           {DIV, 0.0f, -1}};
    Instruction* dev_program = device_array<Instruction>(program.size());
    check(cudaMemcpy(dev_program, program.data(), program.size() * sizeof(Instruction), cudaMemcpyHostToDevice),
          "program");
    const float* planes[2] = {a, b};
    const float** dev_planes = device_array<const float*>(2);
    check(cudaMemcpy(dev_planes, planes, sizeof planes, cudaMemcpyHostToDevice), "plane table");
    cudaStream_t stream;
    check(cudaStreamCreate(&stream), "stream");
    if (wanted("band")) {
    const Timing algebra_ms = best_of(repeats, [&] {
        launch_raster_algebra(dev_program, static_cast<int>(program.size()), dev_planes, out, pixels, stream);
        check(cudaStreamSynchronize(stream), "band math");
    });
    const Timing omp_algebra_ms = best_of(repeats, [&] { omp_band_math(a, b, reference.data(), pixels); });
    print_row("band math, 64 Mpix", pixels / 4.0, algebra_ms, omp_algebra_ms,
              max_difference(out, reference.data(), pixels));
    }

    if (wanted("mean")) {
    const Timing mean_ms = best_of(repeats, [&] {
        launch_box_mean(a, out, side, side);
        check(cudaStreamSynchronize(0), "box mean");
    });
    const Timing omp_mean_ms = best_of(repeats, [&] { omp_box_mean(a, reference.data(), side, side); });
    print_row("3x3 mean, shared tile, 8000^2", static_cast<double>(grid_pixels), mean_ms, omp_mean_ms,
              max_difference(out, reference.data(), grid_pixels));
    }

    if (wanted("warp")) {
    const Timing levels_ms = best_of(repeats, [&] {
        launch_warp_levels(a, out, grid_pixels);
        check(cudaStreamSynchronize(0), "warp levels");
    });
    const Timing omp_levels_ms = best_of(repeats, [&] { omp_warp_levels(a, reference.data(), grid_pixels); });
    print_row("per-warp shared atomics, 8000^2", static_cast<double>(grid_pixels), levels_ms, omp_levels_ms,
              max_difference(out, reference.data(), grid_pixels));
    }
    if (wanted("empty")) {
    constexpr int kLaunches = 20000;
    const Timing queued = best_of(repeats, [&] {
        for (int i = 0; i < kLaunches; ++i) launch_empty(stream);
        check(cudaStreamSynchronize(stream), "empty launches");
    });
    const Timing one_by_one = best_of(repeats, [&] {
        for (int i = 0; i < kLaunches / 10; ++i) {
            launch_empty(stream);
            while (cudaStreamQuery(stream) == cudaErrorNotReady) {
            }
        }
        check(cudaStreamSynchronize(stream), "empty launches");
    });
    std::printf("\nempty one-block launch: %.2f us queued back to back, %.2f us launched and waited for "
                "(CPU %.2f and %.2f us)\n",
                queued.wall_ms * 1e3 / kLaunches, one_by_one.wall_ms * 1e4 / kLaunches,
                queued.cpu_ms * 1e3 / kLaunches, one_by_one.cpu_ms * 1e4 / kLaunches);
    }
    return 0;
}
