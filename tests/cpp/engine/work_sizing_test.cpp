// Runs sized to their work: every engine gives the same result from one chunk
// as from many, and what the caches keep after a run is what that run used.
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/memory_refusal.h"
#include "engine/run_plan.h"
#include "engine/stream_context.h"
#include "engine/worker_need.h"
#include "pipeline/instruction.h"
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

std::string utm_wkt() {
  OGRSpatialReference utm;
  utm.importFromEPSG(32633);
  char* wkt = nullptr;
  utm.exportToWkt(&wkt);
  const std::string text = wkt;
  CPLFree(wkt);
  return text;
}

// Runs on a device of 15 MiB, each needing about half of it for one worker:
// what an earlier run left in a cache, of its own engine or another, is the
// next run's to reuse or release.
struct RunSequence {
  const char* name;
  std::vector<const char*> runs;
};

TEST_F(WorkSizedRun, RunsThatFitAreNotRefusedForWhatEarlierRunsCached) {
  // One 2048-row tile: the focal run is one chunk with an 8 MiB result plane.
  const std::string dem = file("dem.tif");
  write_raster(dem, 1024, 2048, 1, {"TILED=YES", "BLOCKXSIZE=1024", "BLOCKYSIZE=2048"}, varied);
  // Two bands onto their own grid: a window and warped planes of 4 MiB each.
  const std::string utm = file("utm.tif");
  write_raster(utm, 1024, 1024, 2, {"BLOCKYSIZE=16"}, varied, nullptr, utm_wkt());
  std::vector<std::string> scenes;
  for (int s = 0; s < 3; ++s) {
    scenes.push_back(file("scene" + std::to_string(s) + ".tif"));
    write_raster(scenes.back(), 1024, 2048, 1, {"BLOCKYSIZE=16"},
                 [s](int b, int x, int y) { return varied(b, x, y) + float(s); });
  }
  const std::map<std::string, std::function<std::vector<float>()>> chains = {
      {"focal",
       [&] { return open_chain(dem)->focal("mean", 1, "square", true)->to_memory(false)->data; }},
      {"warp",
       [&] {
         return open_chain(utm)
             ->reproject("EPSG:32633", 2.0, 2.0, "nearest", -9999.0, 1000, 2952, 3048, 5000)
             ->algebra("B1 - B2")
             ->to_memory(false)
             ->data;
       }},
      {"temporal",
       [&] { return StackChain(scenes).temporal("max", 0, -1, "", {})->to_memory(false)->data; }},
  };
  std::map<std::string, std::vector<float>> expected;
  for (const auto& [name, run] : chains) expected[name] = run();

  const RunSequence sequences[] = {
      {"focal twice", {"focal", "focal"}},
      {"warp twice", {"warp", "warp"}},
      {"warp after focal", {"focal", "warp"}},
      {"temporal after focal", {"focal", "temporal"}},
      {"focal after temporal", {"temporal", "focal"}},
  };
  for (const RunSequence& sequence : sequences) {
    empty_every_cache();
    cudahost::testing::set_device_memory(15u << 20);
    for (const char* name : sequence.runs) {
      std::vector<float> got;
      try {
        got = chains.at(name)();
      } catch (const MemoryRefusal& refusal) {
        ADD_FAILURE() << sequence.name << ", " << name << ": " << refusal.what();
        continue;
      }
      EXPECT_EQ(got, expected.at(name)) << sequence.name << ", " << name;
    }
    cudahost::testing::reset();
  }
}

// One engine's run over a raster of one block, so that its chunk and team
// (one worker) cannot shrink, with what the engine's needed-bytes function
// says that worker takes, read from the key its cache was built for.
struct NeedCase {
  const char* name;
  size_t program_length;  // instructions the run copies to the device
  std::function<void(const std::string& source, const std::vector<std::string>& scenes)> run;
  std::function<MemoryNeed()> need;
  std::function<int32_t()> workers;
};

