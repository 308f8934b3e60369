// Temporal runs: chunking with the host budget and the free device memory,
// the cache and its busy rule, and the in-memory GeoTIFF of the result.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include "engine/run_team.h"
#include "engine/temporal_engine.h"
#include "pipeline/raster_io.h"
#include "run_fixture.h"

namespace {

class TemporalRun : public StandInRunTest {
 protected:
  // Scenes whose pixels differ by scene: scene s holds default_pixel + s * s.
  std::vector<std::string> scenes(int count, int width, int height,
                                  std::vector<std::string> options = {}) {
    std::vector<std::string> paths;
    for (int s = 0; s < count; ++s)
      paths.push_back(raster("scene" + std::to_string(s) + ".tif", width, height, 1, options,
                             [s](int b, int x, int y) { return default_pixel(b, x, y) + s * s; }));
    return paths;
  }
};

size_t temporal_launches() {
  size_t n = 0;
  for (const auto& launch : cudahost::testing::launch_log()) n += launch.kernel == "kernel_temporal";
  return n;
}

// Eight scenes 100 wide and 50 high in 4-row strips. The host budget gives
// chunks of 16 rows; 45000 bytes of free device memory lower them to 8.
TEST_F(TemporalRun, HostAndDeviceLimitsSetTheChunksAndNotTheResult) {
  const int n = 8, width = 100, height = 50;
  StackChain stack(scenes(n, width, height, {"BLOCKYSIZE=4"}));
  host_memory_budget = 200000;
  RasterInfo info = read_raster_info(stack.files[0]);
  ASSERT_EQ(info.block_y, 4);
  ASSERT_EQ(temporal_chunk_rows(info, n, host_memory_budget, 1ull << 33), 16);
  ASSERT_EQ(temporal_chunk_rows(info, n, host_memory_budget, 45000), 8);

  cudahost::testing::clear_launch_log();
  auto by_host = stack.temporal("mean", 0, -1, "mean", {})->to_memory(false);
  EXPECT_EQ(temporal_launches(), 4u);  // 16, 16, 16, 2 rows
  // 45000 bytes free, the run's own cache (which it could reuse) emptied first.
  empty_every_cache();
  cudahost::testing::set_device_memory(cudahost::testing::device_memory_in_use() + 45000);
  cudahost::testing::clear_launch_log();
  auto by_device = stack.temporal("mean", 0, -1, "mean", {})->to_memory(false);
  EXPECT_EQ(temporal_launches(), 7u);  // 6 x 8 rows, then 2
  const float mean_offset = (0 + 1 + 4 + 9 + 16 + 25 + 36 + 49) / 8.0f;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * width + x;
      ASSERT_FLOAT_EQ(by_host->data[i], default_pixel(1, x, y) + mean_offset) << x << "," << y;
      ASSERT_EQ(by_device->data[i], by_host->data[i]) << x << "," << y;
    }
}

struct TemporalRowsCase {
  int width, height, block_y, scenes;
  uint64_t budget, free_device;
  int expected;
};

class TemporalChunkRows : public ::testing::TestWithParam<TemporalRowsCase> {};

