// Runs sized to their work: every engine gives the same result from one chunk
// as from many, and what the caches keep after a run is what that run used.
#include <gtest/gtest.h>

#include <ogr_spatialref.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/run_plan.h"
#include "engine/stream_context.h"
#include "run_fixture.h"

namespace {

constexpr int kWidth = 30;
constexpr int kHeight = 48;

// A clip over part of the fixture's grid (origin 1000, 5000; 2 m pixels).
const char* kClip =
    R"({"type":"Polygon","coordinates":[[[1006,4990],[1050,4990],[1050,4930],[1006,4930],[1006,4990]]]})";
// Two zones that cross many rows, one inside the other's rows.
const char* kZones =
    R"({"type":"MultiPolygon","coordinates":[[[[1002,4998],[1030,4998],[1030,4910],[1002,4910],[1002,4998]]],)"
    R"([[[1020,4980],[1058,4980],[1058,4950],[1020,4950],[1020,4980]]]]})";

float varied(int b, int x, int y) { return float(b * 100 + (x * 31 + y * 17) % 23) + 0.5f * y; }

size_t launches_of(const std::string& kernel) {
  size_t n = 0;
  // Template kernels are logged with their arguments: "kernel_focal<3,...>".
  for (const auto& launch : cudahost::testing::launch_log())
    n += launch.kernel == kernel || launch.kernel.rfind(kernel + "<", 0) == 0;
  return n;
}

class WorkSizedRun : public StandInRunTest {
 protected:
  // `count` rasters of the fixture's size in blocks of block_rows rows (a
  // multiple of 16 is a tile height; GDAL may shorten strips).
  std::vector<std::string> sources(const std::string& name, int block_rows, int count = 1) {
    std::vector<std::string> options = {"BLOCKYSIZE=" + std::to_string(block_rows)};
    if (block_rows % 16 == 0) options.insert(options.end(), {"TILED=YES", "BLOCKXSIZE=32"});
    std::vector<std::string> paths;
    for (int s = 0; s < count; ++s)
      paths.push_back(raster(name + std::to_string(s) + ".tif", kWidth, kHeight, 2, options,
                             [s](int b, int x, int y) { return varied(b, x, y) + float(s * s); }));
    return paths;
  }
};

// One engine's run over its sources, as numbers to compare.
struct EngineCase {
  const char* name;
  const char* kernel;  // launched once per chunk
  int scenes;
  std::function<std::vector<double>(const std::vector<std::string>&)> run;
};

std::vector<double> as_doubles(const std::vector<float>& v) { return {v.begin(), v.end()}; }

const EngineCase kEngines[] = {
    {"band math with a clip", "kernel_raster_algebra", 1,
     [](const std::vector<std::string>& s) {
       return as_doubles(open_chain(s[0])->algebra("B2 * 3 - B1")->clip(kClip)->to_memory(false)->data);
     }},
    {"focal", "kernel_focal", 1,
     [](const std::vector<std::string>& s) {
       return as_doubles(open_chain(s[0])->focal("mean", 3, "square", true)->to_memory(false)->data);
     }},
    {"zonal statistics", "kernel_zonal_reduction", 1,
     [](const std::vector<std::string>& s) {
       std::vector<double> out;
       for (const ZoneResult& z : open_chain(s[0])->zonal_stats(kZones, {}, 2, false))
         out.insert(out.end(), {double(z.count), z.sum, z.min, z.max, z.mean, z.std_dev});
       return out;
     }},
    {"temporal trend", "kernel_temporal", 4,
     [](const std::vector<std::string>& s) {
       return as_doubles(StackChain(s).temporal("trend", 0, -1, "", {})->to_memory(false)->data);
     }},
};

// One block of 48 rows is one chunk whatever the budget; blocks of 4 rows
// with a budget of one byte are twelve chunks of one block.
TEST_F(WorkSizedRun, EveryEngineGivesTheSameResultFromOneChunkAsFromMany) {
  for (const EngineCase& engine : kEngines) {
    const std::vector<std::string> whole = sources(std::string("whole_") + engine.kernel, kHeight,
                                                   engine.scenes);
    const std::vector<std::string> strips = sources(std::string("strips_") + engine.kernel, 4,
                                                    engine.scenes);
    cudahost::testing::clear_launch_log();
    const std::vector<double> single = engine.run(whole);
    EXPECT_EQ(launches_of(engine.kernel), 1u) << engine.name;
    host_memory_budget = 1;
    cudahost::testing::clear_launch_log();
    const std::vector<double> chunked = engine.run(strips);
    host_memory_budget = saved_budget_;
    EXPECT_EQ(launches_of(engine.kernel), size_t(kHeight / 4)) << engine.name;
    ASSERT_FALSE(single.empty()) << engine.name;
    EXPECT_EQ(single, chunked) << engine.name;
  }
}

// After any run the page-locked memory of the process is what the caches
// count, and each cache holds contexts for the workers its run kept busy.
TEST_F(WorkSizedRun, CachesHoldWhatTheirRunUsedAndCountItAgainstOthers) {
  const std::vector<std::string> two_blocks = sources("two_blocks", kHeight / 2);
  auto expect_counted = [](const char* after) {
    EXPECT_EQ(cudahost::testing::page_locked_bytes_in_use(), cached_host_bytes()) << after;
    EXPECT_EQ(run_host_budget(0), host_memory_budget - cached_host_bytes()) << after;
  };

  // Band math, two chunks: two workers, each two input planes and an output.
  open_chain(two_blocks[0])->algebra("B1 + B2")->to_memory(false);
  const int workers = std::min(max_workers, 2);
  EXPECT_EQ(pixel_contexts.key.workers, workers);
  ASSERT_EQ(pixel_contexts.contexts.size(), size_t(workers));
  const uint64_t plane = (uint64_t(kWidth) * (kHeight / 2) * 4 + 15) / 16 * 16;
  EXPECT_EQ(pixel_contexts.host_bytes, uint64_t(workers) * 3 * plane);
  expect_counted("band math");

  // Focal, radius 2, two chunks: per worker an output plane and two tiles.
  open_chain(two_blocks[0])->focal("max", 2, "square", true)->to_memory(false);
  EXPECT_EQ(neighborhood_contexts.key.workers, workers);
  const uint64_t out = uint64_t(kWidth) * (kHeight / 2) * 4;
  const uint64_t tile = uint64_t(kWidth) * (kHeight / 2 + 4) * 4;
  EXPECT_EQ(neighborhood_contexts.host_bytes, uint64_t(workers) * (out + 2 * tile));
  expect_counted("focal");

  // A reprojection onto a grid of one chunk: one worker.
  OGRSpatialReference utm;
  utm.importFromEPSG(32633);
  char* wkt = nullptr;
  utm.exportToWkt(&wkt);
  const std::string projected = file("projected.tif");
  write_raster(projected, kWidth, kHeight, 1, {"BLOCKYSIZE=4"}, varied, nullptr, wkt);
  CPLFree(wkt);
  open_chain(projected)
      ->reproject("EPSG:32633", 2.0, 2.0, "nearest", -9999.0, 1000, 4904, 1060, 5000)
      ->algebra("B1")
      ->to_memory(false);
  EXPECT_EQ(warp_contexts.key.workers, 1);
  expect_counted("reprojection");

  // The next run plans with what the others left out of the budget.
  host_memory_budget = cached_host_bytes() + 1000;
  EXPECT_EQ(run_host_budget(pixel_contexts.host_bytes), 1000 + pixel_contexts.host_bytes);
  EXPECT_EQ(run_host_budget(0), 1000u);
  host_memory_budget = cached_host_bytes() / 2;
  EXPECT_EQ(run_host_budget(0), 0u);
}

}  // namespace
