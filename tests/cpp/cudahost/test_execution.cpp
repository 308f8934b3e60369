// Kernel execution of the stand-in: barriers, shared memory, atomics,
// indices, parameters, stream order and the launch log.

#include <numeric>
#include <thread>

#include "tests/cpp/cudahost/fixture.h"
#include "tests/cpp/cudahost/test_kernels.h"

namespace {

// Returns n consecutive floats from start, e.g. n = 3 and start = 1 give {1, 2, 3}, so every
// element is distinct and any misplaced one shows in a comparison.
std::vector<float> iota_floats(int n, float start) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// What a per-block reversal of `in` in blocks of `block` gives.
std::vector<float> reversed_blocks(const std::vector<float>& in, int block) {
    // Slots whose mirror lies at or past the end keep -1, the same value the test uploads before
    // the static kernel runs. Example: n = 37 and block = 64 leave out[0..26] at -1, because their
    // mirrors 63..37 are out of range, while out[27..36] take in[36..27].
    std::vector<float> out(in.size(), -1.0f);
    const int n = static_cast<int>(in.size());
    // Visits every block that starts before n, so a partial last block is included and its missing
    // lanes are skipped by the bounds check below.
    for (int b = 0; b * block < n; ++b) {
        for (int t = 0; t < block; ++t) {
            const int i = b * block + t, mirror = b * block + block - 1 - t;
            if (i < n && mirror < n) out[i] = in[mirror];
        }
    }
    return out;
}

// One launch shape: n elements split into blocks of block threads; n need not be a multiple of
// block.
struct ReverseCase {
    int n;
    int block;
};

class ReverseTile : public CudaHostTest, public ::testing::WithParamInterface<ReverseCase> {};

// Both kernels reverse each block through a shared tile, one with a static and one with a dynamic
// array. They differ only in a partial block: the static result keeps the -1 uploaded where the
// mirror lies past n, while the dynamic result must hold 0 there, so every slot below n must be
// written.
TEST_P(ReverseTile, StaticAndDynamicSharedTilesReverseEachBlock) {
    const ReverseCase c = GetParam();
    const std::vector<float> in = iota_floats(c.n, 1.0f);
    DeviceBuffer<float> d_in(in);
    DeviceBuffer<float> d_static(c.n), d_dynamic(c.n);
    d_static.upload(std::vector<float>(c.n, -1.0f));
    launch_reverse_static(d_in.get(), d_static.get(), c.n, c.block, 0);
    launch_reverse_dynamic(d_in.get(), d_dynamic.get(), c.n, c.block, 0);
    // Both launches go to the default stream, so one synchronize covers them before either buffer
    // is read back.
    ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    EXPECT_EQ(d_static.download(), reversed_blocks(in, c.block));
    std::vector<float> full(in.size());
    // Example with n = 1000 and block = 128: i = 999 has t = 103 and mirror 920, so it takes
    // in[920]; i = 900 has t = 4 and mirror 1019, which is past n, so it expects 0.
    for (int i = 0; i < c.n; ++i) {
        const int b = i / c.block, t = i % c.block, mirror = b * c.block + c.block - 1 - t;
        full[i] = mirror < c.n ? in[mirror] : 0.0f;
    }
    EXPECT_EQ(d_dynamic.download(), full);
}

// The shapes cover an exact fit, a partial last block of 104 threads (1000 / 128), the largest
// block of 1024, a block wider than the whole input (37 / 64) and several full blocks of one warp.
INSTANTIATE_TEST_SUITE_P(Sizes, ReverseTile,
                         ::testing::Values(ReverseCase{256, 256}, ReverseCase{1000, 128}, ReverseCase{2048, 1024},
                                           ReverseCase{37, 64}, ReverseCase{96, 32}));

// The 192 inputs 1..192 form six warps of 32; each warp's sum must land in its own output slot.
TEST_F(CudaHostTest, SyncwarpOrdersLanesAndLetsALoneLanePassAfterOthersReturn) {
    std::vector<int> in(192);
    std::iota(in.begin(), in.end(), 1);
    DeviceBuffer<int> d_in(in), d_out(6);
    launch_warp_sum(d_in.get(), d_out.get(), 0);
    ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    std::vector<int> expected(6);
    // Sum of warp w's 32 inputs, e.g. 528 for w = 0 (1..32) and 5648 for w = 5 (161..192).
    for (int w = 0; w < 6; ++w) expected[w] = std::accumulate(in.begin() + 32 * w, in.begin() + 32 * (w + 1), 0);
    EXPECT_EQ(d_out.download(), expected);
}

// What one run of the histogram kernel leaves behind: 16 bin counts, the float sum of all values,
// and the pair {minimum, maximum}.
struct HistogramResult {
    std::vector<unsigned int> bins;
    float total;
    std::vector<int> extremes;
};

// All OS threads share the same device buffers, each on its own stream, so every launch from every
// thread accumulates into the same bins, total and extremes. The result is read back only after
// all threads have been joined.
HistogramResult run_histogram(const std::vector<int>& values, int launches_per_thread, int os_threads) {
    DeviceBuffer<int> d_values(values);
    DeviceBuffer<unsigned int> d_bins(16);
    DeviceBuffer<float> d_total(1);
    // The minimum starts at 2^30 and the maximum at -2^30, so the first value in range replaces
    // both.
    DeviceBuffer<int> d_extremes(std::vector<int>{1 << 30, -(1 << 30)});
    d_bins.fill_bytes(0);
    d_total.fill_bytes(0);
    std::vector<std::thread> workers;
    for (int w = 0; w < os_threads; ++w) {
        // The lambda captures by reference; the buffers and values outlive it because every thread
        // is joined before the function returns. A failed ASSERT here returns only from the
        // lambda, so that thread launches nothing.
        workers.emplace_back([&] {
            cudaStream_t stream;
            ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
            for (int k = 0; k < launches_per_thread; ++k) {
                launch_histogram(d_values.get(), static_cast<int>(values.size()), d_bins.get(), d_total.get(),
                                 d_extremes.get(), stream);
            }
            // Each thread waits only for its own stream; joining the threads afterwards ensures
            // that all streams are done.
            EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
            EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
        });
    }
    for (auto& w : workers) w.join();
    return HistogramResult{d_bins.download(), d_total.download()[0], d_extremes.download()};
}

TEST_F(CudaHostTest, SharedHistogramWithAtomicsCountsEveryValue) {
    std::vector<int> values(1000);
    // 7919 shares no factor with 1000, so i * 7919 % 1000 is a permutation of 0..999. That makes
    // the total 999 * 1000 / 2 = 499500 and the extremes {0, 999}, and it gives bins 0..7 a count
    // of 63 and bins 8..15 a count of 62.
    for (int i = 0; i < 1000; ++i) values[i] = (i * 7919) % 1000;
    const HistogramResult r = run_histogram(values, 1, 1);
    std::vector<unsigned int> expected(16, 0);
    for (int v : values) ++expected[v % 16];
    EXPECT_EQ(r.bins, expected);
    // Every partial sum is an integer below 2^24, so the float total is exact whatever order the
    // atomic additions run in.
    EXPECT_EQ(r.total, 499500.0f);
    EXPECT_EQ(r.extremes, (std::vector<int>{0, 999}));
}

TEST_F(CudaHostTest, GlobalAtomicsStayExactWhenSeveralOsThreadsLaunchAtOnce) {
    std::vector<int> values(4096);
    for (int i = 0; i < 4096; ++i) values[i] = i % 64;  // small values: float sums stay exact
    const int threads = 4, launches = 8;
    const HistogramResult r = run_histogram(values, launches, threads);
    std::vector<unsigned int> expected(16, 0);
    // Each of the 32 launches (4 threads times 8) adds one full histogram of the values.
    for (int v : values) expected[v % 16] += threads * launches;
    EXPECT_EQ(r.bins, expected);
    // 32 launches × 64 repeats × 2016 (the sum of 0..63) = 4128768, which is below 2^24, so the
    // exact comparison holds in any addition order.
    EXPECT_EQ(r.total, static_cast<float>(threads * launches) * (4096 / 64) * (63 * 64 / 2));
}

// Four OS threads each reverse their own input on their own stream ten times with the static-tile
// kernel. Their inputs start 10000 apart, so a block reading a tile filled by another thread's
// block would produce values from a foreign range. n = 4096 is a multiple of 256, so no slot keeps
// -1.
TEST_F(CudaHostTest, StaticSharedMemoryIsPerBlockWhenOsThreadsLaunchConcurrently) {
    const int n = 4096, threads = 4;
    std::vector<std::vector<float>> inputs;
    for (int w = 0; w < threads; ++w) inputs.push_back(iota_floats(n, 10000.0f * w));
    std::vector<std::vector<float>> outputs(threads);
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        // w is captured by value because the loop variable changes; each thread writes only
        // outputs[w], which is read after the join.
        workers.emplace_back([&, w] {
            DeviceBuffer<float> d_in(inputs[w]), d_out(n);
            cudaStream_t stream;
            ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
            for (int k = 0; k < 10; ++k) launch_reverse_static(d_in.get(), d_out.get(), n, 256, stream);
            EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
            EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
            outputs[w] = d_out.download();
        });
    }
    for (auto& w : workers) w.join();
    for (int w = 0; w < threads; ++w) EXPECT_EQ(outputs[w], reversed_blocks(inputs[w], 256)) << "OS thread " << w;
}

