// A process forked after this one ran: it has none of the threads its parent
// started, so its runs are refused at once and its files are compressed on
// the writing thread.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/cuda_check.h"
#include "engine/forked_process.h"
#include "engine/globals.h"
#include "engine/run_team.h"
#include "engine_fixture.h"
#include "pipeline/raster_io.h"

namespace {

constexpr int kChildHung = -1;

// Runs body() in a forked child and returns its exit status, or kChildHung
// when it has not ended within 30 s (it is then killed). The child ends with
// _exit: nothing of the parent's test machinery runs in it.
int status_of_child(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    int code = 100;
    try {
      code = body();
    } catch (...) {
      code = 101;
    }
    _exit(code);
  }
  EXPECT_GT(child, 0);
  if (child <= 0) return kChildHung;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return kChildHung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// A grid of 3 x 3 output tiles, so that its blocks are compressed as jobs.
RasterInfo tiles_grid() {
  RasterInfo info;
  info.width = 1300;
  info.height = 1100;
  info.geotransform[0] = 500000.0;
  info.geotransform[1] = 30.0;
  info.geotransform[3] = 4100000.0;
  info.geotransform[5] = -30.0;
  return info;
}

float tile_pixel(int x, int y) { return float(x % 251) * 0.5f + float(y % 97); }

// Writes every row of the grid and completes the file.
void write_tiles(const std::string& path) {
  const RasterInfo info = tiles_grid();
  GDALDataset* ds = create_output(path, info, output_compression_threads(4));
  std::vector<float> rows(size_t(info.width) * info.height);
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) rows[size_t(y) * info.width + x] = tile_pixel(x, y);
  const CPLErr status = ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, info.width, info.height,
                                                       rows.data(), info.width, info.height,
                                                       GDT_Float32, 0, 0, nullptr);
  close_written(ds, path);
  if (status != CE_None) throw std::runtime_error("write failed");
}

TEST_F(EngineTest, AChildForkedAfterCompressionThreadsStartedWritesItsFileItself) {
  write_tiles(file("parent.tif"));  // GDAL's pool of compression threads now runs here
  const std::string child_file = file("child.tif");
  ASSERT_EQ(status_of_child([&] {
              write_tiles(child_file);
              return 0;
            }),
            0);
  const std::vector<float> values = read_band(child_file);
  const RasterInfo info = tiles_grid();
  ASSERT_EQ(values.size(), size_t(info.width) * info.height);
  for (int y = 0; y < info.height; y += 37)
    for (int x = 0; x < info.width; x += 41)
      ASSERT_EQ(values[size_t(y) * info.width + x], tile_pixel(x, y)) << x << ", " << y;
}

const char* const kRefusal =
    "Cannot run in this process: it was forked after the CUDA runtime or GDAL's threads had "
    "started, and a forked process has none of their threads; the spawn start method of "
    "multiprocessing (multiprocessing.get_context(\"spawn\")) works.";

// What a child reports: 0 when `call` threw exactly `expected`, 1 when it
// threw another text, 2 when it did not throw.
int throws_exactly(const std::function<void()>& call, const std::string& expected) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what() == expected ? 0 : 1;
  }
  return 2;
}

TEST_F(EngineTest, AChildForkedAfterARunRefusesRunsAndSaysWhatTheRuntimeMeans) {
  // A parent that has run: the runtime started, and so did OpenMP's team.
  begin_engine_run();
  void* device = nullptr;
  check_cuda(cudaMalloc(&device, 64));
  int ran = 0;
  run_chunks(4, 8, [&](int32_t, int32_t) {
#pragma omp atomic
    ++ran;
  });
  ASSERT_EQ(ran, 8);
  // In the parent the runtime's error keeps its own words.
  EXPECT_EQ(cuda_error_text(cudaErrorInitializationError), "CUDA error: initialization error");

  const std::vector<std::pair<const char*, std::function<int()>>> cases = {
      {"engine", [] { return throws_exactly(&begin_engine_run, kRefusal); }},
      {"team", [] { return throws_exactly([] { run_chunks(4, 8, [](int32_t, int32_t) {}); },
                                          kRefusal); }},
      {"runtime", [] {
         void* p = nullptr;
         return throws_exactly(
             [&] { check_cuda(cudaMalloc(&p, 64)); },
             "CUDA error: initialization error: the CUDA runtime cannot be used in a process "
             "forked after it started; the spawn start method of multiprocessing "
             "(multiprocessing.get_context(\"spawn\")) works");
       }},
      {"other CUDA errors", [] {
         return cuda_error_text(cudaErrorMemoryAllocation) == "CUDA error: out of memory" ? 0 : 1;
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of_child(c.second), 0) << c.first;
  cudaFree(device);
}

}  // namespace
