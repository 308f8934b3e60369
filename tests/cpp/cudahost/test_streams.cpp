// Asynchronous streams: work runs after the caller has moved on, in order on
// its stream; synchronising calls wait for it; copies that involve pageable
// memory return once that memory has been read or written.

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/cpp/cudahost/fixture.h"
#include "tests/cpp/cudahost/test_kernels.h"

namespace {

// A created stream and page-locked mapped floats, the way the engines stage
// their chunks.
class QueuedWork : public CudaHostTest {
protected:
    // Holding is switched on only after the floats are set to 1.0, so from here each launch or
    // async call stays queued until some call waits for it. Tests can then compare against 1.0 to
    // show that nothing has run yet.
    void SetUp() override {
        CudaHostTest::SetUp();
        ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
        ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&mapped_), kCount * sizeof(float), cudaHostAllocMapped),
                  cudaSuccess);
        for (int i = 0; i < kCount; ++i) mapped_[i] = 1.0f;
        cudahost::testing::hold_queued_work(true);
    }
    // The hold is released before the stream is destroyed, so any work still queued can run and
    // the destroy can finish it.
    void TearDown() override {
        cudahost::testing::hold_queued_work(false);
        EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
        EXPECT_EQ(cudaFreeHost(mapped_), cudaSuccess);
        CudaHostTest::TearDown();
    }
    // Copies the mapped floats at the moment of the call, so each comparison shows what the kernel
    // had written by then.
    std::vector<float> host_view() const { return std::vector<float>(mapped_, mapped_ + kCount); }

    static constexpr int kCount = 300;
    cudaStream_t stream_ = nullptr;
    float* mapped_ = nullptr;
};

// 1.0 * 3 + 1 = 4.0 for every element. The read before the synchronise still sees 1.0 because the
// held kernel has not run.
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
    // The 64-byte device scratch gives the memcpy and memset cases something to work on; the other
    // cases ignore it.
    cudaError_t (*sync)(cudaStream_t stream, void* device_scratch);
};

class Synchronising : public QueuedWork, public ::testing::WithParamInterface<SyncCase> {};

// Each case must both return cudaSuccess and leave every mapped float at 4.0 (1.0 * 3 + 1),
// showing it ran the held kernel before returning.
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
                     // 64 bytes, matching the scratch allocated in the test body.
                     char host[64];
                     return cudaMemcpy(host, d, 64, cudaMemcpyDeviceToHost);
                 }},
        SyncCase{"cudaMemset without a stream", [](cudaStream_t, void* d) { return cudaMemset(d, 0, 64); }},
        SyncCase{"cudaFree", [](cudaStream_t, void*) {
                     // Frees a fresh 16-byte allocation unrelated to the queued kernel, so the
                     // case tests only whether a free waits for earlier work.
                     void* p = nullptr;
                     cudaMalloc(&p, 16);
                     return cudaFree(p);
                 }}));

// The 16 bytes are the 4 floats. The source is pageable, so the copy must have read it before
// returning; overwriting it with -1 afterwards must not change the device contents.
TEST_F(QueuedWork, AsyncCopyFromPageableMemoryHasReadItWhenItReturns) {
    DeviceBuffer<float> device(4);
    std::vector<float> pageable{1, 2, 3, 4};
    ASSERT_EQ(cudaMemcpyAsync(device.get(), pageable.data(), 16, cudaMemcpyHostToDevice, stream_), cudaSuccess);
    pageable.assign(4, -1.0f);  // too late to change what was copied
    EXPECT_EQ(device.download(), (std::vector<float>{1, 2, 3, 4}));
}

// Factor 0 and addend 7 make every element 7 whatever it held. The copy is queued behind the
// kernel on the same stream, and its pageable destination means it returns only once written. So
// no synchronise is needed, and the 7s prove that the kernel ran first.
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

// Offsetting by one float makes the float4 loads start 4 bytes past a 16-byte boundary. The 8
// groups read 32 floats from index 1, staying inside the 36. The launch reports success because
// the kernel only runs at the synchronise. After the fault, every later synchronise repeats it and
// queued kernels are skipped. reset clears the sticky fault before TearDown's checked calls run.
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

// Uses the plain fixture and holds queued work itself. Stream a computes (0 + 2) * 3 = 6 in order;
// stream b computes 0 + 5 = 5. The pageable copy on a returns with a's result without anything
// waiting on b.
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
    // Released before the streams are destroyed, as in the fixture's TearDown.
    cudahost::testing::hold_queued_work(false);
    EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);
}

// The hold is released only after the destroy, so the 1.0 * 2 = 2.0 values show that destroying
// the stream itself ran the queued kernel.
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