struct IndexCase {
    dim3 grid;
    dim3 block;
};

// The parameter pairs a launch shape with the syncs flag passed to the launch.
class ThreadIndices : public CudaHostTest,
                      public ::testing::WithParamInterface<std::tuple<IndexCase, bool>> {};

// Each thread stores 12 ints: its thread index, block index, block size and grid size, each as x,
// y, z. The buffer is filled with 0xFF bytes, so each int starts at -1 and a slot no thread wrote
// can match no expected value.
TEST_P(ThreadIndices, EveryThreadSeesItsOwnIndicesAndTheLaunchShape) {
    const IndexCase c = std::get<0>(GetParam());
    const bool syncs = std::get<1>(GetParam());
    const unsigned int blocks = c.grid.x * c.grid.y * c.grid.z;
    const unsigned int per_block = c.block.x * c.block.y * c.block.z;
    DeviceBuffer<int> d_out(12 * blocks * per_block);
    d_out.fill_bytes(0xFF);
    launch_record_indices(d_out.get(), c.grid, c.block, syncs, 0);
    ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    const std::vector<int> out = d_out.download();
    // The loops expect thread x to vary fastest, then y and z, then block x, y and z. Example for
    // grid (2,3) and block (16,4): block (1,2) and thread (3,1) sit at linear block 5 and linear
    // thread 19, so at k = 12 × (5 × 64 + 19) = 4068.
    std::size_t k = 0;
    for (unsigned int bz = 0; bz < c.grid.z; ++bz)
        for (unsigned int by = 0; by < c.grid.y; ++by)
            for (unsigned int bx = 0; bx < c.grid.x; ++bx)
                for (unsigned int tz = 0; tz < c.block.z; ++tz)
                    for (unsigned int ty = 0; ty < c.block.y; ++ty)
                        for (unsigned int tx = 0; tx < c.block.x; ++tx, k += 12) {
                            const std::vector<int> expected{
                                int(tx), int(ty), int(tz), int(bx), int(by), int(bz), int(c.block.x),
                                int(c.block.y), int(c.block.z), int(c.grid.x), int(c.grid.y), int(c.grid.z)};
                            ASSERT_EQ(std::vector<int>(out.begin() + k, out.begin() + k + 12), expected)
                                << "block " << bx << "," << by << "," << bz << " thread " << tx << "," << ty << ","
                                << tz;
                        }
}