TEST_F(WorkSizedRun, EveryEngineAllocatesAndIsRefusedByWhatItsNeededBytesSay) {
  const std::string source = file("one_block.tif");
  write_raster(source, kWidth, kHeight, 2, {"BLOCKYSIZE=48"}, varied, nullptr, utm_wkt());
  std::vector<std::string> scenes;
  for (int s = 0; s < 3; ++s) {
    scenes.push_back(file("one_block_scene" + std::to_string(s) + ".tif"));
    write_raster(scenes.back(), kWidth, kHeight, 1, {"BLOCKYSIZE=48"}, varied);
  }
  const NeedCase cases[] = {
      {"band math", 3,
       [](const std::string& s, auto&) { open_chain(s)->algebra("B1 + B2")->to_memory(false); },
       [] {
         const PixelCacheKey& k = pixel_contexts.key;
         return pixel_worker_need(k.chunk_rows, kWidth, k.band_count, k.has_clip, false);
       },
       [] { return pixel_contexts.key.workers; }},
      {"band math with a clip", 1,
       [](const std::string& s, auto&) {
         open_chain(s)->algebra("B1")->clip(kClip)->to_memory(false);
       },
       [] {
         const PixelCacheKey& k = pixel_contexts.key;
         return pixel_worker_need(k.chunk_rows, kWidth, k.band_count, k.has_clip, false);
       },
       [] { return pixel_contexts.key.workers; }},
      {"reprojection with a clip", 3,
       [](const std::string& s, auto&) {
         open_chain(s)
             ->reproject("EPSG:32633", 2.0, 2.0, "bilinear", -9999.0, 1000, 4904, 1060, 5000)
             ->algebra("B2 - B1")
             ->clip(kClip)
             ->to_memory(false);
       },
       [] {
         const WarpCacheKey& k = warp_contexts.key;
         return warp_worker_need(k.out_pixels, k.win_w, k.win_h, k.band_count, kHeight);
       },
       [] { return warp_contexts.key.workers; }},
      {"focal", 0,
       [](const std::string& s, auto&) {
         open_chain(s)->focal("max", 2, "square", true)->to_memory(false);
       },
       [] {
         const NeighborhoodCacheKey& k = neighborhood_contexts.key;
         return neighborhood_worker_need(k.tile_bytes, k.plane_pixels, k.bands);
       },
       [] { return neighborhood_contexts.key.workers; }},
      {"texture of four planes", 0,
       [](const std::string& s, auto&) {
         open_chain(s)
             ->texture({"contrast", "entropy", "asm", "correlation"}, 5, 16, "average", false, 0.0f,
                       100.0f)
             ->to_memory(false);
       },
       [] {
         const NeighborhoodCacheKey& k = neighborhood_contexts.key;
         return neighborhood_worker_need(k.tile_bytes, k.plane_pixels, k.bands);
       },
       [] { return neighborhood_contexts.key.workers; }},
      {"zonal statistics", 0,
       [](const std::string& s, auto&) { open_chain(s)->zonal_stats(kZones, {}, 1, false); },
       [] {
         const ZonalCacheKey& k = zonal_context.key;
         return zonal_need(k.count, k.chunk_rows, k.width);
       },
       [] { return 1; }},
      {"temporal", 0,
       [](const std::string&, const std::vector<std::string>& s) {
         StackChain(s).temporal("mean", 0, -1, "", {});  // its result is not run here
       },
       [] {
         const TemporalCacheKey& k = temporal_context.key;
         return temporal_need(k.count, k.chunk_rows, k.width);
       },
       [] { return 1; }},
  };
  for (const NeedCase& c : cases) {
    SCOPED_TRACE(c.name);
    empty_every_cache();
    const size_t device_before = cudahost::testing::device_memory_in_use();
    const size_t host_before = cudahost::testing::page_locked_bytes_in_use();
    c.run(source, scenes);
    const MemoryNeed need = c.need();
    const MemoryNeed team = need * uint64_t(c.workers());
    // What the run built and its cache holds is what the function says.
    EXPECT_EQ(cudahost::testing::device_memory_in_use() - device_before, team.device);
    EXPECT_EQ(cudahost::testing::page_locked_bytes_in_use() - host_before, team.host);
    EXPECT_EQ(cached_host_bytes(), team.host);

    // A byte less of device memory than the function says is refused before
    // anything is allocated; exactly as much runs.
    empty_every_cache();
    cudahost::testing::set_device_memory(cudahost::testing::device_memory_in_use() + need.device -
                                         1);
    const uint64_t mallocs = cudahost::testing::call_count("cudaMalloc");
    try {
      c.run(source, scenes);
      ADD_FAILURE() << "a run beyond the device was started";
    } catch (const MemoryRefusal& refusal) {
      EXPECT_NE(std::string(refusal.what()).find(" MB of device memory"), std::string::npos)
          << refusal.what();
    }
    EXPECT_EQ(cudahost::testing::call_count("cudaMalloc"), mallocs);
    // Beside the team's buffers, a run with band math copies its program.
    const uint64_t program = c.program_length * sizeof(Instruction);
    cudahost::testing::set_device_memory(cudahost::testing::device_memory_in_use() + team.device +
                                         program);
    EXPECT_NO_THROW(c.run(source, scenes));
    cudahost::testing::reset();
  }
}

}  // namespace
