// Refused launches, kernel faults, their stickiness and failure injection
// into launches.

#include "tests/cpp/cudahost/fixture.h"
#include "tests/cpp/cudahost/test_kernels.h"

namespace {

// One refused configuration: a description, the grid and block, the dynamic shared bytes, and the
// error the launch must report.
struct RefusedCase {
    const char* what;
    dim3 grid;
    dim3 block;
    std::size_t shared_bytes;
    cudaError_t code;
};

class RefusedLaunch : public CudaHostTest, public ::testing::WithParamInterface<RefusedCase> {};

// A refused launch sets the last error but is not sticky: peeking keeps it, reading clears it, the
// stream still synchronizes cleanly, and the kernel never sets its flag. The log still holds an
// entry carrying the refusal code.
TEST_P(RefusedLaunch, IsRefusedWithTheDeviceCodeAndRunsNothing) {
    const RefusedCase c = GetParam();
    DeviceBuffer<int> flag(std::vector<int>{0});
    launch_flag(flag.get(), c.grid, c.block, c.shared_bytes, 0);
    EXPECT_EQ(cudaPeekAtLastError(), c.code) << c.what;
    EXPECT_EQ(cudaPeekAtLastError(), c.code) << "peeking keeps the error";
    EXPECT_EQ(cudaGetLastError(), c.code);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reading clears the error";
    EXPECT_EQ(cudaStreamSynchronize(0), cudaSuccess) << "a refused launch is not a fault";
    EXPECT_EQ(flag.download()[0], 0) << c.what;
    const auto log = cudahost::testing::launch_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].result, c.code);
}