// The shapes cover a 1-D, a 2-D and a 3-D launch and a block that extends only along z; Bool
// doubles each shape to run with and without syncs, giving 8 cases.
INSTANTIATE_TEST_SUITE_P(Shapes, ThreadIndices,
                         ::testing::Combine(::testing::Values(IndexCase{dim3(3), dim3(5)},
                                                              IndexCase{dim3(2, 3), dim3(16, 4)},
                                                              IndexCase{dim3(2, 2, 2), dim3(4, 2, 3)},
                                                              IndexCase{dim3(1), dim3(1, 1, 64)}),
                                            ::testing::Bool()));

// Thread i of 64 is expected to store 100 + i, so the last one stores 163.
TEST_F(CudaHostTest, EachDeviceThreadGetsItsOwnCopyOfTheParameters) {
    DeviceBuffer<int> d_out(64);
    launch_param_copies(d_out.get(), 100, 0);
    ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    std::vector<int> expected(64);
    std::iota(expected.begin(), expected.end(), 100);
    EXPECT_EQ(d_out.download(), expected);
}

// Expected results: the int slots become {6, 1, 42} and the last three slots hold 5, 1 and 3, the
// values the first three slots held before. The 64-bit values 2^40 and 2^33 exceed 32 bits, so the
// unsigned long long operations must keep the high bits.
TEST_F(CudaHostTest, CompareAndSwapAndExchangeReturnTheOldValues) {
    DeviceBuffer<int> i(std::vector<int>{5, 1, 3, 0, 0, 0});
    DeviceBuffer<unsigned int> u(std::vector<unsigned int>{3, 0, 0, 9});
    DeviceBuffer<unsigned long long> ull(std::vector<unsigned long long>{1ull << 40, 0, 0, 1ull << 33});
    launch_exchanges(i.get(), u.get(), ull.get(), 0);
    ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    EXPECT_EQ(i.download(), (std::vector<int>{6, 1, 42, 5, 1, 3}));
    EXPECT_EQ(u.download(), (std::vector<unsigned int>{4, 3, 9, 11}));
    EXPECT_EQ(ull.download(), (std::vector<unsigned long long>{2ull << 40, 1ull << 40, 1ull << 33, 1ull << 34}));
}

