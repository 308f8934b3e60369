// The host API of the stand-in: error texts, memory accounting, failure
// injection, page-locked memory, pointer checks and the last-error rules.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/cpp/cudahost/fixture.h"
#include "tests/cpp/cudahost/test_kernels.h"

namespace {

TEST_F(CudaHostTest, ErrorStringsAreTheRuntimeTexts) {
    const std::vector<std::pair<cudaError_t, const char*>> texts{
        {cudaSuccess, "no error"},
        {cudaErrorInvalidValue, "invalid argument"},
        {cudaErrorMemoryAllocation, "out of memory"},
        {cudaErrorInitializationError, "initialization error"},
        {cudaErrorLaunchFailure, "unspecified launch failure"},
        {cudaErrorInvalidConfiguration, "invalid configuration argument"},
        {cudaErrorInvalidDevicePointer, "invalid device pointer"},
        {cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"},
        {cudaErrorInsufficientDriver, "CUDA driver version is insufficient for CUDA runtime version"},
        {cudaErrorNoDevice, "no CUDA-capable device is detected"},
        {cudaErrorInvalidResourceHandle, "invalid resource handle"},
        {cudaErrorIllegalAddress, "an illegal memory access was encountered"},
        {cudaErrorMisalignedAddress, "misaligned address"},
        {cudaErrorIllegalInstruction, "an illegal instruction was encountered"},
    };
    // Checks the numeric values of the codes too, so a value written as a number, such as the 2
    // used for cudaMalloc in the CUDAHOST_FAIL case, means cudaErrorMemoryAllocation.
    const std::vector<std::pair<cudaError_t, int>> codes{
        {cudaSuccess, 0}, {cudaErrorInvalidValue, 1}, {cudaErrorMemoryAllocation, 2},
        {cudaErrorInitializationError, 3}, {cudaErrorLaunchFailure, 719}, {cudaErrorInvalidConfiguration, 9},
        {cudaErrorInvalidDevicePointer, 17}, {cudaErrorInvalidMemcpyDirection, 21}, {cudaErrorInsufficientDriver, 35},
        {cudaErrorNoDevice, 100}, {cudaErrorInvalidResourceHandle, 400}, {cudaErrorIllegalAddress, 700},
        {cudaErrorMisalignedAddress, 716}, {cudaErrorIllegalInstruction, 715}};
    for (const auto& [code, text] : texts) EXPECT_STREQ(cudaGetErrorString(code), text) << code;
    for (const auto& [code, value] : codes) EXPECT_EQ(static_cast<int>(code), value);
    // Any code not in the table maps to one fallback text rather than null.
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

TEST_F(CudaHostTest, MemGetInfoCountsDeviceAllocationsAndArraysAgainstTheDeviceSize) {
    size_t free = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_EQ(total, size_t{8} << 30) << "default size";
    // base is whatever the library already counts as in use before this test allocates.
    EXPECT_EQ(free, total - cudahost::testing::device_memory_in_use());

    cudahost::testing::set_device_memory(1 << 20);
    const size_t base = cudahost::testing::device_memory_in_use();
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 600000), cudaSuccess);
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_EQ(total, size_t{1} << 20);
    EXPECT_EQ(free, (size_t{1} << 20) - base - 600000);

    // 600000 + 500000 exceeds 1048576 bytes, so the second allocation fails, and it also sets the
    // last error.
    EXPECT_EQ(cudaMalloc(&b, 500000), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);

    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
    cudaArray_t array = nullptr;
    ASSERT_EQ(cudaMallocArray(&array, &desc, 300, 200), cudaSuccess);
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    // A 300 by 200 float array counts 240000 bytes. A 1000 by 1000 one needs 4000000 bytes, far
    // more than the space left.
    EXPECT_EQ(free, (size_t{1} << 20) - base - 600000 - 300 * 200 * 4);
    cudaArray_t too_big = nullptr;
    EXPECT_EQ(cudaMallocArray(&too_big, &desc, 1000, 1000), cudaErrorMemoryAllocation);

    void* host = nullptr;
    // 4 MiB of page-locked memory is larger than the whole 1 MiB device, so it can only succeed if
    // it is not counted.
    ASSERT_EQ(cudaHostAlloc(&host, 4 << 20, cudaHostAllocMapped), cudaSuccess) << "page-locked memory is not counted";

    ASSERT_EQ(cudaFree(a), cudaSuccess);
    ASSERT_EQ(cudaFreeArray(array), cudaSuccess);
    ASSERT_EQ(cudaFreeHost(host), cudaSuccess);
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_EQ(free, (size_t{1} << 20) - base);

    cudahost::testing::reset();
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_EQ(total, size_t{8} << 30) << "reset restores the size";
}

struct InjectionCase {
    const char* call;
    cudaError_t code;
    const char* text;
};

class InjectedFailure : public CudaHostTest, public ::testing::WithParamInterface<InjectionCase> {};

cudaError_t make_call(const std::string& call) {
    static float host_block[64];
    if (call == "cudaMalloc") {
        void* p = nullptr;
        const cudaError_t e = cudaMalloc(&p, 64);
        cudaFree(p);
        return e;
    }
    if (call == "cudaHostAlloc") {
        void* p = nullptr;
        // The flags combine two options to cover flag handling on the injected path.
        const cudaError_t e = cudaHostAlloc(&p, 64, cudaHostAllocMapped | cudaHostAllocWriteCombined);
        cudaFreeHost(p);
        return e;
    }
    if (call == "cudaStreamCreate") {
        cudaStream_t s = nullptr;
        const cudaError_t e = cudaStreamCreate(&s);
        // A failed creation leaves no handle, so destroy runs only on success.
        if (e == cudaSuccess) cudaStreamDestroy(s);
        return e;
    }
    if (call == "cudaStreamSynchronize") return cudaStreamSynchronize(0);
    // A 16-byte host-to-host copy between the two halves of a static block needs no device memory.
    if (call == "cudaMemcpy") return cudaMemcpy(host_block, host_block + 32, 16, cudaMemcpyHostToHost);
    throw std::logic_error("no call " + call);
}

TEST_P(InjectedFailure, TheNthCallFailsWithTheChosenCodeAndOnlyThatOne) {
    const InjectionCase c = GetParam();
    // Arms only the second call to c.call. The first and third calls must succeed, which shows the
    // failure fires once and the counter covers all three calls.
    cudahost::testing::fail_call(c.call, 2, c.code);
    EXPECT_EQ(make_call(c.call), cudaSuccess);
    const cudaError_t failed = make_call(c.call);
    EXPECT_EQ(failed, c.code);
    EXPECT_STREQ(cudaGetErrorString(failed), c.text);
    EXPECT_EQ(cudaGetLastError(), c.code);
    EXPECT_EQ(make_call(c.call), cudaSuccess) << "an injected failure is not sticky";
    EXPECT_EQ(cudahost::testing::call_count(c.call), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, InjectedFailure,
    ::testing::Values(InjectionCase{"cudaMalloc", cudaErrorMemoryAllocation, "out of memory"},
                      InjectionCase{"cudaHostAlloc", cudaErrorMemoryAllocation, "out of memory"},
                      InjectionCase{"cudaStreamCreate", cudaErrorNoDevice, "no CUDA-capable device is detected"},
                      InjectionCase{"cudaStreamSynchronize", cudaErrorIllegalAddress,
                                    "an illegal memory access was encountered"},
                      InjectionCase{"cudaMemcpy", cudaErrorInsufficientDriver,
                                    "CUDA driver version is insufficient for CUDA runtime version"}));

TEST_F(CudaHostTest, FailCallRefusesUnknownCallsAndCallNumberZero) {
    EXPECT_THROW(cudahost::testing::fail_call("cudaMaloc", 1, cudaErrorMemoryAllocation), std::invalid_argument);
    // An unknown name and call number 0 are rejected, since calls are counted from 1.
    EXPECT_THROW(cudahost::testing::fail_call("cudaMalloc", 0, cudaErrorMemoryAllocation), std::invalid_argument);
}

TEST_F(CudaHostTest, MappedPageLockedMemoryHasItsHostAddressAsDeviceAlias) {
    float* mapped = nullptr;
    ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&mapped), 400 * 3, 6), cudaSuccess);
    for (int plane = 0; plane < 3; ++plane) {
        void* alias = nullptr;
        // Each offset into mapped memory aliases the same address, including interior pointers.
        ASSERT_EQ(cudaHostGetDevicePointer(&alias, mapped + plane * 100, 0), cudaSuccess);
        EXPECT_EQ(alias, mapped + plane * 100);
    }
    void* alias = nullptr;
    EXPECT_EQ(cudaHostGetDevicePointer(&alias, mapped, 1), cudaErrorInvalidValue) << "flags must be 0";
    // mapped + 300 floats is 1200 bytes, one past the end of the allocation.
    EXPECT_EQ(cudaHostGetDevicePointer(&alias, mapped + 300, 0), cudaErrorInvalidValue) << "one past the end";

    void* staging = nullptr;
    ASSERT_EQ(cudaHostAlloc(&staging, 64, cudaHostAllocDefault), cudaSuccess);
    EXPECT_EQ(cudaHostGetDevicePointer(&alias, staging, 0), cudaErrorInvalidValue) << "not mapped";
    float ordinary[4];
    EXPECT_EQ(cudaHostGetDevicePointer(&alias, ordinary, 0), cudaErrorInvalidValue) << "not page-locked";
    void* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, 64), cudaSuccess);
    EXPECT_EQ(cudaHostGetDevicePointer(&alias, device, 0), cudaErrorInvalidValue) << "device memory";

    void* bad = nullptr;
    // Flag value 8 is refused as unknown.
    EXPECT_EQ(cudaHostAlloc(&bad, 64, 8), cudaErrorInvalidValue) << "unknown flag";
    EXPECT_EQ(cudaFreeHost(mapped), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(staging), cudaSuccess);
    EXPECT_EQ(cudaFree(device), cudaSuccess);
}

