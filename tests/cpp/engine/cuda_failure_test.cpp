// Every "CUDA error: " path of a pixel run, by failing one runtime call.
#include <gtest/gtest.h>

#include "cudahost/testing.h"
#include "engine_fixture.h"

namespace {

// One injected failure: the runtime call to fail, the code it returns, and the text expected after
// "CUDA error: ".
struct FailureCase {
  const char* call;
  cudaError_t code;
  const char* message;
};

// Combines EngineTest's temporary directory with one FailureCase per instantiation.
class CudaFailures : public EngineTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    cudahost::testing::reset();
    // Start without cached contexts, so that the run builds them.
    pixel_contexts.valid = false;
    release_contexts(pixel_contexts.contexts);
  }
  void TearDown() override {
    cudahost::testing::reset();
    EngineTest::TearDown();
  }
};

TEST_P(CudaFailures, RaiseTheRuntimeTextAndTheNextRunRecovers) {
  const FailureCase& c = GetParam();
  // A size no earlier run used, so that the contexts are built by this run.
  const std::string src = raster("src.tif", 123, 45, 2);
  const std::string out = file("out.tif");
  // Armed only after the source is written, so the failure falls inside the run.
  cudahost::testing::fail_call(c.call, 1, c.code);
  try {
    open_chain(src)->algebra("B1 + B2")->save_local(out, false);
    // Reaching here means the run returned normally despite the injected failure.
    FAIL() << c.call << " failure was not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string("CUDA error: ") + c.message) << c.call;
  }
  // The failed save must not leave a partial out.tif behind.
  EXPECT_FALSE(std::filesystem::exists(out)) << "incomplete output left behind";
  // Clears the injection so the same source, at the same size, is run again to check that the
  // engine recovers.
  cudahost::testing::reset();
  auto result = open_chain(src)->algebra("B1 + B2")->to_memory(false);
  // Index 5 is row 0, column 5, so the sum is default_pixel 1005 for band 1 plus 2005 for band 2,
  // giving 3010.
  EXPECT_EQ(result->data[5], default_pixel(1, 5, 0) + default_pixel(2, 5, 0));
}

INSTANTIATE_TEST_SUITE_P(
    RuntimeCalls, CudaFailures,
    ::testing::Values(FailureCase{"cudaHostAlloc", cudaErrorMemoryAllocation, "out of memory"},
                      FailureCase{"cudaHostGetDevicePointer", cudaErrorInvalidValue, "invalid argument"},
                      FailureCase{"cudaMalloc", cudaErrorMemoryAllocation, "out of memory"},
                      FailureCase{"cudaMemcpy", cudaErrorInvalidValue, "invalid argument"},
                      FailureCase{"cudaStreamCreate", cudaErrorInsufficientDriver,
                                  "CUDA driver version is insufficient for CUDA runtime version"},
                      FailureCase{"launch", cudaErrorInvalidConfiguration,
                                  "invalid configuration argument"},
                      FailureCase{"launch", cudaErrorIllegalAddress,
                                  "an illegal memory access was encountered"},
                      FailureCase{"cudaStreamQuery", cudaErrorLaunchFailure,
                                  "unspecified launch failure"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      // Appending the code keeps the two "launch" cases' test names distinct.
      return std::string(info.param.call) + "_" + std::to_string(int(info.param.code));
    });

TEST_F(EngineTest, ProgramUploadFailureIsReported) {
  cudahost::testing::reset();
  const std::string src = raster("src.tif", 20, 20, 1);
  open_chain(src)->algebra("B1")->to_memory(false);  // contexts cached for this size
  // With contexts already built, this cudaMalloc failure falls outside context building, and its
  // runtime text must still reach the caller.
  cudahost::testing::fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation);
  try {
    open_chain(src)->algebra("B1 * 2")->to_memory(false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "CUDA error: out of memory");
  }
  // EngineTest's TearDown does not reset injections, so this test clears its own.
  cudahost::testing::reset();
}

TEST_F(EngineTest, RunsReleaseWhatTheyAllocatePerRun) {
  cudahost::testing::reset();
  const std::string src = raster("src.tif", 20, 20, 1);
  // A warm-up run at the same size builds the cached contexts, so the counts below see only what
  // the second run allocates and frees.
  open_chain(src)->algebra("B1")->to_memory(false);
  const auto before = cudahost::testing::live_resources();
  open_chain(src)->algebra("B1 * 2")->to_memory(false);
  const auto after = cudahost::testing::live_resources();
  EXPECT_EQ(after.device_allocations, before.device_allocations);
  EXPECT_EQ(after.page_locked_allocations, before.page_locked_allocations);
  EXPECT_EQ(after.streams, before.streams);
}

}  // namespace