// ---- Asking whether work has finished, without waiting for it.

namespace {

// Each way of asking: a stream query, or a query of an event recorded after
// the work. `prepare` runs after the work is queued (it records the event).
struct QueryCase {
    const char* what;
    cudaError_t (*query)(cudaStream_t stream, cudaEvent_t event);
    // The waiting call paired with the query; it is used to let the held work run before the query
    // is asked again.
    cudaError_t (*finish)(cudaStream_t stream, cudaEvent_t event);
};

class Querying : public QueuedWork, public ::testing::WithParamInterface<QueryCase> {
protected:
    // Created after the base SetUp has switched the hold on, and destroyed before the base
    // TearDown destroys the stream the event was recorded on.
    void SetUp() override {
        QueuedWork::SetUp();
        ASSERT_EQ(cudaEventCreateWithFlags(&event_, cudaEventDisableTiming), cudaSuccess);
    }
    void TearDown() override {
        EXPECT_EQ(cudaEventDestroy(event_), cudaSuccess);
        QueuedWork::TearDown();
    }
    cudaEvent_t event_ = nullptr;
};

// Three repeated asks must all stay not ready and must leave the floats at 1.0. The not-ready
// answer also must not become the last error or a sticky state that makes a later cudaMalloc fail.
TEST_P(Querying, IsNotReadyWhileTheWorkIsHeldAndSucceedsOnceItRan) {
    const QueryCase& c = GetParam();
    launch_affine(mapped_, kCount, 3.0f, 1.0f, stream_);
    ASSERT_EQ(cudaEventRecord(event_, stream_), cudaSuccess);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.query(stream_, event_), cudaErrorNotReady) << c.what << ", ask " << i;
    EXPECT_EQ(host_view(), std::vector<float>(kCount, 1.0f)) << "asking lets no held work start";
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "not ready is not an error";
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    void* scratch = nullptr;
    EXPECT_EQ(cudaMalloc(&scratch, 16), cudaSuccess) << "not ready is not sticky";
    EXPECT_EQ(cudaFree(scratch), cudaSuccess);

    ASSERT_EQ(c.finish(stream_, event_), cudaSuccess);
    EXPECT_EQ(c.query(stream_, event_), cudaSuccess) << c.what;
    EXPECT_EQ(host_view(), std::vector<float>(kCount, 4.0f));
}

// Releasing the hold lets queued work run without any waiting call. The loop then polls every
// millisecond, about five seconds at most, until the answer is no longer not ready.
TEST_P(Querying, ReportsAKernelFaultOnceTheFaultingWorkHasRun) {
    const QueryCase& c = GetParam();
    DeviceBuffer<float> in(std::vector<float>(36, 1.0f)), out(36);
    launch_copy_float4(in.get() + 1, out.get(), 8, stream_);
    ASSERT_EQ(cudaEventRecord(event_, stream_), cudaSuccess);
    EXPECT_EQ(c.query(stream_, event_), cudaErrorNotReady) << "the faulting kernel has not run yet";
    cudahost::testing::hold_queued_work(false);
    cudaError_t result = cudaErrorNotReady;
    for (int i = 0; i < 5000 && result == cudaErrorNotReady; ++i) {
        result = c.query(stream_, event_);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(result, cudaErrorMisalignedAddress) << c.what;
    EXPECT_EQ(c.query(stream_, event_), cudaErrorMisalignedAddress) << "the fault stays";
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaErrorMisalignedAddress);
    cudahost::testing::reset();
}

// Each query is paired with the waiting call for the same scope; the query of stream 0 is paired
// with cudaDeviceSynchronize.
INSTANTIATE_TEST_SUITE_P(
    Calls, Querying,
    ::testing::Values(
        QueryCase{"cudaStreamQuery", [](cudaStream_t s, cudaEvent_t) { return cudaStreamQuery(s); },
                  [](cudaStream_t s, cudaEvent_t) { return cudaStreamSynchronize(s); }},
        QueryCase{"cudaStreamQuery(0)", [](cudaStream_t, cudaEvent_t) { return cudaStreamQuery(0); },
                  [](cudaStream_t, cudaEvent_t) { return cudaDeviceSynchronize(); }},
        QueryCase{"cudaEventQuery", [](cudaStream_t, cudaEvent_t e) { return cudaEventQuery(e); },
                  [](cudaStream_t, cudaEvent_t e) { return cudaEventSynchronize(e); }}));