TEST_F(CudaHostTest, WorkOnAStreamRunsInEnqueueOrder) {
    const int n = 300;
    DeviceBuffer<float> d(n);
    std::vector<float> host(n, -1.0f);
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    // The memset is enqueued on the same stream, so it is ordered before the kernels; the
    // device-to-host copy below is also on that stream and waits for the last kernel.
    ASSERT_EQ(cudaMemsetAsync(d.get(), 0, n * sizeof(float), stream), cudaSuccess);
    launch_affine(d.get(), n, 1.0f, 2.0f, stream);   // 2
    launch_affine(d.get(), n, 3.0f, 0.0f, stream);   // 6
    launch_affine(d.get(), n, 1.0f, -1.0f, stream);  // 5, not (0 - 1) * 3 + 2 or any other order
    ASSERT_EQ(cudaMemcpyAsync(host.data(), d.get(), n * sizeof(float), cudaMemcpyDeviceToHost, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(host, std::vector<float>(n, 5.0f));
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// The log is read without synchronizing the stream, so an entry exists as soon as the launch call
// returns. Only these two launches appear, so creating and filling the buffer adds no entries.
TEST_F(CudaHostTest, LaunchLogRecordsKernelNameShapeSharedMemoryAndStream) {
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    DeviceBuffer<float> d(1000);
    d.fill_bytes(0);
    launch_affine(d.get(), 1000, 1.0f, 0.0f, stream);
    launch_reverse_dynamic(d.get(), d.get(), 1000, 128, stream);
    // auto deduces a value, so clearing the log afterwards leaves this copy unchanged.
    const auto log = cudahost::testing::launch_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kernel, "kernel_affine<1>");
    // 1000 elements in blocks of 128 need ceil(1000 / 128) = 8 blocks.
    EXPECT_EQ(log[0].grid.x, 8u);
    EXPECT_EQ(log[0].block.x, 128u);
    EXPECT_EQ(log[0].shared_bytes, 0u);
    EXPECT_EQ(log[0].stream, stream);
    EXPECT_FALSE(log[0].syncs);
    EXPECT_EQ(log[0].result, cudaSuccess);
    EXPECT_EQ(log[1].kernel, "kernel_reverse_dynamic");
    // The dynamic tile holds one float per thread: 128 × 4 = 512 bytes.
    EXPECT_EQ(log[1].shared_bytes, 128 * sizeof(float));
    EXPECT_TRUE(log[1].syncs);
    cudahost::testing::clear_launch_log();
    EXPECT_TRUE(cudahost::testing::launch_log().empty());
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(CudaHostTest, FreshDeviceAndSharedMemoryHoldThePoisonPattern) {
    DeviceBuffer<float> fresh(8);
    // All-ones bytes read as a float form a NaN, so every value of an unwritten allocation fails
    // comparison with itself; isnan is used for that reason.
    for (float v : fresh.download()) EXPECT_TRUE(std::isnan(v));
    DeviceBuffer<unsigned int> d_out(32);
    launch_read_unwritten_shared(d_out.get(), 0);
    ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    EXPECT_EQ(d_out.download(), std::vector<unsigned int>(32, 0xFFFFFFFFu));
}

}  // namespace

namespace {

// All 64 blocks read their 32-word static shared array before writing it; every word must still be
// all ones, so each block's array is poisoned anew and never holds what an earlier block wrote.
TEST_F(CudaHostTest, StaticSharedArraysStartPoisonedInEveryBlock) {
    const int blocks = 64;
    DeviceBuffer<unsigned int> out(blocks * 32);
    launch_read_static_shared(out.get(), blocks, 0);
    ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    EXPECT_EQ(out.download(), std::vector<unsigned int>(blocks * 32, 0xFFFFFFFFu))
        << "no block sees what an earlier block left";
}

TEST_F(CudaHostTest, DoubleAtomicAddSumsAMillionOnesExactly) {
    DeviceBuffer<double> sum(std::vector<double>{0.0});
    // 15625 blocks of 64 threads are one million threads, each adding 1.0; every partial sum is an
    // integer far below 2^53, so the double is exact.
    launch_add_ones(sum.get(), 15625, 64, 0);
    ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    EXPECT_EQ(sum.download()[0], 1e6);
}

TEST_F(CudaHostTest, CompareAndSwapRetryLoopsLoseNoUpdateUnderContention) {
    DeviceBuffer<unsigned long long> counter(std::vector<unsigned long long>{0});
    // 2000 blocks of 128 threads each increment the counter once through a compare-and-swap loop,
    // giving 256000 when no update is lost.
    launch_cas_increment(counter.get(), 2000, 128, 0);
    ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    EXPECT_EQ(counter.download()[0], 256000ull);
}

TEST_F(CudaHostTest, BlocksOfALaunchRunAtTheSameTime) {
    // Block 0 spins until block 1 sets its flag, so the launch finishes only if both blocks run at
    // once, which needs at least two pool threads.
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: the pool has one thread";
    DeviceBuffer<int> flags(std::vector<int>{0, 0});
    launch_wait_for_block_one(flags.get(), 0);  // block 0 waits for block 1
    ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    EXPECT_EQ(flags.download(), (std::vector<int>{1, 1}));
}

}  // namespace
