// Asynchronous streams: work runs after the caller has moved on, in order on
// its stream; synchronising calls wait for it; copies that involve pageable
// memory return once that memory has been read or written.

#include <cstring>

#include "tests/cpp/cudahost/fixture.h"
#include "tests/cpp/cudahost/test_kernels.h"

namespace {

// A created stream and page-locked mapped floats, the way the engines stage
// their chunks.
class QueuedWork : public CudaHostTest {
protected:
    void SetUp() override {
        CudaHostTest::SetUp();
        ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
        ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&mapped_), kCount * sizeof(float), cudaHostAllocMapped),
                  cudaSuccess);
        for (int i = 0; i < kCount; ++i) mapped_[i] = 1.0f;
        cudahost::testing::hold_queued_work(true);
    }
    void TearDown() override {
        cudahost::testing::hold_queued_work(false);
        EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
        EXPECT_EQ(cudaFreeHost(mapped_), cudaSuccess);
        CudaHostTest::TearDown();
    }
    std::vector<float> host_view() const { return std::vector<float>(mapped_, mapped_ + kCount); }

    static constexpr int kCount = 300;
    cudaStream_t stream_ = nullptr;
    float* mapped_ = nullptr;
};

TEST_F(QueuedWork, HostReadsBeforeTheSynchroniseSeeNoneOfTheKernelsWrites) {
    launch_affine(mapped_, kCount, 3.0f, 1.0f, stream_);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the launch itself is fine";
    EXPECT_EQ(host_view(), std::vector<float>(kCount, 1.0f)) << "read without synchronising";
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(host_view(), std::vector<float>(kCount, 4.0f));
}

// Each way of synchronising makes the kernel's writes visible.
struct SyncCase {
    const char* what;
    cudaError_t (*sync)(cudaStream_t stream, void* device_scratch);
};

class Synchronising : public QueuedWork, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(Synchronising, WaitsForTheQueuedKernel) {
    void* scratch = nullptr;
    ASSERT_EQ(cudaMalloc(&scratch, 64), cudaSuccess);
    launch_affine(mapped_, kCount, 3.0f, 1.0f, stream_);
    ASSERT_EQ(GetParam().sync(stream_, scratch), cudaSuccess);
    EXPECT_EQ(host_view(), std::vector<float>(kCount, 4.0f)) << GetParam().what;
    cudaFree(scratch);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Synchronising,
    ::testing::Values(
        SyncCase{"cudaStreamSynchronize", [](cudaStream_t s, void*) { return cudaStreamSynchronize(s); }},
        SyncCase{"cudaDeviceSynchronize", [](cudaStream_t, void*) { return cudaDeviceSynchronize(); }},
        SyncCase{"cudaStreamSynchronize(0)", [](cudaStream_t, void*) { return cudaStreamSynchronize(0); }},
        SyncCase{"cudaMemcpy without a stream",
                 [](cudaStream_t, void* d) {
                     char host[64];
                     return cudaMemcpy(host, d, 64, cudaMemcpyDeviceToHost);
                 }},
        SyncCase{"cudaMemset without a stream", [](cudaStream_t, void* d) { return cudaMemset(d, 0, 64); }},
        SyncCase{"cudaFree", [](cudaStream_t, void*) {
                     void* p = nullptr;
                     cudaMalloc(&p, 16);
                     return cudaFree(p);
                 }}));

TEST_F(QueuedWork, AsyncCopyFromPageableMemoryHasReadItWhenItReturns) {
    DeviceBuffer<float> device(4);
    std::vector<float> pageable{1, 2, 3, 4};
    ASSERT_EQ(cudaMemcpyAsync(device.get(), pageable.data(), 16, cudaMemcpyHostToDevice, stream_), cudaSuccess);
    pageable.assign(4, -1.0f);  // too late to change what was copied
    EXPECT_EQ(device.download(), (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(QueuedWork, AsyncCopyIntoPageableMemoryHasWrittenItWhenItReturns) {
    launch_affine(mapped_, kCount, 0.0f, 7.0f, stream_);
    std::vector<float> pageable(kCount, 0.0f);
    ASSERT_EQ(cudaMemcpyAsync(pageable.data(), mapped_, kCount * sizeof(float), cudaMemcpyDeviceToHost, stream_),
              cudaSuccess);
    EXPECT_EQ(pageable, std::vector<float>(kCount, 7.0f)) << "the kernel before it ran first";
}

TEST_F(QueuedWork, AsyncCopyFromPageLockedMemoryRunsLater) {
    DeviceBuffer<float> device(4);
    float* staging = nullptr;
    ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&staging), 16, cudaHostAllocDefault), cudaSuccess);
    for (int i = 0; i < 4; ++i) staging[i] = 1.0f;
    ASSERT_EQ(cudaMemcpyAsync(device.get(), staging, 16, cudaMemcpyHostToDevice, stream_), cudaSuccess);
    for (int i = 0; i < 4; ++i) staging[i] = 2.0f;  // before the copy has run
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(device.download(), std::vector<float>(4, 2.0f));
    EXPECT_EQ(cudaFreeHost(staging), cudaSuccess);
}

TEST_F(QueuedWork, AKernelFaultShowsAtTheNextSynchronisationAndStaysSticky) {
    DeviceBuffer<float> in(std::vector<float>(36, 1.0f)), out(36);
    launch_copy_float4(in.get() + 1, out.get(), 8, stream_);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "nothing has run yet";
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaErrorMisalignedAddress);
    launch_affine(mapped_, kCount, 3.0f, 1.0f, stream_);
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaErrorMisalignedAddress);
    EXPECT_EQ(host_view(), std::vector<float>(kCount, 1.0f)) << "a faulted device runs nothing more";
    cudahost::testing::reset();
}

TEST_F(CudaHostTest, StreamsRunIndependentlyAndEachInItsOwnOrder) {
    cudahost::testing::hold_queued_work(true);
    cudaStream_t a, b;
    ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
    DeviceBuffer<float> da(std::vector<float>(100, 0.0f)), db(std::vector<float>(100, 0.0f));
    launch_affine(da.get(), 100, 1.0f, 2.0f, a);
    launch_affine(db.get(), 100, 1.0f, 5.0f, b);
    launch_affine(da.get(), 100, 3.0f, 0.0f, a);
    std::vector<float> got(100);
    ASSERT_EQ(cudaMemcpyAsync(got.data(), da.get(), 400, cudaMemcpyDeviceToHost, a), cudaSuccess);
    EXPECT_EQ(got, std::vector<float>(100, 6.0f));
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    EXPECT_EQ(db.download(), std::vector<float>(100, 5.0f));
    cudahost::testing::hold_queued_work(false);
    EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);
}

TEST_F(CudaHostTest, DestroyingAStreamFinishesItsWorkFirst) {
    cudahost::testing::hold_queued_work(true);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    DeviceBuffer<float> d(std::vector<float>(50, 1.0f));
    launch_affine(d.get(), 50, 2.0f, 0.0f, s);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    cudahost::testing::hold_queued_work(false);
    EXPECT_EQ(d.download(), std::vector<float>(50, 2.0f));
}

}  // namespace