// The first kernel gives 1 * 1 + 1 = 2, and only it runs at the event synchronise. The second
// kernel, queued after the record, stays held until the stream synchronise gives 2 * 10 = 20.
TEST_F(QueuedWork, AnEventCoversOnlyTheWorkQueuedBeforeItWasRecorded) {
    cudaEvent_t first, never_recorded;
    ASSERT_EQ(cudaEventCreate(&first), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&never_recorded), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(never_recorded), cudaSuccess) << "nothing to wait for";
    launch_affine(mapped_, kCount, 1.0f, 1.0f, stream_);
    ASSERT_EQ(cudaEventRecord(first, stream_), cudaSuccess);
    launch_affine(mapped_, kCount, 10.0f, 0.0f, stream_);
    ASSERT_EQ(cudaEventSynchronize(first), cudaSuccess);
    EXPECT_EQ(host_view(), std::vector<float>(kCount, 2.0f)) << "only the first kernel ran";
    EXPECT_EQ(cudaEventQuery(first), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(stream_), cudaErrorNotReady) << "the second kernel is still held";
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(host_view(), std::vector<float>(kCount, 20.0f));
    EXPECT_EQ(cudaEventDestroy(first), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(never_recorded), cudaSuccess);
}

// The only work is on the created stream, yet the event recorded on stream 0 is not ready until
// that kernel has run. Waiting on the event runs it: 1.0 * 2 = 2.0.
TEST_F(QueuedWork, AnEventRecordedOnTheDefaultStreamWaitsForEveryBlockingStream) {
    cudaEvent_t event;
    ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
    launch_affine(mapped_, kCount, 2.0f, 0.0f, stream_);
    ASSERT_EQ(cudaEventRecord(event, 0), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(event), cudaErrorNotReady);
    ASSERT_EQ(cudaEventSynchronize(event), cudaSuccess);
    EXPECT_EQ(host_view(), std::vector<float>(kCount, 2.0f));
    EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
}

// The live event count drops as soon as the recorded event is destroyed. The kernel queued before
// the record still runs at the synchronise: 1.0 * 5 = 5.0.
TEST_F(QueuedWork, AnEventMayGoWhileItsWorkIsQueuedAndTheStreamStillRunsIt) {
    const auto before = cudahost::testing::live_resources();
    cudaEvent_t event;
    ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
    EXPECT_EQ(cudahost::testing::live_resources().events, before.events + 1);
    launch_affine(mapped_, kCount, 5.0f, 0.0f, stream_);
    ASSERT_EQ(cudaEventRecord(event, stream_), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
    EXPECT_EQ(cudahost::testing::live_resources().events, before.events);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(host_view(), std::vector<float>(kCount, 5.0f));
}

// Bad handles and arguments are refused with the runtime's codes, as errors.
TEST_F(CudaHostTest, QueriesAndEventsRefuseBadHandlesAndFlags) {
    // 0x40 is refused as an unknown flag. All three creations fail with the same code, and
    // cudaGetLastError then returns it.
    cudaEvent_t event = nullptr;
    EXPECT_EQ(cudaEventCreateWithFlags(&event, 0x40), cudaErrorInvalidValue);
    EXPECT_EQ(cudaEventCreateWithFlags(&event, cudaEventInterprocess), cudaErrorInvalidValue)
        << "an interprocess event must disable timing";
    EXPECT_EQ(cudaEventCreate(nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    // A handle keeps its value after cudaStreamDestroy; using it afterwards is refused rather than
    // reaching freed state.
    EXPECT_EQ(cudaStreamQuery(stream), cudaErrorInvalidResourceHandle) << "a destroyed stream";
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);

    ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(event, stream), cudaErrorInvalidResourceHandle) << "on a destroyed stream";
    ASSERT_EQ(cudaEventDestroy(event), cudaSuccess);
    // After its destroy, every call on the event (query, synchronise, record and a second destroy)
    // reports the handle as invalid.
    EXPECT_EQ(cudaEventQuery(event), cudaErrorInvalidResourceHandle) << "a destroyed event";
    EXPECT_EQ(cudaEventSynchronize(event), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventRecord(event, 0), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventDestroy(event), cudaErrorInvalidResourceHandle);
}

TEST_F(CudaHostTest, AQueryCanBeMadeToFailLikeAnyCall) {
    // Only the first cudaStreamQuery after this fails with the given code; the call after it
    // succeeds again.
    cudahost::testing::fail_call("cudaStreamQuery", 1, cudaErrorLaunchTimeout);
    EXPECT_EQ(cudaStreamQuery(0), cudaErrorLaunchTimeout);
    EXPECT_EQ(cudaStreamQuery(0), cudaSuccess);
}

}  // namespace