TEST_P(TemporalChunkRows, HostBudgetThenDeviceMemory) {
  const TemporalRowsCase& c = GetParam();
  EXPECT_EQ(temporal_chunk_rows(grid_of(c.width, c.height, c.block_y), c.scenes, c.budget, c.free_device), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TemporalChunkRows,
    ::testing::Values(
        // 0.6 x 160000 / (7 planes x 4 bytes x 100) = 34 rows: 32 in 4-row blocks
        // (two staging planes per scene and the output plane).
        TemporalRowsCase{100, 50, 4, 3, 160000, 1ull << 33, 32},
        TemporalRowsCase{100, 50, 4, 3, 1000, 1ull << 33, 4},       // below a block: one block
        TemporalRowsCase{100, 3, 4, 3, 1ull << 33, 1ull << 33, 3},  // lower than a block
        // 32 rows x 1200 bytes exceed 0.85 x 18000: 12.75 rows fit, 12 in blocks.
        TemporalRowsCase{100, 50, 4, 3, 160000, 18000, 12},
        // Not even a block fits the device: one block, not lowered to the height.
        TemporalRowsCase{100, 3, 4, 3, 1ull << 33, 100, 4}));

// Stacks of two to five scenes in one-row strips, with free device memory
// that bounds the chunk: the run takes the chunk its sizing found (every
// scene's rows, no more, in the device stack) and runs it.
class DeviceBoundStack : public TemporalRun, public ::testing::WithParamInterface<int> {};

TEST_P(DeviceBoundStack, RunsWithTheChunkItWasSizedFor) {
  const int n = GetParam(), width = 100, height = 200;
  StackChain stack(scenes(n, width, height, {"BLOCKYSIZE=1"}));
  empty_every_cache();
  cudahost::testing::set_device_memory(cudahost::testing::device_memory_in_use() + 40000);
  cudahost::testing::clear_launch_log();
  auto result = stack.temporal("max", 0, -1, "", {})->to_memory(false);
  EXPECT_GT(temporal_launches(), 1u) << "the device bounds the chunk";
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      ASSERT_EQ(result->data[size_t(y) * width + x], default_pixel(1, x, y) + (n - 1) * (n - 1))
          << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Scenes, DeviceBoundStack, ::testing::Values(2, 3, 4, 5));

TEST_F(TemporalRun, TheCacheIsReusedAndABusyOneGivesPrivateBuffers) {
  StackChain stack(scenes(3, 30, 20));
  auto first = stack.temporal("max", 0, -1, "", {})->to_memory(false);
  ASSERT_TRUE(temporal_context.valid);
  const TemporalCacheKey key = temporal_context.key;
  EXPECT_EQ(key.count, 3);
  cudahost::testing::reset();
  stack.temporal("min", 0, -1, "", {});
  EXPECT_EQ(cudahost::testing::call_count("cudaHostAlloc"), 0u) << "staging planes are cached";
  EXPECT_EQ(cudahost::testing::call_count("cudaMalloc"), 0u)
      << "the kernel writes the cached mapped output plane";

  const auto before = cudahost::testing::live_resources();
  std::shared_ptr<RasterResult> other;
  {
    BusyElsewhere<decltype(temporal_context)> busy(temporal_context);
    StackChain four(scenes(4, 30, 20));  // another key
    other = four.temporal("max", 0, -1, "", {})->to_memory(false);
  }
  const auto after = cudahost::testing::live_resources();
  EXPECT_EQ(after.device_allocations, before.device_allocations);
  EXPECT_EQ(after.page_locked_allocations, before.page_locked_allocations);
  EXPECT_EQ(after.streams, before.streams);
  EXPECT_TRUE(temporal_context.key == key);
  EXPECT_EQ(other->data[0], default_pixel(1, 0, 0) + 9);
  EXPECT_EQ(first->data[0], default_pixel(1, 0, 0) + 4);
}

int memory_file_count() {
  char** files = VSIReadDir("/vsimem/");
  const int count = CSLCount(files);
  CSLDestroy(files);
  return count;
}

bool memory_file_exists(const std::string& name) {
  VSIStatBufL stat;
  return VSIStatL(name.c_str(), &stat) == 0;
}

TEST_F(TemporalRun, AResultLivesAsLongAsAChainRefersToIt) {
  StackChain stack(scenes(3, 40, 30));
  const int before = memory_file_count();
  std::shared_ptr<Chain> first = stack.temporal("max", 0, -1, "", {});
  std::shared_ptr<Chain> second = stack.temporal("min", 0, -1, "", {});
  const std::string first_name = first->path, second_name = second->path;
  EXPECT_NE(first_name, second_name);
  EXPECT_EQ(memory_file_count(), before + 2);

  // A chain built from the result keeps it after the result itself is gone.
  std::shared_ptr<Chain> doubled = first->algebra("B1 * 2");
  first.reset();
  ASSERT_TRUE(memory_file_exists(first_name));
  EXPECT_EQ(doubled->to_memory(false)->data[0], 2 * (default_pixel(1, 0, 0) + 4));

  // So does a stream: its run holds a copy of the chain.
  std::shared_ptr<ChunkQueue> queue = doubled->iter_begin(1);
  doubled.reset();
  Chunk chunk;
  size_t rows = 0;
  while (queue->pop(chunk)) {
    rows += size_t(chunk.height);
    EXPECT_EQ(chunk.data[0], 2 * (default_pixel(1, 0, chunk.y_offset) + 4));
  }
  EXPECT_EQ(rows, 30u);
  queue.reset();
  shutdown_streams();  // joins the finished producer, which let go of its chain
  EXPECT_FALSE(memory_file_exists(first_name));

  // The other result is its own.
  ASSERT_TRUE(memory_file_exists(second_name));
  EXPECT_EQ(second->to_memory(false)->data[0], default_pixel(1, 0, 0));
  second.reset();
  EXPECT_EQ(memory_file_count(), before);
}

TEST_F(TemporalRun, AnInterruptAtAnyPointLeavesNoInMemoryFile) {
  StackChain stack(scenes(3, 40, 100, {"BLOCKYSIZE=8"}));
  host_memory_budget = 30000;  // chunks of 8 rows: many points to stop at
  const int before = memory_file_count();
  int stopped = 0;
  for (int nth = 1; nth < 1000; ++nth) {
    int calls = 0;
    set_interrupt_test([&] {
      if (++calls == nth) throw std::runtime_error("interrupted");
    });
    std::shared_ptr<Chain> result;
    std::string message;
    try {
      result = stack.temporal("mean", 0, -1, "", {});
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    set_interrupt_test(nullptr);
    if (result) break;  // past the last test of the call
    ++stopped;
    EXPECT_EQ(message, "interrupted") << "at test " << nth;
    ASSERT_EQ(memory_file_count(), before) << "left by an interrupt at test " << nth;
  }
  EXPECT_GT(stopped, 12) << "every chunk tests for an interrupt";
  EXPECT_EQ(memory_file_count(), before);
}

class TemporalCudaFailures : public TemporalRun,
                             public ::testing::WithParamInterface<InjectedFailure> {};

TEST_P(TemporalCudaFailures, RaiseTheRuntimeTextLeaveNoFileAndTheNextRunRecovers) {
  const InjectedFailure& c = GetParam();
  StackChain stack(scenes(3, 40, 100, {"BLOCKYSIZE=8"}));
  host_memory_budget = 30000;  // chunks of 8 rows
  temporal_context.valid = false;  // this run builds the cache
  char** files_before = VSIReadDir("/vsimem/");
  const int count_before = CSLCount(files_before);
  CSLDestroy(files_before);
  cudahost::testing::fail_call(c.call, c.nth, c.code);
  try {
    stack.temporal("trend", 0, -1, "", {});
    FAIL() << c.call << " failure was not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string("CUDA error: ") + c.message) << c.call;
  }
  char** files_after = VSIReadDir("/vsimem/");
  EXPECT_EQ(CSLCount(files_after), count_before) << "no in-memory file after a failure";
  CSLDestroy(files_after);
  cudahost::testing::reset();
  auto result = stack.temporal("trend", 0, -1, "", {})->to_memory(false);
  EXPECT_FLOAT_EQ(result->data[7], 2.0f);  // offsets 0, 1, 4 at times 0, 1, 2
}

INSTANTIATE_TEST_SUITE_P(
    RuntimeCalls, TemporalCudaFailures,
    ::testing::Values(
        InjectedFailure{"cudaMemGetInfo", 1, cudaErrorInvalidValue, "invalid argument"},
        InjectedFailure{"cudaMalloc", 2, cudaErrorMemoryAllocation, "out of memory"},
        InjectedFailure{"cudaHostAlloc", 3, cudaErrorMemoryAllocation, "out of memory"},
        InjectedFailure{"cudaMemcpyAsync", 5, cudaErrorInvalidValue, "invalid argument"},
        InjectedFailure{"launch", 3, cudaErrorInvalidConfiguration,
                        "invalid configuration argument"},
        InjectedFailure{"cudaStreamQuery", 1, cudaErrorLaunchFailure,
                        "unspecified launch failure"}));

RasterResult small_result(int width, int height) {
  RasterResult result;
  result.width = width;
  result.height = height;
  result.data.assign(size_t(width) * height, 1.5f);
  return result;
}

TEST_F(TemporalRun, AResultThatCannotBeCreatedNamesItsFile) {
  const RasterResult result = small_result(8, 8);
  const std::string missing_dir = file("no/such/dir/out.tif");
  try {
    write_result_geotiff(result, missing_dir);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create output: " + missing_dir);
  }
  GDALDriverManager* drivers = GetGDALDriverManager();
  GDALDriver* gtiff = drivers->GetDriverByName("GTiff");
  drivers->DeregisterDriver(gtiff);
  const std::string name = "/vsimem/gridvane_test_without_gtiff.tif";
  try {
    write_result_geotiff(result, name);
    ADD_FAILURE() << "created without the GTiff driver";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create output: " + name);
  }
  drivers->RegisterDriver(gtiff);
  VSIStatBufL stat;
  EXPECT_NE(VSIStatL(name.c_str(), &stat), 0);
}

// Files this process writes may grow to `bytes` only, while the object lives.
struct FileSizeLimit {
  rlimit saved{};
  void (*saved_handler)(int) = nullptr;
  explicit FileSizeLimit(rlim_t bytes) {
    saved_handler = signal(SIGXFSZ, SIG_IGN);  // a failed write instead of a signal
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, saved_handler);
  }
};

TEST_F(TemporalRun, AWriteThatFailsAtTheCloseIsReportedAndTheFileRemoved) {
  const RasterResult result = small_result(200, 100);
  const std::string path = file("result.tif");
  {
    FileSizeLimit limit(8192);
    try {
      write_result_geotiff(result, path);
      FAIL() << "80 kB were written under an 8 kB limit";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("Write failed: " + path + ": ", 0), 0u) << message;
      EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  // The close check itself: the rows sit in GDAL's block cache until the close.
  const std::string cached = file("cached.tif");
  GDALDataset* dataset = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
      cached.c_str(), 200, 100, 1, GDT_Float32, nullptr);
  ASSERT_NE(dataset, nullptr);
  ASSERT_EQ(dataset->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 200, 100,
                                                 const_cast<float*>(result.data.data()), 200, 100,
                                                 GDT_Float32, 0, 0, nullptr),
            CE_None);
  FileSizeLimit limit(8192);
  try {
    close_written(dataset, cached);
    FAIL() << "the close did not report the failed flush";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("Write failed: " + cached + ": ", 0), 0u) << message;
  }
}

}  // namespace