// The limits checked are: no zero dimension, at most 1024 threads per block, x and y at most 1024,
// z at most 64, grid x below 2^31, grid y and z at most 65535, and 48 KiB of dynamic shared
// memory. The shared-memory case alone reports cudaErrorInvalidValue.
INSTANTIATE_TEST_SUITE_P(
    Configurations, RefusedLaunch,
    ::testing::Values(RefusedCase{"empty grid", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
                      RefusedCase{"grid y 0", dim3(1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
                      RefusedCase{"grid z 0", dim3(1, 1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
                      RefusedCase{"empty block", dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
                      RefusedCase{"block z 0", dim3(1), dim3(1, 1, 0), 0, cudaErrorInvalidConfiguration},
                      RefusedCase{"1056 threads", dim3(1), dim3(32, 33), 0, cudaErrorInvalidConfiguration},
                      RefusedCase{"block x 1025", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
                      RefusedCase{"block y 1025", dim3(1), dim3(1, 1025), 0, cudaErrorInvalidConfiguration},
                      RefusedCase{"block z 65", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
                      RefusedCase{"grid x 2^31", dim3(0x80000000u), dim3(1), 0, cudaErrorInvalidConfiguration},
                      RefusedCase{"grid y 65536", dim3(1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
                      RefusedCase{"grid z 65536", dim3(1, 1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
                      RefusedCase{"49153 bytes shared", dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidValue}));

// Each launch sits exactly on one of the limits above: 1024 threads with 48 KiB of shared memory,
// y of 1024, z of 64 (16 × 64 = 1024 threads), and grid y or z of 65535.
TEST_F(CudaHostTest, LaunchesAtTheLimitsRun) {
    const std::vector<std::tuple<dim3, dim3, std::size_t>> limits{
        {dim3(1), dim3(1024), 48 * 1024}, {dim3(1), dim3(1, 1024), 0}, {dim3(1), dim3(16, 1, 64), 0},
        {dim3(1, 65535), dim3(1), 0},     {dim3(1, 1, 65535), dim3(1), 0}};
    for (const auto& [grid, block, shared] : limits) {
        // A fresh flag for each shape ensures that a launch that did not run cannot pass on a 1
        // left by the previous one.
        DeviceBuffer<int> flag(std::vector<int>{0});
        launch_flag(flag.get(), grid, block, shared, 0);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(cudaStreamSynchronize(0), cudaSuccess);
        EXPECT_EQ(flag.download()[0], 1);
    }
}

// The handle of a destroyed stream no longer counts as known, so the launch reports an invalid
// resource handle and the flag stays 0.
TEST_F(CudaHostTest, LaunchOnAnUnknownStreamIsRefused) {
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    DeviceBuffer<int> flag(std::vector<int>{0});
    launch_flag(flag.get(), dim3(1), dim3(1), 0, stream);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(flag.download()[0], 0);
}

TEST_F(CudaHostTest, MisalignedFloat4AccessIsAStickyFaultUntilReset) {
    // The aligned run shows the allocation starts on a 16-byte boundary, so in.get() + 1 is 4
    // bytes past one. 36 floats leave room for the 32 floats that 8 float4 copies read from the
    // offset pointer.
    DeviceBuffer<float> in(std::vector<float>(36, 1.0f)), out(36);
    launch_copy_float4(in.get(), out.get(), 8, 0);  // aligned: fine
    ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    EXPECT_EQ(out.download()[31], 1.0f);

    launch_copy_float4(in.get() + 1, out.get(), 8, 0);
    const cudaError_t sync = cudaStreamSynchronize(0);
    EXPECT_EQ(sync, cudaErrorMisalignedAddress);
    EXPECT_STREQ(cudaGetErrorString(sync), "misaligned address");
    void* p = nullptr;
    // Once a kernel has faulted, unrelated calls such as cudaMalloc also return the fault until
    // reset clears it.
    EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorMisalignedAddress) << "every later call returns the fault";
    EXPECT_EQ(cudaGetLastError(), cudaErrorMisalignedAddress);

    cudahost::testing::reset();
    EXPECT_EQ(cudaMalloc(&p, 16), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(CudaHostTest, MisalignedStoreIsAFaultToo) {
    DeviceBuffer<float> in(std::vector<float>(8, 1.0f)), out(12);
    // out.get() + 2 is 8 bytes off a 16-byte boundary; one float4 into 12 floats stays within the
    // allocation, so the alignment alone triggers the fault.
    launch_copy_float4(in.get(), out.get() + 2, 1, 0);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaErrorMisalignedAddress);
}

TEST_F(CudaHostTest, FaultInsideAFiberStopsTheLaunchAndLaterLaunchesRunCleanly) {
    DeviceBuffer<float> in(std::vector<float>(200, 1.0f)), out(200);
    out.fill_bytes(0);
    // 40 threads copy one float4 each, 160 floats in all; with the offset source the fault happens
    // after a barrier, and nothing must reach out.
    launch_copy_float4_after_barrier(in.get() + 1, out.get(), 40, 0);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaErrorMisalignedAddress);
    // The fault is sticky, so reset comes first; otherwise the download would fail with it too.
    cudahost::testing::reset();
    EXPECT_EQ(out.download(), std::vector<float>(200, 0.0f)) << "the block stopped at the fault";
    for (int k = 0; k < 3; ++k) launch_copy_float4_after_barrier(in.get(), out.get(), 40, 0);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    std::vector<float> expected(200, 0.0f);
    // Three clean launches copy ones into the first 160 floats; the last 40 keep the zero fill.
    std::fill(expected.begin(), expected.begin() + 160, 1.0f);
    EXPECT_EQ(out.download(), expected);
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer follows the fiber stacks, so an overrun in a kernel fails the
// run as it would fault on a device.
TEST(CudaHostSanitizer, OverrunInAFiberKernelIsReported) {
    // The threadsafe style re-runs the test binary for the death check instead of forking the
    // current process, which suits a process that has already started worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            float* out = nullptr;
            cudaMalloc(reinterpret_cast<void**>(&out), 64 * sizeof(float));
            launch_write_at(out, 1, 64, 0);  // thread 63 writes out[64]
            cudaStreamSynchronize(0);
        },
        "heap-buffer-overflow");
}

// The same kernel with offset 0 writes out[0..63] only, inside the allocation, and must finish
// without a report.
TEST(CudaHostSanitizer, InBoundsFiberKernelRunsClean) {
    DeviceBuffer<float> out(64);
    launch_write_at(out.get(), 0, 64, 0);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    EXPECT_EQ(out.download(), std::vector<float>(64, 1.0f));
}
#endif

// The kernel reaches a barrier although its launch did not declare syncs; the sync reports an
// illegal instruction.
TEST_F(CudaHostTest, BarrierInAKernelLaunchedWithoutSyncsFailsLoudly) {
    DeviceBuffer<float> out(std::vector<float>(32, 0.0f));
    launch_undeclared_sync(out.get(), 0);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaErrorIllegalInstruction);
    // Reset first, because the sticky fault would otherwise fail the download as well.
    cudahost::testing::reset();
    const std::vector<float> values = out.download();
    EXPECT_EQ(values[0], 1.0f) << "the first thread ran up to the barrier";
    EXPECT_EQ(values[1], 0.0f) << "nothing ran after the fault";
}

// Barriers used against the rules fault as an illegal instruction, with a
// line on standard error that names the kernel and the rule.
struct BarrierRuleCase {
    const char* what;
    void (*launch)(float* out);
    const char* message;
};

class BarrierRule : public CudaHostTest, public ::testing::WithParamInterface<BarrierRuleCase> {};

// Standard error is captured around both the launch and the synchronize because the rule's message
// is printed while the kernel runs.
TEST_P(BarrierRule, BrokenBarrierRuleIsAnIllegalInstruction) {
    const BarrierRuleCase c = GetParam();
    DeviceBuffer<float> out(std::vector<float>(128, 0.0f));
    ::testing::internal::CaptureStderr();
    c.launch(out.get());
    const cudaError_t sync = cudaStreamSynchronize(0);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sync, cudaErrorIllegalInstruction) << c.what;
    EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
    // Even a call unrelated to the kernel returns the fault afterwards.
    EXPECT_EQ(cudaMalloc(nullptr, 0), cudaErrorIllegalInstruction) << "sticky";
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BarrierRule,
    ::testing::Values(
        BarrierRuleCase{"threads wait at different __syncthreads calls",
                        [](float* out) { launch_barrier_case(BarrierCase::divergent_calls, out, 0); },
                        "wait at different __syncthreads() calls"},
        BarrierRuleCase{"one thread passes a barrier more often",
                        [](float* out) { launch_barrier_case(BarrierCase::extra_barrier, out, 0); },
                        "reach barriers a different number of times"},
        BarrierRuleCase{"warps return while the others pass barriers",
                        [](float* out) {
                            // A static array is zero-initialized, so the kernel gets 128 zeros as
                            // input.
                            static int in[128];
                            DeviceBuffer<int> d_in(std::vector<int>(in, in + 128));
                            launch_early_exit_warps(d_in.get(), reinterpret_cast<int*>(out), 0);
                        },
                        "kernel 'kernel_early_exit_warps' block (0,0,0): 64 threads returned"},
        BarrierRuleCase{"lanes meet at __syncwarp with different masks",
                        [](float* out) { launch_barrier_case(BarrierCase::mixed_warp_masks, out, 0); },
                        "lanes pass different masks"}));

// Expected: the first 20 slots get 31 - t, e.g. slot 0 holds 31 and slot 19 holds 12, and slots
// 20..31 keep -1.
TEST_F(CudaHostTest, ThreadsMayReturnAfterTheirLastBarrier) {
    DeviceBuffer<float> out(std::vector<float>(32, -1.0f));
    launch_barrier_case(BarrierCase::return_after_barrier, out.get(), 0);
    ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    std::vector<float> expected(32, -1.0f);
    for (int t = 0; t < 20; ++t) expected[t] = static_cast<float>(31 - t);
    EXPECT_EQ(out.download(), expected);
}

// Every pointer argument must be a device address; the kernel does not run
// otherwise and the fault names the kernel and the argument.
struct PointerCase {
    const char* what;
    float* (*make)(std::vector<float>& pageable);  // the address passed as argument 2
    bool runs;
};

// 64 bytes hold 16 floats, as many as the four float4 copies in the test write.
float* device_memory(std::vector<float>&) {
    void* p = nullptr;
    cudaMalloc(&p, 64);
    return static_cast<float*>(p);
}

// Allocates mapped page-locked memory and returns its device-side alias, which counts as a device
// address.
float* mapped_alias(std::vector<float>&) {
    void* host = nullptr;
    void* alias = nullptr;
    cudaHostAlloc(&host, 64, cudaHostAllocMapped);
    cudaHostGetDevicePointer(&alias, host, 0);
    return static_cast<float*>(alias);
}

class PointerArgument : public CudaHostTest, public ::testing::WithParamInterface<PointerCase> {};

// Copies 16 floats of 5.0 with four float4 threads into the address from make. In the failing
// cases, the fault is already reported by cudaGetLastError right after the launch, the sync
// returns it too, and standard error names the kernel and the argument. Where the target is the
// pageable vector, its zeros show the kernel never ran.
TEST_P(PointerArgument, OnlyDeviceAddressesReachTheKernel) {
    const PointerCase c = GetParam();
    std::vector<float> pageable(16, 0.0f);
    DeviceBuffer<float> in(std::vector<float>(16, 5.0f));
    float* out = c.make(pageable);
    ::testing::internal::CaptureStderr();
    launch_copy_float4(in.get(), out, 4, 0);
    const cudaError_t launch = cudaGetLastError();
    const cudaError_t sync = cudaStreamSynchronize(0);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (c.runs) {
        EXPECT_EQ(sync, cudaSuccess) << c.what;
        return;
    }
    EXPECT_EQ(launch, cudaErrorIllegalAddress) << c.what << ": the launch already returns the fault";
    EXPECT_EQ(sync, cudaErrorIllegalAddress) << c.what;
    EXPECT_NE(printed.find("kernel 'kernel_copy_float4' argument 2"), std::string::npos) << printed;
    // Reset before comparing, so the sticky fault cannot affect later checks in the fixture.
    cudahost::testing::reset();
    EXPECT_EQ(pageable, std::vector<float>(16, 0.0f)) << c.what << ": the kernel did not run";
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, PointerArgument,
    ::testing::Values(PointerCase{"device memory", device_memory, true},
                      PointerCase{"a mapped page-locked alias", mapped_alias, true},
                      PointerCase{"pageable host memory", [](std::vector<float>& v) { return v.data(); }, false},
                      PointerCase{"freed device memory",
                                  [](std::vector<float>& v) {
                                      // The pointer is returned after cudaFree, so it is no longer
                                      // a device allocation.
                                      float* p = device_memory(v);
                                      cudaFree(p);
                                      return p;
                                  },
                                  false},
                      PointerCase{"page-locked memory that is not mapped",
                                  [](std::vector<float>&) {
                                      // cudaHostAllocDefault gives page-locked memory without a
                                      // device mapping, so the address is not a device address.
                                      void* p = nullptr;
                                      cudaHostAlloc(&p, 64, cudaHostAllocDefault);
                                      return static_cast<float*>(p);
                                  },
                                  false}));

TEST_F(CudaHostTest, StaticSharedBytesCountTowardTheBlocksLimit) {
    // With first argument 0 the kernel sets flags[0]; 32 KiB of static and 16 KiB of dynamic
    // shared memory add up to exactly 48 KiB, so it runs.
    DeviceBuffer<int> flags(std::vector<int>{0, 0});
    // 32 KiB static and 16 KiB dynamic fill the block exactly.
    launch_big_static(0, flags.get(), 16 * 1024, 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    EXPECT_EQ(flags.download(), (std::vector<int>{1, 0}));
    // Once the kernel's static bytes are known, a launch over the limit is refused.
    flags.upload({0, 0});
    // 16 bytes more than fits, and the kernel's static size is now known, so the launch itself is
    // refused.
    launch_big_static(0, flags.get(), 16 * 1024 + 16, 0);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaSuccess) << "a refused launch is not a fault";
    EXPECT_EQ(flags.download(), (std::vector<int>{0, 0}));
    // The first run of a kernel learns them as its blocks go: the block that
    // passes the limit faults.
    ::testing::internal::CaptureStderr();
    // With first argument 1, the first launch runs before its static size is known; the block that
    // exceeds the limit faults with cudaErrorLaunchOutOfResources and prints the array's name, and
    // no flag is set. The next launch with the same arguments is refused at launch time.
    launch_big_static(1, flags.get(), 16 * 1024 + 16, 0);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaErrorLaunchOutOfResources);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("static shared array 'big'"), std::string::npos) << printed;
    cudahost::testing::reset();
    EXPECT_EQ(flags.download(), (std::vector<int>{0, 0}));
    launch_big_static(1, flags.get(), 16 * 1024 + 16, 0);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// The kernel's barriers can never all be reached; the sync returns cudaErrorLaunchFailure instead
// of hanging, and out keeps its zeros.
TEST_F(CudaHostTest, BarriersThatCanNeverCompleteAreReportedNotHung) {
    DeviceBuffer<float> out(std::vector<float>(32, 0.0f));
    launch_deadlock(out.get(), 0);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaErrorLaunchFailure);
    cudahost::testing::reset();
    EXPECT_EQ(out.download(), std::vector<float>(32, 0.0f));
    // The fiber stacks abandoned at the barriers are reused by the next launch.
    std::vector<int> in(192, 1);
    // 192 ones in six warps give 32 per warp.
    DeviceBuffer<int> d_in(in), d_out(6);
    launch_warp_sum(d_in.get(), d_out.get(), 0);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    EXPECT_EQ(d_out.download(), std::vector<int>(6, 32));
}

// fail_call takes a call kind, the number of that call to fail and the code to return: here the
// second launch is refused and the third faults, while the first runs normally.
TEST_F(CudaHostTest, InjectedLaunchRefusalAndInjectedKernelFault) {
    DeviceBuffer<int> flag(std::vector<int>{0});
    cudahost::testing::fail_call("launch", 2, cudaErrorLaunchOutOfResources);
    cudahost::testing::fail_call("launch", 3, cudaErrorIllegalAddress);
    launch_flag(flag.get(), dim3(1), dim3(1), 0, 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(flag.download()[0], 1);
    // Reset the flag to 0 so that the 1 from the first launch cannot mask the later launches.
    flag.upload({0});
    launch_flag(flag.get(), dim3(1), dim3(1), 0, 0);  // refused at launch
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    launch_flag(flag.get(), dim3(1), dim3(1), 0, 0);  // faults
    // An injected fault is sticky, so it shows at once in cudaGetLastError, before any
    // synchronize.
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress) << "the sticky fault";
    const cudaError_t sync = cudaStreamSynchronize(0);
    EXPECT_EQ(sync, cudaErrorIllegalAddress);
    EXPECT_STREQ(cudaGetErrorString(sync), "an illegal memory access was encountered");
    // Reset first so the download itself does not return the sticky fault.
    cudahost::testing::reset();
    EXPECT_EQ(flag.download()[0], 0) << "neither injected launch ran";
}

}  // namespace