TEST_F(CudaHostTest, FreeingWhatWasNotAllocatedIsAnErrorAndNullIsANoOp) {
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(nullptr), cudaSuccess);
    EXPECT_EQ(cudaFreeArray(nullptr), cudaSuccess);
    // A texture object of 0 is a no-op like a null pointer.
    EXPECT_EQ(cudaDestroyTextureObject(0), cudaSuccess);

    char* device = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&device), 64), cudaSuccess);
    // Only the exact start of an allocation can be freed.
    EXPECT_EQ(cudaFree(device + 8), cudaErrorInvalidDevicePointer) << "interior pointer";
    EXPECT_EQ(cudaFreeHost(device), cudaErrorInvalidValue) << "device memory through cudaFreeHost";
    EXPECT_EQ(cudaFree(device), cudaSuccess);
    EXPECT_EQ(cudaFree(device), cudaErrorInvalidDevicePointer) << "double free";

    void* host = nullptr;
    ASSERT_EQ(cudaHostAlloc(&host, 64, 2), cudaSuccess);
    EXPECT_EQ(cudaFree(host), cudaErrorInvalidDevicePointer) << "page-locked memory through cudaFree";
    EXPECT_EQ(cudaFreeHost(host), cudaSuccess);

    int local = 0;
    EXPECT_EQ(cudaFree(&local), cudaErrorInvalidDevicePointer);
    EXPECT_EQ(cudaStreamDestroy(reinterpret_cast<cudaStream_t>(&local)), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(&local)), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaDestroyTextureObject(12345), cudaErrorInvalidResourceHandle);
    // The last error holds the most recent failure, here the texture destroy.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
}

TEST_F(CudaHostTest, CopiesAndFillsCheckDirectionAndDeviceRanges) {
    char* device = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&device), 64), cudaSuccess);
    char host[128] = {};
    // Direction 7 is not a cudaMemcpyKind.
    EXPECT_EQ(cudaMemcpy(device, host, 64, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaMemcpy(device, host, 65, cudaMemcpyHostToDevice), cudaErrorInvalidValue) << "past the end";
    // 32 + 33 reaches 65 bytes into a 64-byte allocation.
    EXPECT_EQ(cudaMemcpy(host, device + 32, 33, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(host, host + 64, 64, cudaMemcpyDeviceToHost), cudaErrorInvalidValue) << "not device memory";
    // Bytes 60 to 67 run past the end of the 64-byte allocation.
    EXPECT_EQ(cudaMemset(device + 60, 0, 8), cudaErrorInvalidValue);
    // A zero-length copy succeeds.
    EXPECT_EQ(cudaMemcpy(device, host, 0, cudaMemcpyHostToDevice), cudaSuccess);

    std::memset(host, 7, 64);
    ASSERT_EQ(cudaMemcpy(device, host, 64, cudaMemcpyHostToDevice), cudaSuccess);
    // Writes bytes 16 to 23 only, so bytes 15 and 24 keep the 7 and mark the edges.
    ASSERT_EQ(cudaMemset(device + 16, 1, 8), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(host + 64, device, 64, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host[64 + 15], 7);
    EXPECT_EQ(host[64 + 16], 1);
    EXPECT_EQ(host[64 + 23], 1);
    EXPECT_EQ(host[64 + 24], 7);

    void* mapped = nullptr;
    ASSERT_EQ(cudaHostAlloc(&mapped, 64, 2), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(mapped, device, 64, cudaMemcpyDeviceToDevice), cudaSuccess) << "mapped memory is device-visible";
    void* staging = nullptr;
    ASSERT_EQ(cudaHostAlloc(&staging, 64, cudaHostAllocDefault), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(staging, device, 64, cudaMemcpyDeviceToDevice), cudaErrorInvalidValue)
        << "page-locked memory that is not mapped has no device address";
    EXPECT_EQ(cudaMemcpy(staging, device, 64, cudaMemcpyDeviceToHost), cudaSuccess) << "but is a host side";
    EXPECT_EQ(cudaFreeHost(staging), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(mapped), cudaSuccess);
    EXPECT_EQ(cudaFree(device), cudaSuccess);
}

// Sizes below, across and well past the size from which fills are split
// over the pool, with tails that are not a whole piece.
class FillSizes : public CudaHostTest, public ::testing::WithParamInterface<std::size_t> {};

std::size_t bytes_not_equal(const unsigned char* p, std::size_t n, unsigned char value) {
    std::size_t count = 0;
    // Counts the mismatches rather than stopping at the first one, so a failure shows how many
    // bytes are wrong.
    for (std::size_t i = 0; i < n; ++i) count += p[i] != value;
    return count;
}

TEST_P(FillSizes, AllocationsStartPoisonedAndFillsCoverExactlyTheirRange) {
    const std::size_t size = GetParam();
    unsigned char* device = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&device), size), cudaSuccess);
    unsigned char* mapped = nullptr;
    ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&mapped), size, cudaHostAllocMapped), cudaSuccess);
    std::vector<unsigned char> host(size);
    ASSERT_EQ(cudaMemcpy(host.data(), device, size, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(bytes_not_equal(host.data(), size, 0xFF), 0u) << "device memory starts poisoned";
    EXPECT_EQ(bytes_not_equal(mapped, size, 0xFF), 0u) << "page-locked memory starts poisoned";

    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    // Leaving the first and last bytes out means a fill that runs one byte over either end leaves
    // a byte that is no longer 0xFF; for size 100 it covers bytes 1 to 98.
    ASSERT_EQ(cudaMemsetAsync(device + 1, 0x5A, size - 2, stream), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(mapped + 1, 0x00, size - 2, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(host.data(), device, size, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host.front(), 0xFF);
    EXPECT_EQ(host.back(), 0xFF);
    EXPECT_EQ(bytes_not_equal(host.data() + 1, size - 2, 0x5A), 0u);
    EXPECT_EQ(mapped[0], 0xFF);
    EXPECT_EQ(mapped[size - 1], 0xFF);
    EXPECT_EQ(bytes_not_equal(mapped + 1, size - 2, 0x00), 0u);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(mapped), cudaSuccess);
    EXPECT_EQ(cudaFree(device), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FillSizes,
                         ::testing::Values(std::size_t{100}, (std::size_t{8} << 20) - 1,
                                           (std::size_t{8} << 20) + 3, (std::size_t{33} << 20) + 4097));

TEST_F(CudaHostTest, StreamsAreCreatedSynchronisedAndDestroyedOnce) {
    const auto before = cudahost::testing::live_resources();
    cudaStream_t a = nullptr, b = nullptr;
    ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
    EXPECT_NE(a, b);
    EXPECT_NE(a, nullptr);
    // Counts are compared against the counts taken at the start, so resources the library already
    // holds do not matter.
    EXPECT_EQ(cudahost::testing::live_resources().streams, before.streams + 2);
    EXPECT_EQ(cudaStreamSynchronize(a), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(a), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);
    // The default stream cannot be destroyed.
    EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle) << "the default stream";
    EXPECT_EQ(cudaStreamCreate(nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudahost::testing::live_resources().streams, before.streams);
}

TEST_F(CudaHostTest, LastErrorIsKeptPerHostThread) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(nullptr, 16), cudaErrorInvalidValue);
    cudaError_t other_thread = cudaErrorUnknown;
    // The new thread starts with its own empty last error, so the error from this thread is not
    // visible there.
    std::thread([&] { other_thread = cudaGetLastError(); }).join();
    EXPECT_EQ(other_thread, cudaSuccess);
    ASSERT_EQ(cudaMalloc(&p, 16), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "a later success keeps the error";
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(CudaHostTest, AChildForkedAfterFirstUseIsRefusedInsteadOfHanging) {
    DeviceBuffer<float> d(std::vector<float>(64, 1.0f));
    // The kernel launch starts the library's worker threads before the fork; the child inherits
    // none of them.
    launch_affine(d.get(), 64, 2.0f, 0.0f, 0);  // the block pool is running
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void* p = nullptr;
        const bool refused = cudaMalloc(&p, 8) == cudaErrorInitializationError &&
                             cudaStreamSynchronize(0) == cudaErrorInitializationError;
        // _exit skips the atexit handlers and stdio flushing copied from the parent. The exit
        // status reports the result.
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Ending with 2.0 shows that the parent's device memory and threads still work after the
    // child.
    EXPECT_EQ(d.download(), std::vector<float>(64, 2.0f)) << "the parent goes on";
}

// The environment hooks are read once per process, so each case runs a
// fresh copy of this test binary with the variables set.
struct EnvironmentCase {
    const char* variables;
    const char* probe;
};

class EnvironmentHooks : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(EnvironmentHooks, AreReadAtFirstUse) {
    const EnvironmentCase c = GetParam();
    // Reruns this same binary, found through /proc/self/exe on Linux, so the probe reads the
    // variables when the library is first used.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = std::string("env ") + c.variables + " " + self +
                                " --gtest_filter=EnvironmentProbe." + c.probe +
                                " --gtest_also_run_disabled_tests > /dev/null 2>&1";
    // std::system returns 0 only when the child exits 0, that is, when every check in the probe
    // passed; its output is discarded.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

INSTANTIATE_TEST_SUITE_P(
    Variables, EnvironmentHooks,
    ::testing::Values(EnvironmentCase{"CUDAHOST_DEVICE_MEMORY=3M", "DISABLED_DeviceMemoryIsThreeMebibytes"},
                      EnvironmentCase{"CUDAHOST_FAIL=cudaMalloc:2:2,cudaStreamCreate:1:cudaErrorNoDevice",
                                      "DISABLED_SecondMallocAndFirstStreamFail"},
                      EnvironmentCase{"CUDAHOST_FAIL=cudaMaloc:2:2", "DISABLED_EveryCallFailsToInitialise"},
                      EnvironmentCase{"CUDAHOST_DEVICE_MEMORY=lots", "DISABLED_EveryCallFailsToInitialise"},
                      EnvironmentCase{"CUDAHOST_BLOCK_DELAY_US=-5", "DISABLED_EveryCallFailsToInitialise"}));

// Run only by EnvironmentHooks in a child process.
TEST(EnvironmentProbe, DISABLED_DeviceMemoryIsThreeMebibytes) {
    size_t free = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_EQ(total, size_t{3} << 20);
    // Setting the device to 1 byte changes the size until reset, which reads the environment
    // again.
    cudahost::testing::set_device_memory(1);
    cudahost::testing::reset();
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_EQ(total, size_t{3} << 20) << "reset restores the size from the environment";
}

TEST(EnvironmentProbe, DISABLED_SecondMallocAndFirstStreamFail) {
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 8), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p, 8), cudaErrorMemoryAllocation);
    cudaStream_t s;
    EXPECT_EQ(cudaStreamCreate(&s), cudaErrorNoDevice);
    // Only the first creation was armed, so the second succeeds.
    EXPECT_EQ(cudaStreamCreate(&s), cudaSuccess);
}

TEST(EnvironmentProbe, DISABLED_EveryCallFailsToInitialise) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 8), cudaErrorInitializationError);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaErrorInitializationError);
    // The failure also sets the last error to the initialisation error.
    EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "initialization error");
}

}  // namespace
